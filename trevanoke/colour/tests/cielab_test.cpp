#include "trevanoke/colour/cielab.h"

#include <gtest/gtest.h>

namespace trevanoke::colour {
namespace {

// Pairs from Sharma, Wu and Dalal, "The CIEDE2000 colour-difference formula: implementation
// notes, supplementary test data and mathematical observations" (2005), with their published
// differences: the chroma correction, the hue wrap at 180 degrees, the neutral axis and the
// rotation term of the blue region.
TEST(Ciede2000, MatchesPublishedTestData) {
  struct Row {
    Lab a, b;
    double expected;
  };
  const Row rows[] = {
      {{50.0, 2.6772, -79.7751}, {50.0, 0.0, -82.7485}, 2.0425},
      {{50.0, 3.1571, -77.2803}, {50.0, 0.0, -82.7485}, 2.8615},
      {{50.0, 2.8361, -74.0200}, {50.0, 0.0, -82.7485}, 3.4412},
      {{50.0, 0.0, 0.0}, {50.0, -1.0, 2.0}, 2.3669},
      {{50.0, -1.0, 2.0}, {50.0, 0.0, 0.0}, 2.3669},
      {{50.0, 2.4900, -0.0010}, {50.0, -2.4900, 0.0009}, 7.1792},
      {{50.0, 2.5, 0.0}, {73.0, 25.0, -18.0}, 27.1492},
      {{50.0, 2.5, 0.0}, {50.0, 3.1736, 0.5854}, 1.0000},
      {{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
      {{2.0776, 0.0795, -1.1350}, {0.9033, -0.0636, -0.5514}, 0.9082},
  };
  for (const Row& r : rows) EXPECT_NEAR(delta_e_2000(r.a, r.b), r.expected, 5e-5);
}

TEST(Cielab, WhiteBlackAndPrimariesOfLinearSrgb) {
  const Lab white = lab_from_linear_srgb({1.0, 1.0, 1.0});
  EXPECT_NEAR(white[0], 100.0, 1e-3);
  EXPECT_NEAR(white[1], 0.0, 0.05);
  EXPECT_NEAR(white[2], 0.0, 0.05);
  const Lab black = lab_from_linear_srgb({0.0, 0.0, 0.0});
  EXPECT_NEAR(black[0], 0.0, 1e-9);
  // sRGB red is L* 53.2, a* 80.1, b* 67.2 (D65).
  const Lab red = lab_from_linear_srgb({1.0, 0.0, 0.0});
  EXPECT_NEAR(red[0], 53.24, 0.05);
  EXPECT_NEAR(red[1], 80.09, 0.1);
  EXPECT_NEAR(red[2], 67.20, 0.1);
}

}  // namespace
}  // namespace trevanoke::colour
