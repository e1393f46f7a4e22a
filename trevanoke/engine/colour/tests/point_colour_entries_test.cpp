/*
 * Pins the numbers that build_point_color_entries derives from recipe swatches, and which swatches
 * it lets through. Both tests start from the same swatch and alter a few fields, so an expected
 * value can be tied to the field that moved it. An empty result means that no swatch has anything
 * to do.
 */
#include "trevanoke/engine/colour/point_colour_entries.h"

#include <gtest/gtest.h>

#include <cmath>

namespace trevanoke::engine {
namespace {

model::PointColor swatch() {
  model::PointColor p;
  p.source = {3.0f, 0.5f, 0.2f};
  p.range = 0.5f;
  p.hue_range = {0.45f, 0.48f, 0.52f, 0.55f};
  p.saturation_range = {0.2f, 0.4f, 0.6f, 0.8f};
  p.luminance_range = {0.2f, 0.4f, 0.6f, 0.8f};
  return p;
}

// The source hue counts sixths of a turn, so 3.0 becomes half of 2 pi, and the luminance is stored
// sRGB-encoded. The hue ramp holds signed offsets around 0.5: 0.45 gives -0.05 x 1.4472 =
// -0.07236.
TEST(PointColorEntries, EntryValues) {
  model::PointColor p = swatch();
  p.shift = {0.5f, 1.0f, -0.5f};
  p.range = 0.0f;
  const auto e = build_point_color_entries(std::span(&p, 1));
  ASSERT_TRUE(e);
  ASSERT_EQ(e->size(), 1u);
  const PointColorEntry& x = (*e)[0];
  EXPECT_FLOAT_EQ(x.hue, 3.14159274f);
  EXPECT_NEAR(x.luminance, 1.055f * std::pow(0.2f, 1.0f / 2.4f) - 0.055f, 1e-6f);
  EXPECT_NEAR(x.hue_scale, 1.3045f, 1e-4f);
  EXPECT_NEAR(x.turn, 0.30545f, 1e-6f);
  EXPECT_NEAR(x.log_saturation, 0.9259994f, 1e-6f);
  EXPECT_NEAR(x.log_value, -0.63745f, 1e-6f);
  EXPECT_NEAR(x.hue_ramp[0], -0.07236f, 1e-6f);
  EXPECT_NEAR(x.hue_ramp[1], -0.028944f, 1e-6f);
  EXPECT_NEAR(x.hue_ramp[3], 0.07236f, 1e-6f);
  p.range = 1.0f;
  p.shift = {0.0f, -1.0f, 0.0f};
  const PointColorEntry y = (*build_point_color_entries(std::span(&p, 1)))[0];
  // The scale multiplies the hue distance in point_color_weight, so range 1 accepts a wider band
  // of hues than range 0.
  EXPECT_NEAR(y.hue_scale, 0.9597f, 1e-4f);
  EXPECT_NEAR(y.log_saturation, -0.9259994f, 1e-6f);
  // The pixel stages' swatch carries the same numbers.
  const PointSwatch s = point_swatch(y);
  EXPECT_EQ(s.saturation_shift, y.log_saturation);
  EXPECT_EQ(s.saturation_blend, y.saturation_scale);
}

TEST(PointColorEntries, ActiveValidAndFirstEight) {
  model::PointColor idle = swatch();
  EXPECT_FALSE(build_point_color_entries(std::span(&idle, 1)));
  idle.visualize_range = true;
  const auto shown = build_point_color_entries(std::span(&idle, 1));
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)[0].turn, 0.0f);
  EXPECT_EQ((*shown)[0].log_value, 0.0f);

  std::vector<model::PointColor> list(9, swatch());
  for (auto& p : list) p.shift = {0.1f, 0.0f, 0.0f};
  list[0].source[0] = 6.0f;  // invalid: hue must be below 6
  // Were this ninth swatch read, its turn would be 0.9 x 0.6109 = 0.5498 and the last check would
  // fail.
  list[8].shift = {0.9f, 0.0f, 0.0f};
  const auto e = build_point_color_entries(list);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size(), 7u);  // the invalid one skipped, the ninth never read
  for (const auto& x : *e) EXPECT_NEAR(x.turn, 0.06109f, 1e-6f);
}

}  // namespace
}  // namespace trevanoke::engine
