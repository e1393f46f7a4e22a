// The render's stage table: the order each render walks, the borders the renders plan from the
// stages' footprints (added up, saturating), and the planar finish walk. That each border is
// enough is checked where it matters, by the renders' region-against-whole tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "trevanoke/engine/local/effects.h"
#include "trevanoke/engine/local/sharpening.h"
#include "trevanoke/engine/masks/tests/mask_test_support.h"
#include "trevanoke/engine/pixel/render_cancel.h"
#include "trevanoke/engine/render/stages/stage.h"

namespace trevanoke::engine::stages {
namespace {

std::vector<std::string> walk(RenderKind kind) {
  std::vector<std::string> names;
  for (const Stage* s : render_stages()) {
    if ((s->kinds & kind_bit(kind)) != 0) names.emplace_back(s->name);
  }
  return names;
}

TEST(StageTable, EachRenderWalksItsStagesInOrder) {
  const std::vector<std::string> display = {"clean-up",   "tone set-up",  "develop",
                                            "sharpening", "masked noise", "vignette and grain",
                                            "resize"};
  EXPECT_EQ(walk(RenderKind::kQuality), display);
  EXPECT_EQ(walk(RenderKind::kReduced), display);
  // The HDR master defringes before its detail stages and places its effects on linear light.
  EXPECT_EQ(
      walk(RenderKind::kHdrMaster),
      (std::vector<std::string>{"clean-up", "tone set-up", "develop", "defringe", "sharpening",
                                "masked noise", "HDR vignette and grain", "resize"}));
  // The measurement render has no finish.
  EXPECT_EQ(walk(RenderKind::kMeasurement),
            (std::vector<std::string>{"clean-up", "tone set-up", "develop"}));
  // Every stage declares its footprint; only the resize changes the size, and it comes last.
  for (const Stage* s : render_stages()) {
    ASSERT_NE(s->footprint, nullptr) << s->name;
    const Footprint f =
        s->footprint(StageSetup::of(model::default_recipe(), RenderKind::kQuality, 1.0f, 0));
    EXPECT_EQ(f.resizes, s == render_stages().back()) << s->name;
  }
}

model::MaskGroup radial_group(float sharpness, float noise) {
  const model::MaskShape::Radial radial{{0.5f, 0.5f}, {0.3f, 0.3f}, 0.0f, 0.5f};
  model::MaskGroup group = testing::group_of({testing::component(radial)});
  group.adjust.sharpness = sharpness;
  group.adjust.noise = noise;
  return group;
}

TEST(StageTable, BordersEachRenderPlans) {
  model::Recipe base = model::default_recipe();
  base.sharpening = 0.8f;
  const float sigma = sharpening::Sharpener::from_recipe(base).sigma;
  const auto ceil3 = [&](float scale) {
    return static_cast<uint32_t>(std::ceil(3.0f * (scale * sigma)));
  };
  struct Case {
    const char* name;
    std::function<void(model::Recipe&)> edit;
    RenderKind kind;
    float scale;
    uint32_t border;
  };
  const uint32_t kMax = std::numeric_limits<uint32_t>::max();
  const Case cases[] = {
      {"no sharpening", [](model::Recipe& r) { r.sharpening = 0.0f; }, RenderKind::kQuality, 1.0f,
       0},
      {"quality sharpening", {}, RenderKind::kQuality, 1.0f, ceil3(1.0f)},
      {"reduced sharpening", {}, RenderKind::kReduced, 2.0f, ceil3(2.0f)},
      // A radius below half a pixel: the reduced preview reads its 3-tap kernel's one pixel.
      {"reduced small radius", {}, RenderKind::kReduced, 0.05f, 1},
      // A radius past any blur: the quality border saturates, the reduced kernel is held.
      {"quality huge radius", {}, RenderKind::kQuality, 1e12f, kMax},
      {"reduced huge radius", {}, RenderKind::kReduced, 1e12f, 768},
      {"measurement", {}, RenderKind::kMeasurement, 1.0f, 0},
      // The HDR master: a mask's sharpness alone asks for at least one pixel, a mask's noise two
      // more, a defringe its radius, all added up.
      {"hdr mask sharpness",
       [](model::Recipe& r) {
         r.sharpening = 0.0f;
         r.masks = {radial_group(0.5f, 0.0f)};
       },
       RenderKind::kHdrMaster, 0.01f, 1},
      {"hdr everything",
       [](model::Recipe& r) {
         r.masks = {radial_group(0.0f, 0.5f)};
         r.effects.defringe = {0.5f, 0.0f};
       },
       RenderKind::kHdrMaster, 0.5f, ceil3(0.5f) + 2 + 2},
      // The display renders read a mask's detail as well, and defringe per pixel.
      {"quality mask noise and defringe",
       [](model::Recipe& r) {
         r.sharpening = 0.0f;
         r.masks = {radial_group(0.0f, 0.5f)};
         r.effects.defringe = {0.5f, 0.0f};
       },
       RenderKind::kQuality, 1.0f, 2},
      {"quality mask sharpness",
       [](model::Recipe& r) {
         r.sharpening = 0.0f;
         r.masks = {radial_group(0.5f, 0.0f)};
       },
       RenderKind::kQuality, 0.01f, 1},
      {"reduced mask sharpness and noise",
       [](model::Recipe& r) {
         r.sharpening = 0.0f;
         r.masks = {radial_group(0.5f, 0.5f)};
       },
       RenderKind::kReduced, 2.0f, ceil3(2.0f) + 2},
  };
  for (const Case& c : cases) {
    model::Recipe recipe = model::clone_recipe(base);
    if (c.edit) c.edit(recipe);
    const StagePlan plan(recipe, c.kind, c.scale, 0);
    EXPECT_EQ(plan.border(), c.border) << c.name;
    EXPECT_EQ(plan.setup().radius_pixels, sigma * c.scale) << c.name;
  }
  model::Recipe defringed = model::clone_recipe(base);
  defringed.effects.defringe = {0.0f, 0.4f};
  EXPECT_EQ(StagePlan(defringed, RenderKind::kHdrMaster, 1.0f, 0).border_of("defringe"), 4u);
  EXPECT_EQ(StagePlan(defringed, RenderKind::kQuality, 1.0f, 0).border_of("defringe"), 0u);
}

base::Image3F edge_image() {
  base::Image3F image = base::Image3F::create(24, 16).value();
  for (std::size_t y = 0; y < 16; ++y) {
    for (std::size_t x = 0; x < 24; ++x) {
      for (std::size_t c = 0; c < 3; ++c) image.row(c, y)[x] = x < 12 ? 0.3f : 0.6f;
    }
  }
  return image;
}

std::vector<float> samples(const base::Image3F& image) {
  std::vector<float> out;
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < image.height(); ++y) {
      out.insert(out.end(), image.row(c, y), image.row(c, y) + image.width());
    }
  }
  return out;
}

TEST(StageTable, PlanarWalkRunsTheDetailStagesOnlyWhenAsked) {
  model::Recipe recipe = model::default_recipe();
  recipe.sharpening = 1.0f;
  recipe.effects.vignette = -0.5f;
  const StagePlan plan(recipe, RenderKind::kQuality, 1.0f, 0);
  PlanarPass pass{.origin_x = 4, .origin_y = 2, .out_width = 40, .out_height = 30};

  // Without the detail stages only the vignette runs, placed by the region's origin.
  base::Image3F walked = edge_image();
  pass.image = walked.view();
  ASSERT_TRUE(plan.run_planar(pass));
  base::Image3F vignetted = edge_image();
  effects::spatial_finish_scaled(vignetted.view(), recipe, 4, 2, 40, 30, 1.0f, 0);
  EXPECT_EQ(samples(walked), samples(vignetted));

  // With them the edge is sharpened first.
  base::Image3F sharpened = edge_image();
  pass.image = sharpened.view();
  pass.detail = true;
  ASSERT_TRUE(plan.run_planar(pass));
  EXPECT_NE(samples(sharpened), samples(vignetted));
  EXPECT_GT(sharpened.row(0, 8)[12], vignetted.row(0, 8)[12]);

  // A cancelled render is superseded.
  base::CancelFlag cancel;
  cancel.cancel();
  base::Image3F cancelled = edge_image();
  pass.image = cancelled.view();
  pass.cancel = &cancel;
  const base::Status status = plan.run_planar(pass);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, render_superseded().message);
}

}  // namespace
}  // namespace trevanoke::engine::stages
