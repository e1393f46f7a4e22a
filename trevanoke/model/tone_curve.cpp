/*
 * Validates point curves and evaluates them as straight segments, a monotone cubic or a natural
 * cubic spline. The two flags choose the form: both set leads to the spline, which is first
 * prepared and then evaluated, and other settings lead to the piecewise evaluator. Single
 * evaluation, table sampling and the end slope make the same choice, so they must change together.
 * Validation is a separate step that callers run first; the evaluators do not repeat it.
 */
#include "trevanoke/model/tone_curve.h"

#include <algorithm>
#include <cmath>

namespace trevanoke::model {
namespace {

// Index of the segment holding x: the last point whose x is at most x (0 below the first
// point), limited to n - 2. Needs n >= 2.
template <class Xs>
std::size_t segment_index(const Xs& xs, std::size_t n, decltype(xs(0)) x) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (xs(i) <= x) k = i;
  }
  // The limit keeps k + 1 a valid index: at the last of three points k would be 2, and it becomes
  // 1.
  return std::min(k, n - 2);
}

}  // namespace

Curve Curve::identity() {
  Curve c;
  c.points = {{0.0f, 0.0f}, {1.0f, 1.0f}};
  c.smooth = true;
  c.natural = true;
  return c;
}

base::Status validate_curve(const Curve& curve) {
  const auto& p = curve.points;
  if (p.size() < 2 || p.size() > 32) {
    return base::fail(base::ErrorKind::kInvalid, "Curve needs 2–32 points");
  }
  for (const CurvePoint& q : p) {
    for (float v : {q.x, q.y}) {
      // isfinite is needed because NaN fails both comparisons and would otherwise pass.
      if (!std::isfinite(v) || v < 0.0f || v > 1.0f) {
        return base::fail(base::ErrorKind::kInvalid, "Invalid curve point");
      }
    }
  }
  if (!curve.natural && (p.front().x != 0.0f || p.back().x != 1.0f)) {
    return base::fail(base::ErrorKind::kInvalid, "Curve endpoints must span 0–1");
  }
  for (std::size_t i = 1; i < p.size(); ++i) {
    // A step that is too small, zero or negative fails here. This also keeps the segment widths
    // that the evaluators divide by above zero.
    if (!(p[i].x - p[i - 1].x >= kCurveMinStep)) {
      return base::fail(base::ErrorKind::kInvalid,
                        "Curve points must have distinct increasing inputs");
    }
  }
  return {};
}

// The flags are not read, because points on the diagonal have equal slopes throughout and describe
// a straight line in each form.
bool is_identity_curve(const Curve& curve) {
  const auto& p = curve.points;
  if (p.empty()) return false;
  if (p.front().x != 0.0f || p.front().y != 0.0f) return false;
  if (p.back().x != 1.0f || p.back().y != 1.0f) return false;
  for (const CurvePoint& q : p) {
    if (q.x != q.y) return false;
  }
  return true;
}

float curve_tangent(const std::vector<CurvePoint>& p, std::size_t i) {
  const std::size_t n = p.size();
  if (n < 2 || i >= n) return 0.0f;
  if (i == 0) return (p[1].y - p[0].y) / (p[1].x - p[0].x);
  if (i == n - 1) return (p[n - 1].y - p[n - 2].y) / (p[n - 1].x - p[n - 2].x);
  const float h0 = p[i].x - p[i - 1].x;
  const float h1 = p[i + 1].x - p[i].x;
  const float d0 = (p[i].y - p[i - 1].y) / h0;
  const float d1 = (p[i + 1].y - p[i].y) / h1;
  // A flat neighbour or a change of direction gets a level tangent, which prevents overshoot. It
  // also keeps a zero slope out of the divisions below.
  if (d0 * d1 <= 0.0f) return 0.0f;
  // Weighted harmonic mean of the two slopes, which leans towards the smaller one: equal widths
  // with slopes 1 and 3 give 1.5, not 2.
  return 3.0f * (h0 + h1) / ((h0 + 2.0f * h1) / d0 + (2.0f * h0 + h1) / d1);
}

NaturalSpline build_natural_spline(const std::vector<CurvePoint>& points) {
  NaturalSpline s;
  const std::size_t n = points.size();
  s.x.resize(n);
  s.y.resize(n);
  s.m.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    s.x[i] = points[i].x;
    s.y[i] = points[i].y;
  }
  // Without an inner point there is nothing to solve; the zero second derivatives make the spline
  // a straight line.
  if (n < 3) return s;
  std::vector<double> c(n, 0.0);
  // Forward sweep of a tridiagonal system with one equation per inner point. Until the back
  // substitution, m holds intermediate right-hand sides, not second derivatives.
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double h0 = s.x[i] - s.x[i - 1];
    const double h1 = s.x[i + 1] - s.x[i];
    const double s0 = (s.y[i] - s.y[i - 1]) / h0;
    const double s1 = (s.y[i + 1] - s.y[i]) / h1;
    const double p = 2.0 * (h0 + h1) - h0 * c[i - 1];
    c[i] = h1 / p;
    s.m[i] = (6.0 * (s1 - s0) - h0 * s.m[i - 1]) / p;
  }
  // Starts at n - 2, so the last entry keeps its 0. The first also stays 0, since both c[0] and
  // m[0] are 0.
  for (std::size_t i = n - 1; i-- > 0;) {
    s.m[i] = s.m[i] - c[i] * s.m[i + 1];
  }
  return s;
}

float evaluate_natural_spline(const NaturalSpline& s, float xf) {
  const std::size_t n = s.x.size();
  if (n == 0) return 0.0f;
  if (n == 1) return static_cast<float>(s.y[0]);
  const double x = xf;
  // Outside its points the spline holds the end value; it is not extended.
  if (x <= s.x[0]) return static_cast<float>(s.y[0]);
  if (x >= s.x[n - 1]) return static_cast<float>(s.y[n - 1]);
  const std::size_t k = segment_index([&](std::size_t i) { return s.x[i]; }, n, x);
  const double h = s.x[k + 1] - s.x[k];
  const double a = (s.x[k + 1] - x) / h;
  const double b = (x - s.x[k]) / h;
  double v = a * s.y[k] + b * s.y[k + 1] +
             ((a * a * a - a) * s.m[k] + (b * b * b - b) * s.m[k + 1]) * (h * h) / 6.0;
  // A natural spline can overshoot: through (0, 0), (0.5, 1) and (1, 1) it reaches 1.09375 at x =
  // 0.75, which becomes 1 here.
  v = std::clamp(v, 0.0, 1.0);
  return static_cast<float>(v);
}

namespace {

float evaluate_piecewise(const Curve& curve, float x) {
  const auto& p = curve.points;
  const std::size_t n = p.size();
  if (n == 0) return 0.0f;
  if (n == 1) return p[0].y;
  x = std::clamp(x, 0.0f, 1.0f);
  const std::size_t k = segment_index([&](std::size_t i) { return p[i].x; }, n, x);
  const float h = p[k + 1].x - p[k].x;
  const float y0 = p[k].y;
  const float y1 = p[k + 1].y;
  if (!(h > 0.0f)) return y0;  // points out of order: never divide by a zero step
  const float t = (x - p[k].x) / h;
  // If the points end short of 0 or 1, t leaves the range 0 to 1 and the outer segment is extended
  // in a straight line.
  if (!curve.smooth) return y0 * (1.0f - t) + y1 * t;
  const float m0 = curve_tangent(p, k);
  const float m1 = curve_tangent(p, k + 1);
  const float t2 = t * t;
  const float t3 = t2 * t;
  const float v = y0 * (2.0f * t3 - 3.0f * t2 + 1.0f) + h * m0 * (t3 - 2.0f * t2 + t) +
                  y1 * (3.0f * t2 - 2.0f * t3) + h * m1 * (t3 - t2);
  // Holds the result between the segment's end values despite rounding, so a flat segment returns
  // exactly its y.
  return std::clamp(v, std::min(y0, y1), std::max(y0, y1));
}

// Dividing by a power of two is exact in single precision, so entry 4096 falls on exactly 1.
float lut_position(std::size_t i) {
  return static_cast<float>(i) * (1.0f / 4096.0f);
}

}  // namespace

float evaluate_curve(const Curve& curve, float x) {
  if (curve.smooth && curve.natural) {
    return evaluate_natural_spline(build_natural_spline(curve.points), x);
  }
  return evaluate_piecewise(curve, x);
}

CurveLut sample_curve_lut(const Curve& curve) {
  CurveLut lut(kCurveLutSize);
  if (curve.smooth && curve.natural) {
    // Prepared once for the whole table; calling evaluate_curve for each entry would solve the
    // system 4097 times.
    const NaturalSpline s = build_natural_spline(curve.points);
    for (std::size_t i = 0; i < kCurveLutSize; ++i)
      lut[i] = evaluate_natural_spline(s, lut_position(i));
  } else {
    for (std::size_t i = 0; i < kCurveLutSize; ++i)
      lut[i] = evaluate_piecewise(curve, lut_position(i));
  }
  return lut;
}

float curve_end_slope(const Curve& curve) {
  const auto& p = curve.points;
  const std::size_t n = p.size();
  if (n < 2) return 0.0f;
  if (curve.smooth && curve.natural) {
    const NaturalSpline s = build_natural_spline(p);
    const double h = s.x[n - 1] - s.x[n - 2];
    // Derivative of the last segment at its right end, where the second derivative is 0 and drops
    // out. For (0, 0), (0.5, 0.8), (1, 1) this is 0.4 - 3.6 * 0.5 / 6 = 0.1.
    const double slope = (s.y[n - 1] - s.y[n - 2]) / h + s.m[n - 2] * h / 6.0;
    return static_cast<float>(slope);
  }
  return curve_tangent(p, n - 1);
}

}  // namespace trevanoke::model
