/*
 * Computes a camera profile's effect on one pixel at a time, in functions that keep no state
 * between calls. The colour step takes camera RGB through the matrix and the hue/saturation maps
 * and ends in linear sRGB primaries; the rendered finish is a separate entry that starts from
 * linear ProPhoto. Both send their HSV tables through apply_faded, which reduces a colour to hue,
 * saturation and largest channel, looks up a cell delta and rebuilds the colour. A look's RGB
 * table takes its own path: matrix in, encode, interpolate, blend, decode, matrix out. A table
 * whose dimensions do not match its data leaves the colour unchanged and reports no error.
 */
#include "trevanoke/engine/pixel/profile_pixel.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/pixel/colour_hsv.h"

namespace trevanoke::engine {

namespace {

float raised(float v) {
  return v > 0.0f ? v : 0.0f;  // NaN counts as 0
}

// Hue in turns, saturation and the largest channel of a colour whose channels are at least 0.
struct TableCoordinates {
  float hue = 0.0f, saturation = 0.0f, max = 0.0f;
};
TableCoordinates coordinates_of(const Vec3& p) {
  const float mx = std::max({p[0], p[1], p[2]});
  const float mn = std::min({p[0], p[1], p[2]});
  const float d = mx - mn;
  TableCoordinates c;
  c.max = mx;
  c.saturation = mx > 0.0f ? d / mx : 0.0f;
  // A grey has no hue, and dividing by a vanishing d would blow up, so hue stays 0.
  if (d < 1e-9f) return c;
  if (mx == p[0]) {
    // With red largest the quotient runs from -1 to 1, and negative values must wrap to the end of
    // the circle: (1, 0, 0.5) gives -0.5, wrapped to 5.5, a hue of 0.917 turns.
    c.hue = wrap_turn((p[1] - p[2]) / d, 6.0f) / 6.0f;
  } else if (mx == p[1]) {
    c.hue = ((p[2] - p[0]) / d + 2.0f) / 6.0f;
  } else {
    c.hue = ((p[0] - p[1]) / d + 4.0f) / 6.0f;
  }
  return c;
}

// The shifted colour of hue h (turns), saturation s and value coordinate v under a cell delta.
Vec3 shifted(float h, float s, float v, const Vec3& delta, bool encoded) {
  const float h6 = wrap_turn(h + delta[0] / 360.0f, 1.0f) * 6.0f;
  // Saturation above 1 would make the smallest channel negative. The value below has no such
  // ceiling, so colours above white keep their height.
  const float s2 = std::clamp(s * delta[1], 0.0f, 1.0f);
  float v2 = v * delta[2];
  // The caller passed v as an sRGB code for such a table, so the value scale acts on the code and
  // the result has to return to linear.
  if (encoded) v2 = srgb_decode(v2);
  return rgb_of_hsv(h6, s2, v2);
}

// table_lookup indexes the data without bounds checks and relies on this test. The dimensions are
// tested one by one because a zero dimension would otherwise match an empty data array.
bool usable(const model::Table& t) {
  const std::size_t n = static_cast<std::size_t>(t.dims[0]) * t.dims[1] * t.dims[2];
  return t.dims[0] >= 1 && t.dims[1] >= 1 && t.dims[2] >= 1 && n == t.data.size();
}

float curve_sample(const model::SampledCurve& s, float v) {
  if (s.size() < 2) return std::clamp(v, 0.0f, 1.0f);
  const std::size_t n = s.size() - 1;
  const float f = std::clamp(v, 0.0f, 1.0f) * static_cast<float>(n);
  // Holding i to n - 1 keeps s[i + 1] in range: with 4097 samples v = 1 gives f = 4096, i = 4095
  // and a fraction of 1, which is the last sample.
  const std::size_t i = std::min(static_cast<std::size_t>(f), n - 1);
  return s[i] + (f - static_cast<float>(i)) * (s[i + 1] - s[i]);
}

// DNG RGBTone: the smallest and largest channels through f, the middle one kept at its place.
template <class F>
Vec3 rgb_tone(const Vec3& q, F&& f) {
  const float lo = std::min({q[0], q[1], q[2]});
  const float hi = std::max({q[0], q[1], q[2], 0.0f});
  const float a = f(lo), b = f(hi);
  if (hi - lo > 1e-8f) {
    Vec3 out;
    // Example: q = (0.2, 0.4, 0.6) with f(0.2) = 0.1 and f(0.6) = 0.9 puts the middle channel
    // halfway, at 0.5, whatever f(0.4) is.
    for (int c = 0; c < 3; ++c) out[c] = a + (b - a) * (q[c] - lo) / (hi - lo);
    return out;
  }
  return {a, a, a};
}

// The linear and power segments of the Rec. 2020 curve meet at this beta, where both give about
// 0.0812; changing one constant alone opens a step there.
constexpr float kRec2020Alpha = 1.0992968f;
constexpr float kRec2020Beta = 0.01805397f;

// Expects x of at least 0, since a fractional power of a negative number is NaN; callers pass the
// magnitude and restore the sign with signed_of. An unlisted gamma code means linear, here and in
// rgb_decode, and the cases of the two must stay inverse to each other.
float rgb_encode(std::uint32_t gamma, float x) {
  switch (gamma) {
    case 1:
      return x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
    case 2:
      return std::pow(x, 1.0f / 1.8f);
    case 3:
      return std::pow(x, 1.0f / 2.2f);
    case 4:
      return x < kRec2020Beta ? 4.5f * x
                              : kRec2020Alpha * std::pow(x, 0.45f) - (kRec2020Alpha - 1.0f);
    default:
      return x;
  }
}
float rgb_decode(std::uint32_t gamma, float y) {
  switch (gamma) {
    case 1:
      return srgb_decode(y);
    case 2:
      return std::pow(y, 1.8f);
    case 3:
      return std::pow(y, 2.2f);
    case 4:
      return y < 4.5f * kRec2020Beta
                 ? y / 4.5f
                 : std::pow((y + kRec2020Alpha - 1.0f) / kRec2020Alpha, 1.0f / 0.45f);
    default:
      return y;
  }
}
float signed_of(float magnitude, float like) {
  return std::signbit(like) ? -magnitude : magnitude;
}

Vec3 table_entry(const model::RgbTable& t, std::size_t r, std::size_t g, std::size_t b) {
  const std::size_t n = t.divisions;
  // Blue runs fastest and red slowest: with 3 divisions, entry (1, 0, 2) is at (1 * 3 + 0) * 3 + 2
  // = 11.
  const auto& e = t.data[(r * n + g) * n + b];
  return {e[0], e[1], e[2]};
}

// Expects q in 0..1 and at least 2 divisions, which apply_in_space and usable provide. A
// three-dimensional table is interpolated over tetrahedra, so four corners of the cell count
// instead of eight.
Vec3 rgb_table_interpolate(const model::RgbTable& t, const Vec3& q) {
  const std::size_t n = t.divisions;
  std::array<std::size_t, 3> cell{};
  std::array<float, 3> f{};
  for (int c = 0; c < 3; ++c) {
    const float s = q[c] * static_cast<float>(n - 1);
    // The top cell is n - 2 so that its upper neighbour exists: with n = 3, q = 1 gives s = 2,
    // cell 1 and fraction 1.
    cell[c] = std::min(static_cast<std::size_t>(s), n - 2);
    f[c] = s - static_cast<float>(cell[c]);
  }
  // A one-dimensional table holds three independent curves, and each channel reads its own column.
  if (!t.three_d) {
    Vec3 out;
    for (int c = 0; c < 3; ++c) {
      const float lo = t.data[cell[c]][c], hi = t.data[cell[c] + 1][c];
      out[c] = lo + (hi - lo) * f[c];
    }
    return out;
  }
  const std::size_t r = cell[0], g = cell[1], b = cell[2];
  const float fr = f[0], fg = f[1], fb = f[2];
  const Vec3 c000 = table_entry(t, r, g, b);
  const Vec3 c111 = table_entry(t, r + 1, g + 1, b + 1);
  Vec3 a, bb;
  float w1, w2, w3;
  // The order of the fractions picks the tetrahedron: from c000 the path to c111 steps first along
  // the axis with the largest fraction (to a), then the second (to bb), then the last. Equal
  // fractions may take either neighbour, because the corner they disagree on gets zero weight.
  if (fr > fg) {
    if (fg > fb) {
      a = table_entry(t, r + 1, g, b), bb = table_entry(t, r + 1, g + 1, b);
      w1 = fr, w2 = fg, w3 = fb;
    } else if (fr > fb) {
      a = table_entry(t, r + 1, g, b), bb = table_entry(t, r + 1, g, b + 1);
      w1 = fr, w2 = fb, w3 = fg;
    } else {
      a = table_entry(t, r, g, b + 1), bb = table_entry(t, r + 1, g, b + 1);
      w1 = fb, w2 = fr, w3 = fg;
    }
  } else if (fb > fg) {
    a = table_entry(t, r, g, b + 1), bb = table_entry(t, r, g + 1, b + 1);
    w1 = fb, w2 = fg, w3 = fr;
  } else if (fb > fr) {
    a = table_entry(t, r, g + 1, b), bb = table_entry(t, r, g + 1, b + 1);
    w1 = fg, w2 = fb, w3 = fr;
  } else {
    a = table_entry(t, r, g + 1, b), bb = table_entry(t, r + 1, g + 1, b);
    w1 = fg, w2 = fr, w3 = fb;
  }
  Vec3 out;
  // The corner weights are 1 - w1, w1 - w2, w2 - w3 and w3. Fractions (0.7, 0.2, 0.5) weigh c000
  // by 0.3, a by 0.2, bb by 0.3 and c111 by 0.2. Three equal fractions leave just c000 and c111,
  // so neutral table corners keep greys neutral.
  for (int c = 0; c < 3; ++c)
    out[c] = c000[c] + w1 * (a[c] - c000[c]) + w2 * (bb[c] - a[c]) + w3 * (c111[c] - bb[c]);
  return out;
}

bool usable(const model::RgbTable& t) {
  // One division has no segment to interpolate, and n - 2 in the cell search would wrap around.
  if (t.divisions < 2) return false;
  const std::size_t n = t.divisions;
  return t.data.size() == (t.three_d ? n * n * n : n);
}

// Blends in the table's encoding, not in linear light. The table sees the clamped code q, while
// full keeps the unclamped, signed one so that the excess can be put back.
Vec3 apply_in_space(const model::RgbTable& t, const Vec3& l, float amount) {
  Vec3 full, q;
  for (int c = 0; c < 3; ++c) {
    full[c] = signed_of(rgb_encode(t.gamma, std::fabs(l[c])), l[c]);
    q[c] = std::clamp(full[c], 0.0f, 1.0f);
  }
  const Vec3 v = rgb_table_interpolate(t, q);
  Vec3 out;
  for (int c = 0; c < 3; ++c) {
    float o = q[c] + amount * (v[c] - q[c]);
    // Example: a code of 1.2 enters the table as 1; if the table gives 0.9, amount 0.5 yields
    // 0.95. With gamut_extend the lost 0.2 returns and makes 1.15, without it the result stays
    // 0.95.
    o = t.gamut_extend ? o + (full[c] - q[c]) : std::clamp(o, 0.0f, 1.0f);
    out[c] = signed_of(rgb_decode(t.gamma, std::fabs(o)), o);
  }
  return out;
}

}  // namespace

// Interpolates in reciprocal temperature: between 2500 K and 5000 K, 4000 K gets weight (0.00025 -
// 0.0004) / -0.0002 = 0.75, where a blend linear in kelvin would give 0.6.
float mired_weight(float kelvin1, float kelvin2, float kelvin) {
  const float a = 1.0f / kelvin1, b = 1.0f / kelvin2, d = b - a;
  // Guards the division by d. Near 5000 K the limit corresponds to about a quarter of a kelvin;
  // the negated test also sends a NaN difference to 0.
  if (!(std::fabs(d) >= 1e-8f)) return 0.0f;
  const float w = (1.0f / kelvin - a) / d;
  if (std::isnan(w)) return w;
  return std::min(std::max(w, 0.0f), 1.0f);
}

float overrange_encode(float x) {
  const float v = raised(x);
  // The slope is 1 at 0, so deep shadows pass almost unchanged, and it flattens towards 1/256 far
  // above white. Inputs above 16 encode above 1.
  return v * (v + 256.0f) / (256.0f * (v + 1.0f));
}

float overrange_decode(float y) {
  const float v = raised(y);
  // This is the positive root of the encoding's quadratic, written with the root in the
  // denominator so that small values do not cancel. The expression under the root has no real
  // zero, and y = 1 gives 16 / (1 + 0) = 16.
  return 16.0f * v / (std::sqrt(64.0f * v * v - 127.0f * v + 64.0f) + 8.0f - 8.0f * v);
}

// Needs a table that passes usable. The data runs saturation fastest, then hue, then value.
Vec3 table_lookup(const model::Table& table, float h, float s, float v) {
  const std::uint32_t H = table.dims[0], S = table.dims[1], V = table.dims[2];
  // Hue spans H cells and closes on itself, while saturation and value span one step fewer and
  // stop at their last cell. With H = 4 a hue of 0.875 gives x = 3.5, an even mix of cells 3 and
  // 0.
  const float x = wrap_turn(std::isfinite(h) ? h : 0.0f, 1.0f) * static_cast<float>(H);
  const float y = clamp_index(s, 0.0f, 1.0f) * static_cast<float>(S - 1);
  const float z = clamp_index(v, 0.0f, 1.0f) * static_cast<float>(V - 1);
  const auto xi = static_cast<std::uint32_t>(x), yi = static_cast<std::uint32_t>(y),
             zi = static_cast<std::uint32_t>(z);
  const float fx = x - static_cast<float>(xi), fy = y - static_cast<float>(yi),
              fz = z - static_cast<float>(zi);
  Vec3 out{};
  for (std::uint32_t dz = 0; dz < 2; ++dz) {
    // At the top, or with a single value plane, both passes read the same plane and their weights
    // still add up to 1.
    const std::uint32_t zv = std::min(zi + dz, V - 1);
    const float wz = dz ? fz : 1.0f - fz;
    for (std::uint32_t dx = 0; dx < 2; ++dx) {
      const std::uint32_t xh = (xi + dx) % H;
      const float wx = dx ? fx : 1.0f - fx;
      for (std::uint32_t dy = 0; dy < 2; ++dy) {
        const std::uint32_t ys = std::min(yi + dy, S - 1);
        const float w = wz * wx * (dy ? fy : 1.0f - fy);
        const model::HsvEntry& e = table.data[(static_cast<std::size_t>(zv) * H + xh) * S + ys];
        out[0] += e.hue_shift * w;
        out[1] += e.saturation_scale * w;
        out[2] += e.value_scale * w;
      }
    }
  }
  return out;
}

Vec3 apply_faded(const model::Table& table, const Vec3& rgb, const model::Table* second,
                 float weight, bool fade) {
  if (!usable(table)) return rgb;
  // A second table that is unusable or of another shape is dropped, and the first then applies in
  // full, whatever the weight.
  if (second != nullptr && (second->dims != table.dims || !usable(*second))) second = nullptr;
  const Vec3 p{raised(rgb[0]), raised(rgb[1]), raised(rgb[2])};
  const TableCoordinates c = coordinates_of(p);
  // With a single value plane the value picks no cell, so encoding is skipped and the value scale
  // acts on linear light.
  const bool encoded = table.srgb && table.dims[2] > 1;
  const float v = encoded ? srgb_encode(c.max) : c.max;
  Vec3 delta = table_lookup(table, c.hue, c.saturation, v);
  if (second != nullptr) {
    const Vec3 d2 = table_lookup(*second, c.hue, c.saturation, v);
    for (int k = 0; k < 3; ++k) delta[k] = delta[k] * (1.0f - weight) + d2[k] * weight;
  }
  // The lookup stops at the top value plane, but v itself is not limited, so above white the top
  // cell's delta is held and applied to the full value.
  const Vec3 held = shifted(c.hue, c.saturation, v, delta, encoded);
  if (!fade || table.srgb) return held;
  // Measures stops above white and smooths them below: a maximum of 1 or less gives w = 0, 2 gives
  // t = 0.5 and w = 0.5, and 4 or more gives w = 1. The small floor keeps log2 away from 0.
  const float t = std::clamp(std::log2(std::max(c.max, 1e-12f)) / HDR_TABLE_FADE, 0.0f, 1.0f);
  const float w = t * t * (3.0f - 2.0f * t);
  if (!(w > 0.0f)) return held;
  // The fade's target drops the hue shift but keeps the saturation and value scales. Per channel
  // it is held to at least HDR_TABLE_FLOOR of the held result.
  const Vec3 unshifted = shifted(c.hue, c.saturation, v, {0.0f, delta[1], delta[2]}, encoded);
  Vec3 out;
  for (int k = 0; k < 3; ++k)
    out[k] = held[k] + (std::max(unshifted[k], HDR_TABLE_FLOOR * held[k]) - held[k]) * w;
  return out;
}

Vec3 apply_overrange(const model::Table& table, const Vec3& rgb, const model::Table* second,
                     float weight) {
  const Vec3 p{raised(rgb[0]), raised(rgb[1]), raised(rgb[2])};
  if (table.dims[2] < 2) return apply_faded(table, p, second, weight, false);
  // Encoding fits linear values up to 16 into the table's 0..1 value axis. Hue and saturation are
  // also taken from the encoded channels, so the table has to be applied before decoding.
  const Vec3 e{overrange_encode(p[0]), overrange_encode(p[1]), overrange_encode(p[2])};
  const Vec3 t = apply_faded(table, e, second, weight, false);
  return {overrange_decode(t[0]), overrange_decode(t[1]), overrange_decode(t[2])};
}

Vec3 clamp_gamut_hue_preserving(const Vec3& rgb) {
  const float mn = std::min({rgb[0], rgb[1], rgb[2]});
  const float ach = std::max({rgb[0], rgb[1], rgb[2]});
  const float span = ach - mn;
  // Written as one negated condition so that NaN and infinite spans also return the colour as it
  // came. A colour with no positive channel is left alone too, as it has no maximum to move
  // towards.
  if (!(mn < 0.0f && ach > 0.0f && span > 0.0f && std::isfinite(span))) return rgb;
  const float k = ach / span;
  Vec3 out;
  // Scaling the distances to the maximum by one factor keeps their ratios, and so the hue: (1,
  // 0.5, -0.25) has k = 0.8 and becomes (1, 0.6, 0). The outer max removes a negative rounding
  // remainder.
  for (int c = 0; c < 3; ++c) out[c] = std::max(ach - (ach - rgb[c]) * k, 0.0f);
  return out;
}

Vec3 apply_matrix_with_gamut_clip(const model::CameraProfile& profile, const Vec3& camera_rgb,
                                  const Matrix3& camera, float kelvin, bool clamp) {
  Vec3 p = mul(camera, camera_rgb);
  // This has to precede the maps: apply_faded cuts negative channels to 0 one by one, which would
  // shift the hue this step preserves.
  if (clamp) p = clamp_gamut_hue_preserving(p);
  if (profile.hue1) {
    const float w = mired_weight(profile.kelvin1, profile.kelvin2, kelvin);
    const model::Table* second = profile.hue2 ? &*profile.hue2 : nullptr;
    p = profile.dynamic_range == model::ProfileDynamicRange::kHigh
            ? apply_overrange(*profile.hue1, p, second, w)
            : apply_faded(*profile.hue1, p, second, w, false);
  }
  const Vec3 rgb = mul(kProToRgb, p);
  if (profile.exposure == 0.0f) return rgb;  // 2^0 is 1: no scaling
  const float k = std::exp2(profile.exposure);
  return {rgb[0] * k, rgb[1] * k, rgb[2] * k};
}

namespace {

// The segment of sorted knots that holds v: the last knot at or below v, held to 0..n-2. Evenly
// spaced knots (the 1025 of the default curve) are indexed directly; the guess is kept only when
// its knots bracket v, so the answer is always the binary search's.
std::size_t knot_segment(const std::vector<model::CurvePoint>& k, float v) {
  // Needs at least two knots, or the subtraction wraps; tone_curve_value checks that first.
  const std::size_t last = k.size() - 2;
  if (v >= 0.0f && v <= 1.0f) {  // not NaN
    const float span = k.back().x - k.front().x;
    if (span > 0.0f) {
      const float f = (v - k.front().x) / span * static_cast<float>(k.size() - 1);
      if (f >= 0.0f && f < static_cast<float>(k.size())) {
        const std::size_t g = std::min(static_cast<std::size_t>(f), last);
        // Both neighbours are checked, so uneven or repeated knots fall through to the search.
        // With 1025 even knots over 0..1, v = 0.3 gives f = 307.2 and segment 307, since 307/1024
        // <= 0.3 < 308/1024.
        if ((g == 0 || k[g].x <= v) && (g == last || v < k[g + 1].x)) return g;
      }
    }
  }
  const auto above = std::upper_bound(
      k.begin(), k.end(), v, [](float value, const auto& point) { return value < point.x; });
  const std::size_t count = static_cast<std::size_t>(above - k.begin());
  return std::min(count == 0 ? 0 : count - 1, last);
}

}  // namespace

float tone_curve_value(const std::vector<model::CurvePoint>& k, float x) {
  const float v = std::clamp(x, 0.0f, 1.0f);
  if (k.size() < 2) return v;
  const std::size_t i = knot_segment(k, v);
  const float span = k[i + 1].x - k[i].x;
  // Clamping t holds the end knots' outputs outside the knots' range: with a first knot at x =
  // 0.1, v = 0.05 returns that knot's y. Knots sharing one x give t = 0 instead of a division by
  // zero.
  const float t = span > 0.0f ? std::clamp((v - k[i].x) / span, 0.0f, 1.0f) : 0.0f;
  return k[i].y * (1.0f - t) + k[i + 1].y * t;
}

Vec3 apply_tone_curve_rgb(const model::SampledCurve& curve, const Vec3& rgb) {
  Vec3 q;
  for (int c = 0; c < 3; ++c) q[c] = srgb_encode(std::clamp(rgb[c], 0.0f, 1.0f));
  const Vec3 t = rgb_tone(q, [&](float v) { return curve_sample(curve, std::min(v, 1.0f)); });
  return {srgb_decode(t[0]), srgb_decode(t[1]), srgb_decode(t[2])};
}

// Reads the curve at two points pulled slightly inwards from hi and lo, then finds the output
// extremes whose straight line passes through both readings. An identity curve therefore returns
// its input, up to rounding.
Vec3 pv2012_tone(const std::vector<model::CurvePoint>& points, const Vec3& q) {
  const auto tone = [&](float x) { return tone_curve_value(points, x); };
  const float lo = std::min({q[0], q[1], q[2]});
  const float hi = std::max({q[0], q[1], q[2]});
  const float span = hi - lo;
  if (!(span > 1e-8f)) {
    const float v = std::clamp(tone(hi), 0.0f, 1.0f);
    return {v, v, v};
  }
  const float mid = q[0] + q[1] + q[2] - lo - hi;
  // r is the middle channel's place between the extremes; the clamp absorbs rounding in mid. At r
  // = 0 or 1 both pulls vanish and the curve is read exactly at lo and hi.
  const float r = std::clamp((mid - lo) / span, 0.0f, 1.0f);
  const float alpha = 0.5f * r * r * (1.0f - r);
  const float beta = 0.5f * r * (1.0f - r) * (1.0f - r);
  // Example: channels 0.8, 0.4 and 0 give r = 0.5 and alpha = beta = 0.0625, so the curve is read
  // at 0.75 and 0.05.
  const float y_hi = tone((1.0f - alpha) * hi + alpha * lo);
  const float y_lo = tone(beta * hi + (1.0f - beta) * lo);
  // The determinant of that two-by-two system. alpha + beta is 0.5 * r * (1 - r), at most 0.125,
  // so den stays at or above 0.875.
  const float den = 1.0f - alpha - beta;
  const float o_hi = std::clamp(((1.0f - beta) * y_hi - alpha * y_lo) / den, 0.0f, 1.0f);
  const float o_lo = std::clamp((-beta * y_hi + (1.0f - alpha) * y_lo) / den, 0.0f, 1.0f);
  Vec3 out;
  for (int c = 0; c < 3; ++c) out[c] = o_lo + (o_hi - o_lo) * (q[c] - lo) / span;
  return out;
}

Vec3 render_profile_look_pixel(const model::CameraProfile& profile, const Vec3& pro) {
  Vec3 p = pro;
  if (profile.look) p = apply_faded(*profile.look, p, nullptr, 0.0f, false);
  if (profile.enhanced && profile.enhanced->table) {
    const Vec3 c{std::clamp(p[0], 0.0f, 1.0f), std::clamp(p[1], 0.0f, 1.0f),
                 std::clamp(p[2], 0.0f, 1.0f)};
    p = apply_faded(*profile.enhanced->table, c, nullptr, 0.0f, false);
  }
  // pv2012_tone places channels by their raw distances and expects 0..1, so whatever the tables
  // pushed above white is cut here.
  for (float& v : p) v = std::clamp(v, 0.0f, 1.0f);
  p = pv2012_tone(profile.tone, p);
  if (profile.enhanced) p = apply_tone_curve_rgb(profile.enhanced->curve, p);
  // The result is not clamped: a saturated ProPhoto colour can lie outside the sRGB primaries and
  // come out with negative channels.
  return mul(kProToRgb, p);
}

ProfileRenderParams profile_render_params(const model::CameraProfile& profile, float kelvin) {
  ProfileRenderParams p;
  p.tone = &profile.tone;
  // A second map without a first is ignored, as in the colour step: hue2 stays null and the weight
  // 0.
  if (profile.hue1) {
    p.hue1 = &*profile.hue1;
    if (profile.hue2) p.hue2 = &*profile.hue2;
    p.hue_weight = mired_weight(profile.kelvin1, profile.kelvin2, kelvin);
  }
  if (profile.look) p.look = &*profile.look;
  if (profile.enhanced) {
    if (profile.enhanced->table) p.enhanced_table = &*profile.enhanced->table;
    p.enhanced_curve = &profile.enhanced->curve;
  }
  p.exposure_scale = std::exp2(profile.exposure);
  return p;
}

Vec3 apply_rgb_table(const model::RgbTable& table, const Vec3& rgb, float amount) {
  // Leaving early at amount 0 returns the exact input; the full path would add matrix rounding
  // and, without gamut_extend, still clamp.
  if (amount == 0.0f || !usable(table)) return rgb;
  const Vec3 l = mul(table.to_table, rgb);
  return mul(table.from_table, apply_in_space(table, l, amount));
}

Vec3 apply_rgb_table_hdr(const model::RgbTable& table, const Vec3& rgb, float amount) {
  if (amount == 0.0f || !usable(table)) return rgb;
  const Vec3 l = mul(table.to_table, rgb);
  Vec3 e, over;
  for (int c = 0; c < 3; ++c) {
    e[c] = signed_of(overrange_encode(std::fabs(l[c])), l[c]);
    // Splits off the code above 1, which is linear light above 16, so that the table sees at most
    // 1. A value of 32 encodes to about 1.091: the table gets 1 and 0.091 waits in over.
    over[c] = std::max(e[c] - 1.0f, 0.0f);
    e[c] -= over[c];
  }
  const Vec3 t = apply_in_space(table, e, amount);
  Vec3 back;
  for (int c = 0; c < 3; ++c) {
    // The excess is added to the code before decoding, because that is the scale it was taken
    // from.
    const float o = t[c] + over[c];
    back[c] = signed_of(overrange_decode(std::fabs(o)), o);
  }
  return mul(table.from_table, back);
}

}  // namespace trevanoke::engine
