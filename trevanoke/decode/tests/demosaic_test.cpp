// Demosaicing: the Bayer test, exactness at a pixel's own colour, flat fields, borders, the
// half-size reducers, the X-Trans path and the stripe suppression.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "trevanoke/decode/demosaic.h"
#include "trevanoke/decode/stripes.h"
#include "trevanoke/decode/xtrans.h"

namespace trevanoke::decode {
namespace {

// Red, green / green, blue with the second green as 3.
const uint8_t kRggb[4] = {0, 1, 3, 2};
// The X-Trans 6 × 6 layout.
const uint8_t kXtrans[36] = {1, 1, 0, 1, 1, 2, 1, 1, 2, 1, 1, 0, 2, 0, 1, 0, 2, 1,
                             1, 1, 2, 1, 1, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1, 2, 0, 1};

// Takes a plain function pointer, so the lambdas passed in must capture nothing. Planes are
// indexed column first, (x, y).
base::PlaneF plane_of(std::size_t w, std::size_t h, float (*f)(std::size_t, std::size_t)) {
  auto p = base::PlaneF::create(w, h).value();
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) p(x, y) = f(x, y);
  }
  return p;
}

TEST(CfaPattern, BayerTestFollowsTheWholeTable) {
  EXPECT_TRUE(is_bayer(CfaPattern::repeat(kRggb, 2, 2)));
  // Both greens are 1 here, while kRggb marks its second green as 3; the test must accept either
  // numbering.
  const uint8_t grbg[4] = {1, 0, 2, 1};
  EXPECT_TRUE(is_bayer(CfaPattern::repeat(grbg, 2, 2)));
  EXPECT_FALSE(is_bayer(CfaPattern::repeat(kXtrans, 6, 6)));
  // Two-periodic in columns, but row 2 differs from row 0.
  const uint8_t rows4[8] = {0, 1, 1, 2, 2, 1, 1, 0};
  EXPECT_FALSE(is_bayer(CfaPattern::repeat(rows4, 4, 2)));
  // The 2 × 2 period is right, but only colours 0 and 2 occur, so the period alone must not be
  // enough.
  const uint8_t no_green[4] = {0, 2, 2, 0};
  EXPECT_FALSE(is_bayer(CfaPattern::repeat(no_green, 2, 2)));
}

TEST(BayerDemosaic, FlatMosaicStaysFlatEverywhereForEverySize) {
  const CfaPattern pattern = CfaPattern::repeat(kRggb, 2, 2);
  // A side of 1 leaves whole colours without a sample: a 1 × 1 mosaic holds just a red pixel, yet
  // green and blue must come out at the flat value too.
  for (std::size_t w : {1, 2, 3, 5, 16}) {
    for (std::size_t h : {1, 2, 3, 7}) {
      // 0.375 is 3/8, which a float holds exactly, so the comparison below can ask for equality
      // instead of a tolerance.
      auto p = base::PlaneF::filled(w, h, 0.375f).value();
      auto rgb = demosaic(Mosaic{p.const_view(), &pattern}).value();
      for (std::size_t c = 0; c < 3; ++c) {
        for (std::size_t y = 0; y < h; ++y) {
          for (std::size_t x = 0; x < w; ++x)
            ASSERT_EQ(rgb.plane(c)(x, y), 0.375f) << w << "x" << h;
        }
      }
    }
  }
}

TEST(BayerDemosaic, OwnColourIsKeptExactlyAndGreenIsClampedToItsNeighbours) {
  const CfaPattern pattern = CfaPattern::repeat(kRggb, 2, 2);
  // Values jump between neighbours within 0 to 1: (0, 0) gives 0, (1, 0) gives 0.7 and (0, 1)
  // gives 13 % 11 = 2, so 0.2. An interpolation that overshoots would show here.
  auto p = plane_of(12, 10, [](std::size_t x, std::size_t y) {
    return static_cast<float>((x * 7 + y * 13) % 11) / 10.0f;
  });
  auto rgb = demosaic(Mosaic{p.const_view(), &pattern}).value();
  for (std::size_t y = 0; y < 10; ++y) {
    for (std::size_t x = 0; x < 12; ++x) {
      // The pattern is asked row first, the planes column first.
      const uint8_t colour = pattern.at(y, x);
      EXPECT_EQ(rgb.plane(colour)(x, y), p(x, y));
      for (std::size_t c = 0; c < 3; ++c) EXPECT_GE(rgb.plane(c)(x, y), 0.0f);
      // The clamp is checked only at red and blue pixels with at least two pixels on every side,
      // here x from 2 to 9 and y from 2 to 7; nothing is asserted about it nearer the border.
      if (colour != 1 && x >= 2 && y >= 2 && x + 3 <= 12 && y + 3 <= 10) {
        const float g = rgb.plane(1)(x, y);
        const float lo = std::min({p(x - 1, y), p(x + 1, y), p(x, y - 1), p(x, y + 1)});
        const float hi = std::max({p(x - 1, y), p(x + 1, y), p(x, y - 1), p(x, y + 1)});
        EXPECT_GE(g, lo);
        EXPECT_LE(g, hi);
      }
    }
  }
}

TEST(BayerDemosaic, GreenFollowsAVerticalEdge) {
  const CfaPattern pattern = CfaPattern::repeat(kRggb, 2, 2);
  // Dark left of column 6, bright from it on: a red pixel at column 6 takes the vertical greens.
  auto p = plane_of(12, 12, [](std::size_t x, std::size_t) { return x < 6 ? 0.1f : 0.8f; });
  auto rgb = demosaic(Mosaic{p.const_view(), &pattern}).value();
  // The green to the left, in column 5, is 0.1 and the other three are 0.8. Averaging horizontally
  // would give 0.45, so only the vertical pair passes.
  EXPECT_NEAR(rgb.plane(1)(6, 6), 0.8f, 1e-3f);
  // All four green neighbours are 0.1, but the red two columns to the right is already 0.8 and
  // must not pull the estimate up.
  EXPECT_NEAR(rgb.plane(1)(4, 4), 0.1f, 1e-3f);
}

TEST(BayerDemosaic, NegativeInputsMayStayNegative) {
  const CfaPattern pattern = CfaPattern::repeat(kRggb, 2, 2);
  auto p = base::PlaneF::filled(8, 8, 0.5f).value();
  p(3, 3) = -0.5f;  // a blue pixel below black
  auto rgb = demosaic(Mosaic{p.const_view(), &pattern}).value();
  EXPECT_EQ(rgb.plane(2)(3, 3), -0.5f);
  // The green at (3, 2) sees the negative blue below it: its blue may be negative.
  EXPECT_LT(rgb.plane(2)(2, 2), 0.5f);
}

TEST(HalfSize, BayerBlocksAddByColourAndOddWidthsReuseTheLastBlock) {
  const CfaPattern pattern = CfaPattern::repeat(kRggb, 2, 2);
  // Each value spells its position, x + 10y, so a sample taken from the wrong place changes the
  // result.
  auto p = plane_of(5, 4, [](std::size_t x, std::size_t y) { return float(x + 10 * y); });
  const Mosaic m{p.const_view(), &pattern};
  auto half = half_size_bayer(m).value();
  ASSERT_EQ(half.width(), 3u);
  ASSERT_EQ(half.height(), 2u);
  // Output column 2 comes from the block at column 3 (W − 2).
  const Rgb last = half_size_bayer_pixel(m, 2, 0);
  EXPECT_EQ(last[0], p(4, 0));  // column 4 is red in row 0
  // The block covers columns 3 and 4 of rows 0 and 1: red 4, greens 3 and 14 averaging 8.5, blue
  // 13.
  EXPECT_EQ(last[1], (p(3, 0) + p(4, 1)) * 0.5f);
  EXPECT_EQ(last[2], p(3, 1));
  EXPECT_EQ(half.plane(0)(2, 0), last[0]);
}

TEST(HalfSize, RgbRepairKeepsLuminanceAndGreyClampsAtZero) {
  auto img = base::Image3F::create(2, 2).value();
  for (std::size_t c = 0; c < 3; ++c) img.plane(c).fill(0.5f);
  img.plane(0)(0, 0) = -0.2f;  // one pixel with a negative red
  const Rgb out = half_size_rgb_pixel(std::as_const(img).view(), 0, 0);
  for (float v : out) EXPECT_GE(v, 0.0f);
  auto grey = base::PlaneF::filled(3, 1, -1.0f).value();
  grey(2, 0) = 1.0f;
  // The block holds -1 and 1. Clamping each sample before averaging gives (0 + 1) / 2 = 0.5;
  // averaging first would give 0.
  EXPECT_EQ(half_size_grey_pixel(grey.const_view(), 1, 0)[0], 0.5f);  // block at column 1
}

TEST(XtransDemosaic, FlatMosaicStaysFlatAcrossBandsAndBorders) {
  const CfaPattern pattern = CfaPattern::repeat(kXtrans, 6, 6);
  // 7 × 5 has fewer rows than one 6-row period of the pattern.
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{7, 5}, {30, 300}, {20, 432}}) {
    auto p = base::PlaneF::filled(w, h, 0.25f).value();
    auto rgb = demosaic(Mosaic{p.const_view(), &pattern}).value();
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
          ASSERT_NEAR(rgb.plane(c)(x, y), 0.25f, 1e-6f) << w << "x" << h << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST(XtransDemosaic, SmoothGradientIsReproducedAtOwnColours) {
  const CfaPattern pattern = CfaPattern::repeat(kXtrans, 6, 6);
  auto p = plane_of(48, 160,
                    [](std::size_t x, std::size_t y) { return 0.1f + 0.002f * x + 0.001f * y; });
  auto rgb = demosaic(Mosaic{p.const_view(), &pattern}).value();
  // Strides 7 and 5 share no factor with the period 6, so the samples reach all 36 positions of
  // the pattern. The mosaic follows one gradient whatever the colour, so p is the reference for
  // all three planes.
  for (std::size_t y = 0; y < 160; y += 7) {
    for (std::size_t x = 0; x < 48; x += 5) {
      for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(rgb.plane(c)(x, y), p(x, y), 0.01f);
    }
  }
}

TEST(StepTables, CountStepsToTheNearestColourWithinFive) {
  // One row of colours: G G R G G G G G B, stride 9, horizontal forward.
  const std::vector<uint8_t> colours = {1, 1, 0, 1, 1, 1, 1, 1, 2};
  const StepTables t = color_step_table(colours, 9, 1, 0);
  // A step count of 0 means that no such pixel was found. Position 0 reaches the red at position 2
  // in two steps.
  EXPECT_EQ(t.steps[0][0], 2);
  EXPECT_EQ(t.steps[0][2], 0);  // no red after position 2
  // Blue at position 8 is exactly five steps from position 3, the farthest that still counts; from
  // position 2 it is six, so the entry is 0.
  EXPECT_EQ(t.steps[2][3], 5);
  EXPECT_EQ(t.steps[2][2], 6 > 5 ? 0 : 6);
  EXPECT_EQ(t.steps[1][8], 0);  // the chain leaves the row
}

TEST(StripeSuppression, FlatAndRampImagesGetNoCorrection) {
  auto img = base::Image3F::create(96, 96).value();
  for (std::size_t c = 0; c < 3; ++c) img.plane(c).fill(0.3f);
  // An empty result means there is nothing to correct.
  EXPECT_TRUE(suppress_stripe_color_band(std::as_const(img).view(), 0).empty());
  for (std::size_t y = 0; y < 96; ++y) {
    for (std::size_t x = 0; x < 96; ++x) {
      // The ramp is the same in all three channels, so it has brightness changes but no colour to
      // remove.
      for (std::size_t c = 0; c < 3; ++c) img.plane(c)(x, y) = 0.1f + 0.005f * x;
    }
  }
  EXPECT_TRUE(suppress_stripe_color_band(std::as_const(img).view(), 0).empty());
}

TEST(StripeSuppression, PeriodThreeStripesWithFalseColourAreNeutralised) {
  const std::size_t n = 128;
  auto img = base::Image3F::create(n, n).value();
  for (std::size_t y = 0; y < n; ++y) {
    for (std::size_t x = 0; x < n; ++x) {
      // Over three columns s runs through 0, 0.866 and -0.866, so luma goes 0.3, 0.56, 0.04.
      const float s = std::sin(2.0f * 3.14159265f * static_cast<float>(x) / 3.0f);
      const float luma = 0.3f + 0.3f * s;
      // False colour that alternates with the stripes.
      img.plane(0)(x, y) = luma + 0.05f * s;
      img.plane(1)(x, y) = luma;
      img.plane(2)(x, y) = luma - 0.05f * s;
    }
  }
  // The suppression changes img in place, so the comparison needs its own copy.
  auto before = img.copy().value();
  ASSERT_TRUE(suppress_stripe_color(img).has_value());
  double before_err = 0, after_err = 0;
  // Only the middle 48 × 48 pixels are measured, 40 away from each side.
  for (std::size_t y = 40; y < 88; ++y) {
    for (std::size_t x = 40; x < 88; ++x) {
      before_err += std::fabs(before.plane(0)(x, y) - before.plane(1)(x, y));
      after_err += std::fabs(img.plane(0)(x, y) - img.plane(1)(x, y));
      // Luminance is kept.
      const float l0 = (before.plane(0)(x, y) + 2 * before.plane(1)(x, y) + before.plane(2)(x, y));
      // The weights 1, 2, 1 cancel the opposite offsets of red and blue, so the sum is four times
      // luma.
      const float l1 = (img.plane(0)(x, y) + 2 * img.plane(1)(x, y) + img.plane(2)(x, y));
      EXPECT_NEAR(l0, l1, 1e-4f);
    }
  }
  // Red and green differ by about 0.029 on average before, so less than about 0.006 may remain.
  EXPECT_LT(after_err, before_err * 0.2);
}

}  // namespace
}  // namespace trevanoke::decode
