/*
 * Checks convert_colour_value at known points, at clamped inputs and for code 5, which must give
 * exactly what code 1 gives.
 */
#include "trevanoke/engine/pixel/colour_encoding.h"

#include <gtest/gtest.h>

namespace trevanoke::engine {
namespace {

TEST(ColourEncoding, Spaces) {
  const auto s = convert_colour_value(0, {0.0031308f, 0, 1});
  // End of sRGB's linear segment: 0.0031308 × 12.92 = 0.04045.
  EXPECT_NEAR(s[0], 0.04045f, 1e-5);
  EXPECT_EQ(s[1], 0.0f);
  EXPECT_FLOAT_EQ(s[2], 1.0f);
  const auto clamped = convert_colour_value(0, {-2, 3, 0});
  EXPECT_EQ(clamped[0], 0.0f);
  EXPECT_FLOAT_EQ(clamped[1], 1.0f);
  EXPECT_LE(clamped[1], 1.0f);
  const auto a = convert_colour_value(1, {1, 1, 1});
  for (float v : a) EXPECT_FLOAT_EQ(v, 1.0f);
  // 0.016 is 16 × 0.001, a straight line near black.
  const auto p = convert_colour_value(2, {0.001f, 0.001f, 0.001f});
  for (float v : p) EXPECT_NEAR(v, 0.016f, 1e-4);
  EXPECT_EQ(convert_colour_value(5, {0.2f, 0.5f, 0.7f}),
            convert_colour_value(1, {0.2f, 0.5f, 0.7f}));
}

}  // namespace
}  // namespace trevanoke::engine
