/*
 * Exercises the HDR finish on single colours, mostly above 1, where an SDR render would stop at
 * white. The tests build tables whose result is known in advance, often the identity, so a
 * deviation comes from the extension past the table, a ceiling or a mask fade. Some go through the
 * fixture's full develop, where the stage tap decides which result comes back; others call one
 * stage directly with the fixture's context.
 */
#include "trevanoke/engine/develop/hdr_finish.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "trevanoke/engine/develop/tests/pixel_test_support.h"

namespace trevanoke::engine {
namespace {

TEST(LookEncoding, TellingValuesAndRoundTrip) {
  // The single-precision sRGB curve gives 0.99999994 at 1; the log half starts at exactly 1.
  EXPECT_NEAR(look_encode(1.0f), 1.0f, 1e-7f);
  EXPECT_NEAR(look_decode(1.0f), 1.0f, 1e-6f);
  EXPECT_NEAR(look_encode(16.0f), 1.9534411f, 1e-6f);
  for (float x : {0.001f, 0.18f, 0.9f, 2.0f, 16.0f, 300.0f}) {
    EXPECT_NEAR(look_decode(look_encode(x)), x, 2e-4f * x) << x;
  }
}

// The table is indexed in the look encoding and spans 0 to 1.9534411, the encoding of 16, so each
// entry holds its own position and the curve changes nothing. Above 16, value_at_16 and slope take
// over: starting at 16 with slope 1 continues the identity.
HdrContrast identity_contrast() {
  HdrContrast c;
  c.table.resize(2049);
  for (int i = 0; i <= 2048; ++i) c.table[i] = 1.9534411f * static_cast<float>(i) / 2048;
  c.value_at_16 = 16;
  c.slope = 1;
  return c;
}

TEST(HdrContrast, TableTopAndExtension) {
  const HdrContrast c = identity_contrast();
  // The encoding of 16 must land on the last entry, without reading past index 2048.
  EXPECT_EQ(hdr_contrast_evaluate(c, 1.9534411f), c.table[2048]);
  EXPECT_NEAR(hdr_contrast_evaluate(c, look_encode(32.0f)), look_encode(32.0f), 1e-5f);
}

struct HdrFixture : Fixture {
  HdrFixture() {
    stages.hdr = HdrFinish{};
    // The camera clip cuts scene values before the finish, so it is raised far out of the way to
    // let colours above 1 through.
    setup.camera_clip = {1e9f, 1e9f, 1e9f};
  }
};

TEST(HdrFinish, PassThroughAndMaskColourFade) {
  HdrFixture f;
  // With nothing set the HDR master is the scene colour clipped at 0, not at white.
  const Vec3 bright = {3.0f, 2.0f, 0.5f};
  const Vec3 out = hdr_finish(bright, *f.stages.hdr, f.context(), nullptr);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], bright[k], 1e-5f * bright[k]);
  // A mask's colour has full effect in the shadows of an HDR render and none above 1.
  f.stages.tap = PixelTap::kExposure;
  LocalVector tint{};
  tint[L_COLOR] = 1;
  const Vec3 dark = {0.05f, 0.05f, 0.05f};
  const Vec3 dark_plain = f.develop(dark), dark_tinted = f.develop(dark, &tint);
  EXPECT_GT(dark_tinted[0] / dark_plain[0], 1.5f);
  const Vec3 hi = {2, 2, 2};
  const Vec3 hi_plain = f.develop(hi), hi_tinted = f.develop(hi, &tint);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(hi_tinted[k], hi_plain[k], 1e-5f);
  // The finished HDR pixel is the HDR finish, not an encoded SDR value.
  f.stages.tap = PixelTap::kFinished;
  const Vec3 master = f.develop(hi);
  EXPECT_GT(std::max({master[0], master[1], master[2]}), 1.0f);
}

TEST(HdrFinish, ContrastInfiniteAndMaskContrastAboveWhite) {
  HdrFixture f;
  f.stages.hdr->contrast = identity_contrast();
  const float inf = std::numeric_limits<float>::infinity();
  const Vec3 out = hdr_contrast_colour({0.2f, inf, 0.1f}, *f.stages.hdr->contrast);
  // One infinite channel must pull the others to the same value. Equality also rules out NaN,
  // which never equals itself.
  EXPECT_EQ(out[0], out[1]);
  EXPECT_EQ(out[2], out[1]);
  HdrFixture m;
  LocalVector contrast{};
  contrast[L_CONTRAST] = 1;
  const Vec3 above = {2.0f, 3.0f, 1.5f};
  const Vec3 kept = hdr_finish(above, *m.stages.hdr, m.context(), &contrast);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(kept[k], above[k], 1e-4f * above[k]);
}

TEST(HdrFinish, CurvesHoldAndCeilings) {
  HdrFixture f;
  HdrCurves cv;
  HdrPointCurve master;
  auto lin = std::make_shared<std::vector<float>>(4097);
  for (int i = 0; i <= 4096; ++i) (*lin)[i] = static_cast<float>(i) / 4096;
  master.table = lin;
  master.start = 1;
  master.value = 1;
  master.slope = 1;
  master.hold = true;
  cv.master = master;
  f.stages.hdr->curves = cv;
  const Vec3 huge = {1e6f, 1e6f, 1e6f};
  // The curve is the identity with slope 1 past its end, so only the ceiling can bring 1e6 down.
  const Vec3 held = hdr_finish(huge, *f.stages.hdr, f.context(), nullptr);
  EXPECT_LE(held[0], look_decode(2.27229996f) * 1.0001f);
  // A channel curve limits its channel to 16; without one a channel may reach 65536.
  HdrFixture c;
  HdrCurves ch;
  // Only the first channel gets a curve, so the same input of 1000 shows the limited and the
  // unlimited case side by side.
  ch.channels[0] = HdrChannelCurve{lin, 1, 1, 1};
  c.stages.hdr->curves = ch;
  const Vec3 limited = hdr_finish({1e3f, 1e3f, 1e3f}, *c.stages.hdr, c.context(), nullptr);
  EXPECT_LE(limited[0], 16.0f);
  EXPECT_GT(limited[1], 500.0f);
}

TEST(HdrFinish, MaskSaturationMinusOneIsMidGray) {
  LocalVector l{};
  l[L_SATURATION] = -1;
  const Vec3 rgb = {0.6f, 0.3f, 0.1f};
  const Vec3 out = mul(kRgbToPro, local_hue_saturation_hdr(&l, rgb));
  const Vec3 p = mul(kRgbToPro, rgb);
  // The expected gray is the midpoint of the smallest and largest ProPhoto channel, not a
  // luminance, so the result is converted to ProPhoto before comparing.
  const float mid = (std::min({p[0], p[1], p[2]}) + std::max({p[0], p[1], p[2]})) / 2;
  for (float v : out) EXPECT_NEAR(v, mid, 1e-5f);
  l[L_SATURATION] = 0.5f;
  const Vec3 more = mul(kRgbToPro, local_hue_saturation_hdr(&l, rgb));
  EXPECT_GT(more[0] - more[2], p[0] - p[2] - 1e-6f);
}

TEST(HdrFinish, GradingAboveSixteenKeepsTheTopGain) {
  HdrFixture f;
  auto grade = std::make_shared<std::vector<float>>(64 * 3, 1.0f);
  f.stages.grade = grade;
  const Vec3 a = toning_hdr(mul(kProToRgb, {32, 32, 32}), f.context());
  const Vec3 b = toning_hdr(mul(kProToRgb, {64, 64, 64}), f.context());
  const Vec3 pa = mul(kRgbToPro, a), pb = mul(kRgbToPro, b);
  // With equal gains at 32 and 64, doubling the input doubles the output; a gain that drifted past
  // 16 would break the ratio.
  EXPECT_NEAR(pb[1] / pa[1], 2.0f, 1e-3f);
}

}  // namespace
}  // namespace trevanoke::engine
