#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/develop/hdr_finish.h"
#include "trevanoke/engine/develop/pixel.h"
#include "trevanoke/engine/develop/scene_tone_stage.h"
#include "trevanoke/engine/develop/tests/pixel_test_support.h"
#include "trevanoke/engine/pixel/colour_mixer.h"
#include "trevanoke/engine/pixel/raw_vibrance.h"
#include "trevanoke/engine/pixel/scene_tone.h"

namespace trevanoke::engine {
namespace {

// The develop's colour steps are the colour code's: the mixer and black-and-white lookups of
// whole grids, and the scene stage's scene tone without a local tone map.
TEST(ColourServices, DevelopUsesTheColourCode) {
  const Vec3 c = {0.4f, 0.2f, 0.1f};
  std::array<std::array<float, 3>, 8> bands{};
  bands[0][1] = 0.5f;
  const ColourMixer mixer = colour_mixer_record(*mixer_tables(bands, -0.7f, 0, false, false));
  EXPECT_EQ(apply_whole_colour_mixer(mixer, c, nullptr), apply_colour_mixer(c, mixer, nullptr));
  const MixerGrid gray = gray_mix_grid({0.5f, 0, 0, 0, 0, 0, -0.5f, 0});
  EXPECT_EQ(whole_grid_gray(gray, c), gray_of(c, gray, false));

  // The scene stage: the scene tone without a local tone map.
  model::Recipe recipe;
  PixelStages stages;
  auto tables = std::make_shared<SceneToneRender>();
  tables->tone = default_scene_tone_curve();
  stages.scene_render = tables;
  EXPECT_EQ(scene_stage(c, 0.2f, recipe, stages, 1, 1, nullptr),
            scene_tone_pixel_gain(*tables, c, 1, 1, 1.0f, nullptr));

  // A whole develop through them: the red Saturation slider of the mixer acts.
  Fixture f;
  std::array<std::array<float, 3>, 8> hsl{};
  hsl[0][1] = -1.0f;
  f.stages.mixer = colour_mixer_record(*mixer_tables(hsl, 0, 0, false, false));
  const PixelContext ctx{f.recipe, f.stages, f.setup};
  const Vec3 red = process_pixel({0.5f, 0.08f, 0.05f}, ctx, 0, 0, nullptr);
  f.stages.mixer.reset();
  const Vec3 plain_red = process_pixel({0.5f, 0.08f, 0.05f}, ctx, 0, 0, nullptr);
  EXPECT_LT(red[0] - red[2], plain_red[0] - plain_red[2]);
}

Vec3 max0(const Vec3& v) {
  return {std::max(v[0], 0.0f), std::max(v[1], 0.0f), std::max(v[2], 0.0f)};
}

// An HDR render hands its whole mixer to the colour code: the fade and band-luminance grids of
// the HDR mixer act on the master, exactly as the colour code's own rule applies them.
TEST(ColourServices, HdrRenderAppliesTheWholeHdrMixer) {
  Fixture f;
  f.stages.hdr = HdrFinish{};
  f.setup.camera_clip = {1e9f, 1e9f, 1e9f};
  std::array<std::array<float, 3>, 8> hsl{};
  hsl[0] = {0.2f, 0.6f, 0.5f};  // red: hue, saturation and luminance moved
  hsl[5] = {0.0f, -0.4f, -0.5f};
  const ColourMixer mixer = colour_mixer_record(*mixer_tables(hsl, -0.7f, 0.5f, false, true));
  ASSERT_TRUE(mixer.hdr_grids[0]);
  ASSERT_TRUE(mixer.hdr_grids[2]);
  ASSERT_GT(mixer.saturation_gray, 0.0f);
  f.stages.mixer = mixer;
  ColourMixer plain_grids = mixer;
  plain_grids.hdr_grids = {};
  const PixelContext ctx{f.recipe, f.stages, f.setup};

  for (const Vec3 s : {Vec3{0.3f, 0.05f, 0.04f}, Vec3{2.5f, 0.4f, 0.3f}, Vec3{6.0f, 1.0f, 0.5f},
                       Vec3{0.1f, 0.2f, 0.9f}}) {
    const Vec3 out = hdr_finish(s, *f.stages.hdr, ctx, nullptr);
    const Vec3 q = max0(mul(kRgbToPro, mul(kProToRgb, s)));
    const Vec3 expect = max0(mul(kRgbToPro, apply_colour_mixer(mul(kProToRgb, q), mixer, &s)));
    const Vec3 without =
        max0(mul(kRgbToPro, apply_colour_mixer(mul(kProToRgb, q), plain_grids, &s)));
    float gap = 0.0f;
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(out[k], expect[k], 1e-5f * std::max(1.0f, expect[k])) << s[0] << " " << k;
      gap = std::max(gap, std::abs(expect[k] - without[k]));
    }
    // The grids act on values above the SDR range; below it both lookups agree.
    if (std::max({s[0], s[1], s[2]}) > 1.0f) {
      EXPECT_GT(gap, 1e-3f) << "the HDR grids leave this colour alone: " << s[0];
    }
  }

  // Through the whole develop too: dropping the HDR grids changes the finished master.
  const Vec3 scene = {2.5f, 0.4f, 0.3f};
  const Vec3 full = process_pixel(scene, ctx, 0, 0, nullptr);
  f.stages.mixer = plain_grids;
  const Vec3 dropped = process_pixel(scene, ctx, 0, 0, nullptr);
  EXPECT_GT(std::abs(full[0] - dropped[0]) + std::abs(full[1] - dropped[1]) +
                std::abs(full[2] - dropped[2]),
            1e-3f);
}

}  // namespace
}  // namespace trevanoke::engine
