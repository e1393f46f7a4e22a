// The scene-stage results a render workspace keeps between previews, on the Canon EOS 30D raw of
// rawtran-doc: every preview of a sequence of edits from one workspace equals, bit for bit, the
// same preview from a workspace of its own; edits read only after the scene stage (Saturation,
// Vibrance, Contrast, the tone curves, Levels, the colour mixer, colour grading) start from the
// kept results, every other edit makes new ones; an unmasked edit read only after the profile
// finish (all of those but Saturation and Vibrance) starts from the kept profile-finish results;
// a change of masks' adjustments alone takes the earlier finished results where the changed masks
// do not reach.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <variant>

#include "trevanoke/engine/develop/pixel_lanes.h"
#include "trevanoke/engine/render/engine_render_services.h"
#include "trevanoke/engine/render/preview_renderer.h"
#include "trevanoke/engine/render/preview_steps.h"
#include "trevanoke/engine/render/tests/raw_render_photo.h"
#include "trevanoke/engine/render/tests/sky_mask.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace trevanoke::engine {
namespace {

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

using testing::sky_mask;

struct Edit {
  const char* name;
  std::function<void(model::Recipe&)> apply;
  // The kept results' count after the preview: a kept result taken leaves it as it was, new
  // results add one (two at most).
  std::size_t kept;
  // The kept finished results of masked previews after it: one that only changes masks'
  // adjustments takes the earlier ones and replaces them, any other masked preview adds its own
  // (two at most).
  std::size_t kept_develops = 0;
  // The kept profile-finish results after it, as `kept` counts the scene stage's: masked
  // previews neither take nor make them.
  std::size_t profiled = 2;
};

// A second mask over the bottom third, with its own exposure.
model::MaskGroup ground_mask(float exposure) {
  return testing::gradient_mask(1.0f, 0.65f, exposure);
}

TEST(SceneStageCache, PreviewsFromKeptResultsEqualThoseOfAFreshWorkspace) {
  if (!std::filesystem::exists(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";
  auto photo = testing::raw_render_photo(kRaw, false);
  ASSERT_TRUE(photo.has_value()) << photo.error();
  const model::testing::FakeProfileServices profiles;
  model::AssetStore assets;
  const RenderServices services = engine_render_services(profiles, assets);
  const PreviewSteps steps = engine_preview_steps(services);
  const PreviewView view{640, std::nullopt};
  const bool keeps = pixel_lanes() > 1;

  const std::vector<Edit> edits = {
      {"the first preview", [](model::Recipe&) {}, 1, 0, 1},
      {"Contrast", [](model::Recipe& r) { r.contrast = 0.25f; }, 1, 0, 1},
      {"the point and channel curves",
       [](model::Recipe& r) {
         r.curve.points = {{0.0f, 0.04f}, {0.3f, 0.22f}, {0.75f, 0.85f}, {1.0f, 1.0f}};
         r.curve_saturation = 0.5f;
         r.effects.channels[2].points = {{0.0f, 0.0f}, {0.5f, 0.44f}, {1.0f, 1.0f}};
       },
       1, 0, 1},
      {"the parametric curve",
       [](model::Recipe& r) {
         r.effects.parametric = {0.3f, -0.2f, 0.1f, -0.4f};
         r.effects.splits = {0.2f, 0.45f, 0.7f};
       },
       1, 0, 1},
      {"Levels",
       [](model::Recipe& r) {
         r.black_point = 0.05f;
         r.white_point = 0.93f;
         r.midtone = 1.2f;
       },
       1, 0, 1},
      {"the colour mixer",
       [](model::Recipe& r) {
         r.hsl[0] = {0.2f, 0.3f, -0.1f};
         r.hsl[4] = {-0.1f, -0.4f, 0.2f};
       },
       1, 0, 1},
      {"colour grading",
       [](model::Recipe& r) {
         r.grading[0] = {0.6f, 0.3f, -0.1f};
         r.grading[2] = {0.1f, 0.2f, 0.1f};
         r.effects.global_grade = {0.3f, 0.1f, 0.0f};
         r.effects.balance = 0.2f;
         r.effects.blending = 0.7f;
       },
       1, 0, 1},
      {"Saturation", [](model::Recipe& r) { r.saturation = 0.3f; }, 1},
      {"Contrast and Vibrance",
       [](model::Recipe& r) {
         r.contrast = -0.1f;
         r.vibrance = 0.2f;
       },
       1},
      {"Contrast again", [](model::Recipe& r) { r.contrast = 0.4f; }, 1},
      {"Exposure", [](model::Recipe& r) { r.exposure = 0.5f; }, 2},
      {"Saturation again", [](model::Recipe& r) { r.saturation = -0.4f; }, 2},
      {"Temperature", [](model::Recipe& r) { r.wb[0] *= 1.1f; }, 2},
      {"a mask", [](model::Recipe& r) { r.masks = {sky_mask(0.5f)}; }, 2, 1},
      {"the mask's exposure", [](model::Recipe& r) { r.masks = {sky_mask(-0.5f)}; }, 2, 1},
      {"Contrast with the mask", [](model::Recipe& r) { r.contrast = -0.3f; }, 2, 2},
      // Takes the Contrast preview's finished results and its scene-stage results for the
      // pixels the mask does not reach...
      {"the mask's exposure again", [](model::Recipe& r) { r.masks[0].adjust.exposure = 0.25f; }, 2,
       2},
      // ...and a later setting starts from those scene-stage results.
      {"Saturation with the mask", [](model::Recipe& r) { r.saturation = 0.45f; }, 2, 2},
      {"a second mask", [](model::Recipe& r) { r.masks.push_back(ground_mask(0.6f)); }, 2, 2},
      {"the second mask's exposure", [](model::Recipe& r) { r.masks[1].adjust.exposure = -0.3f; },
       2, 2},
      {"both masks' exposures",
       [](model::Recipe& r) {
         r.masks[0].adjust.exposure = 0.7f;
         r.masks[1].adjust.exposure = 0.2f;
       },
       2, 2},
      {"a mask's Shadows", [](model::Recipe& r) { r.masks[0].adjust.shadows = 0.4f; }, 2, 2},
      {"the mask's Shadows again", [](model::Recipe& r) { r.masks[0].adjust.shadows = -0.3f; }, 2,
       2},
      {"the second mask's amount", [](model::Recipe& r) { r.masks[1].amount = 0.5f; }, 2, 2},
      {"Shadows and Highlights",
       [](model::Recipe& r) {
         r.shadows = 0.4f;
         r.highlights = -0.5f;
       },
       2, 2},
      {"Saturation with the local tone map", [](model::Recipe& r) { r.saturation = 0.5f; }, 2, 2},
      {"Whites", [](model::Recipe& r) { r.whites = 0.3f; }, 2, 2},
      {"no masks", [](model::Recipe& r) { r.masks.clear(); }, 2, 2},
  };
  PreviewRenderer kept;
  model::Recipe recipe = model::default_recipe();
  for (const Edit& edit : edits) {
    edit.apply(recipe);
    auto from_kept =
        render_preview(kept, *photo, recipe, view, nullptr, nullptr, false, 1.0f, steps);
    PreviewRenderer fresh;
    auto own = render_preview(fresh, *photo, recipe, view, nullptr, nullptr, false, 1.0f, steps);
    ASSERT_TRUE(from_kept.has_value() && own.has_value()) << edit.name;
    const auto* a = std::get_if<OutputPixels>(&*from_kept);
    const auto* b = std::get_if<OutputPixels>(&*own);
    ASSERT_TRUE(a != nullptr && b != nullptr) << edit.name;
    ASSERT_EQ(a->image.pixels.size(), b->image.pixels.size()) << edit.name;
    EXPECT_EQ(std::memcmp(a->image.pixels.data(), b->image.pixels.data(),
                          a->image.pixels.size() * sizeof(a->image.pixels[0])),
              0)
        << edit.name;
    if (keeps) {
      EXPECT_EQ(kept.stages.stages.scene_stages.size(), edit.kept) << edit.name;
      EXPECT_EQ(kept.stages.stages.profile_stages.size(), edit.profiled) << edit.name;
    }
    EXPECT_EQ(kept.stages.stages.kept_develops.size(), edit.kept_develops) << edit.name;
  }
}

}  // namespace
}  // namespace trevanoke::engine
