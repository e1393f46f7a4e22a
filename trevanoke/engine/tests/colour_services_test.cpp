#include "trevanoke/engine/colour_services.h"

#include <gtest/gtest.h>

#include "trevanoke/engine/colour_mixer.h"
#include "trevanoke/engine/pixel.h"
#include "trevanoke/engine/raw_vibrance.h"
#include "trevanoke/engine/scene_tone_stage.h"
#include "trevanoke/engine/tests/engine_tone_test_support.h"
#include "trevanoke/engine/tests/pixel_test_support.h"

namespace trevanoke::engine {
namespace {

// The colour methods from the colour code, the rest plain.
class Services : public testing::PlainProfileColourServices {
 protected:
  Vec3 scene_stage_with_local_tone(const Vec3&, float, const model::Recipe&, const PixelStages&,
                                   float, float, const LocalVector*) const override {
    return {7.0f, 7.0f, 7.0f};
  }
};

TEST(ColourServices, DevelopUsesTheColourCode) {
  const Services sv;
  const Vec3 c = {0.4f, 0.2f, 0.1f};
  EXPECT_EQ(sv.default_curve_colour(c), apply_scene_tone_to_color(c));
  const auto grid = raw_vibrance_grid(0.5f);
  EXPECT_EQ(sv.raw_vibrance(grid.get(), c), apply_raw_vibrance(grid.get(), c));
  const MixerGrid zero = changes_from_weights({});
  EXPECT_EQ(sv.colour_mixer(zero, c, nullptr), color_mixer_apply(c, zero.cells, MixerLookup{}));

  // The scene stage: the scene tone without a local tone map, the local-contrast hook with one.
  model::Recipe recipe;
  PixelStages stages;
  auto tables = std::make_shared<SceneToneRender>();
  tables->tone = default_scene_tone_curve();
  stages.scene_render = tables;
  EXPECT_EQ(sv.scene_stage(c, 0.2f, recipe, stages, 1, 1, nullptr),
            scene_tone_pixel_gain(*tables, c, 1, 1, 1.0f, nullptr));
  // Only the presence of a local tone map matters here: a non-null handle that owns nothing.
  stages.local_tone_map = std::shared_ptr<const LocalToneMap>(
      reinterpret_cast<const LocalToneMap*>(&stages), [](const LocalToneMap*) {});
  EXPECT_EQ(sv.scene_stage(c, 0.2f, recipe, stages, 1, 1, nullptr), (Vec3{7, 7, 7}));

  // A whole develop through them: the red Saturation slider of the mixer acts.
  Fixture f;
  std::array<std::array<float, 3>, 8> hsl{};
  hsl[0][1] = -1.0f;
  f.stages.mixer = colour_mixer_record(*mixer_tables(hsl, 0, 0, false, false));
  const PixelContext ctx{f.recipe, f.stages, f.setup, sv};
  const Vec3 red = process_pixel({0.5f, 0.08f, 0.05f}, ctx, 0, 0, nullptr);
  f.stages.mixer.reset();
  const Vec3 plain_red = process_pixel({0.5f, 0.08f, 0.05f}, ctx, 0, 0, nullptr);
  EXPECT_LT(red[0] - red[2], plain_red[0] - plain_red[2]);
}

}  // namespace
}  // namespace trevanoke::engine
