// The CPU HDR master render over a small synthetic photo through the engine's tone stage: the
// peak and the light above white, regions against the whole master, the long-edge and preview
// sizes, the view checks, cancellation, and an HDR file rendered from its own light.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "trevanoke/engine/masks/tests/mask_test_support.h"
#include "trevanoke/engine/render/hdr_master.h"
#include "trevanoke/engine/render/quality_render.h"
#include "trevanoke/engine/render/tests/quality_render_test_support.h"
#include "trevanoke/engine/tone/colour_stage.h"
#include "trevanoke/engine/tone/tests/tone_stage_test_support.h"
#include "trevanoke/model/default_tone_curve.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace trevanoke::engine {
namespace {

struct Fixture {
  model::testing::FakeProfileServices profiles;
  model::AssetStore assets;
  RenderServices render{profiles, assets};

  HdrMasterPhoto photo;
  model::Recipe recipe = model::default_recipe();

  explicit Fixture(uint32_t w = 48, uint32_t h = 32) {
    auto image = base::Image3F::create(w, h).value();
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        // Ramps with a bright edge: light well above white on its right side.
        const float edge = x > w / 2 ? 1.5f : 0.0f;
        image.row(0, y)[x] = 0.05f + 0.6f * static_cast<float>(x) / w + edge;
        image.row(1, y)[x] = 0.08f + 0.5f * static_cast<float>(y) / h + edge;
        image.row(2, y)[x] = 0.1f + 0.3f * static_cast<float>((x * 7 + y * 3) % 11) / 11 + edge;
      }
    }
    auto tone_photo = std::make_shared<TonePhoto>();
    tone_photo->pixels = std::make_shared<const base::Image3F>(std::move(image));
    tone_photo->crop = DefaultCropFacts{w, h, w, h, 0, 0, 0, 0};
    tone_photo->developed_width = w;
    tone_photo->developed_height = h;
    photo.photo.tone = tone_photo;
    auto facts = std::make_shared<model::PhotoDetails>();
    facts->full_size = {w, h};
    facts->image_size = {w, h};
    photo.photo.facts = facts;
    auto profile =
        std::make_shared<model::CameraProfile>(model::testing::named_profile("Test profile"));
    profile->tone = model::default_tone_curve();
    EXPECT_TRUE(accepts_hdr_tone(*profile));  // the HDR tone fit models the default curve
    recipe.profile = profile;
    recipe.hdr.enabled = true;
    recipe.exposure = 1.0f;
    recipe.sharpening = 0.0f;
  }

  base::Result<HdrMasterPixels> master(HdrView view, const base::CancelFlag* cancel = nullptr,
                                       bool mark = false) const {
    return render_hdr_defringe(photo, recipe, nullptr, view, mark, cancel, render);
  }
};

float brightest(const FloatRgbImage& image) {
  float m = 0.0f;
  for (const RgbF& p : image.pixels)
    for (float v : p) m = std::max(m, v);
  return m;
}

TEST(HdrMasterRender, PeakAndLightAboveWhite) {
  Fixture f;
  auto m = f.master({});
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->peak, std::exp2(2.3f));
  EXPECT_EQ(m->image.width, 48u);
  EXPECT_EQ(m->image.height, 32u);
  const float top = brightest(m->image);
  EXPECT_GT(top, 1.0f);  // no clip at white
  for (const RgbF& p : m->image.pixels) {
    for (float v : p) {
      ASSERT_TRUE(std::isfinite(v));
      ASSERT_GE(v, 0.0f);
      ASSERT_LE(v, m->peak);
    }
  }
  // A lower limit lowers the peak and rolls the light off below it.
  f.recipe.hdr.limit = 1.0f;
  auto low = f.master({});
  ASSERT_TRUE(low) << low.error().message;
  EXPECT_EQ(low->peak, 2.0f);
  EXPECT_LE(brightest(low->image), 2.0f);
  EXPECT_GT(brightest(low->image), 0.97f * 2.0f);
}

TEST(HdrMasterRender, SharpeningAndEffectsRunAboveWhite) {
  Fixture f;
  f.recipe.hdr.limit = 8.0f;  // the roll-off far above what the photo reaches
  auto plain = f.master({});
  ASSERT_TRUE(plain) << plain.error().message;
  // Sharpening lifts the bright side of the edge above its unsharpened light.
  f.recipe.sharpening = 1.0f;
  auto sharp = f.master({});
  ASSERT_TRUE(sharp) << sharp.error().message;
  EXPECT_GT(brightest(sharp->image), brightest(plain->image) * 1.01f);
  // The effects rows see the linear light above white, placed in the output.
  f.recipe.sharpening = 0.0f;
  f.recipe.effects.grain = 0.3f;
  auto grain = f.master({});
  ASSERT_TRUE(grain) << grain.error().message;
  int above = 0, grained = 0;
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < 48; ++x) {
      const RgbF& a = plain->image.pixels[y * 48 + x];
      const RgbF& b = grain->image.pixels[y * 48 + x];
      ASSERT_TRUE(std::isfinite(b[1])) << x << "," << y;
      if (a[1] > 1.0f) {
        ++above;
        if (b[1] != a[1]) ++grained;
      }
    }
  }
  EXPECT_GT(above, 0);
  EXPECT_GT(grained, 0);  // the grain reaches light above white
  // A region of the grained master is the same region of the whole grained master.
  const RenderRegion r{10, 6, 20, 14};
  auto part = f.master({0, r});
  ASSERT_TRUE(part) << part.error().message;
  testing::expect_region_of(grain->image, part->image, r, 1e-5f);
}

TEST(HdrMasterRender, RegionEqualsTheSameRegionOfTheWholeMaster) {
  Fixture f;
  f.recipe.sharpening = 0.8f;                // margin ceil(3 × sigma)
  f.recipe.effects.defringe = {0.6f, 0.3f};  // plus the defringe radius
  f.recipe.effects.vignette = -0.3f;         // effects placed on the whole output
  auto whole = f.master({});
  ASSERT_TRUE(whole) << whole.error().message;
  for (const RenderRegion r : {RenderRegion{10, 7, 20, 15}, RenderRegion{0, 0, 5, 4},
                               RenderRegion{40, 20, 8, 12}, RenderRegion{0, 0, 48, 32}}) {
    auto part = f.master({0, r});
    ASSERT_TRUE(part) << part.error().message;
    testing::expect_region_of(whole->image, part->image, r, 1e-5f);
  }
  // Without sharpening, masks or defringe the region is rendered as asked.
  Fixture g;
  auto plain = g.master({});
  auto part = g.master({0, RenderRegion{30, 10, 9, 9}});
  ASSERT_TRUE(plain && part);
  testing::expect_region_of(plain->image, part->image, RenderRegion{30, 10, 9, 9}, 1e-5f);
}

TEST(HdrMasterRender, LocalDetailOfMasksTakesTheFinishing) {
  Fixture f;
  const model::MaskShape::Radial radial{{0.6f, 0.5f}, {0.3f, 0.3f}, 0.0f, 0.5f};
  model::MaskGroup group = testing::group_of({testing::component(radial)});
  group.adjust.sharpness = 0.8f;
  group.adjust.noise = 0.5f;
  f.recipe.masks = {group};
  auto whole = f.master({});
  ASSERT_TRUE(whole) << whole.error().message;
  const RenderRegion r{20, 8, 16, 14};
  auto part = f.master({0, r});
  ASSERT_TRUE(part) << part.error().message;
  testing::expect_region_of(whole->image, part->image, r, 1e-5f);
  f.recipe.masks.clear();
  auto unmasked = f.master({});
  ASSERT_TRUE(unmasked);
  EXPECT_NE(whole->image.pixels, unmasked->image.pixels);
}

TEST(HdrMasterRender, LongEdgeAndPreviewSizes) {
  Fixture f;
  auto small = f.master({24, std::nullopt});
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(small->image.width, 24u);
  EXPECT_EQ(small->image.height, 16u);
  EXPECT_GT(brightest(small->image), 1.0f);  // the resize keeps the light above white
  EXPECT_LE(brightest(small->image), small->peak);
  // A long edge at or above the output's is full size.
  auto full = f.master({48, std::nullopt});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->image.width, 48u);

  // The preview: a copy reduced to 2 × Y, then the master at Y.
  auto preview = render_hdr_master_preview(f.photo, f.recipe, nullptr, 12, nullptr, f.render);
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ(preview->image.width, 12u);
  EXPECT_EQ(preview->image.height, 8u);
  // Without marks to set (no transform), the preview at 24 is the master of a copy at 48, the
  // photo's own size, resized: the same pixels as the master's own long-edge view.
  auto at24 = render_hdr_master_preview(f.photo, f.recipe, nullptr, 24, nullptr, f.render);
  ASSERT_TRUE(at24) << at24.error().message;
  EXPECT_EQ(at24->image.pixels, small->image.pixels);
  // 0 and negative long edges ask for the full size (not a copy of 2 × 0 pixels).
  for (const std::int32_t y : {0, -1}) {
    auto whole = render_hdr_master_preview(f.photo, f.recipe, nullptr, y, nullptr, f.render);
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(whole->image.width, 48u) << y;
    EXPECT_EQ(whole->image.height, 32u) << y;
  }
}

TEST(HdrMasterRender, ViewChecksAndCancellation) {
  Fixture f;
  for (const RenderRegion r : {RenderRegion{0, 0, 0, 4}, RenderRegion{0, 0, 4, 0},
                               RenderRegion{45, 0, 4, 4}, RenderRegion{0, 29, 4, 4}}) {
    auto m = f.master({0, r});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, kInvalidViewportRegion);
  }
  EXPECT_TRUE(f.master({0, RenderRegion{44, 28, 4, 4}}));  // ending exactly at the edge

  base::CancelFlag cancel;
  cancel.cancel();
  auto m = f.master({}, &cancel);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, kRenderSuperseded);

  f.recipe.hdr.enabled = false;
  m = f.master({});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, kHdrOff);
}

TEST(HdrMasterRender, OutsidePixelsMarkedUnderATransform) {
  Fixture f;
  f.recipe.transform.rotate = 10.0f;
  auto marked = f.master({}, nullptr, true);
  ASSERT_TRUE(marked) << marked.error().message;
  std::size_t outside = 0;
  for (const RgbF& p : marked->image.pixels) {
    if (std::isnan(p[0])) {
      EXPECT_TRUE(std::isnan(p[1]) && std::isnan(p[2]));
      ++outside;
    }
  }
  auto unmarked = f.master({}, nullptr, false);
  ASSERT_TRUE(unmarked);
  for (const RgbF& p : unmarked->image.pixels) ASSERT_FALSE(std::isnan(p[0]));
  EXPECT_GT(outside, 0u);
  EXPECT_LT(outside, marked->image.pixels.size() / 2);
}

TEST(HdrMasterRender, AnHdrFileRendersItsOwnLight) {
  Fixture f;
  auto tone = std::make_shared<TonePhoto>(*f.photo.photo.tone);
  tone->rendered = true;
  tone->hdr_light = true;
  f.photo.photo.tone = tone;
  auto facts = std::make_shared<model::PhotoDetails>(*f.photo.photo.facts);
  facts->rendered = true;
  facts->hdr_file = true;
  f.photo.photo.facts = facts;
  f.photo.hdr_source = decode::HdrDescription{4.0f, 0, 0};
  f.profiles.embedded = f.recipe.profile;
  f.recipe = model::default_recipe();
  f.recipe.hdr.enabled = true;
  f.recipe.sharpening = 0.0f;
  f.recipe.noise_chroma = 0.0f;
  // Without its light the file cannot give a master.
  auto missing = f.master({});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, kHdrLightMissing);
  // Grey light, twice as bright on the right half: the master keeps grey and the order.
  auto light = base::Image3F::create(48, 32).value();
  for (int c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < 32; ++y)
      for (std::size_t x = 0; x < 48; ++x) light.row(c, y)[x] = x < 24 ? 0.1f : 0.2f;
  f.photo.light = std::make_shared<const base::Image3F>(std::move(light));
  auto m = f.master({});
  ASSERT_TRUE(m) << m.error().message;
  const RgbF dark = m->image.pixels[5 * 48 + 3];
  const RgbF bright = m->image.pixels[5 * 48 + 40];
  EXPECT_LT(dark[1], bright[1]);
  // The edit's exposure becomes the light's gain.
  f.recipe.exposure = 1.0f;
  auto brighter = f.master({});
  ASSERT_TRUE(brighter) << brighter.error().message;
  EXPECT_GT(brighter->image.pixels[5 * 48 + 3][1], dark[1]);
}

}  // namespace
}  // namespace trevanoke::engine
