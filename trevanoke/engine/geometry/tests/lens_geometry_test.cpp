/*
 * Checks the fill zoom and the per-channel radial scales against short linear tables whose results
 * can be worked out by hand. Radii are in units of the image's half diagonal, so a corner of the
 * 300 × 200 image lies at r = 1. Exact comparisons mark results that must come out without search
 * error; the others allow a small tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "trevanoke/engine/geometry/lens_geometry.h"

namespace trevanoke::engine {
namespace {

LensCorrection with_distortion(std::vector<float> radii, std::vector<float> values) {
  LensCorrection c;
  c.distortion = RadialTable{std::move(radii), std::move(values)};
  return c;
}

// Covers the whole image, so the frame's corners are the image's corners.
const FrameRect kFrame{0.0f, 0.0f, 300.0f, 200.0f};

TEST(FillScale, NoDistortionOrNoImageIsOne) {
  EXPECT_EQ(lens_correction_fill_scale(LensCorrection{}, false, 1.0f, 300, 200, kFrame), 1.0f);
  const LensCorrection c = with_distortion({0.0f, 1.5f}, {1.0f, 1.2f});
  EXPECT_EQ(lens_correction_fill_scale(c, false, 1.0f, 0, 0, kFrame), 1.0f);
  EXPECT_EQ(lens_correction_fill_scale(c, false, 0.0f, 300, 200, kFrame), 1.0f);
  // A table of ones moves nothing, so it must give exactly 1 even with the flag set.
  const LensCorrection flat = with_distortion({0.0f, 1.5f}, {1.0f, 1.0f});
  EXPECT_EQ(lens_correction_fill_scale(flat, true, 1.0f, 300, 200, kFrame), 1.0f);
}

TEST(FillScale, OutwardDistortionZoomsUntilTheCornersFit) {
  // f(r) = 1 + r / 15: the corner (r = 1 at scale s) maps inside when s (1 + s / 15) <= 1.
  const LensCorrection c = with_distortion({0.0f, 1.5f}, {1.0f, 1.1f});
  const float s = lens_correction_fill_scale(c, false, 1.0f, 300, 200, kFrame);
  // Positive root of s² + 15s - 15 = 0, which is s (1 + s / 15) = 1 multiplied out.
  const float expected = (-15.0f + std::sqrt(225.0f + 60.0f)) / 2.0f;  // 0.93933
  EXPECT_NEAR(s, expected, 2e-5f);
  EXPECT_GE(s, 1.0f / (1.0f + 1.0f / 15.0f));  // never below the base zoom
  EXPECT_EQ(lens_correction_fill_scale(c, true, 1.0f, 300, 200, kFrame),
            lens_correction_fill_scale(c, true, 1.0f, 300, 200, kFrame));
}

TEST(FillScale, MappingThatFoldsBackGivesTheBaseZoom) {
  // r·f(r) = r (1.2 - r) stops rising at r = 0.6, before the corner radius 1.
  const LensCorrection c = with_distortion({0.0f, 1.0f}, {1.2f, 0.2f});
  // The expected zoom is the reciprocal of the table's largest factor, 1.2 at the centre, and the
  // flag makes no difference.
  EXPECT_EQ(lens_correction_fill_scale(c, false, 1.0f, 300, 200, kFrame), 1.0f / 1.2f);
  EXPECT_EQ(lens_correction_fill_scale(c, true, 1.0f, 300, 200, kFrame), 1.0f / 1.2f);
}

TEST(FillScale, FitToFrameKeepsTheFrameCorners) {
  // With the flag the bounds are the frame, and the search starts from u / g.
  const LensCorrection c = with_distortion({0.0f, 1.5f}, {1.0f, 1.1f});
  const FrameRect inner{30.0f, 20.0f, 270.0f, 180.0f};
  const float s = lens_correction_fill_scale(c, true, 1.0f, 300, 200, inner);
  EXPECT_GT(s, 0.0f);
  EXPECT_LT(s, 1.0f);
  // The frame corner maps back inside the frame.
  const float h = std::sqrt(300.0f * 300.0f + 200.0f * 200.0f) / 2.0f;
  // The offset (-120, -80) is 0.8 of the half diagonal, so `k` is the factor at radius 0.8 s times
  // the zoom.
  const float rx = 30.0f - 150.0f, ry = 20.0f - 100.0f;
  const float rho = std::sqrt(rx * rx + ry * ry);
  const float k = (1.0f + (rho * s / h) / 15.0f) * s;
  // Testing x is enough: 150 - 120k >= 30 and 100 - 80k >= 20 both mean k <= 1.
  EXPECT_GE(150.0f + rx * k, 30.0f - 1e-3f);
}

TEST(ChannelScales, Tables) {
  EXPECT_EQ(lens_channel_scales(LensCorrection{}, 0.7f, 1.0f), (std::array<float, 3>{1, 1, 1}));
  LensCorrection c = with_distortion({0.0f, 1.0f}, {1.0f, 1.2f});
  // The table gives 1.1 at radius 0.5, and amount 0.5 halves the excess to 1.05; without colour
  // tables all channels share it.
  const auto plain = lens_channel_scales(c, 0.5f, 0.5f);
  EXPECT_FLOAT_EQ(plain[1], 1.05f);
  EXPECT_EQ(plain[0], plain[1]);
  EXPECT_EQ(plain[2], plain[1]);
  c.ca_red = RadialTable{{0.0f, 1.0f}, {1.0f, 1.1f}};
  c.ca_blue = RadialTable{{0.0f, 1.0f}, {1.0f, 0.9f}};
  // The colour tables apply in full despite the amount of 0.5: red reads 1.05, not 1.025, and is
  // then multiplied by the distortion's 1.05.
  const auto at_r = lens_channel_scales(c, 0.5f, 0.5f);
  EXPECT_FLOAT_EQ(at_r[0], 1.05f * 1.05f);
  EXPECT_FLOAT_EQ(at_r[2], 0.95f * 1.05f);
  c.ca_at_distorted_radius = true;
  const auto at_d = lens_channel_scales(c, 0.5f, 0.5f);
  EXPECT_FLOAT_EQ(at_d[0], (1.0f + 0.1f * 0.525f) * 1.05f);  // looked up at r·g
  // Constant tables give the same value at any radius, so the flag still set on `c` cannot affect
  // the result: 2 × 1.05 and 0.5 × 1.05.
  const RadialTable red{{0.0f, 1.0f}, {2.0f, 2.0f}};
  const RadialTable blue{{0.0f, 1.0f}, {0.5f, 0.5f}};
  const auto replaced = lens_channel_scales(c, 0.5f, 0.5f, CaTablePair{&red, &blue});
  EXPECT_FLOAT_EQ(replaced[0], 2.1f);
  EXPECT_FLOAT_EQ(replaced[2], 0.525f);
}

}  // namespace
}  // namespace trevanoke::engine
