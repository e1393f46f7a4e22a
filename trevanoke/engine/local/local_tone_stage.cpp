/*
 * Turns one render's Shadows, Highlights and Clarity amounts into the curves and planes of a
 * LocalToneMap. Work that depends on the photo alone goes through get_or_compute on the MapGrid,
 * so later renders of the same grid reuse it and repeat only the scaling by slider values.
 * local_tone_stage fetches those unscaled results, then scales, weighs or pair-blends copies of
 * them; the shared originals must stay unscaled because other renders and masks read them too. In
 * the tone part the unit base curves come first, since the pixel curves, the pair table and the
 * HDR Highlights values all depend on them.
 */
#include "trevanoke/engine/local/local_tone_stage.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "trevanoke/base/image.h"
#include "trevanoke/base/pool.h"
#include "trevanoke/engine/local/clarity_grid.h"
#include "trevanoke/engine/local/clarity_rule.h"
#include "trevanoke/engine/local/local_tone_filters.h"

namespace trevanoke::engine {
namespace {

using Coefficients = std::array<std::array<float, 9>, 4>;

// Clarity coefficients by scale k and knot j (knot j at W - 8 + 1.0625 j): positive amounts at
// magnitude 0.5 and 1, then negative amounts at 0.5 and 1.
constexpr Coefficients kPositiveHalf = {{
    {0.2292f, 0.0713f, 0.2070f, 0.1321f, -0.0268f, -0.0161f, -0.0212f, 0.0981f, 0.0086f},
    {0.0056f, 0.4016f, 0.2260f, 0.3029f, 0.2107f, 0.1972f, 0.1403f, 0.0193f, 0.0556f},
    {0.0158f, 0.1688f, -0.0357f, -0.0904f, 0.0172f, -0.2251f, 0.0159f, 0.2423f, 0.1087f},
    {0.3042f, 0.2691f, 0.4679f, 0.3970f, 0.3296f, 0.4703f, 0.2079f, -0.1511f, -0.0771f},
}};
constexpr Coefficients kPositiveFull = {{
    {0.5227f, 0.1151f, 0.3593f, 0.2642f, -0.0568f, -0.0340f, -0.0428f, 0.1978f, 0.0093f},
    {0.1186f, 0.7805f, 0.4183f, 0.6086f, 0.4204f, 0.3962f, 0.2819f, 0.0322f, 0.0939f},
    {0.0989f, 0.2990f, 0.0878f, -0.2082f, 0.0490f, -0.4586f, 0.0347f, 0.4822f, 0.2054f},
    {0.5386f, 0.5871f, 0.7840f, 0.8144f, 0.6365f, 0.9440f, 0.4094f, -0.3026f, -0.1482f},
}};
constexpr Coefficients kNegativeHalf = {{
    {-0.0168f, -0.1137f, -0.0451f, -0.0490f, 0.0023f, 0.0330f, -0.0431f, 0.0020f, -0.0053f},
    {-0.0064f, -0.1204f, -0.0596f, -0.1772f, -0.3246f, -0.3499f, -0.3455f, -0.2508f, -0.0234f},
    {0.0213f, 0.0354f, 0.0092f, 0.0078f, 0.0372f, -0.0391f, -0.0068f, 0.0141f, 0.0001f},
    {-0.0078f, -0.0079f, -0.0029f, -0.0225f, -0.0251f, 0.0186f, 0.0153f, 0.0058f, -0.0346f},
}};
constexpr Coefficients kNegativeFull = {{
    {-0.0272f, -0.1927f, -0.0764f, -0.0689f, 0.0068f, 0.0567f, -0.0718f, 0.0036f, -0.0100f},
    {-0.0118f, -0.1986f, -0.1022f, -0.3007f, -0.5374f, -0.5815f, -0.5830f, -0.4256f, -0.0465f},
    {0.0353f, 0.0537f, 0.0165f, 0.0106f, 0.0613f, -0.0626f, -0.0075f, 0.0230f, 0.0015f},
    {-0.0129f, -0.0107f, -0.0058f, -0.0347f, -0.0396f, 0.0305f, 0.0223f, 0.0098f, -0.0591f},
}};

// The set at magnitude 1: B + (C - B), each step rounded to single precision.
Coefficients full_set(const Coefficients& b, const Coefficients& c) {
  Coefficients out;
  for (std::size_t k = 0; k < 4; ++k)
    for (std::size_t j = 0; j < 9; ++j) {
      // The difference is rounded before it is added back, so the sum can differ from c[k][j] in
      // the last bit; returning c directly would not be equivalent.
      const float d = c[k][j] - b[k][j];
      out[k][j] = b[k][j] + d;
    }
  return out;
}

// Smoothstep, 3t² - 2t³. Callers clamp t to 0..1 first, because outside that range the cubic turns
// back. For example 0.25 gives 2.5 × 0.0625 = 0.156.
float smooth(float t) {
  return (3.0f - 2.0f * t) * t * t;
}

// Halves go away from zero (2.5 gives 3), whatever the current rounding mode.
float round_away(float v) {
  return std::round(v);
}

// One response plane: for each cell the sum over the four scales of w[k] × (log - p[k]), where the
// weights w depend on the smoothed level q relative to white. Every plane of p and q must have at
// least as many entries as logs.
std::vector<float> clarity_response_rows(const Coefficients& coef, std::span<const float> q,
                                         float white, const std::array<std::vector<float>, 4>& p,
                                         std::span<const float> logs) {
  std::vector<float> out(logs.size());
  for (std::size_t i = 0; i < logs.size(); ++i) {
    // Position among the nine knots, which run from white - 8 to white + 0.5; levels beyond either
    // end take the end knot's weights. At q = white - 4, g is 4 / 1.0625 = 3.76, so knots 3 and 4
    // blend with f = 0.76.
    const float g = std::clamp((q[i] - white + 8.0f) / 1.0625f, 0.0f, 8.0f);
    // Capped at 7 so that knot j + 1 exists; g = 8 then reads as j = 7 with f = 1, which is
    // exactly the last knot.
    const auto j = std::min<std::size_t>(static_cast<std::size_t>(g), 7);
    const float f = g - static_cast<float>(j);
    std::array<float, 4> w;
    for (std::size_t k = 0; k < 4; ++k) w[k] = coef[k][j + 1] * f + coef[k][j] * (1.0f - f);
    // Expanded form of the sum of w[k] × (log - p[k]). The brackets fix the order of the
    // single-precision additions, so regrouping them can change the last bits.
    out[i] = ((((0.0f - w[0] * p[0][i]) - w[1] * p[1][i]) - w[2] * p[2][i]) - w[3] * p[3][i]) +
             ((((0.0f + w[0]) + w[1]) + w[2]) + w[3]) * logs[i];
  }
  return out;
}

// The per-cell factor of negative and masked Clarity, or none.
std::optional<std::vector<float>> clarity_weight(const MapGrid& grid, bool hdr) {
  const std::size_t w = grid.width, h = grid.height, n = grid.logs.size();
  // HDR takes precedence over the grid's mode. Cells brighter than level -1 (luminance 0.5) are
  // marked, the marks are grown and then averaged, and the factor runs from 1 far from bright
  // cells to 1.5 well inside them.
  if (hdr) {
    // The growth radius follows the longer side, so it covers a similar share of the photo at each
    // grid size: 256 cells give 4.096, rounded to 4. The floor of 1 keeps small grids from
    // skipping the growth.
    const auto r = std::max<std::size_t>(
        static_cast<std::size_t>(round_away(0.016f * static_cast<float>(std::max(w, h)))), 1);
    std::vector<float> bright(n);
    for (std::size_t i = 0; i < n; ++i)
      bright[i] = local_level(grid.luminance[i]) > -1.0f ? 1.0f : 0.0f;
    // The row pass followed by the column pass gives the maximum over a (2r + 1) × (2r + 1)
    // square.
    bright = max_filter(bright, w, h, r, false);
    bright = max_filter(bright, w, h, r, true);
    std::vector<float> mean =
        local_tone::box_mean_flat(bright, w, h, std::max<std::size_t>(r / 2, 1));
    for (float& v : mean) v = 0.5f * v + 1.0f;
    return mean;
  }
  if (grid.mode) {
    std::vector<float> p(n);
    // Fades the effect out in the deep shadows: 0 at log level -7.5 and below, 0.5 at -6.25, and 1
    // from -5 upwards.
    for (std::size_t i = 0; i < n; ++i)
      p[i] = smooth(std::clamp((grid.logs[i] + 7.5f) / 2.5f, 0.0f, 1.0f));
    return p;
  }
  return std::nullopt;
}

// Multiplies the plane in place, cell by cell; without a factor it stays as it is. Pass a copy,
// not a plane held in the grid's cache.
void weigh(std::vector<float>& plane, const std::optional<std::vector<float>>& p) {
  if (!p.has_value()) return;
  const std::size_t n = std::min(plane.size(), p->size());
  for (std::size_t i = 0; i < n; ++i) plane[i] = plane[i] * (*p)[i];
}

}  // namespace

// Picks an existing value without interpolating, and returns 0 for no values. With 11 values and f
// = 0.99, k is trunc(9.9) = 9, the tenth smallest. f must not be negative, as k is unsigned.
float percentile(std::span<const float> values, float f) {
  if (values.empty()) return 0.0f;
  std::vector<float> copy(values.begin(), values.end());
  const auto k = static_cast<std::size_t>(f * static_cast<float>(copy.size() - 1));
  const auto at = copy.begin() + static_cast<std::ptrdiff_t>(std::min(k, copy.size() - 1));
  // Total order keeps the comparison a valid ordering even when NaN is present, which plain <
  // would not, and nth_element requires one.
  std::nth_element(copy.begin(), at, copy.end(),
                   [](float a, float b) { return std::strong_order(a, b) < 0; });
  return *at;
}

// Scans the whole window for each sample, so the cost grows with r. The window is cut off at the
// plane's edges, and a window holding only NaN yields the lowest finite float. v must hold w × h
// values.
std::vector<float> max_filter(std::span<const float> v, std::size_t w, std::size_t h, std::size_t r,
                              bool along_columns) {
  std::vector<float> out(v.size());
  const auto ri = static_cast<std::ptrdiff_t>(r);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      float m = -3.4028235e38f;
      const auto centre = static_cast<std::ptrdiff_t>(along_columns ? y : x);
      const auto last = static_cast<std::ptrdiff_t>(along_columns ? h : w) - 1;
      for (std::ptrdiff_t p = std::max<std::ptrdiff_t>(centre - ri, 0);
           p <= std::min(centre + ri, last); ++p) {
        const float s = along_columns ? v[static_cast<std::size_t>(p) * w + x]
                                      : v[y * w + static_cast<std::size_t>(p)];
        if (!std::isnan(s)) m = std::max(m, s);
      }
      out[y * w + x] = m;
    }
  }
  return out;
}

// Builds the four base curves from the rule's 48 points, dims two of them when the rule's flag is
// set, makes them monotone, and then derives the four pixel curves. A rule without samples gives a
// result with no curves.
std::shared_ptr<const RuleCurves> rule_curves(const MapGrid& grid) {
  return grid.rule_curves.get_or_compute([&] {
    const std::shared_ptr<const local_tone_rule::LocalToneRule> rule = rule_output(grid);
    auto out = std::make_shared<RuleCurves>();
    if (rule->base_sorted.empty()) return std::shared_ptr<const RuleCurves>(out);
    const float lo = rule->lo_b, hi = rule->hi_b;
    const float bw = (hi - lo) / 48.0f;
    for (std::size_t t = 0; t < 4; ++t) {
      LevelCurve c;
      c.lo = lo;
      c.hi = hi;
      for (std::size_t i = 0; i < 48; ++i) {
        float v = rule->base_points[i][t];
        // The level at the centre of bin i. With lo = -12 and hi = 0 the bins are 0.25 wide and
        // the first centre is -11.875.
        const float x = (static_cast<float>(i) + 0.5f) * bw + lo;
        if (rule->flag && t == 0) {
          // Shadows +100 is reduced in the darkest levels: factor 0.65 up to 11 stops below the
          // reference exposure, rising smoothly to 1 at 7 stops below.
          const float u = std::clamp((x - rule->exposure + 11.0f) * 0.25f, 0.0f, 1.0f);
          v = v * (smooth(u) * 0.35f + 0.65f);
        } else if (rule->flag && t == 3) {
          // Highlights +100 is reduced towards the top: factor 1 up to 2.5 stops below the
          // reference exposure, falling smoothly to 0.8 at the reference itself.
          const float u = std::clamp((x - rule->exposure + 2.5f) / 2.5f, 0.0f, 1.0f);
          v = v * (smooth(u) * -0.2f + 1.0f);
        }
        c.v[i] = v;
      }
      // Has to follow the dimming, which can itself make the level plus its offset fall from one
      // bin to the next; the fit removes such reversals.
      local_tone_rule::monotone_fit(c.v, bw);
      out->base[t] = c;
    }
    // Each pixel fit takes the finished base curve of the same number, so out->base[t] must be set
    // before this.
    for (std::size_t t = 0; t < 4; ++t) {
      out->pixel[t] = local_tone_rule::rule_pixel_curve(*rule, static_cast<int>(t), *out->base[t]);
    }
    return std::shared_ptr<const RuleCurves>(out);
  });
}

// Smooths the logs with an edge-preserving guided filter, then uses the result to choose knot
// weights for the four Clarity amounts. If the grid's sizes disagree, only the guide is set and
// the planes are left unfilled.
std::shared_ptr<const ClarityResponses> clarity_responses(const MapGrid& grid) {
  return grid.clarity_responses.get_or_compute([&] {
    auto out = std::make_shared<ClarityResponses>();
    const std::size_t w = grid.width, h = grid.height, n = grid.logs.size();
    out->guide = std::make_shared<const std::vector<float>>(grid.logs);
    if (n == 0 || n != w * h) return std::shared_ptr<const ClarityResponses>(out);
    const std::span<const float> L = grid.logs;
    const auto r1 = std::max<std::size_t>(
        static_cast<std::size_t>(round_away(0.032f * static_cast<float>(std::max(w, h)))), 1);
    std::vector<float> l2(n);
    for (std::size_t i = 0; i < n; ++i) l2[i] = L[i] * L[i];
    std::vector<float> ml, mll;
    (void)base::parallel_for(2, [&](std::size_t k) {
      (k == 0 ? ml : mll) =
          local_tone::box_mean_flat(k == 0 ? L : std::span<const float>(l2), w, h, r1);
    });
    std::vector<float> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Local variance as the mean of squares less the squared mean; rounding can push it slightly
      // below zero, hence the floor.
      const float v = std::max(mll[i] - ml[i] * ml[i], 0.0f);
      // Near 0 in flat areas, where q becomes the local mean, and near 1 across strong edges,
      // where q keeps the cell's own level. A variance of 0.5 gives a = 0.5.
      a[i] = v / (v + 0.5f);
      b[i] = ml[i] - a[i] * ml[i];
    }
    std::vector<float> ma, mb;
    (void)base::parallel_for(2, [&](std::size_t k) {
      (k == 0 ? ma : mb) = local_tone::box_mean_flat(k == 0 ? a : b, w, h, r1);
    });
    std::vector<float> q(n);
    for (std::size_t i = 0; i < n; ++i) q[i] = mb[i] + L[i] * ma[i];
    const float white = 0.75f * percentile(L, 0.99f) + 0.25f * percentile(L, 0.999f);
    const std::array<std::vector<float>, 4> p = clarity::clarity_scale_planes(L, w, h);
    // The order is -0.5, -1, +0.5, +1; local_tone_stage reads planes 0 and 1 by position for
    // negative Clarity.
    const std::array<Coefficients, 4> sets = {kNegativeHalf, full_set(kNegativeHalf, kNegativeFull),
                                              kPositiveHalf,
                                              full_set(kPositiveHalf, kPositiveFull)};
    for (std::size_t k = 0; k < 4; ++k)
      out->planes[k] = clarity_response_rows(sets[k], q, white, p, L);
    return std::shared_ptr<const ClarityResponses>(out);
  });
}

// With a region, the rule sees only that region's cells, but the base is filtered over the whole
// grid first, so cells at the region's border still draw on their neighbours. The gpu argument
// matters only to the call that computes the result.
std::shared_ptr<const ClarityCurves> clarity_rule_curves(const MapGrid& grid,
                                                         const LocalToneAccelerator* gpu) {
  return grid.clarity_rule.get_or_compute([&] {
    const std::shared_ptr<const std::vector<float>> cb = clarity_base(grid, gpu);
    ClarityCurves c;
    if (grid.region.has_value()) {
      const CellRect& r = *grid.region;
      c = clarity_rule::clarity_rule(cut_cells(grid.logs, grid.width, r),
                                     cut_cells(*cb, grid.width, r), r.x1 - r.x0, r.y1 - r.y0,
                                     grid.mode);
    } else {
      c = clarity_rule::clarity_rule(grid.logs, *cb, grid.width, grid.height, grid.mode);
    }
    return std::make_shared<const ClarityCurves>(c);
  });
}

float LocalToneMap::base(float x, float y, float luminance) const {
  return base_at_level(x, y, local_level(luminance));
}

// Without a grid or guided coefficients the level is its own base, so callers need no separate
// check.
float LocalToneMap::base_at_level(float x, float y, float level) const {
  if (grid == nullptr || guided == nullptr) return level;
  return local_base_at_level(*grid, *guided, sx, sy, x, y, level);
}

std::shared_ptr<const LocalToneMap> local_tone_stage(const LocalToneStageInputs& in) {
  auto map = std::make_shared<LocalToneMap>();
  map->grid = in.grid;
  if (in.grid == nullptr || in.grid->logs.empty() || in.grid->width == 0 || in.grid->height == 0 ||
      in.image_width == 0 || in.image_height == 0) {
    return map;
  }
  const MapGrid& grid = *in.grid;
  map->width = grid.width;
  map->height = grid.height;
  map->sx = static_cast<float>(grid.width) / static_cast<float>(in.image_width);
  map->sy = static_cast<float>(grid.height) / static_cast<float>(in.image_height);
  map->highlights_value = in.highlights;
  const float s = in.shadows, h = in.highlights, c = in.clarity;

  std::optional<std::vector<float>> weight;
  std::shared_ptr<const ClarityResponses> responses;
  // Masks need the responses and the factor even when the global Clarity is zero or positive.
  if (c < 0.0f || in.masks_clarity) {
    weight = clarity_weight(grid, in.hdr);
    responses = clarity_responses(grid);
  }
  if (c < 0.0f && responses != nullptr) {
    // Amounts are measured in halves and capped at 2: -0.25 gives t = 0.5, half the first plane,
    // and -0.75 gives t = 1.5, an equal mix of both planes. At -1 only the second remains.
    const float t = c < -1.0f ? 2.0f : 2.0f * std::fabs(c);
    const std::vector<float>& half = responses->planes[0];
    const std::vector<float>& full = responses->planes[1];
    std::vector<float> plane(std::min(half.size(), full.size()));
    for (std::size_t i = 0; i < plane.size(); ++i) {
      plane[i] = t <= 1.0f ? half[i] * t : half[i] * (2.0f - t) + full[i] * (t - 1.0f);
    }
    weigh(plane, weight);
    map->negative_clarity = GuidedPlanes{{std::move(plane)}, responses->guide};
  }
  if (c > 0.0f || in.masks_clarity) {
    const std::shared_ptr<const ClarityCurves> curves = clarity_rule_curves(grid, in.gpu);
    map->clarity_map = clarity_base(grid, in.gpu);
    if (c > 0.0f) {
      ClarityCurves scaled = *curves;
      const float k = std::min(c, 1.0f);
      for (float& v : scaled.base_curve.v) v *= k;
      for (float& v : scaled.pixel_curve.v) v *= k;
      map->clarity = scaled;
    }
    if (in.masks_clarity) map->raw_clarity = *curves;
  }

  if (s != 0.0f || h != 0.0f || in.masks_tone) {
    // The two tasks fill different cache entries of the grid and write to different variables, so
    // they can run together. Both have ended before curves is read below.
    std::shared_ptr<const RuleCurves> curves;
    (void)base::parallel_for(2, [&](std::size_t k) {
      if (k == 0) {
        map->guided = local_tone_map_grid(grid);
      } else {
        curves = rule_curves(grid);
      }
    });
    map->rule = curves;
  }
  if (map->rule != nullptr) {
    const RuleCurves& rc = *map->rule;
    // Curve numbers follow the rule's order: 0 and 2 are Shadows up and down, 3 and 1 are
    // Highlights up and down.
    map->shadows = scaled_rule_curve(rc.base, 0, 2, s);
    map->highlights = scaled_rule_curve(rc.base, 3, 1, h);
    const std::optional<LevelCurve> ps = scaled_rule_curve(rc.pixel, 0, 2, s);
    const std::optional<LevelCurve> ph = scaled_rule_curve(rc.pixel, 3, 1, h);
    // Both pixel curves are read at the pixel's own level, so one summed curve serves for both.
    // Adding bin by bin relies on the two sharing the same level range.
    if (ps && ph) {
      LevelCurve sum = *ps;
      for (std::size_t i = 0; i < 48; ++i) sum.v[i] = ps->v[i] + ph->v[i];
      map->pixel = sum;
    } else {
      map->pixel = ps ? ps : ph;
    }
    const bool all_four = rc.base[0] && rc.base[1] && rc.base[2] && rc.base[3];
    const bool both = s != 0.0f && h != 0.0f;
    // The pair table needs all four unit curves. It is also kept when a mask changes tone, since a
    // mask can bring in the slider that is globally zero.
    if (all_four && !in.hdr && (both || in.masks_tone)) {
      const std::shared_ptr<const local_tone_rule::LocalToneRule> rule = rule_output(grid);
      const local_tone_rule::Pair pair =
          rule->pairs({*rc.base[0], *rc.base[1], *rc.base[2], *rc.base[3]});
      map->pair = pair;
      if (both && map->shadows && map->highlights) {
        const auto m = static_cast<std::size_t>(local_tone_rule::rule_for(s, h));
        const bool same = (s > 0.0f) == (h > 0.0f);
        // Neither can be zero here, because both sliders are non-zero, so the ratios below are
        // defined.
        const float a = std::min(std::fabs(s), 1.0f), b = std::min(std::fabs(h), 1.0f);
        const float ts = s > 0.0f ? pair.target[0] : pair.target[2];
        const float th = h > 0.0f ? pair.target[3] : pair.target[1];
        const float shift = pair.shift[m] * std::min(a, b) *
                            local_tone_rule::ramp(std::min(a, b) / std::max(a, b), same);
        // Each fraction depends on the other slider's relative strength. With s = 0.5 and h =
        // 0.25, Shadows ramps at ratio 0.5 while Highlights gets ratio 2, which ramp clamps to 1.
        const float fs = pair.fraction[2 * m] * local_tone_rule::ramp(b / a, same);
        const float fh = pair.fraction[2 * m + 1] * local_tone_rule::ramp(a / b, same);
        // Moves each value the share fs towards the scaled target: 0.4 with target 0.8 and fs =
        // 0.5 becomes 0.6, plus shift. Only the Shadows curve takes the shift, so it counts once
        // when the two are added.
        for (float& v : map->shadows->v) v = (a * ts - v) * fs + v + shift;
        for (float& v : map->highlights->v) v = (b * th - v) * fh + v;
      }
    }
    if (!map->pair && in.hdr && rc.base[3] && std::isfinite(in.hdr_level)) {
      // Both limits sit below the HDR level: level 3 gives a ceiling of 2.9 and a knee of 1.5.
      map->hdr_highlights = HdrHighlights{in.hdr_level - 0.1f, in.hdr_level - 1.5f};
    }
  }
  if (in.masks_clarity && responses != nullptr) {
    GuidedPlanes planes{{}, responses->guide};
    for (const std::vector<float>& p : responses->planes) {
      // The response planes are shared through the grid, so the factor goes onto a copy; weighing
      // them in place would apply it again on the next render.
      std::vector<float> copy = p;
      weigh(copy, weight);
      planes.planes.push_back(std::move(copy));
    }
    map->mask_clarity = std::move(planes);
  }
  return map;
}

}  // namespace trevanoke::engine
