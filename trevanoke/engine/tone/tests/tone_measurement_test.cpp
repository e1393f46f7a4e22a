#include "trevanoke/engine/tone/tone_measurement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "trevanoke/engine/tone/dehaze_measurement.h"
#include "trevanoke/engine/tone/tests/tone_test_support.h"
#include "trevanoke/engine/tone/tone_range_workers.h"

namespace trevanoke::engine {
namespace {

using testing::copy_of;
using testing::photo_of;
using testing::request_of;
using testing::uniform_image;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The tone stage's measurement of a small synthetic photo that is its own ready-made copies.
struct Measure {
  ToneRequest request;
  model::Recipe recipe;
  ProfileRenderSetup setup;
  void use(std::shared_ptr<const base::Image3F> image, bool rendered = false) {
    auto photo = photo_of(std::move(image));
    photo->rendered = rendered;
    request = request_of(photo);
  }
  ToneMeasurement run(std::shared_ptr<const ToneBase> base = nullptr) const {
    return measure_request_tone(request, recipe, setup, std::move(base));
  }
  // The luminance the measurement gives a grey sample.
  float luminance(float v) const {
    model::Recipe r = recipe;
    r.exposure = 0;
    return measure_pixel_luminance({v, v, v}, PixelContext{r, neutral_recipe_stages(r), setup});
  }
};

void expect_all_finite(const ToneMeasurement& m) {
  for (float k : {m.white, m.brightest, m.darkest, m.black, m.highlight, m.region_high,
                  m.region_low, m.pivot}) {
    EXPECT_TRUE(std::isfinite(k));
  }
}

TEST(ToneMeasurement, UniformGreyGivesOneKeyEverywhere) {
  Measure m;
  m.recipe.exposure = 2.0f;  // the keys do not move with Exposure
  m.use(uniform_image(200, 100, 0.25f));
  const ToneMeasurement t = m.run();
  const float key = std::log2(m.luminance(0.25f));
  EXPECT_NEAR(key, -2.0f, 1e-3f);
  EXPECT_EQ(t.darkest, key);
  EXPECT_EQ(t.black, key);
  EXPECT_EQ(t.highlight, key);
  EXPECT_EQ(t.region_high, key);
  EXPECT_EQ(t.region_low, key);
  EXPECT_NEAR(t.pivot, 0.461356f, 1e-6f);
  EXPECT_FALSE(t.unmeasured);
  ASSERT_TRUE(t.base);
  // Every cell of a constant rectangle is flat; 200 × 100 gives a grid of 128 × 64.
  EXPECT_EQ(t.base->grid_width, 128u);
  EXPECT_EQ(t.base->grid_height, 64u);
  for (auto f : t.base->flat) EXPECT_EQ(f, 1);
  // White: the clip level 1 at unit multipliers.
  EXPECT_EQ(t.white, std::log2(m.luminance(1.0f)));
  EXPECT_EQ(t.brightest, std::log2(t.base->brightest));
}

TEST(ToneMeasurement, PercentilesComeFromTheirRanks) {
  // 1000 distinct values: the highlight from rank 989 and the black from rank 0.
  auto image = uniform_image(40, 25, 0.0f);
  std::vector<float> values(1000);
  std::mt19937 rng(3);
  for (std::size_t i = 0; i < 1000; ++i) values[i] = 0.001f * static_cast<float>(i + 1);
  std::shuffle(values.begin(), values.end(), rng);
  for (std::size_t i = 0; i < 1000; ++i)
    for (int c = 0; c < 3; ++c) image->plane(c)(i % 40, i / 40) = values[i];
  Measure m;
  m.use(image);
  const ToneMeasurement t = m.run();
  EXPECT_EQ(t.highlight, std::log2(m.luminance(0.001f * 990)));
  EXPECT_EQ(t.black, std::log2(m.luminance(0.001f)));
  EXPECT_EQ(t.darkest, t.black);
  expect_all_finite(t);
  EXPECT_LE(t.region_low, t.region_high);
  EXPECT_LT(t.pivot, 0.461356f + 0.4f);
}

TEST(ToneMeasurement, EmptyOrUnmeasurableRectanglesGiveNeutralFiniteKeys) {
  const ToneMeasurement neutral;
  for (int kind = 0; kind < 2; ++kind) {
    Measure m;
    m.use(kind == 0 ? uniform_image(0, 0, 0.0f)    // no pixels at all
                    : uniform_image(8, 8, kNaN));  // nothing but NaN
    const ToneMeasurement t = m.run();
    expect_all_finite(t);
    EXPECT_EQ(t.darkest, neutral.darkest) << kind;
    EXPECT_EQ(t.black, neutral.black);
    EXPECT_EQ(t.highlight, neutral.highlight);
    EXPECT_EQ(t.region_high, neutral.region_high);
    EXPECT_EQ(t.region_low, neutral.region_low);
    EXPECT_EQ(t.pivot, 0.5f);
  }
}

TEST(ToneMeasurement, RenderedPhotosAreUnmeasured) {
  Measure m;
  m.use(uniform_image(64, 32, 0.5f), true);
  const ToneMeasurement t = m.run();
  EXPECT_TRUE(t.unmeasured);
  EXPECT_EQ(t.white, 0.0f);
  EXPECT_EQ(t.brightest, 0.0f);
  EXPECT_EQ(t.pivot, 0.5f);
  EXPECT_FALSE(t.base);
  EXPECT_EQ(t.region_high, t.highlight);
  EXPECT_EQ(t.region_low, t.darkest);
  EXPECT_EQ(t.darkest, std::log2(m.luminance(0.5f)));
}

TEST(ToneMeasurement, RectangleFollowsTheDefaultCropAndTheInsideBox) {
  struct Case {
    std::uint32_t crop_w;  // a 100-wide default crop of a 100 × 100 copy, narrowed
    std::optional<PixelRect> inside;
    PixelRect want;
    bool has_rect;
  };
  const Case cases[] = {
      {97, std::nullopt, {0, 0, 97, 100}, true},                  // 97 %: the crop
      {98, std::nullopt, {0, 0, 100, 100}, false},                // 98 %: the whole copy
      {98, PixelRect{10, 10, 90, 90}, {10, 10, 90, 90}, true},    // 98 %: the inside box
      {50, PixelRect{40, 0, 100, 100}, {40, 0, 50, 100}, true},   // their intersection
      {30, PixelRect{60, 0, 100, 100}, {60, 0, 100, 100}, true},  // empty: the inside box
  };
  for (const Case& c : cases) {
    ToneCopy copy = copy_of(uniform_image(100, 100, 0.5f));
    copy.crop.crop_width = c.crop_w;
    copy.crop.crop_height = 100;
    copy.inside_box = c.inside;
    const MeasurementRect r = measurement_rect(copy);
    EXPECT_EQ(r.rect, c.want) << c.crop_w;
    EXPECT_EQ(r.has_rect, c.has_rect) << c.crop_w;
  }
}

TEST(ToneMeasurement, NegativeMeasuresOnlyItsFramedPixels) {
  // Left half dark, right half bright; a film negative framed on the right half measures only
  // the pixels its warped copy covers.
  auto image = uniform_image(20, 10, 0.1f);
  for (std::size_t y = 0; y < 10; ++y)
    for (std::size_t x = 10; x < 20; ++x)
      for (int c = 0; c < 3; ++c) image->plane(c)(x, y) = 0.8f;
  Measure m;
  m.use(image);
  m.recipe.negative = model::Negative{};
  EXPECT_EQ(m.run().darkest, std::log2(m.luminance(0.1f)));  // unframed: every pixel
  m.recipe.crop = {0.5f, 0.0f, 1.0f, 1.0f};
  EXPECT_EQ(m.run().darkest, std::log2(m.luminance(0.8f)));
  // A second copy gives the black key (same rectangle, its covered pixels).
  m.request.second_copy = photo_of(uniform_image(20, 10, 0.4f));
  const ToneMeasurement t = m.run();
  EXPECT_EQ(t.black, std::log2(m.luminance(0.4f)));
  EXPECT_EQ(t.darkest, std::log2(m.luminance(0.8f)));
  // A second copy smaller than the rectangle is not read.
  m.request.second_copy = photo_of(uniform_image(5, 5, 0.4f));
  EXPECT_EQ(m.run().black, std::log2(m.luminance(0.8f)));
  // Without a negative the crop does not narrow the measurement.
  m.recipe.negative.reset();
  m.request.second_copy = nullptr;
  EXPECT_EQ(m.run().darkest, std::log2(m.luminance(0.1f)));
}

TEST(ToneMeasurement, ReusedBaseIsNotRebuilt) {
  Measure m;
  m.use(uniform_image(50, 50, 0.3f));
  const ToneMeasurement first = m.run();
  m.recipe.wb = {2.0f, 1.0f, 0.5f};  // the base does not depend on the white balance
  const ToneMeasurement second = m.run(first.base);
  EXPECT_EQ(second.base, first.base);
  EXPECT_EQ(second.white, first.white);
}

TEST(ToneBase, WhiteLevelIsTheUnitClipLevel) {
  // The tone stage's copies are measured with unit white-balance multipliers: the white sample
  // sits at 1, whatever the photo's as-shot multipliers.
  Measure m;
  m.use(uniform_image(100, 50, 0.5f));
  const float plain = m.run().white;
  auto photo = std::make_shared<TonePhoto>(*m.request.photo);
  auto facts = std::make_shared<model::PhotoDetails>();
  facts->color.as_shot = {2.0f, 1.0f, 1.5f};
  photo->facts = facts;
  m.request = request_of(photo);
  EXPECT_EQ(m.run().white, plain);
  EXPECT_NEAR(plain, std::log2(m.luminance(1.0f)), 1e-6f);
}

TEST(ToneBase, FlatCells) {
  // One-pixel cells on 100 × 50: an isolated bright pixel and its four neighbours are not flat.
  auto image = uniform_image(100, 50, 0.5f);
  for (int c = 0; c < 3; ++c) image->plane(c)(20, 20) = 0.9f;
  Measure m;
  m.use(image);
  const auto base = m.run().base;
  ASSERT_TRUE(base);
  ASSERT_EQ(base->grid_width, 100u);
  ASSERT_EQ(base->grid_height, 50u);
  const auto flat = [&](std::size_t x, std::size_t y) { return base->flat[y * 100 + x]; };
  EXPECT_EQ(flat(20, 20), 0);
  EXPECT_EQ(flat(19, 20), 0);
  EXPECT_EQ(flat(21, 20), 0);
  EXPECT_EQ(flat(20, 19), 0);
  EXPECT_EQ(flat(20, 21), 0);
  EXPECT_EQ(flat(19, 19), 1);
  EXPECT_EQ(flat(0, 0), 1);
  EXPECT_EQ(base->pixels->size(), 100u * 50u);

  // Noise: no cell is flat.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(0.1f, 0.9f);
  auto noisy = uniform_image(100, 50, 0.0f);
  for (std::size_t y = 0; y < 50; ++y)
    for (std::size_t x = 0; x < 100; ++x) {
      const float v = d(rng);
      for (int c = 0; c < 3; ++c) noisy->plane(c)(x, y) = v;
    }
  m.use(noisy);
  const auto nb = m.run().base;
  ASSERT_TRUE(nb);
  EXPECT_EQ(nb->flat.size(), 5000u);
  for (auto f : nb->flat) EXPECT_EQ(f, 0);
}

TEST(ToneBase, NegativeWhiteIsNeverBelowBrightest) {
  // A dense negative turns bright: its white level (the neutral sample developed without the
  // conversion) is raised to its brightest cell; a thin one keeps the sample's level.
  for (const float density : {0.01f, 0.2f}) {
    SCOPED_TRACE(density);
    Measure m;
    m.use(uniform_image(40, 40, density));
    const auto positive = m.run().base;
    m.recipe.negative = model::Negative{};
    const auto base = m.run().base;
    ASSERT_TRUE(base && positive);
    EXPECT_FALSE(base->unmeasured);
    EXPECT_GE(base->white, base->brightest);
    EXPECT_NE(base->brightest, positive->brightest);
    if (base->brightest > positive->white) {
      EXPECT_EQ(base->white, base->brightest);
    } else {
      EXPECT_EQ(base->white, positive->white);
    }
  }
}

TEST(ToneMeasurement, PivotRunsFromDarkToBright) {
  EXPECT_EQ(contrast_pivot_of_lumas({}), 0.5f);
  EXPECT_EQ(contrast_pivot_of_lumas(std::vector<float>{0, 0, kNaN}), 0.5f);
  EXPECT_NEAR(contrast_pivot_of_lumas(std::vector<float>{0.3f, 0.3f}), 0.461356f, 1e-6f);
  // Nearly all lumas at the low end: t near 0 (g 0.045); at the high end t near 1 (g 0.72).
  std::vector<float> low(100000, 1e-3f), high(100000, 1.0f);
  low[0] = 1.0f;
  high[0] = 1e-3f;
  EXPECT_NEAR(contrast_pivot_of_lumas(low), 0.234795f, 1e-4f);
  EXPECT_NEAR(contrast_pivot_of_lumas(high), 0.865042f, 1e-4f);
}

}  // namespace
}  // namespace trevanoke::engine
