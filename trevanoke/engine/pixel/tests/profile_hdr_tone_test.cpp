// How profiles render above white: the HDR tone fit and its refusals, the measured model's
// anchors and its continuations, the look encoding and the rules of an Enhanced curve, and the
// HDR finish of a pixel.
#include "trevanoke/engine/pixel/profile_hdr_tone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "trevanoke/engine/pixel/profile_pixel.h"
#include "trevanoke/model/default_tone_curve.h"

namespace trevanoke::engine {
namespace {

using Points = std::vector<model::CurvePoint>;

Points scaled_default(float k) {
  Points p = model::default_tone_curve();
  for (auto& q : p) q.y = std::min(q.y * k, 1.0f);
  p.back().y = 1.0f;
  return p;
}

TEST(HdrTone, FitAcceptsMeasuredLikeCurvesAndRefusesOthers) {
  // The default curve is the measured mean plus the offsets: accepted with its own ratios 0.
  const auto fitted = fit_hdr_tone_model(model::default_tone_curve());
  ASSERT_TRUE(fitted.has_value());
  EXPECT_EQ(fitted->kind, HdrToneFit::Kind::kFitted);
  for (float r : fitted->ratios) EXPECT_NEAR(r, 0.0f, 1e-6f);
  // Curves that never lift above the identity pass scene values through.
  for (const Points& p :
       {Points{{0, 0}, {1, 1}}, Points{{0, 0}, {0.5f, 0.4f}, {1, 1}}, Points{{0, 0}, {1, 0.8f}}}) {
    const auto f = fit_hdr_tone_model(p);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->kind, HdrToneFit::Kind::kIdentity);
  }
  // A lift of 20 % at 0.5 that stays below 1.0001 at white is not the identity.
  const auto lifted = fit_hdr_tone_model({{0, 0}, {0.5f, 0.6f}, {1, 1}});
  EXPECT_TRUE(!lifted.has_value() || lifted->kind == HdrToneFit::Kind::kFitted);
  // A curve a little brighter than the default one is fitted, with its log ratios.
  const auto brighter = fit_hdr_tone_model(scaled_default(1.05f));
  ASSERT_TRUE(brighter.has_value());
  EXPECT_EQ(brighter->kind, HdrToneFit::Kind::kFitted);
  EXPECT_NEAR(brighter->ratios[0], std::log2(1.05f), 1e-3f);
  // A curve far brighter than the measured ones in the shadows is refused with the sentence.
  const auto far = fit_hdr_tone_model({{0, 0}, {0.01f, 0.3f}, {1, 1}});
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().message, kHdrToneRefusal);
  // A curve whose points are not numbers is refused, never accepted by a NaN distance.
  EXPECT_FALSE(fit_hdr_tone_model({{0, 0}, {0.5f, NAN}, {1, 1}}).has_value());
}

TEST(HdrTone, MeasuredModelAnchorsAndContinuations) {
  const auto& rows = hdr_tone_rows();
  // The anchors: bases every eight rows and at the last two, the first and last rows'
  // coefficients, the local coefficient's schedule, row 64 neutral.
  EXPECT_FLOAT_EQ(rows[0].base, 0.00314195f);
  EXPECT_FLOAT_EQ(rows[64].base, 2.64263f);
  EXPECT_FLOAT_EQ(rows[88].base, 36.4883f);
  EXPECT_FLOAT_EQ(rows[93].base, 45.99807f);
  EXPECT_FLOAT_EQ(rows[94].base, 47.88327f);
  EXPECT_FLOAT_EQ(rows[0].ratio[3], 0.3545238f);
  EXPECT_FLOAT_EQ(rows[94].ratio[8], -1.646422f);
  EXPECT_FLOAT_EQ(rows[0].local, 0.9776834f);
  EXPECT_NEAR(rows[56].local, 0.82f, 1e-6f);
  for (std::size_t k = 68; k < kHdrRows; ++k) EXPECT_EQ(rows[k].local, 0.0f) << k;
  for (float a : rows[64].ratio) EXPECT_LT(std::fabs(a), 0.004f);
  for (std::size_t k = 1; k < kHdrRows; ++k) EXPECT_GT(rows[k].base, rows[k - 1].base) << k;

  for (const Points& tone : {model::default_tone_curve(), scaled_default(1.1f)}) {
    const auto fit = fit_hdr_tone_model(tone);
    ASSERT_TRUE(fit.has_value());
    // Scene white renders at about 2.64 whatever the curve.
    EXPECT_NEAR(hdr_tone_value(*fit, tone, 1.0f), 2.64263f, 0.02f);
    // At 1/256 both branches give row 0: just below and just above meet.
    const float at = hdr_tone_value(*fit, tone, 1.0f / 256.0f);
    EXPECT_NEAR(hdr_tone_value(*fit, tone, std::nextafter(1.0f / 256.0f, 0.0f)), at, at * 1e-4f);
    // Above +3.75 stops each eighth of a stop multiplies by the same factor.
    const float a = hdr_tone_value(*fit, tone, std::exp2(4.0f));
    const float b = hdr_tone_value(*fit, tone, std::exp2(4.125f));
    const float c = hdr_tone_value(*fit, tone, std::exp2(4.25f));
    EXPECT_NEAR(b / a, c / b, 1e-4f);
    // Brighter scenes render brighter.
    float last = 0.0f;
    for (float l = -10.0f; l <= 5.0f; l += 0.0625f) {
      const float v = hdr_tone_value(*fit, tone, std::exp2(l));
      EXPECT_GT(v, last) << l;
      last = v;
    }
  }
  EXPECT_EQ(hdr_tone_value({}, model::default_tone_curve(), 3.0f), 3.0f);
  EXPECT_EQ(hdr_tone_value({}, model::default_tone_curve(), -1.0f), 0.0f);
  EXPECT_EQ(hdr_tone_value({}, model::default_tone_curve(), NAN), 0.0f);
  // An HDR profile's own curve on overrange values keeps white near white.
  const HdrToneFit over{HdrToneFit::Kind::kOverrange, {}};
  const Points identity{{0, 0}, {1, 1}};
  EXPECT_NEAR(hdr_tone_value(over, identity, 1.0f), 1.0f, 1e-4f);
  EXPECT_NEAR(hdr_tone_value(over, identity, 8.0f), 8.0f, 1e-2f);
}

TEST(HdrTone, LookEncodingAndEnhancedCurveRules) {
  EXPECT_NEAR(look_encode(16.0f), kLookPeakCode, 1e-5f);
  for (float x : {0.001f, 0.18f, 1.0f, 2.0f, 16.0f, 100.0f}) {
    EXPECT_NEAR(look_decode(look_encode(x)), x, x * 1e-4f) << x;
  }
  model::SampledCurve ends_low(4097), identity = model::identity_sampled_curve();
  for (std::size_t i = 0; i < ends_low.size(); ++i) ends_low[i] = 0.9f * i / 4096.0f;
  const LookTone slope = measure_curve_lift(ends_low);
  EXPECT_EQ(slope.kind, LookTone::Kind::kSlope);
  EXPECT_NEAR(slope.slope, 0.9f, 1e-3f);
  const LookTone flat = measure_curve_lift(identity);
  EXPECT_EQ(flat.kind, LookTone::Kind::kLift);
  EXPECT_EQ(flat.at, 0.0f);
  EXPECT_EQ(flat.lift, 0.0f);
  model::SampledCurve lifted = identity;
  for (std::size_t i = 0; i < lifted.size(); ++i) {
    const float x = i / 4096.0f;
    lifted[i] = x + 0.1f * std::sin(3.14159265f * x);
  }
  const LookTone lift = measure_curve_lift(lifted);
  EXPECT_EQ(lift.kind, LookTone::Kind::kLift);
  EXPECT_NEAR(lift.at, 0.5f, 1e-3f);
  EXPECT_NEAR(lift.lift, 0.1f, 1e-4f);
  // The held lift caps encoded values at 16 × white.
  const Vec3 bright = lift.apply(lifted, {1000.0f, 1000.0f, 1000.0f});
  EXPECT_NEAR(bright[0], 16.0f, 1e-2f);

  model::CameraProfile p;
  EXPECT_EQ(curve_hdr_kind(p).kind, LookTone::Kind::kIdentity);
  p.enhanced = model::Enhanced{};
  p.enhanced->curve = identity;
  EXPECT_EQ(curve_hdr_kind(p).kind, LookTone::Kind::kIdentity);
  p.enhanced->curve = ends_low;
  EXPECT_EQ(curve_hdr_kind(p).kind, LookTone::Kind::kSlope);
}

TEST(HdrTone, HdrFinishOfAPixel) {
  model::CameraProfile p;
  p.tone = model::default_tone_curve();
  const auto fit = fit_hdr_tone_model(p.tone);
  ASSERT_TRUE(fit.has_value());
  // A grey follows the tone value; the identity fit passes scene values through.
  const Vec3 grey = mul(kProToRgb, {0.5f, 0.5f, 0.5f});
  const Vec3 toned = render_profile_pixel_hdr(p, {0.5f, 0.5f, 0.5f}, *fit);
  const float v = hdr_tone_value(*fit, p.tone, 0.5f);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(toned[c], grey[c] * v / 0.5f, 1e-4f);
  const Vec3 plain = render_profile_pixel_hdr(p, {0.2f, 0.5f, 3.0f});
  const Vec3 want = mul(kProToRgb, {0.2f, 0.5f, 3.0f});
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(plain[c], want[c], 1e-5f);
  // Channels well above white take their own tone values.
  const Vec3 hot = render_profile_pixel_hdr(p, {2.0f, 4.0f, 8.0f}, *fit);
  const Vec3 own =
      mul(kProToRgb, {hdr_tone_value(*fit, p.tone, 2.0f), hdr_tone_value(*fit, p.tone, 4.0f),
                      hdr_tone_value(*fit, p.tone, 8.0f)});
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(hot[c], own[c], std::fabs(own[c]) * 1e-4f + 1e-4f);
  // Negative and NaN channels count as 0.
  const Vec3 dark = render_profile_pixel_hdr(p, {-1.0f, NAN, 0.0f}, *fit);
  for (float c : dark) EXPECT_EQ(c, 0.0f);

  const IdentityLookTables tables = identity_look_tables();
  EXPECT_EQ(tables.table.data.size(), 4608u);
  EXPECT_EQ(tables.curve.back(), 1.0f);
  const Vec3 colour{0.3f, 0.5f, 0.1f};
  const Vec3 same = apply_faded(tables.table, colour, nullptr, 0.0f, false);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(same[c], colour[c], 1e-5f);
}

}  // namespace
}  // namespace trevanoke::engine
