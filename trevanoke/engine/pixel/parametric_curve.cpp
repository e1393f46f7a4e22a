/*
 * Turns four region amounts and three split points into a 1025-entry table by interpolating curves
 * of 65 offsets from the built-in table. build_parametric_lut takes each sRGB-encoded input to a
 * 1/2.2 power scale, applies the shadows or highlights curve on its side of the middle split, then
 * the darks and lights curve across the whole range, and encodes the result again. Darks and
 * lights used together go through joint_cell, whose curves belong to a middle split of 0.5, plus a
 * correction for the actual split. compose_parametric_luts reads a second table at the outputs of
 * the first.
 */
#include "trevanoke/engine/pixel/parametric_curve.h"

#include <algorithm>
#include <cmath>

namespace trevanoke::engine {
namespace {

constexpr std::array<RegionCurve, 228> kTable = {{
#include "trevanoke/engine/pixel/parametric_regions_table.inc"
}};

constexpr std::array<float, 9> kAmountKnots = {-1.0f, -0.75f, -0.5f, -0.25f, 0.0f,
                                               0.25f, 0.5f,   0.75f, 1.0f};
// The joint block leaves out the 0 knot on both axes, which makes 6 x 6 = 36 rows.
constexpr std::array<float, 7> kJointKnots = {-1.0f, -0.5f, -0.25f, 0.0f, 0.25f, 0.5f, 1.0f};

RegionCurve zero_curve() {
  RegionCurve c;
  c.fill(0.0f);
  return c;
}

RegionCurve blend(const RegionCurve& a, const RegionCurve& b, float t) {
  RegionCurve out;
  for (int k = 0; k < kRegionSamples; ++k) out[k] = (1.0f - t) * a[k] + t * b[k];
  return out;
}

// The region curve at one amount knot m (index into kAmountKnots).
RegionCurve amount_knot_curve(int base_row, std::size_t n, KnotLocation split, std::size_t m) {
  // The table has no rows for amount 0, so knot 4 is answered here and higher knots move down by
  // one. For darks at amount 0.5 and split 0.5, m = 6 gives g = 5, and split.j = 2 with t = 1
  // gives rows 117 and 118, blended wholly to 118. As split.j is at most n - 2, the second row
  // stays in the same amount group.
  if (kAmountKnots[m] == 0.0f) return zero_curve();
  const std::size_t g = m < 4 ? m : m - 1;
  const std::size_t row = static_cast<std::size_t>(base_row) + g * n + split.j;
  return blend(kTable[row], kTable[row + 1], split.t);
}

RegionCurve joint_cell(std::size_t b, std::size_t c) {
  // Index 3 is amount 0 on either axis. There the cell is the other region's own curve at split
  // 0.5, so the joint result runs smoothly into the single-region case as one amount nears 0.
  if (b == 3 && c == 3) return zero_curve();
  if (b == 3) return evaluate_parametric_curve(kLightsBlock, kMidSplitKnots, kJointKnots[c], 0.5f);
  if (c == 3) return evaluate_parametric_curve(kDarksBlock, kMidSplitKnots, kJointKnots[b], 0.5f);
  const std::size_t bp = b < 3 ? b : b - 1;
  const std::size_t cp = c < 3 ? c : c - 1;
  return kTable[kJointBlock + 6 * bp + cp];
}

float curve_change(const RegionCurve& c, float n) {
  const float w = 64.0f * std::clamp(n, 0.0f, 1.0f);
  // The cap at 63 lets n = 1 read the last sample with a fraction of 1 instead of running past the
  // end.
  const int q = std::min(static_cast<int>(std::floor(w)), 63);
  return c[q] + (w - static_cast<float>(q)) * (c[q + 1] - c[q]);
}

}  // namespace

const std::array<RegionCurve, 228>& parametric_region_table() {
  return kTable;
}

KnotLocation locate_knot(std::span<const float> k, float x) {
  const std::size_t n = k.size();
  const float v = std::clamp(x, k[0], k[n - 1]);
  // After the clamp the search fails only for NaN, which keeps this last segment and a NaN
  // fraction. A value exactly on an inner knot belongs to the segment ending there, with t = 1.
  std::size_t j = n - 2;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (k[i + 1] >= v) {
      j = i;
      break;
    }
  }
  return {j, (v - k[j]) / (k[j + 1] - k[j])};
}

RegionCurve evaluate_parametric_curve(int base_row, std::span<const float> split_knots,
                                      float amount, float split) {
  // Interpolates by split inside each of the two neighbouring amount knots, then by amount. An
  // amount of 0.6 lies between 0.5 and 0.75, so am.j = 6 and am.t = 0.4.
  const KnotLocation sp = locate_knot(split_knots, split);
  const KnotLocation am = locate_knot(kAmountKnots, amount);
  const RegionCurve a = amount_knot_curve(base_row, split_knots.size(), sp, am.j);
  const RegionCurve b = amount_knot_curve(base_row, split_knots.size(), sp, am.j + 1);
  return blend(a, b, am.t);
}

// What moving the split away from 0.5 adds to a region's curve; it is zero at 0.5.
RegionCurve parametric_curve_difference(int base_row, float amount, float split) {
  const RegionCurve at = evaluate_parametric_curve(base_row, kMidSplitKnots, amount, split);
  const RegionCurve half = evaluate_parametric_curve(base_row, kMidSplitKnots, amount, 0.5f);
  RegionCurve d;
  for (int k = 0; k < kRegionSamples; ++k) d[k] = at[k] - half[k];
  return d;
}

std::optional<std::vector<float>> build_parametric_lut(const std::array<float, 4>& amounts,
                                                       const std::array<float, 3>& splits) {
  const auto [s, d, l, h] = amounts;
  if (s == 0.0f && d == 0.0f && l == 0.0f && h == 0.0f) return std::nullopt;
  const auto [s1, s2, s3] = splits;
  std::optional<RegionCurve> mid;
  if (d != 0.0f && l != 0.0f) {
    const KnotLocation b = locate_knot(kJointKnots, std::clamp(d, -1.0f, 1.0f));
    const KnotLocation c = locate_knot(kJointKnots, std::clamp(l, -1.0f, 1.0f));
    const RegionCurve g00 = joint_cell(b.j, c.j), g10 = joint_cell(b.j + 1, c.j);
    const RegionCurve g01 = joint_cell(b.j, c.j + 1), g11 = joint_cell(b.j + 1, c.j + 1);
    const RegionCurve dd = parametric_curve_difference(kDarksBlock, d, s2);
    const RegionCurve ld = parametric_curve_difference(kLightsBlock, l, s2);
    RegionCurve m;
    for (int k = 0; k < kRegionSamples; ++k) {
      m[k] = (1.0f - b.t) * (1.0f - c.t) * g00[k] + b.t * (1.0f - c.t) * g10[k] +
             (1.0f - b.t) * c.t * g01[k] + b.t * c.t * g11[k];
      // The joint cells know no split, so each region's own split change is added on top.
      m[k] = m[k] + dd[k] + ld[k];
    }
    mid = m;
  } else if (d != 0.0f) {
    mid = evaluate_parametric_curve(kDarksBlock, kMidSplitKnots, d, s2);
  } else if (l != 0.0f) {
    mid = evaluate_parametric_curve(kLightsBlock, kMidSplitKnots, l, s2);
  }
  std::optional<RegionCurve> shadows, highlights;
  // The outer splits are passed relative to their side of the middle one: splits of 0.25, 0.5 and
  // 0.75 give 0.5 for both shadows and highlights.
  if (s != 0.0f) shadows = evaluate_parametric_curve(kShadowsBlock, kOuterSplitKnots, s, s1 / s2);
  if (h != 0.0f) {
    highlights =
        evaluate_parametric_curve(kHighlightsBlock, kOuterSplitKnots, h, (s3 - s2) / (1.0f - s2));
  }
  std::vector<float> lut(1025);
  float previous = 0.0f;
  for (int i = 0; i <= 1024; ++i) {
    const float x = static_cast<float>(i) / 1024.0f;
    const float linear = x > 0.04045f ? std::pow((x + 0.055f) / 1.055f, 2.4f) : x / 12.92f;
    float v = std::pow(linear, 0.454545438f);
    const float m = s2;
    // Each side is stretched to 0..1 before its curve is read and scaled back after. With m = 0.5,
    // v = 0.25 reads the curve at n = 0.5, and an offset of 0.1 there moves v to 0.3.
    if (v < m && shadows) {
      const float n = v / m;
      v = (n + curve_change(*shadows, n)) * m;
    } else if (v >= m && highlights) {
      const float n = (v - m) / (1.0f - m);
      v = (n + curve_change(*highlights, n)) * (1.0f - m) + m;
    }
    if (mid) {
      const float c = std::clamp(v, 0.0f, 1.0f);
      const float w = 64.0f * c;
      const int q = std::min(static_cast<int>(std::floor(w)), 63);
      v = c + (*mid)[q] + (w - static_cast<float>(q)) * ((*mid)[q + 1] - (*mid)[q]);
    }
    float o = std::pow(std::clamp(v, 0.0f, 1.0f), 2.2f);
    o = o <= 0.0031308f ? 12.92f * o : 1.055f * std::pow(o, 0.416666657f) - 0.055f;
    // The running maximum keeps the table from ever falling, and a NaN entry repeats the one
    // before it.
    if (!std::isnan(o)) previous = std::max(o, previous);
    lut[i] = previous;
  }
  return lut;
}

std::optional<std::vector<float>> compose_parametric_luts(
    const ParametricSettings& first, const std::optional<ParametricSettings>& second) {
  std::optional<std::vector<float>> a = build_parametric_lut(first.amounts, first.splits);
  std::optional<std::vector<float>> b;
  if (second) b = build_parametric_lut(second->amounts, second->splits);
  if (a && b) {
    std::vector<float> out(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
      const float e = std::clamp((*a)[i], 0.0f, 1.0f) * 1024.0f;
      // An output of 1 gives e = 1024; the cap at 1023 then reads entry 1024 with a fraction of 1.
      const std::size_t q = std::min(static_cast<std::size_t>(std::floor(e)), std::size_t{1023});
      out[i] = (*b)[q] + (e - static_cast<float>(q)) * ((*b)[q + 1] - (*b)[q]);
    }
    return out;
  }
  return a ? a : b;
}

}  // namespace trevanoke::engine
