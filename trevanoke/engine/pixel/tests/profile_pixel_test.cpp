// The camera profile's per-pixel steps: HSV tables, the gamut clamp, the tone curves, the PV2012
// finish and a look's RGB table.
#include "trevanoke/engine/pixel/profile_pixel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "trevanoke/model/default_tone_curve.h"

namespace trevanoke::engine {
namespace {

model::Table neutral_table(std::uint32_t h, std::uint32_t s, std::uint32_t v, bool srgb = false) {
  model::Table t;
  t.dims = {h, s, v};
  t.data.assign(static_cast<std::size_t>(h) * s * v, model::HsvEntry{});
  t.srgb = srgb;
  return t;
}

void expect_near3(const Vec3& a, const Vec3& b, float tol) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(a[c], b[c], tol) << "channel " << c;
}

TEST(ProfilePixel, NeutralTablesKeepColoursAndShiftedTablesTurnHue) {
  const model::Table linear = neutral_table(6, 3, 2);
  const model::Table encoded = neutral_table(6, 3, 2, true);
  for (const Vec3& c : {Vec3{0.2f, 0.5f, 0.1f}, Vec3{0.9f, 0.1f, 0.4f}, Vec3{0.3f, 0.3f, 0.3f},
                        Vec3{2.5f, 1.0f, 0.2f}}) {
    expect_near3(apply_faded(linear, c, nullptr, 0.0f, false), c, 1e-5f);
    expect_near3(apply_faded(encoded, c, nullptr, 0.0f, false), c, 1e-5f);
  }
  // A shift of 120 degrees everywhere turns red into green.
  model::Table turn = neutral_table(6, 3, 1);
  for (auto& e : turn.data) e.hue_shift = 120.0f;
  expect_near3(apply_faded(turn, {0.8f, 0.0f, 0.0f}, nullptr, 0.0f, false), {0.0f, 0.8f, 0.0f},
               1e-5f);
  // Half way to that second table turns it by 60 degrees, to yellow.
  const model::Table still = neutral_table(6, 3, 1);
  expect_near3(apply_faded(still, {0.8f, 0.0f, 0.0f}, &turn, 0.5f, false), {0.8f, 0.8f, 0.0f},
               1e-5f);
  // A grey pixel has no hue and no saturation: the shift leaves it alone.
  expect_near3(apply_faded(turn, {0.4f, 0.4f, 0.4f}, nullptr, 0.0f, false), {0.4f, 0.4f, 0.4f},
               1e-6f);
  // A table whose cells do not match its divisions is not read.
  model::Table broken = turn;
  broken.data.pop_back();
  expect_near3(apply_faded(broken, {0.8f, 0.0f, 0.0f}, nullptr, 0.0f, false), {0.8f, 0.0f, 0.0f},
               0.0f);
}

TEST(ProfilePixel, HdrFadeKeepsWhiteAndBelowAndHoldsTheFloorAbove) {
  model::Table t = neutral_table(6, 3, 2);
  for (auto& e : t.data) e.hue_shift = 120.0f;
  const Vec3 below{0.9f, 0.1f, 0.1f};
  EXPECT_EQ(apply_faded(t, below, nullptr, 0.0f, true),
            apply_faded(t, below, nullptr, 0.0f, false));
  const Vec3 bright{8.0f, 1.0f, 1.0f};
  const Vec3 faded = apply_faded(t, bright, nullptr, 0.0f, true);
  const Vec3 held = apply_faded(t, bright, nullptr, 0.0f, false);
  // Its own hue comes back, each channel at least 0.45 of the shifted result.
  expect_near3(faded,
               {std::max(8.0f, 0.45f * held[0]), std::max(1.0f, 0.45f * held[1]),
                std::max(1.0f, 0.45f * held[2])},
               1e-4f);
}

TEST(ProfilePixel, OverrangeEncodingAndGamutClamp) {
  EXPECT_NEAR(overrange_encode(16.0f), 1.0f, 1e-6f);
  EXPECT_NEAR(overrange_encode(1.0f), 257.0f / 512.0f, 1e-6f);
  for (const float x : {0.0f, 0.01f, 0.5f, 1.0f, 3.0f, 16.0f})
    EXPECT_NEAR(overrange_decode(overrange_encode(x)), x, 1e-4f * std::max(x, 1.0f));
  EXPECT_EQ(overrange_encode(-2.0f), 0.0f);

  expect_near3(clamp_gamut_hue_preserving({1.0f, -0.25f, 0.5f}), {1.0f, 0.0f, 0.6f}, 1e-6f);
  const Vec3 inside{0.2f, 0.4f, 0.1f};
  EXPECT_EQ(clamp_gamut_hue_preserving(inside), inside);
  const Vec3 all_negative{-0.2f, -0.4f, -0.1f};
  EXPECT_EQ(clamp_gamut_hue_preserving(all_negative), all_negative);

  EXPECT_EQ(mired_weight(2856.0f, 2856.0f, 5000.0f), 0.0f);
  EXPECT_NEAR(mired_weight(2856.0f, 6504.0f, 6504.0f), 1.0f, 1e-6f);
  EXPECT_EQ(mired_weight(2856.0f, 6504.0f, 2000.0f), 0.0f);
  EXPECT_EQ(mired_weight(2856.0f, 6504.0f, 20000.0f), 1.0f);
}

TEST(ProfilePixel, CameraColourStep) {
  model::CameraProfile p;
  p.exposure = 1.0f;
  const Vec3 c{0.1f, 0.2f, 0.3f};
  const Vec3 plain = mul(kProToRgb, c);
  expect_near3(apply_matrix_with_gamut_clip(p, c, colour::kIdentity3, 5000.0f, false),
               {2 * plain[0], 2 * plain[1], 2 * plain[2]}, 1e-6f);
  // The open-gamut clamp removes the negative ProPhoto channel before the maps.
  const Vec3 out =
      apply_matrix_with_gamut_clip(p, {0.5f, -0.1f, 0.2f}, colour::kIdentity3, 5000.0f, true);
  const Vec3 pro = mul(kRgbToPro, {out[0] / 2, out[1] / 2, out[2] / 2});
  EXPECT_NEAR(std::min({pro[0], pro[1], pro[2]}), 0.0f, 1e-5f);
}

// The tone curve as a plain binary search over its knots finds it, for comparing the indexed
// lookup of evenly spaced knots with.
float searched_tone_curve_value(const std::vector<model::CurvePoint>& k, float x) {
  const float v = std::clamp(x, 0.0f, 1.0f);
  if (k.size() < 2) return v;
  const auto above = std::upper_bound(
      k.begin(), k.end(), v, [](float value, const auto& point) { return value < point.x; });
  const std::size_t count = static_cast<std::size_t>(above - k.begin());
  const std::size_t i = std::min(count == 0 ? 0 : count - 1, k.size() - 2);
  const float span = k[i + 1].x - k[i].x;
  const float t = span > 0.0f ? std::clamp((v - k[i].x) / span, 0.0f, 1.0f) : 0.0f;
  return k[i].y * (1.0f - t) + k[i + 1].y * t;
}

TEST(ProfilePixel, ToneCurveLookupAgreesWithTheBinarySearchOverItsWholeDomain) {
  // Evenly spaced knots (the default curve's 1025, and a short run), knots that are not even, a
  // run with repeated x (a step) and one that starts above 0 and ends below 1.
  std::vector<model::CurvePoint> even_short;
  for (int i = 0; i <= 16; ++i) {
    const float x = static_cast<float>(i) / 16.0f;
    even_short.push_back({x, x * x});
  }
  const std::vector<std::pair<const char*, std::vector<model::CurvePoint>>> curves = {
      {"default", model::default_tone_curve()},
      {"even 17", even_short},
      {"uneven", {{0.0f, 0.0f}, {0.05f, 0.2f}, {0.3f, 0.35f}, {0.31f, 0.5f}, {1.0f, 1.0f}}},
      {"step",
       {{0.0f, 0.0f}, {0.25f, 0.1f}, {0.5f, 0.2f}, {0.5f, 0.8f}, {0.75f, 0.9f}, {1.0f, 1.0f}}},
      {"inside", {{0.1f, 0.05f}, {0.5f, 0.6f}, {0.9f, 0.95f}}},
      {"two", {{0.0f, 0.2f}, {1.0f, 0.7f}}},
  };
  for (const auto& [name, k] : curves) {
    SCOPED_TRACE(name);
    // Every knot, the floats either side of it and a dense walk over 0..1, beyond both ends.
    std::vector<float> xs = {-1.0f, -0.0f, 1.5f, std::numeric_limits<float>::infinity()};
    for (const model::CurvePoint& p : k) {
      xs.insert(xs.end(), {p.x, std::nextafter(p.x, -1.0f), std::nextafter(p.x, 2.0f)});
    }
    for (int i = 0; i <= 200000; ++i) xs.push_back(static_cast<float>(i) / 200000.0f);
    for (const float x : xs) {
      const float want = searched_tone_curve_value(k, x), got = tone_curve_value(k, x);
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want)) << x;
    }
    EXPECT_TRUE(std::isnan(tone_curve_value(k, std::nanf(""))));
  }
}

TEST(ProfilePixel, ToneCurvesAndFinish) {
  const std::vector<model::CurvePoint> k = {{0.1f, 0.05f}, {0.5f, 0.6f}, {0.9f, 0.95f}};
  EXPECT_EQ(tone_curve_value(k, 0.0f), 0.05f);
  EXPECT_EQ(tone_curve_value(k, 1.0f), 0.95f);
  EXPECT_NEAR(tone_curve_value(k, 0.3f), 0.325f, 1e-6f);
  EXPECT_EQ(tone_curve_value(k, 0.5f), 0.6f);
  EXPECT_EQ(tone_curve_value({}, 0.7f), 0.7f);

  // The Enhanced curve: an identity leaves colours in 0..1 as they are and clamps above 1.
  const model::SampledCurve identity = model::identity_sampled_curve();
  expect_near3(apply_tone_curve_rgb(identity, {0.2f, 0.5f, 0.9f}), {0.2f, 0.5f, 0.9f}, 1e-5f);
  expect_near3(apply_tone_curve_rgb(identity, {1.5f, 0.5f, 0.2f}), {1.0f, 0.5f, 0.2f}, 1e-5f);

  // PV2012 and RGBTone agree on greys and part on colours.
  const Vec3 grey{0.3f, 0.3f, 0.3f};
  const float g = tone_curve_value(k, 0.3f);
  expect_near3(pv2012_tone(k, grey), {g, g, g}, 1e-6f);
  const Vec3 colour{0.2f, 0.45f, 0.8f};
  const Vec3 pv = pv2012_tone(k, colour);
  const float lo = tone_curve_value(k, 0.2f), hi = tone_curve_value(k, 0.8f);
  EXPECT_GT(std::fabs(pv[0] - lo) + std::fabs(pv[2] - hi), 1e-4f);
  // The middle channel stays between the others.
  EXPECT_GT(pv[1], pv[0]);
  EXPECT_LT(pv[1], pv[2]);

  model::CameraProfile profile;
  profile.tone = {{0.0f, 0.0f}, {1.0f, 1.0f}};
  expect_near3(render_profile_look_pixel(profile, {0.25f, 0.25f, 0.25f}),
               mul(kProToRgb, {0.25f, 0.25f, 0.25f}), 1e-5f);
}

model::RgbTable identity_rgb_table(bool three_d, std::uint32_t n, bool extend) {
  model::RgbTable t;
  t.three_d = three_d;
  t.divisions = n;
  t.gamma = 1;
  t.gamut_extend = extend;
  t.to_table = colour::kIdentity3;
  t.from_table = colour::kIdentity3;
  const float d = static_cast<float>(n - 1);
  if (three_d) {
    for (std::uint32_t r = 0; r < n; ++r)
      for (std::uint32_t g = 0; g < n; ++g)
        for (std::uint32_t b = 0; b < n; ++b) t.data.push_back({r / d, g / d, b / d});
  } else {
    for (std::uint32_t i = 0; i < n; ++i) t.data.push_back({i / d, i / d, i / d});
  }
  return t;
}

TEST(ProfilePixel, RgbTables) {
  struct Case {
    bool three_d, extend;
    Vec3 in, want;
  };
  for (const Case& c :
       {Case{true, false, {2, 2, 2}, {1, 1, 1}}, Case{true, true, {2, 2, 2}, {2, 2, 2}},
        Case{false, false, {2, 2, 2}, {1, 1, 1}},
        Case{true, false, {0.2f, 0.5f, 0.05f}, {0.2f, 0.5f, 0.05f}},
        Case{false, true, {0.7f, 0.1f, 0.4f}, {0.7f, 0.1f, 0.4f}}}) {
    const model::RgbTable t = identity_rgb_table(c.three_d, 9, c.extend);
    expect_near3(apply_rgb_table(t, c.in, 1.0f), c.want, 1e-4f);
  }
  // A table that inverts each channel, at half amount, meets half way in encoded values.
  model::RgbTable inv = identity_rgb_table(false, 2, false);
  inv.gamma = 0;
  inv.data = {{1, 1, 1}, {0, 0, 0}};
  expect_near3(apply_rgb_table(inv, {0.2f, 0.6f, 1.0f}, 0.5f), {0.5f, 0.5f, 0.5f}, 1e-6f);
  expect_near3(apply_rgb_table(inv, {0.2f, 0.6f, 1.0f}, 0.0f), {0.2f, 0.6f, 1.0f}, 0.0f);
  // The HDR form keeps what lies above the table's range.
  const model::RgbTable ext = identity_rgb_table(true, 9, false);
  expect_near3(apply_rgb_table_hdr(ext, {4.0f, 0.5f, 0.1f}, 1.0f), {4.0f, 0.5f, 0.1f}, 1e-3f);
}

}  // namespace
}  // namespace trevanoke::engine

namespace trevanoke::engine {
namespace {

// The per-temperature view borrows the profile's own tables and weighs the second map by mired.
TEST(ProfilePixel, RenderParamsBorrowTheProfile) {
  model::CameraProfile p;
  p.tone = model::default_tone_curve();
  p.exposure = 0.5f;
  ProfileRenderParams r = profile_render_params(p, 5000.0f);
  EXPECT_EQ(r.tone, &p.tone);
  EXPECT_EQ(r.hue1, nullptr);
  EXPECT_EQ(r.hue2, nullptr);
  EXPECT_EQ(r.hue_weight, 0.0f);
  EXPECT_EQ(r.enhanced_curve, nullptr);
  EXPECT_FLOAT_EQ(r.exposure_scale, std::exp2(0.5f));

  p.hue1 = neutral_table(6, 2, 1);
  p.hue2 = neutral_table(6, 2, 1);
  p.look = neutral_table(6, 2, 2);
  p.kelvin1 = 2856.0f;
  p.kelvin2 = 6504.0f;
  p.enhanced = model::Enhanced{};
  p.enhanced->curve = model::identity_sampled_curve();
  r = profile_render_params(p, 4000.0f);
  EXPECT_EQ(r.hue1, &*p.hue1);
  EXPECT_EQ(r.hue2, &*p.hue2);
  EXPECT_EQ(r.look, &*p.look);
  EXPECT_EQ(r.enhanced_table, nullptr);
  EXPECT_EQ(r.enhanced_curve, &p.enhanced->curve);
  EXPECT_NEAR(r.hue_weight, (1.0f / 4000 - 1.0f / 2856) / (1.0f / 6504 - 1.0f / 2856), 1e-6f);
  EXPECT_EQ(profile_render_params(p, 1000.0f).hue_weight, 0.0f);
  EXPECT_EQ(profile_render_params(p, 9000.0f).hue_weight, 1.0f);
  // A second map without a first is not used; equal calibration temperatures weigh 0.
  p.hue1.reset();
  EXPECT_EQ(profile_render_params(p, 4000.0f).hue2, nullptr);
  p.hue1 = neutral_table(6, 2, 1);
  p.kelvin2 = p.kelvin1;
  EXPECT_EQ(profile_render_params(p, 4000.0f).hue_weight, 0.0f);
}

}  // namespace
}  // namespace trevanoke::engine
