/*
 * Turns a camera profile's tone curve into an HDR rendering that continues above scene white, and
 * applies it to single pixels. A curve is first fitted: its log ratios to the default curve are
 * measured at twelve points and checked against a statistical model, and the resulting fit then
 * steers a shared table of rows, an eighth of a stop apart, that is built once. A look's own curve
 * gets a separate rule for values above 1. The pixel function takes the fit and the rule
 * ready-made, so both have to come from the same profile it is given; it runs look tables, tone
 * and look curve in that order and returns linear sRGB.
 */
#include "trevanoke/engine/pixel/profile_hdr_tone.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/pixel/profile_pixel.h"
#include "trevanoke/model/default_tone_curve.h"

namespace trevanoke::engine {
namespace {

// The measured curves' mean log ratios are the negatives of these offsets.
constexpr std::array<double, 12> kCentring = {0.616544783,  0.350410193,  0.067544371, -0.121378899,
                                              -0.147381201, -0.096731812, -0.07162223, -0.042155311,
                                              -0.023094481, -0.005562841, 0.01313492,  0.01589435};

// The inverse covariance of the measured curves' log ratios.
constexpr double kWhitening[12][12] = {
    {15.726, -21.135, 1.925, 1.182, 4.873, 0.743, 0.843, 1.326, -0.781, -0.484, 0.881, 0.642},
    {-21.135, 40.753, -21.952, -2.597, -3.772, 1.681, 0.032, -0.091, 3.537, 2.837, 1.014, 0.436},
    {1.925, -21.952, 50.378, -23.546, -9.949, -2.142, 1.392, 3.501, 0.988, -0.457, -1.872, -1.519},
    {1.182, -2.597, -23.546, 65.549, -23.990, -13.713, -7.144, -3.496, -2.819, -1.388, -0.264,
     -0.292},
    {4.873, -3.772, -9.949, -23.990, 72.225, -19.289, -12.244, -7.740, -2.811, -0.105, 0.782,
     0.574},
    {0.743, 1.681, -2.142, -13.713, -19.289, 77.304, -20.326, -13.218, -7.538, -3.750, -0.907,
     0.048},
    {0.843, 0.032, 1.392, -7.144, -12.244, -20.326, 75.965, -17.436, -11.295, -6.709, -2.238,
     -0.043},
    {1.326, -0.091, 3.501, -3.496, -7.740, -13.218, -17.436, 78.321, -18.541, -13.837, -8.093,
     -3.672},
    {-0.781, 3.537, 0.988, -2.819, -2.811, -7.538, -11.295, -18.541, 79.610, -17.992, -12.198,
     -6.356},
    {-0.484, 2.837, -0.457, -1.388, -0.105, -3.750, -6.709, -13.837, -17.992, 82.002, -13.151,
     -7.257},
    {0.881, 1.014, -1.872, -0.264, 0.782, -0.907, -2.238, -8.093, -12.198, -13.151, 89.276, -6.489},
    {0.642, 0.436, -1.519, -0.292, 0.574, 0.048, -0.043, -3.672, -6.356, -7.257, -6.489, 95.547},
};

// The measured model's anchors: the base value every eighth row up to scene stop +3 and at the
// last two rows, the coefficients of the first and last rows, and the local coefficient at the
// first row, one stop below white and where it reaches 0. Rows between anchors are
// interpolated: bases log-linearly, coefficients linearly, through 0 at scene white (row 64),
// where every curve renders alike.
constexpr std::array<float, 12> kBaseEvery8 = {0.00314195f, 0.00623066f, 0.0148534f, 0.0400213f,
                                               0.104331f,   0.259583f,   0.533554f,  1.0486f,
                                               2.64263f,    7.8971f,     20.9049f,   36.4883f};
// These two rows have their own values because the eighth-row anchors stop at row 88. They lie at
// 2^3.625 and 2^3.75 times scene white.
constexpr float kBase93 = 45.99807f, kBase94 = 47.88327f;
// The coefficients multiply log2 ratios, so each product is in stops: 0.3545238 with a ratio of
// 0.5 adds about 0.18 stop.
constexpr std::array<float, 12> kFirstRow = {-0.05757261f, 0.1235725f,  -0.06984146f, 0.3545238f,
                                             -0.5955593f,  -0.3942731f, 0.5642471f,   -0.1077021f,
                                             -0.0703853f,  0.5822877f,  -0.1272022f,  -0.2496568f};
constexpr std::array<float, 12> kLastRow = {-0.06764321f, 0.0254214f,  0.2549973f,   -0.1796334f,
                                            -0.2827759f,  -0.0708471f, -0.03846105f, 0.4819596f,
                                            -1.646422f,   0.6579992f,  1.099781f,    0.1938759f};
constexpr float kFirstLocal = 0.9776834f;
constexpr float kLocalAtMinusOneStop = 0.82f;  // row 56
// Row k stands for a scene value of 2^(k/8 - 8), so row 64 is 1.0 and row 68 is half a stop above
// it.
constexpr std::size_t kWhiteRow = 64, kLocalEndRow = 68;

std::array<HdrToneRow, kHdrRows> build_rows() {
  std::array<HdrToneRow, kHdrRows> rows{};
  // Interpolates between positive values in the log domain. Row 4, halfway between 0.00314 and
  // 0.00623, gets their geometric mean, about 0.00442.
  const auto log_mix = [](float a, float b, double t) {
    return static_cast<float>(std::exp(std::log(a) + (std::log(b) - std::log(a)) * t));
  };
  for (std::size_t k = 0; k < kHdrRows; ++k) {
    HdrToneRow& r = rows[k];
    // Row 88 must take the direct branch: its a is 11, and a + 1 would read past the twelve
    // anchors.
    if (k <= 88) {
      const std::size_t a = k / 8;
      r.base =
          k % 8 == 0 ? kBaseEvery8[a] : log_mix(kBaseEvery8[a], kBaseEvery8[a + 1], (k % 8) / 8.0);
    } else if (k < 93) {
      // Five steps lead from row 88 to row 93, so row 90 lies 0.4 of the way in log terms.
      r.base = log_mix(kBaseEvery8[11], kBase93, (k - 88) / 5.0);
    } else {
      r.base = k == 93 ? kBase93 : kBase94;
    }
    for (std::size_t j = 0; j < 12; ++j) {
      // Row 32 gets half of kFirstRow and row 79 half of kLastRow (15 of 30 steps). The split at
      // row 64 also keeps the unsigned differences from wrapping.
      r.ratio[j] =
          k <= kWhiteRow
              ? static_cast<float>(kFirstRow[j] * (double(kWhiteRow - k) / kWhiteRow))
              : static_cast<float>(kLastRow[j] * (double(k - kWhiteRow) / (94 - kWhiteRow)));
    }
    // Falls linearly to 0.82 at row 56, then to 0 at row 68; row 62 gets 0.41. Later rows are not
    // written here and keep their initial value.
    if (k <= 56) {
      r.local = static_cast<float>(kFirstLocal + (kLocalAtMinusOneStop - kFirstLocal) * (k / 56.0));
    } else if (k < kLocalEndRow) {
      r.local = static_cast<float>(kLocalAtMinusOneStop * (double(kLocalEndRow - k) / 12.0));
    }
  }
  return rows;
}

float tone_of(const std::vector<model::CurvePoint>& tone, float x) {
  return tone_curve_value(tone, x);
}

// The curve's distance from the default curve in stops: 0.2 where the default gives 0.1 returns 1.
// The floor of 1e-6 keeps the logarithm finite where a curve is 0, while a NaN passes through
// std::max as its first argument.
float log_ratio(const std::vector<model::CurvePoint>& tone, float x) {
  const float t = std::max(tone_of(tone, x), 1e-6f);
  const float ref = std::max(tone_of(model::default_tone_curve(), x), 1e-6f);
  return std::log2(t / ref);
}

// Sums the adjustments in stops and scales the base by 2^e. With all ratios 0 the base comes back
// unchanged; a local ratio of 0.5 alone at row 56 gives 0.41 stop, a factor of about 1.33.
float row_value(const HdrToneRow& row, const HdrToneFit& fit, float local) {
  float e = row.local * local;
  for (std::size_t j = 0; j < 12; ++j) e += row.ratio[j] * fit.ratios[j];
  return row.base * std::exp2(e);
}

// The profile curve continued above 1 along its slope between 0.999 and 1.
float extended_tone(const std::vector<model::CurvePoint>& tone, float e) {
  // For example, 1.0 at the top and 0.9995 at 0.999 give a slope of 0.5, so e = 1.2 returns 1.1.
  if (e <= 1.0f) return tone_of(tone, e);
  const float top = tone_of(tone, 1.0f);
  return top + (e - 1.0f) * (top - tone_of(tone, 0.999f)) / 0.001f;
}

// Clips negatives to 0; a NaN fails the comparison and becomes 0 as well.
float raised(float v) {
  return v > 0.0f ? v : 0.0f;
}

// Linear interpolation over evenly spaced samples; needs at least two, which callers check. With
// five samples, e = 0.6 gives f = 2.4, 0.4 of the way from s[2] to s[3]. Capping i at n - 1 lets e
// = 1 reach the last sample without reading beyond it.
float curve_sample(const model::SampledCurve& s, float e) {
  const std::size_t n = s.size() - 1;
  const float f = std::clamp(e, 0.0f, 1.0f) * static_cast<float>(n);
  const std::size_t i = std::min(static_cast<std::size_t>(f), n - 1);
  return s[i] + (f - static_cast<float>(i)) * (s[i + 1] - s[i]);
}

// DNG RGBTone: the smallest and largest channels through their values, the middle one kept at
// its place between them; every channel the top value when they coincide.
Vec3 rgb_tone(const Vec3& q, float lo, float hi, float a, float b) {
  // Written as a negated comparison so that a NaN spread also takes this exit; it keeps near-gray
  // pixels from being divided by a tiny difference.
  if (!(hi - lo > 1e-8f)) return {b, b, b};
  Vec3 out;
  for (int c = 0; c < 3; ++c) out[c] = a + (b - a) * (q[c] - lo) / (hi - lo);
  return out;
}

}  // namespace

// The function-local static is built on the first call, and the language makes that initialisation
// thread-safe; afterwards all callers read the same constant table.
const std::array<HdrToneRow, kHdrRows>& hdr_tone_rows() {
  static const std::array<HdrToneRow, kHdrRows> rows = build_rows();
  return rows;
}

// Returns a default fit for a curve that lifts nothing, a fitted record for one close enough to
// the measured curves, and an error for the rest.
base::Result<HdrToneFit> fit_hdr_tone_model(const std::vector<model::CurvePoint>& tone) {
  bool lifts = false;
  // Looks for a sample more than 0.01% above the diagonal and stops at the first. At x = 0.5 a
  // value of 0.50004 does not count, 0.5001 does.
  for (int i = 1; i <= 511 && !lifts; ++i) {
    const float x = static_cast<float>(i) / 512.0f;
    lifts = tone_of(tone, x) > 1.0001f * x;
  }
  if (!lifts && tone_of(tone, 1.0f) <= 1.0001f) return HdrToneFit{};
  HdrToneFit fit;
  fit.kind = HdrToneFit::Kind::kFitted;
  std::array<double, 12> d{};
  // The raw ratios are stored, since row_value expects them that way; only the distance test uses
  // the centred copy. Adding the offset subtracts the mean, as kCentring holds negated means.
  for (std::size_t j = 0; j < 12; ++j) {
    fit.ratios[j] = log_ratio(tone, kHdrSamplePoints[j]);
    d[j] = fit.ratios[j] + kCentring[j];
  }
  // The squared Mahalanobis distance from the mean curve. A lone offset of 0.5 in the last ratio
  // gives 0.25 × 95.547, about 23.9, whose root 4.89 exceeds the limit of 4.
  double q = 0.0;
  for (std::size_t i = 0; i < 12; ++i) {
    for (std::size_t j = 0; j < 12; ++j) q += d[i] * kWhitening[i][j] * d[j];
  }
  // A NaN distance (a curve with NaN points) is refused too.
  if (!(std::sqrt(std::max(q, 0.0)) <= 4.0)) {
    return base::fail(base::ErrorKind::kUnsupported, std::string(kHdrToneRefusal));
  }
  return fit;
}

// Maps a linear scene value to its rendered value. The fitted kind works in three zones: below
// 2^-8 it follows the profile curve, up to 2^3.75 it interpolates rows, and above that it
// extrapolates. Zero, negative and NaN input gives 0.
float hdr_tone_value(const HdrToneFit& fit, const std::vector<model::CurvePoint>& tone, float x) {
  if (!(x > 0.0f)) return 0.0f;
  switch (fit.kind) {
    case HdrToneFit::Kind::kIdentity:
      return x;
    case HdrToneFit::Kind::kOverrange:
      return overrange_decode(raised(extended_tone(tone, overrange_encode(x))));
    case HdrToneFit::Kind::kFitted:
      break;
  }
  const auto& rows = hdr_tone_rows();
  const float l = std::log2(x);
  // Scales the profile's own curve so that it meets row 0 at 1/256, which avoids a step where the
  // table begins.
  if (l < -8.0f) {
    constexpr float kFloor = 1.0f / 256.0f;
    const float c = row_value(rows[0], fit, log_ratio(tone, kFloor)) / rows[0].base;
    return tone_of(tone, x) * rows[0].base * c / std::max(tone_of(tone, kFloor), 1e-6f);
  }
  // The local ratio is held at its value for x = 1 above white.
  const float h = log_ratio(tone, std::min(x, 1.0f));
  // Continues with the growth factor between the last two rows, once per eighth of a stop. At x =
  // 16 the exponent is 2; with all ratios 0 that gives about 51.9.
  if (l > 3.75f) {
    const float v93 = row_value(rows[93], fit, h), v94 = row_value(rows[94], fit, h);
    return v94 * std::pow(v94 / v93, (l - 3.75f) * 8.0f);
  }
  const float t = (l + 8.0f) * 8.0f;
  // x = 0.5 gives t = 56, exactly row 56. At the upper limit t is 94, and the cap of 93 keeps m +
  // 1 inside the table, with a weight of 1.
  const std::size_t m = std::min(static_cast<std::size_t>(t), std::size_t{93});
  const float a = std::log(row_value(rows[m], fit, h));
  const float b = std::log(row_value(rows[m + 1], fit, h));
  return std::exp(a + (b - a) * (t - static_cast<float>(m)));
}

// sRGB encoding up to 1 and a doubly logarithmic curve above it; both sides give 1 at x = 1, so
// they join without a step.
float look_encode(float x) {
  if (x <= 1.0f) return srgb_encode(std::max(x, 0.0f));
  return 1.0f + 2.2480104f * std::log2(1.0f + LOOK_BEND * std::log2(x));  // LOOK_SLOPE / LOOK_BEND
}

// Undoes look_encode branch by branch; codes below 0 decode to 0.
float look_decode(float e) {
  if (e <= 1.0f) return srgb_decode(std::max(e, 0.0f));
  return std::exp2((std::exp2((e - 1.0f) * LOOK_BEND / LOOK_SLOPE) - 1.0f) / LOOK_BEND);
}

// Applies the curve in the encoded domain to the smallest and largest channels, places the middle
// one between them and decodes. The rule's fields must have been measured on this same curve; one
// with fewer than two samples leaves the colour unchanged.
Vec3 LookTone::apply(const model::SampledCurve& curve, const Vec3& rgb) const {
  if (curve.size() < 2) return rgb;
  const Vec3 q{look_encode(rgb[0]), look_encode(rgb[1]), look_encode(rgb[2])};
  const float lo = std::min({q[0], q[1], q[2]});
  const float hi = std::max({q[0], q[1], q[2], 0.0f});
  const auto value = [&](float e) {
    switch (kind) {
      case Kind::kLift:
        // Past the point of greatest lift the gain stays constant: with at = 0.5 and lift = 0.1, a
        // code of 0.7 becomes 0.8, subject to the peak cap.
        return e <= at ? curve_sample(curve, e) : std::min(e + lift, kLookPeakCode);
      case Kind::kSlope:
        return e <= 1.0f ? curve_sample(curve, e) : curve.back() + (e - 1.0f) * slope;
      case Kind::kIdentity:
        break;
    }
    return e <= 1.0f ? curve_sample(curve, e) : e;
  };
  const Vec3 t = rgb_tone(q, lo, hi, value(lo), value(hi));
  return {look_decode(t[0]), look_decode(t[1]), look_decode(t[2])};
}

LookTone measure_curve_lift(const model::SampledCurve& s) {
  LookTone out;
  if (s.size() < 2) return out;
  const std::size_t n = s.size() - 1;
  // A curve that ends below 1 goes on along its last segment. With 257 samples and a final step of
  // 0.002 the slope is 0.002 × 256 = 0.512.
  if (s[n] < 0.9999f) {
    out.kind = LookTone::Kind::kSlope;
    out.slope = (s[n] - s[n - 1]) * static_cast<float>(n);
    return out;
  }
  out.kind = LookTone::Kind::kLift;
  float best = 0.0f;
  for (std::size_t i = 0; i <= n; ++i) {
    const float d = s[i] - static_cast<float>(i) / static_cast<float>(n);
    // The margin makes ties keep the earliest position; a curve that never rises above the
    // diagonal ends with a lift of 0.
    if (d > best + 1e-6f) {
      best = d;
      out.at = static_cast<float>(i) / static_cast<float>(n);
    }
  }
  out.lift = best;
  return out;
}

// Tests for identity before measuring, because an identity curve ends at 1 and would otherwise be
// classed as a lift of 0, which brings in the peak cap.
LookTone curve_hdr_kind(const model::CameraProfile& profile) {
  if (!profile.enhanced) return {};
  const model::SampledCurve& s = profile.enhanced->curve;
  if (s.size() < 2) return {};
  const float n = static_cast<float>(s.size() - 1);
  bool identity = true;
  for (std::size_t i = 0; i < s.size() && identity; ++i) {
    identity = std::fabs(s[i] - static_cast<float>(i) / n) <= 1e-6f;
  }
  return identity ? LookTone{} : measure_curve_lift(s);
}

// Takes linear ProPhoto RGB and returns linear sRGB. A null rule skips the look curve.
Vec3 render_profile_pixel_hdr(const model::CameraProfile& profile, const Vec3& pro,
                              const HdrToneFit& fit, const LookTone* rule) {
  Vec3 p{raised(pro[0]), raised(pro[1]), raised(pro[2])};
  const bool hdr_profile = profile.dynamic_range == model::ProfileDynamicRange::kHigh;
  if (profile.look) {
    p = hdr_profile ? apply_overrange(*profile.look, p, nullptr, 0.0f)
                    : apply_faded(*profile.look, p, nullptr, 0.0f, true);
  }
  if (profile.enhanced && profile.enhanced->table) {
    p = apply_overrange(*profile.enhanced->table, p, nullptr, 0.0f);
  }
  // The tone steps below expect non-negative channels, so whatever the tables returned is clipped
  // again.
  for (float& v : p) v = raised(v);
  const std::vector<model::CurvePoint>& tone = profile.tone;
  if (fit.kind == HdrToneFit::Kind::kOverrange) {
    const Vec3 e{overrange_encode(p[0]), overrange_encode(p[1]), overrange_encode(p[2])};
    const float lo = std::min({e[0], e[1], e[2]}), hi = std::max({e[0], e[1], e[2]});
    const Vec3 t = rgb_tone(e, lo, hi, extended_tone(tone, lo), extended_tone(tone, hi));
    p = {overrange_decode(raised(t[0])), overrange_decode(raised(t[1])),
         overrange_decode(raised(t[2]))};
  } else {
    const float lo = std::min({p[0], p[1], p[2]}), hi = std::max({p[0], p[1], p[2]});
    const Vec3 in = p;
    p = rgb_tone(in, lo, hi, hdr_tone_value(fit, tone, lo), hdr_tone_value(fit, tone, hi));
    // Channels above white move toward their own tone values, so bright colours keep their
    // ratios where the shared tone would flatten them.
    const float top = std::max({p[0], p[1], p[2], 1e-12f});
    // A smoothstep over the stop below 1 of the toned maximum: 0.5 gives w = 0, about 0.707 gives
    // 0.5, and 1 or more gives 1.
    const float u = std::clamp(std::log2(top) + 1.0f, 0.0f, 1.0f);
    const float w = u * u * (3.0f - 2.0f * u);
    if (w > 0.0f) {
      // Reads the untoned copy, as p already holds toned values. The smallest and largest channels
      // already have their own tone values, so in effect this moves the middle one.
      for (int c = 0; c < 3; ++c) p[c] += (hdr_tone_value(fit, tone, in[c]) - p[c]) * w;
    }
  }
  if (rule != nullptr && profile.enhanced) p = rule->apply(profile.enhanced->curve, p);
  return mul(kProToRgb, p);
}

// Builds a 72 × 8 × 8 table of 4608 neutral entries (no hue shift, scales of 1) together with an
// identity curve.
IdentityLookTables identity_look_tables() {
  IdentityLookTables out;
  out.table.dims = {72, 8, 8};
  out.table.data.assign(72 * 8 * 8, model::HsvEntry{0.0f, 1.0f, 1.0f});
  out.table.srgb = true;
  out.curve = model::identity_sampled_curve();
  return out;
}

}  // namespace trevanoke::engine
