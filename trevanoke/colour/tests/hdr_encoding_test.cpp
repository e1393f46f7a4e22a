/*
 * Checks the HDR encodings through round trips, known end points and the soft clip's shape, and
 * rebuilds the gamut matrices from chromaticities. Round trips use peaks high enough to keep every
 * channel below the clip's knee, since decoding does not undo the clip. The matrix check has its
 * own double-precision arithmetic, so it does not lean on the matrix code it helps to verify.
 */
#include "trevanoke/colour/hdr_encoding.h"

#include <gtest/gtest.h>

#include <cmath>

namespace trevanoke::colour {
namespace {

constexpr HdrEncoding kPq2020{HdrTransfer::kPq, HdrGamut::kRec2020};

TEST(HdrEncoding, PqGraphicsWhiteRoundTrips) {
  // Peak 4 puts the knee at 3.88, so white at 1.0 passes the clip unchanged.
  const HdrPixel signal = encode_hdr_pixel({1.0f, 1.0f, 1.0f}, kPq2020, 4.0f);
  for (float s : signal) EXPECT_NEAR(s, 0.5807f, 0.0005f);  // 203 cd/m²
  const HdrPixel back = decode_hdr_pixel(signal, kPq2020);
  for (float b : back) EXPECT_NEAR(b, 1.0f, 2e-4f);
  // Every gamut maps the working white to its own white.
  for (HdrGamut g : {HdrGamut::kRec2020, HdrGamut::kDisplayP3, HdrGamut::kRec709}) {
    // Linear transfer leaves only the matrix and the clip, so a deviation here points to the gamut
    // matrix.
    const HdrPixel v = encode_hdr_pixel({1.0f, 1.0f, 1.0f}, {HdrTransfer::kLinear, g}, 4.0f);
    for (float x : v) EXPECT_NEAR(x, 1.0f, 2e-3f);
  }
}

TEST(HdrEncoding, PqEnds) {
  EXPECT_NEAR(pq_decode(1.0f), 10000.0f / 203.0f, 1e-3f);
  // Zero light makes p zero and leaves kPqC1 to the power kPqM2, a tiny signal that is not 0.
  EXPECT_NEAR(pq_encode(0.0f), std::pow(0.8359375f, 78.84375f), 1e-9f);  // about 7.3e-7
  EXPECT_NEAR(pq_encode(0.0f), 7.3e-7f, 0.1e-7f);
  // Exact equality holds because the max in pq_decode cuts the negative numerator to 0.
  EXPECT_EQ(pq_decode(0.0f), 0.0f);
  EXPECT_EQ(pq_decode(NAN), 0.0f);
}

TEST(HdrEncoding, SoftClip) {
  EXPECT_NEAR(hdr_soft_clip(3.88f, 4.0f), 3.88f, 1e-6f);
  // One knee width above k: 4 - 0.12 / e is about 3.956.
  EXPECT_NEAR(hdr_soft_clip(4.0f, 4.0f), 3.956f, 5e-4f);
  // The exponential underflows to 0 this far out, so the float result rounds to the peak itself;
  // the next check makes sure it does not overshoot.
  EXPECT_FLOAT_EQ(hdr_soft_clip(1e6f, 4.0f), 4.0f);
  EXPECT_LE(hdr_soft_clip(1e6f, 4.0f), 4.0f);
  EXPECT_EQ(hdr_soft_clip(-0.5f, 4.0f), 0.0f);
  EXPECT_EQ(hdr_soft_clip(NAN, 4.0f), 0.0f);
  EXPECT_EQ(hdr_soft_clip(INFINITY, 4.0f), 0.0f);
  EXPECT_EQ(hdr_soft_clip(1.0f, 0.0f), 0.0f);
  EXPECT_EQ(hdr_soft_clip(1.0f, -2.0f), 0.0f);
  EXPECT_EQ(hdr_soft_clip(1.0f, NAN), 0.0f);
  // Below the knee the clip leaves values alone, and it never decreases.
  float last = 0.0f;
  // The sweep crosses the knee at 3.88, where a bad join between the two branches would show as a
  // drop.
  for (float v = 0.0f; v < 10.0f; v += 0.01f) {
    const float c = hdr_soft_clip(v, 4.0f);
    EXPECT_GE(c, last);
    last = c;
  }
}

TEST(HdrEncoding, LinearPassesThroughApartFromGamutAndClip) {
  const HdrEncoding linear{HdrTransfer::kLinear, HdrGamut::kRec709};
  // In Rec. 709 this is about (0.11, 0.67, 0.14): no channel is negative, so the clip loses
  // nothing and the pixel can come back.
  const HdrPixel p = {0.3f, 0.6f, 0.2f};
  const HdrPixel back = decode_hdr_pixel(encode_hdr_pixel(p, linear, 8.0f), linear);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(back[i], p[i], 1e-5f);
  // Decoding then encoding a linear signal inside the gamut gives it back.
  const HdrPixel signal = {0.25f, 0.5f, 0.75f};
  const HdrPixel again = encode_hdr_pixel(decode_hdr_pixel(signal, linear), linear, 8.0f);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(again[i], signal[i], 1e-5f);
}

TEST(HdrEncoding, Hlg) {
  const auto& w = hdr_luminance_weights(HdrGamut::kRec709);
  EXPECT_NEAR(w[0], 0.2126f, 1e-4f);
  EXPECT_NEAR(w[1], 0.7152f, 1e-4f);
  EXPECT_NEAR(w[2], 0.0722f, 1e-4f);
  EXPECT_EQ(hlg_encode({0, 0, 0}, w), (HdrPixel{0, 0, 0}));
  EXPECT_EQ(hlg_decode({0, 0, 0}, w), (HdrPixel{0, 0, 0}));
  // The two halves of the signal curve meet at 0.5 (scene light 1/12).
  const HdrPixel at = hlg_decode({0.5f, 0.5f, 0.5f}, w);
  const HdrPixel above = hlg_decode({0.5001f, 0.5001f, 0.5001f}, w);
  EXPECT_NEAR(at[0], above[0], 1e-3f);
  // Grey (1/12 scene light on every channel) with weights summing to 1.
  const float ys = (w[0] + w[1] + w[2]) / 12.0f;
  // On a grey pixel the luminance is the common channel value times the weight sum, so the
  // expected light is 1/12 times the gain, converted from 1000 cd/m² to graphics-white units.
  EXPECT_NEAR(at[1], (1.0f / 12.0f) * std::pow(ys, 0.2f) * 1000.0f / 203.0f, 1e-5f);
  // Encoding inverts decoding within the signal range.
  const HdrEncoding hlg{HdrTransfer::kHlg, HdrGamut::kRec2020};
  for (HdrPixel s : {HdrPixel{0.75f, 0.75f, 0.75f}, HdrPixel{0.3f, 0.6f, 0.45f}}) {
    // The brightest HLG light is 1000 / 203, about 4.93; twice that as the peak puts the knee near
    // 9.56, out of reach. Signal 0.75 decodes to about 1.0, graphics white.
    const HdrPixel round = encode_hdr_pixel(decode_hdr_pixel(s, hlg), hlg, 1000.0f / 203.0f * 2);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(round[i], s[i], 2e-3f);
  }
}

TEST(HdrEncoding, DisplayNames) {
  EXPECT_EQ(hdr_transfer_display_name(HdrTransfer::kLinear), "Linear (32-bit float)");
  EXPECT_EQ(hdr_gamut_display_name(HdrGamut::kDisplayP3), "Display P3");
  EXPECT_EQ(hdr_gamut_matrix(HdrGamut::kRec709)[0], 3.2409699f);
}

// XYZ-to-RGB of a gamut from its primaries and the D65 white, in double precision.
std::array<double, 9> xyz_to_rgb(const double (&xy)[3][2]) {
  const double wx = 0.3127, wy = 0.3290;
  // From chromaticity to XYZ with Y = 1: X = x / y and Z = (1 - x - y) / y.
  const double white[3] = {wx / wy, 1.0, (1 - wx - wy) / wy};
  double p[9];  // columns: primaries' XYZ with Y = 1
  for (int c = 0; c < 3; ++c) {
    p[c] = xy[c][0] / xy[c][1];
    p[3 + c] = 1.0;
    p[6 + c] = (1 - xy[c][0] - xy[c][1]) / xy[c][1];
  }
  // The adjugate over the determinant, without the small-determinant fallback of mat3_inverse; the
  // primaries must not be collinear.
  auto inverse = [](const double* m) {
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    return std::array<double, 9>{
        (m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
        (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
        (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
        (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
        (m[0] * m[4] - m[1] * m[3]) / det};
  };
  const auto pi = inverse(p);
  double s[3];
  // Solves for how much of each primary adds up to the white, as the inverse of the primaries
  // times the white.
  for (std::size_t i = 0; i < 3; ++i)
    s[i] = pi[3 * i] * white[0] + pi[3 * i + 1] * white[1] + pi[3 * i + 2] * white[2];
  double m[9];
  for (int r = 0; r < 3; ++r) {
    // Scaling the columns gives RGB to XYZ, with (1, 1, 1) landing on the white; inverting that
    // gives the direction the tables store.
    for (int c = 0; c < 3; ++c) m[3 * r + c] = p[3 * r + c] * s[c];
  }
  return inverse(m);
}

TEST(HdrEncoding, GamutMatricesFollowFromThePublishedPrimaries) {
  const double rec709[3][2] = {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}};
  const double p3[3][2] = {{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}};
  const double rec2020[3][2] = {{0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}};
  // Pointers to whole arrays keep the 3 by 2 extent, which the reference parameter of xyz_to_rgb
  // requires.
  const std::pair<HdrGamut, const double(*)[3][2]> gamuts[] = {
      {HdrGamut::kRec709, &rec709}, {HdrGamut::kDisplayP3, &p3}, {HdrGamut::kRec2020, &rec2020}};
  for (const auto& [gamut, primaries] : gamuts) {
    const auto expected = xyz_to_rgb(*primaries);
    const Matrix3& m = hdr_gamut_matrix(gamut);
    // The tolerance of 8e-7 leaves room for constants written to seven decimals and rounded to
    // float.
    for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(m[i], expected[i], 2e-7 * 4) << i;
  }
}

}  // namespace
}  // namespace trevanoke::colour
