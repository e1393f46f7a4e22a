/*
 * Tabulates a function by sampling it on a uniform grid, turning its weighted curvature into a
 * knot density and placing knots at equal shares of that density's integral. Intervals that still
 * miss the tolerance are then halved, pass after pass, and a denser check decides whether the
 * result is accepted before it is narrowed to float. The density only supplies a starting guess;
 * the measured error has the last word. A separate function appends one linearly extrapolated
 * point to a finished table. Nothing is kept between calls.
 */
#include "trevanoke/lens/radial_tables.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace trevanoke::lens {
namespace {

// 512 intervals, so the grid arrays hold 513 samples including both ends.
constexpr int kCoarse = 512;
// Starting with at most 128 knots leaves room for halving before kMaxKnots is reached.
constexpr std::size_t kMaxInitialKnots = 128;
constexpr std::size_t kMaxKnots = 255;

double positive_weight(const std::function<double(double)>& weight, double r) {
  const double w = weight(r);
  return w > 0.0 ? w : 0.0;  // NaN compares false and counts as 0
}

// The weighted interpolation error at fraction t of [a, b] (NaN when the model gives NaN).
double interval_error(const std::function<double(double)>& model,
                      const std::function<double(double)>& weight, double a, double b, double ma,
                      double mb, double t) {
  const double r = a + t * (b - a);
  return positive_weight(weight, r) * std::fabs(ma + t * (mb - ma) - model(r));
}

// The negated test sends NaN to 0. The upper literal rounds to 2^64 as a double, and converting
// that or more to a 64-bit size would be undefined.
std::size_t saturating_ceil(double t) {
  const double c = std::ceil(t);
  if (!(c > 0.0)) return 0;
  if (c >= 18446744073709551615.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(c);
}

}  // namespace

std::optional<model::RadialTable> build_radial_table(const std::function<double(double)>& model,
                                                     const std::function<double(double)>& weight,
                                                     double range, double tolerance) {
  if (!(range > 0.0) || !std::isfinite(range)) return std::nullopt;
  const double h = range / kCoarse;
  std::array<double, kCoarse + 1> s{};
  for (int i = 0; i <= kCoarse; ++i) {
    s[i] = model(i * h);
    if (!std::isfinite(s[i])) return std::nullopt;
  }
  std::array<double, kCoarse + 1> d{};
  for (int i = 1; i < kCoarse; ++i) {
    const double curvature = std::fabs(s[i + 1] - 2.0 * s[i] + s[i - 1]) / (h * h);
    // Linear interpolation over a length L errs by about curvature * L^2 / 8, so this is 1 / L for
    // an error equal to the tolerance, in knots per unit of radius. Weighted curvature 0.08 with
    // tolerance 0.0001 gives sqrt(0.08 / 0.0008) = 10.
    d[i] = std::sqrt(positive_weight(weight, i * h) * curvature / (8.0 * tolerance));
  }
  // The second difference needs a neighbour on both sides, so the ends borrow the nearest density.
  d[0] = d[1];
  d[kCoarse] = d[kCoarse - 1];
  double mean = 0.0;
  for (double v : d) mean += v;
  mean /= static_cast<double>(kCoarse + 1);
  // A fifth of the mean keeps some knots on straight stretches, where the density would otherwise
  // be 0.
  const double floor = 0.2 * mean;
  for (double& v : d) v += floor;
  std::array<double, kCoarse + 1> c{};
  for (int i = 1; i <= kCoarse; ++i) c[i] = c[i - 1] + (d[i - 1] + d[i]) / 2.0 * h;
  const double total = c[kCoarse];

  std::size_t k = saturating_ceil(total);
  // A total of 7.3 becomes 8 and then 10; a saturated count stays put, since adding 2 would wrap.
  k = k > std::numeric_limits<std::size_t>::max() - 2 ? k : k + 2;
  k = std::min(std::max<std::size_t>(k, 2), kMaxInitialKnots);
  std::vector<double> placed;
  placed.reserve(k);
  for (std::size_t l = 0; l < k; ++l) {
    const double u = static_cast<double>(l) * total / static_cast<double>(k - 1);
    // Inverts the running integral: finds the first grid point that reaches u, then interpolates
    // inside the cell before it.
    std::size_t n = 0;
    while (n <= static_cast<std::size_t>(kCoarse) && !(c[n] >= u)) ++n;
    if (n > static_cast<std::size_t>(kCoarse)) n = kCoarse;
    const std::size_t p = n == 0 ? 0 : n - 1;
    const std::size_t q = n == 0 ? 1 : std::min<std::size_t>(n, kCoarse);
    double knot = static_cast<double>(p) * h;
    if (c[p] < c[q]) knot += std::clamp((u - c[p]) / (c[q] - c[p]), 0.0, 1.0) * h;
    placed.push_back(knot);
  }
  // The ends are set exactly, which also gives a straight model, whose total is 0, its two
  // distinct knots.
  placed.front() = 0.0;
  placed.back() = range;
  std::vector<double> knots;
  for (double x : placed) {
    if (knots.empty() || x > knots.back()) knots.push_back(x);
  }

  for (;;) {
    const std::size_t at_start = knots.size();
    std::vector<double> next;
    next.reserve(kMaxKnots);
    std::size_t added = 0;
    for (std::size_t i = 0; i + 1 < knots.size(); ++i) {
      const double a = knots[i], b = knots[i + 1];
      next.push_back(a);
      // At the cap the remaining intervals are copied unsplit; the next pass then adds nothing and
      // ends the loop.
      if (at_start + added >= kMaxKnots) continue;
      const double ma = model(a), mb = model(b);
      bool split = false;
      for (double t : {0.25, 0.5, 0.75}) {
        if (interval_error(model, weight, a, b, ma, mb, t) > tolerance) {
          split = true;
          break;
        }
      }
      if (split) {
        next.push_back((a + b) / 2.0);
        ++added;
      }
    }
    next.push_back(knots.back());
    knots = std::move(next);
    if (added == 0) break;
  }

  if (knots.size() >= 2) {
    double worst = 0.0;
    for (std::size_t i = 0; i + 1 < knots.size(); ++i) {
      const double a = knots[i], b = knots[i + 1];
      const double ma = model(a), mb = model(b);
      for (int j = 1; j <= 7; ++j) {
        const double e = interval_error(model, weight, a, b, ma, mb, j / 8.0);
        if (e > worst) worst = e;  // NaN never raises it
      }
    }
    // Eighths are tested here, against quarters above, and intervals left unsplit at the cap are
    // caught too.
    if (worst > 2.0 * tolerance) return std::nullopt;
  }

  model::RadialTable table;
  for (double x : knots) {
    const float r = static_cast<float>(x);
    // Neighbouring doubles may round to one float, and the radii must keep rising.
    if (!table.radii.empty() && !(r > table.radii.back())) continue;
    table.radii.push_back(r);
    table.values.push_back(static_cast<float>(model(x)));
  }
  if (!model::radial_table_is_valid(table)) return std::nullopt;
  return table;
}

model::RadialTable extend_radial_table(const model::RadialTable& table, float x) {
  model::RadialTable out = table;
  const std::size_t n = table.radii.size();
  if (n < 2 || n > 255 || table.values.size() != n) return out;
  for (std::size_t i = 0; i < n; ++i) {
    const float r = table.radii[i], v = table.values[i];
    if (!std::isfinite(r) || !std::isfinite(v) || v < 0.2f || v > 5.0f) return out;
    if (i > 0 && !(r > table.radii[i - 1])) return out;
  }
  if (!(table.radii[0] >= 0.0f) || !std::isfinite(x) || !(x > table.radii[n - 1])) return out;
  const float r1 = table.radii[n - 1], v1 = table.values[n - 1];
  const float s = (v1 - table.values[n - 2]) / (r1 - table.radii[n - 2]);
  // A flat last segment gets no point.
  if (s == 0.0f || !std::isfinite(s)) return out;
  const float b = s > 0.0f ? 5.0f : 0.2f;
  // The radius where the line meets the bound. Points (0.5, 1.01) and (1, 1.03) give s = 0.04 and
  // g = 3.97 / 0.04 + 1 = 100.25, so x = 1.5 stays and the value is 1.05.
  const float g = (b - v1) / s + r1;
  const float c = std::isnan(g) ? x : std::min(x, g);
  if (!std::isfinite(c) || !(c > r1)) return out;
  const float value = c == g ? b : std::clamp(v1 + s * (c - r1), 0.2f, 5.0f);
  out.radii.push_back(c);
  out.values.push_back(value);
  return out;
}

}  // namespace trevanoke::lens
