#include "trevanoke/engine/tone/tone_measurement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "trevanoke/engine/tone/tests/tone_test_support.h"
#include "trevanoke/engine/tone/tone_range_workers.h"

namespace trevanoke::engine {
namespace {

using testing::copy_of;
using testing::FixedCopies;
using testing::uniform_image;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Measure {
  FixedCopies copies;
  model::Recipe recipe;
  ProfileRenderSetup setup;
  ToneMeasurement run(std::shared_ptr<const ToneBase> base = nullptr) {
    return measure_tone(recipe, setup, std::move(base), copies);
  }
  // The luminance the measurement gives a grey sample.
  float luminance(float v) const {
    model::Recipe r = recipe;
    r.exposure = 0;
    const PixelStages stages = copies.neutral_pixel_stages(r);
    return measure_pixel_luminance({v, v, v}, PixelContext{r, stages, setup});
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
  m.copies.copy = copy_of(uniform_image(200, 100, 0.25f));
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
  m.copies.copy = copy_of(image);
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
    m.copies.copy = kind == 0 ? copy_of(uniform_image(0, 0, 0.0f))   // no pixels at all
                              : copy_of(uniform_image(8, 8, kNaN));  // nothing but NaN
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
  m.copies.copy = copy_of(uniform_image(64, 32, 0.5f));
  m.copies.copy.rendered = true;
  const ToneMeasurement t = m.run();
  EXPECT_TRUE(t.unmeasured);
  EXPECT_EQ(t.white, 0.0f);
  EXPECT_EQ(t.brightest, 0.0f);
  EXPECT_EQ(t.pivot, 0.5f);
  EXPECT_FALSE(t.base);
  EXPECT_EQ(m.copies.small_copies, 0);  // the pivot copy is never made
  EXPECT_EQ(t.region_high, t.highlight);
  EXPECT_EQ(t.region_low, t.darkest);
  // The base built for it is unmeasured with an empty grid but a white level and pixels.
  const ToneCopy& copy = m.copies.copy;
  const auto base = build_tone_base(copy, measurement_rect(copy), 64 * 32, m.recipe, m.copies);
  EXPECT_TRUE(base->unmeasured);
  EXPECT_EQ(base->grid_width, 0u);
  EXPECT_TRUE(base->flat.empty());
  EXPECT_EQ(base->pixels->size(), 64u * 32u);
  EXPECT_GT(base->white, 0.0f);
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

TEST(ToneMeasurement, InsideMaskSelectsTheMeasuredValues) {
  // Left half dark, right half bright; the mask keeps the bright half.
  auto image = uniform_image(20, 10, 0.1f);
  for (std::size_t y = 0; y < 10; ++y)
    for (std::size_t x = 10; x < 20; ++x)
      for (int c = 0; c < 3; ++c) image->plane(c)(x, y) = 0.8f;
  auto mask = std::make_shared<std::vector<std::uint8_t>>(200, 0);
  for (std::size_t y = 0; y < 10; ++y)
    for (std::size_t x = 10; x < 20; ++x) (*mask)[y * 20 + x] = 1;
  Measure m;
  m.copies.copy = copy_of(image);
  m.copies.copy.inside_box = PixelRect{0, 0, 20, 10};
  m.copies.copy.inside_mask = mask;
  EXPECT_EQ(m.run().darkest, std::log2(m.luminance(0.8f)));
  // A mask that keeps nothing measures the whole rectangle.
  m.copies.copy.inside_mask = std::make_shared<std::vector<std::uint8_t>>(200, 0);
  EXPECT_EQ(m.run().darkest, std::log2(m.luminance(0.1f)));
  // A second copy gives the black key (same rectangle, its covered pixels).
  m.copies.copy.inside_mask = mask;
  m.copies.second = uniform_image(20, 10, 0.4f);
  const ToneMeasurement t = m.run();
  EXPECT_EQ(t.black, std::log2(m.luminance(0.4f)));
  EXPECT_EQ(t.darkest, std::log2(m.luminance(0.8f)));
  // A second copy smaller than the rectangle is not read.
  m.copies.second = uniform_image(5, 5, 0.4f);
  EXPECT_EQ(m.run().black, std::log2(m.luminance(0.8f)));
}

TEST(ToneMeasurement, ReusedBaseIsNotRebuilt) {
  Measure m;
  m.copies.copy = copy_of(uniform_image(50, 50, 0.3f));
  const ToneMeasurement first = m.run();
  m.recipe.wb = {2.0f, 1.0f, 0.5f};  // the base does not depend on the white balance
  const ToneMeasurement second = m.run(first.base);
  EXPECT_EQ(second.base, first.base);
  EXPECT_EQ(second.white, first.white);
}

TEST(ToneBase, WhiteLevelAndFlatCells) {
  Measure m;
  m.setup.camera_clip = {10, 10, 10};
  m.copies.neutral_setup.camera_clip = {10, 10, 10};
  ToneCopy copy = copy_of(uniform_image(100, 50, 0.5f));
  copy.wb = {0.0005f, 1.2f, 0.8f};  // level 1.2
  const auto white_of = [&](const ToneCopy& c) {
    return build_tone_base(c, measurement_rect(c), 5000, m.recipe, m.copies)->white;
  };
  const float at_12 = white_of(copy);
  copy.wb = {0, 0, 0};  // each raised to 0.001
  const float at_0001 = white_of(copy);
  model::Recipe r = m.recipe;
  const ProfileRenderSetup s = m.copies.neutral_setup;
  r.wb = {0.0005f, 1.2f, 0.8f};
  const PixelStages st = m.copies.neutral_pixel_stages(r);
  EXPECT_EQ(at_12, measure_pixel_luminance({1.2f, 1.2f, 1.2f}, {r, st, s}));
  r.wb = {0, 0, 0};
  EXPECT_EQ(at_0001, measure_pixel_luminance({0.001f, 0.001f, 0.001f}, {r, st, s}));

  // One-pixel cells on 100 × 50: an isolated bright pixel and its four neighbours are not flat.
  auto image = uniform_image(100, 50, 0.5f);
  for (int c = 0; c < 3; ++c) image->plane(c)(20, 20) = 0.9f;
  ToneCopy spike = copy_of(image);
  const auto base = build_tone_base(spike, measurement_rect(spike), 5000, m.recipe, m.copies);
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

  // Noise: no cell is flat. Without white (or pixels) there is no grid, yet it is measured.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(0.1f, 0.9f);
  auto noisy = uniform_image(100, 50, 0.0f);
  for (std::size_t y = 0; y < 50; ++y)
    for (std::size_t x = 0; x < 100; ++x) {
      const float v = d(rng);
      for (int c = 0; c < 3; ++c) noisy->plane(c)(x, y) = v;
    }
  ToneCopy noise = copy_of(noisy);
  const auto nb = build_tone_base(noise, measurement_rect(noise), 5000, m.recipe, m.copies);
  EXPECT_EQ(nb->flat.size(), 5000u);
  for (auto f : nb->flat) EXPECT_EQ(f, 0);
  const auto none = build_tone_base(noise, measurement_rect(noise), 0, m.recipe, m.copies);
  EXPECT_FALSE(none->unmeasured);
  EXPECT_EQ(none->grid_width, 0u);
}

TEST(ToneBase, NegativeWhiteIsNeverBelowBrightest) {
  Measure m;
  m.copies.neutral_setup.negative_mode = 0;
  m.copies.neutral_setup.negative_log_base = {0, 0, 0};
  m.copies.neutral_setup.negative_scale = {1, 1, 1};
  m.copies.neutral_setup.negative_stretch = {1, 1, 1};
  m.copies.neutral_setup.negative_white = {1, 1, 1};
  ToneCopy copy = copy_of(uniform_image(40, 40, 0.05f));
  const auto base = build_tone_base(copy, measurement_rect(copy), 1600, m.recipe, m.copies);
  EXPECT_GE(base->white, base->brightest);
  EXPECT_FALSE(base->unmeasured);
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
