// Point curves over the unit interval (the recipe's tone curves and those of camera profiles):
// their checks, their three evaluation forms, the 4097-entry lookup table and the end slope.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/model/field_visit.h"

namespace trevanoke::model {

struct CurvePoint {
  float x = 0.0f;
  float y = 0.0f;
};

// Float fields compare as IEEE numbers (NaN equals nothing, -0 equals +0).
inline bool operator==(const CurvePoint& a, const CurvePoint& b) {
  return a.x == b.x && a.y == b.y;
}

// A point curve: strictly increasing x, both coordinates in 0..1. `smooth` false gives straight
// segments; `smooth` with `natural` false the monotone cubic; both set the natural cubic spline,
// which may also end short of 0 and 1 on the input axis.
struct Curve {
  std::vector<CurvePoint> points;
  bool smooth = true;
  bool natural = true;

  // The identity curve: (0, 0) and (1, 1), smooth and natural.
  static Curve identity();

  // The record form; json_read also takes the older five numbers.
  static constexpr base::json::RecordShape json_shape{"Data", base::json::UnknownKeys::kRefuse,
                                                      base::json::Presence::kRequired};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("points", self.points));
    v(field("smooth", self.smooth));
    v(field("natural", self.natural).defaulted().absent(false));  // older records lack it
  }

  friend bool operator==(const Curve&, const Curve&) = default;
};

inline constexpr std::size_t kCurveLutSize = 4097;
using CurveLut = std::vector<float>;

// The prepared form of a natural curve: the points in double precision and one second
// derivative per point.
struct NaturalSpline {
  std::vector<double> x;
  std::vector<double> y;
  std::vector<double> m;
};

// The minimum step between successive inputs (the single-precision value nearest 4.9e-4).
inline constexpr float kCurveMinStep = 0.00049f;

// Nothing, or the first failure among "Curve needs 2–32 points", "Invalid curve point",
// "Curve endpoints must span 0–1" and "Curve points must have distinct increasing inputs".
base::Status validate_curve(const Curve& curve);

// A point saved as [x, y] (saved_recipe.cpp).
base::json::JsonResult<CurvePoint> json_read(base::json::Tag<CurvePoint>,
                                             const base::json::Value& v);
void json_write(base::json::Writer& w, const CurvePoint& p);

// The saved form of a curve (saved_recipe.cpp): {"points":[[x,y],..],"smooth":b,"natural":b}
// written; read also from the older five numbers.
base::json::JsonResult<Curve> json_read(base::json::Tag<Curve>, const base::json::Value& v);
void json_write(base::json::Writer& w, const Curve& curve);

// True when the first point is (0, 0), the last (1, 1) and every point has x == y. A curve
// without points is not the identity.
bool is_identity_curve(const Curve& curve);

// The evaluators expect a curve that passed validate_curve; a curve with fewer than two points
// gives its only y (or 0) instead of reading past its end.
float evaluate_curve(const Curve& curve, float x);
float curve_tangent(const std::vector<CurvePoint>& points, std::size_t i);
NaturalSpline build_natural_spline(const std::vector<CurvePoint>& points);
float evaluate_natural_spline(const NaturalSpline& spline, float x);

// Entry i holds the value at x = i / 4096 (computed in single precision), i = 0..4096.
CurveLut sample_curve_lut(const Curve& curve);

// dy/dx at the last point (0 for a curve with fewer than two points).
float curve_end_slope(const Curve& curve);

}  // namespace trevanoke::model
