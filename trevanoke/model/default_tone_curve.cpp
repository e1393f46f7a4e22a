/*
 * Pairs each value of the built-in table with its x position on first use: index 512 gives x = 0.5
 * and index 1024 exactly 1.
 */
#include "trevanoke/model/default_tone_curve.h"

namespace trevanoke::model {
namespace {

constexpr float kDefaultToneCurve[1025] = {
#include "trevanoke/model/default_tone_curve_table.inc"
};

}  // namespace

const std::vector<CurvePoint>& default_tone_curve() {
  static const std::vector<CurvePoint> curve = [] {
    std::vector<CurvePoint> points(1025);
    for (std::size_t i = 0; i < points.size(); ++i) {
      points[i] = {static_cast<float>(i) / 1024.0f, kDefaultToneCurve[i]};
    }
    return points;
  }();
  return curve;
}

}  // namespace trevanoke::model
