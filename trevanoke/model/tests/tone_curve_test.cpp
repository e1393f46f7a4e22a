/*
 * Checks the curve validator, the three evaluation forms, the lookup table and the end slope
 * against values worked out by hand. Two helpers feed the tests: one builds a curve from points
 * and flags, the other reduces a validation result to its message. Results that must equal a
 * stored output or a clamp limit are compared exactly, while those that pass through rounding get
 * a tolerance.
 */
#include "trevanoke/model/tone_curve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace trevanoke::model {
namespace {

Curve make(std::vector<CurvePoint> points, bool smooth, bool natural) {
  Curve c;
  c.points = std::move(points);
  c.smooth = smooth;
  c.natural = natural;
  return c;
}

// An empty string means the curve was accepted, so one comparison covers both the verdict and
// which check failed first.
std::string message_of(const Curve& c) {
  auto r = validate_curve(c);
  return r ? std::string() : r.error().message;
}

TEST(ToneCurveValidation, ChecksInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(message_of(Curve::identity()), "");
  // The count is tested first, even when the points are also out of range.
  EXPECT_EQ(message_of(make({{2.0f, 2.0f}}, false, false)), "Curve needs 2–32 points");
  std::vector<CurvePoint> many(33);
  for (std::size_t i = 0; i < 33; ++i)
    many[i] = {static_cast<float>(i) / 32.0f, static_cast<float>(i) / 32.0f};
  EXPECT_EQ(message_of(make(many, false, false)), "Curve needs 2–32 points");
  // Dropping one point leaves 32, the upper limit. The last x is then 31/32, so it is moved to 1,
  // or the endpoint check would refuse the curve.
  many.pop_back();
  many.back() = {1.0f, 1.0f};
  EXPECT_EQ(message_of(make(many, false, false)), "");

  // The literal rounds to the next float above 1, which shows that the range check has no
  // tolerance.
  EXPECT_EQ(message_of(make({{0, 0}, {1.0000001f, 0.5f}}, false, false)), "Invalid curve point");
  EXPECT_EQ(message_of(make({{0, nan}, {1, 1}}, false, false)), "Invalid curve point");
  EXPECT_EQ(message_of(make({{0, 0}, {1, inf}}, false, false)), "Invalid curve point");
  // Negative zero is neither below 0 nor unequal to 0, so it passes both the range check and the
  // endpoint check.
  EXPECT_EQ(message_of(make({{-0.0f, 0}, {1, 1}}, false, false)), "");

  // A start at 0.01 is refused only when natural is false; the smooth flag plays no part in this
  // check.
  const auto short_start = std::vector<CurvePoint>{{0.01f, 0}, {1, 1}};
  EXPECT_EQ(message_of(make(short_start, true, false)), "Curve endpoints must span 0–1");
  EXPECT_EQ(message_of(make(short_start, true, true)), "");
  EXPECT_EQ(message_of(make(short_start, false, true)), "");

  // The step 0.5004 - 0.5 is about 0.0004, below the minimum of 0.00049, while the 0.0005 of the
  // next case is enough.
  EXPECT_EQ(message_of(make({{0, 0}, {0.5f, 0.5f}, {0.5004f, 0.6f}, {1, 1}}, true, false)),
            "Curve points must have distinct increasing inputs");
  EXPECT_EQ(message_of(make({{0, 0}, {0.5f, 0.5f}, {0.5005f, 0.6f}, {1, 1}}, true, false)), "");
  EXPECT_EQ(message_of(make({{0, 0}, {0.6f, 0.5f}, {0.5f, 0.6f}, {1, 1}}, true, false)),
            "Curve points must have distinct increasing inputs");
}

TEST(ToneCurve, MonotoneFormNeverOvershoots) {
  // The segment slopes are 1, 0 and 1.25. The flat middle one makes the product of neighbouring
  // slopes 0 at both inner points, which forces both tangents to 0.
  const Curve c = make({{0, 0}, {0.5f, 0.5f}, {0.6f, 0.5f}, {1, 1}}, true, false);
  EXPECT_EQ(curve_tangent(c.points, 1), 0.0f);
  EXPECT_EQ(curve_tangent(c.points, 2), 0.0f);
  for (float x = 0.5f; x <= 0.6f; x += 0.01f) EXPECT_EQ(evaluate_curve(c, x), 0.5f) << x;
  const CurveLut lut = sample_curve_lut(c);
  // Entries up to 2048 cover x up to 0.5, the rising first segment, which must not exceed its end
  // value.
  for (std::size_t i = 0; i <= 2048; ++i) EXPECT_LE(lut[i], 0.5f) << i;
  EXPECT_EQ(lut[0], 0.0f);
  EXPECT_EQ(lut[4096], 1.0f);
}

TEST(ToneCurve, NaturalSplineIsSmoothWithFreeEnds) {
  const Curve c = make({{0, 0}, {0.5f, 0.8f}, {1, 1}}, true, true);
  const NaturalSpline s = build_natural_spline(c.points);
  EXPECT_EQ(s.m.front(), 0.0);
  EXPECT_EQ(s.m.back(), 0.0);
  // One interior point: M1 = 6 (s1 - s0) / (2 (h0 + h1)) = 6 (0.4 - 1.6) / 2.
  EXPECT_NEAR(s.m[1], -3.6, 1e-6);
  const float e = 1e-3f;
  // Slopes from either side of the middle point. With a second derivative of -3.6 and a step of
  // 0.001 they differ by about 0.0036, within the tolerance, whereas a kink between the segments
  // would give a far larger gap.
  const float left = (evaluate_curve(c, 0.5f) - evaluate_curve(c, 0.5f - e)) / e;
  const float right = (evaluate_curve(c, 0.5f + e) - evaluate_curve(c, 0.5f)) / e;
  EXPECT_NEAR(left, right, 0.01f);
  const CurveLut lut = sample_curve_lut(c);
  ASSERT_EQ(lut.size(), kCurveLutSize);
  EXPECT_EQ(lut[0], 0.0f);
  EXPECT_EQ(lut[4096], 1.0f);
  EXPECT_EQ(lut[2048], 0.8f);
}

TEST(ToneCurve, NaturalCurveEndingLeftOfWhite) {
  const Curve c = make({{0, 0}, {0.4f, 0.6f}, {0.8f, 0.9f}}, true, true);
  const CurveLut lut = sample_curve_lut(c);
  for (std::size_t i = 3277; i <= 4096; ++i) EXPECT_EQ(lut[i], 0.9f) << i;  // 3277 / 4096 > 0.8
  // The spline's slope at 0.8: (0.9 - 0.6) / 0.4 + M1 * 0.4 / 6 with M1 = 6 (0.75 - 1.5) / 1.6.
  const double m1 = 6.0 * ((0.9 - 0.6) / 0.4 - 0.6 / 0.4) / (2.0 * 0.8);
  // M1 is -2.8125, so the expected slope is 0.75 - 0.1875 = 0.5625.
  EXPECT_NEAR(curve_end_slope(c), 0.75 + m1 * 0.4 / 6.0, 1e-5);
}

TEST(ToneCurve, LinearForm) {
  const Curve c = make({{0, 0.2f}, {1, 0.6f}}, false, false);
  const CurveLut lut = sample_curve_lut(c);
  EXPECT_FLOAT_EQ(lut[2048], 0.4f);
  EXPECT_FLOAT_EQ(curve_end_slope(c), 0.4f);
  // Clamped to 0..1 on the input axis.
  EXPECT_FLOAT_EQ(evaluate_curve(c, 2.0f), 0.6f);
  EXPECT_FLOAT_EQ(evaluate_curve(c, -1.0f), 0.2f);
  // A natural curve in linear form extends its last segment straight.
  const Curve n = make({{0.2f, 0.2f}, {0.6f, 0.4f}}, false, true);
  // Segment 0 is used with t = (1 - 0.2) / 0.4 = 2, which gives 0.2 * -1 + 0.4 * 2 = 0.6.
  EXPECT_FLOAT_EQ(evaluate_curve(n, 1.0f), 0.6f);
}

TEST(ToneCurve, IdentityTest) {
  EXPECT_TRUE(is_identity_curve(Curve::identity()));
  EXPECT_TRUE(is_identity_curve(make({{0, 0}, {0.5f, 0.5f}, {1, 1}}, false, false)));
  EXPECT_FALSE(is_identity_curve(make({{0, 0}, {0.5f, 0.6f}, {1, 1}}, false, false)));
  EXPECT_FALSE(is_identity_curve(Curve{}));
}

TEST(ToneCurve, ShortCurvesDoNotReadPastTheEnd) {
  EXPECT_EQ(evaluate_curve(Curve{}, 0.5f), 0.0f);
  // One point forms no segment, so the piecewise path and the spline path must both return its y
  // for an input away from its x.
  EXPECT_EQ(evaluate_curve(make({{0.3f, 0.7f}}, true, false), 0.5f), 0.7f);
  EXPECT_EQ(evaluate_curve(make({{0.3f, 0.7f}}, true, true), 0.5f), 0.7f);
  EXPECT_EQ(curve_end_slope(Curve{}), 0.0f);
  EXPECT_EQ(curve_tangent({}, 0), 0.0f);
}

}  // namespace
}  // namespace trevanoke::model
