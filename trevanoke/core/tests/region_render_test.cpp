// A user crop of a raw developed alone: the region of the sensor it reads (crop_region), decoded
// at full size beside the whole image reduced (decode_region), renders as the whole photo's
// full-size development does inside the crop: the same size, the same tone (measured over the
// whole image, not the crop), the same lens geometry, masks and finishing. On real raws: the
// Blackmagic Pocket Cinema 4K DNG and the Canon EOS D30 CRW of the shared raw samples, and the
// Canon EOS 30D CR2 of Debian's rawtran-doc (the CR2's and the CRW's black levels measured on
// their masked photosites, left of and above the image).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "trevanoke/core/opened_photo.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/render_photo.h"
#include "trevanoke/core/view_render.h"
#include "trevanoke/engine/render/quality_render.h"

namespace trevanoke::core {
namespace {

std::filesystem::path shared_raw(const char* name) {
  return std::filesystem::path(TREVANOKE_SOURCE_DIR) / ".." / "shared" / "rawsamples" / name;
}

std::filesystem::path dng() {
  return shared_raw("Blackmagic_PocketCinema4K_12bit.dng");
}

// A real raw, the long edges its crop's reduced exports are made at (each needing at most half
// its image), and the least its renders with tone, dehaze and noise reduction hold: those are
// measured over the whole image developed reduced, which on the CRW (a noisy sensor of 2224
// pixels, binned at 2 for 1,024) is further from its full-size development than on the others.
struct RealRaw {
  std::string name;
  std::filesystem::path path;
  std::vector<uint32_t> reduced_edges;
  double measured_db = 45.0;
};
void PrintTo(const RealRaw& raw, std::ostream* out) {
  *out << raw.name;
}
const std::vector<RealRaw>& real_raws() {
  static const std::vector<RealRaw> raws = {
      {"BlackmagicDng", dng(), {500, 300}},
      {"Canon30dCr2", "/usr/share/doc/rawtran/IMG_5952.CR2", {400, 250}},
      {"CanonD30Crw", shared_raw("Canon_EOS-D30.CRW"), {250, 150}, 39.0},
  };
  return raws;
}

std::shared_ptr<const EngineContext> context() {
  static auto ctx = create_engine_context({}).value();
  return ctx;
}

struct Pixels {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> rgb;
};
Pixels render(const DecodedPhoto& photo, const model::Recipe& recipe, const View& view) {
  auto f = render_view(*context(), photo, recipe, view);
  EXPECT_TRUE(f) << (f ? "" : f.error().alternate());
  if (!f) return {};
  return {f->width, f->height, to_rgb8(f->pixels)};
}

// The render an export makes, at a long edge (0: full size).
Pixels exported(const DecodedPhoto& photo, const model::Recipe& recipe, uint32_t long_edge) {
  auto placed = render_photo_of(photo);
  EXPECT_TRUE(placed);
  if (!placed) return {};
  RenderWorkspace workspace;
  auto out = engine::render_pixels_with_masks(*placed, recipe_for_render(photo, recipe), nullptr,
                                              long_edge, engine::OutputSpace::kSrgb, nullptr,
                                              workspace.services);
  EXPECT_TRUE(out) << (out ? "" : out.error().message);
  if (!out) return {};
  return {out->width, out->height, out->rgb8()};
}

// Over every sample, or over those `only` marks.
double psnr(const Pixels& a, const Pixels& b, const std::vector<bool>* only = nullptr) {
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) {
    if (only != nullptr && !(*only)[i]) continue;
    const double d = double(a.rgb[i]) - double(b.rgb[i]);
    sum += d * d;
    ++count;
  }
  const double mse = sum / std::max<std::size_t>(count, 1);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

class RegionRenderOfRaw : public testing::TestWithParam<RealRaw> {};

TEST_P(RegionRenderOfRaw, AUserCropDevelopedAloneLooksAsItDoesInTheWholePhoto) {
  const RealRaw& raw = GetParam();
  if (!std::filesystem::exists(raw.path)) GTEST_SKIP() << raw.path << " is not there";
  auto opened = open_photo(context(), raw.path);
  ASSERT_TRUE(opened) << opened.error().alternate();
  auto defaults = default_recipe_for_photo(**opened, *set_raw_defaults(context(), {}));
  ASSERT_TRUE(defaults) << defaults.error().alternate();
  auto whole = decode_photo(**opened, true, true);
  ASSERT_TRUE(whole);

  const auto with = [&](auto&& change) {
    model::Recipe r = model::clone_recipe(defaults->recipe);
    r.crop = {0.42f, 0.30f, 0.78f, 0.72f};
    change(r);
    return r;
  };
  model::MaskGroup radial;
  radial.components.push_back(model::MaskComponent{});
  model::MaskShape::Radial circle;
  circle.center = {0.6f, 0.5f};
  circle.radii = {0.15f, 0.1f};
  circle.feather = 0.5f;
  radial.components.back().shape = circle;
  radial.adjust.exposure = 1.0f;
  struct Case {
    std::string name;
    model::Recipe recipe;
    double db = 45.0;
  };
  std::vector<Case> cases;
  cases.push_back({"plain crop", with([](model::Recipe&) {})});
  cases.push_back({"tone measured over the whole image", with([](model::Recipe& r) {
                     r.exposure = 0.4f;
                     r.shadows = 0.6f;
                     r.highlights = -0.7f;
                     r.effects.clarity = 0.4f;
                     r.effects.dehaze = 0.3f;
                     r.contrast = 0.2f;
                     r.noise_chroma = 0.25f;
                     r.noise_luma = 0.2f;
                   }),
                   raw.measured_db});
  cases.push_back({"straightened, distorted, vignetted, grained", with([](model::Recipe& r) {
                     r.straighten = 7.0f;
                     r.lens_manual_distortion = 0.3f;
                     r.effects.vignette = -0.4f;
                     r.effects.grain = 0.3f;
                     r.sharpening = 0.8f;
                   })});
  cases.push_back({"a radial mask", with([&](model::Recipe& r) { r.masks.push_back(radial); })});
  // Spots painted inside the crop from sources outside it, and a red eye inside it: the region
  // holds their sources, and the window places them where they are in the whole image.
  const auto spot = [](model::RetouchMode mode, model::MaskPoint at, float radius,
                       model::MaskPoint offset) {
    model::RetouchOp op;
    op.mode = mode;
    op.shape = model::RetouchSpot{at, radius};
    op.feather = 0.4f;
    op.offset = offset;
    return op;
  };
  cases.push_back(
      {"a clone spot from outside the crop", with([&](model::Recipe& r) {
         r.retouch.push_back(spot(model::RetouchMode::kClone, {0.5f, 0.4f}, 0.03f, {-0.3f, 0.2f}));
       })});
  cases.push_back(
      {"a heal spot from outside the crop, and a clone", with([&](model::Recipe& r) {
         r.retouch.push_back(spot(model::RetouchMode::kHeal, {0.7f, 0.65f}, 0.025f, {0.02f, 0.2f}));
         r.retouch.push_back(
             spot(model::RetouchMode::kClone, {0.6f, 0.45f}, 0.02f, {0.0f, -0.22f}));
       })});
  cases.push_back({"a red eye", with([](model::Recipe& r) {
                     model::RedEyeOp eye;
                     eye.center = {0.6f, 0.5f};
                     eye.radius = {0.02f, 0.03f};
                     eye.correlation = 0.3f;
                     eye.pupil_size = 0.6f;
                     eye.darken = 0.8f;
                     r.red_eye.push_back(eye);
                   })});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(model::validate_recipe(c.recipe)) << c.name;
    const auto region = crop_region(**opened, c.recipe);
    ASSERT_TRUE(region) << "the crop is developed alone";
    EXPECT_LT(uint64_t{region->width} * region->height * 2,
              uint64_t{(*opened)->info.image_size.width} * (*opened)->info.image_size.height);
    auto part = decode_region(**opened, *region, 0, kRegionWholeLongSide);
    ASSERT_TRUE(part) << part.error().alternate();
    ASSERT_TRUE((*part)->whole) << "the raw narrows to the region";
    ASSERT_TRUE((*part)->part);
    EXPECT_LT(
        uint64_t{(*part)->photo->image.pixels.width()} * (*part)->photo->image.pixels.height(),
        uint64_t{(*whole)->photo->image.pixels.width()} * (*whole)->photo->image.pixels.height() /
            2);
    // The preview's full-size render, and the export's at full size and at a long edge.
    const auto compare = [&](const std::string& how, const Pixels& want, const Pixels& got) {
      ASSERT_EQ(got.w, want.w) << how;
      ASSERT_EQ(got.h, want.h) << how;
      const double db = psnr(got, want);
      RecordProperty(c.name + " " + how, std::to_string(db));
      EXPECT_GT(db, c.db) << how << " against the whole photo's at " << want.w << " x " << want.h;
    };
    const Pixels want = render(**whole, c.recipe, ViewFull{});
    const Pixels got = render(**part, c.recipe, ViewFull{});
    compare("preview", want, got);
    if (!c.recipe.retouch.empty() || !c.recipe.red_eye.empty()) {
      // The repairs show in the crop, and where they do the region's picture is the whole's:
      // a spot whose source the region lacks is a small part of the crop, so a measure over
      // the crop alone would not see it.
      const Pixels unrepaired = render(**whole, cases.front().recipe, ViewFull{});
      ASSERT_EQ(unrepaired.rgb.size(), want.rgb.size());
      ASSERT_EQ(got.rgb.size(), want.rgb.size());
      std::vector<bool> repaired(want.rgb.size());
      std::size_t changed = 0;
      for (std::size_t i = 0; i < want.rgb.size(); ++i) {
        repaired[i] = std::abs(int{want.rgb[i]} - int{unrepaired.rgb[i]}) > 4;
        changed += repaired[i];
      }
      EXPECT_GT(changed, 5000u) << "the repairs change the crop";
      const double db = psnr(got, want, &repaired);
      RecordProperty(c.name + " where repaired", std::to_string(db));
      EXPECT_GT(db, 45.0) << "where the repairs change the crop";
    }
    for (const uint32_t edge : {0u, 900u}) {
      compare("export at " + std::to_string(edge), exported(**whole, c.recipe, edge),
              exported(**part, c.recipe, edge));
    }
    // Reduced: the region developed at the scale the edge needs, beside the whole image
    // developed at that scale, as a reduced export develops it.
    for (const uint32_t edge : raw.reduced_edges) {
      const uint32_t needed = decode_long_side_for_frame(**opened, c.recipe, edge);
      ASSERT_LE(needed * 2,
                std::max((*opened)->info.image_size.width, (*opened)->info.image_size.height));
      auto reduced_whole = decode_photo(**opened, false, true, nullptr, needed);
      auto reduced_part = decode_region(**opened, *region, needed, kRegionWholeLongSide);
      ASSERT_TRUE(reduced_whole && reduced_part);
      ASSERT_TRUE((*reduced_part)->whole);
      compare("reduced export at " + std::to_string(edge),
              exported(**reduced_whole, c.recipe, edge), exported(**reduced_part, c.recipe, edge));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RegionRender, RegionRenderOfRaw, testing::ValuesIn(real_raws()),
                         [](const testing::TestParamInfo<RealRaw>& info) {
                           return info.param.name;
                         });

TEST(RegionRender, WhatReadsTheWholeDevelopmentOrAMostlyUncroppedPhotoIsDevelopedWhole) {
  if (!std::filesystem::exists(dng())) GTEST_SKIP() << dng() << " is not there";
  auto opened = open_photo(context(), dng());
  ASSERT_TRUE(opened);
  auto defaults = default_recipe_for_photo(**opened, *set_raw_defaults(context(), {}));
  ASSERT_TRUE(defaults);
  model::Recipe cropped = model::clone_recipe(defaults->recipe);
  cropped.crop = {0.4f, 0.4f, 0.7f, 0.7f};
  EXPECT_TRUE(crop_region(**opened, cropped));
  const auto whole_for = [&](auto&& change) {
    model::Recipe r = model::clone_recipe(cropped);
    change(r);
    return !crop_region(**opened, r).has_value();
  };
  EXPECT_TRUE(whole_for([](model::Recipe& r) { r.crop = {0.0f, 0.0f, 1.0f, 1.0f}; }));
  EXPECT_TRUE(whole_for([](model::Recipe& r) { r.crop = {0.05f, 0.05f, 0.9f, 0.95f}; }));
  EXPECT_TRUE(whole_for([](model::Recipe& r) { r.effects.texture = 0.3f; }));
  EXPECT_TRUE(whole_for([](model::Recipe& r) { r.lens_ca = true; }));
  // A spot inside the crop whose source is far off grows the region beyond half the image; one
  // that paints nowhere near the crop, or paints nothing, leaves the region as it was.
  const auto spot = [](model::MaskPoint at, model::MaskPoint offset, float radius = 0.02f) {
    model::RetouchOp op;
    op.mode = model::RetouchMode::kClone;
    op.shape = model::RetouchSpot{at, radius};
    op.offset = offset;
    return op;
  };
  EXPECT_TRUE(whole_for([&](model::Recipe& r) {
    r.retouch.push_back(spot({0.68f, 0.42f}, {-0.6f, 0.5f}, 0.1f));
  }));
  const auto region_for = [&](auto&& change) {
    model::Recipe r = model::clone_recipe(cropped);
    change(r);
    return crop_region(**opened, r);
  };
  const auto plain = crop_region(**opened, cropped);
  ASSERT_TRUE(plain);
  EXPECT_EQ(region_for([&](model::Recipe& r) {
              r.retouch.push_back(spot({0.1f, 0.1f}, {0.8f, 0.0f}));
            }),
            plain);
  EXPECT_EQ(region_for([](model::Recipe& r) { r.retouch.push_back(model::RetouchOp{}); }), plain);
  // A spot whose source lies where another paints from farther off: the region holds both
  // sources. The second paints at (0.25, 0.5) from (0.25, 0.1), pixels (1040, 216).
  const auto chained = region_for([&](model::Recipe& r) {
    r.retouch.push_back(spot({0.25f, 0.5f}, {0.0f, -0.4f}));
    r.retouch.push_back(spot({0.5f, 0.5f}, {-0.25f, 0.0f}));
  });
  ASSERT_TRUE(chained);
  EXPECT_LT(chained->left, 1000u);
  EXPECT_LT(chained->top, 200u);
  EXPECT_TRUE(whole_for([](model::Recipe& r) { r.infrared_dust.enabled = true; }));
  EXPECT_TRUE(whole_for([](model::Recipe& r) { r.hdr.enabled = true; }));
}

}  // namespace
}  // namespace trevanoke::core
