/*
 * Judges a swatch by a run of tests that stops at the first failure. Comparisons are phrased so
 * that NaN fails, hence the negated forms.
 */
#include "trevanoke/model/point_colour.h"

#include <cmath>

namespace trevanoke::model {
namespace {

bool within(float v, float lo, float hi) {
  return v >= lo && v <= hi;
}

float srgb_encode(float v) {
  return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

}  // namespace

bool is_ordered_unit_range(float a, float b, float c, float d) {
  return within(a, 0, 1) && within(b, 0, 1) && within(c, 0, 1) && within(d, 0, 1) && a <= b &&
         b <= c && c <= d;
}

bool point_color_is_valid(const PointColor& p) {
  const float hue = p.source[0];
  if (!(hue >= 0.0f && hue < 6.0f)) return false;
  if (!within(p.source[1], 0, 1) || !within(p.source[2], 0, 1)) return false;
  for (float v : p.shift) {
    if (!within(v, -1, 1)) return false;
  }
  if (!within(p.range, 0, 1) || !within(p.variance, -1, 1)) return false;
  const auto ordered = [](const std::array<float, 4>& r) {
    return is_ordered_unit_range(r[0], r[1], r[2], r[3]);
  };
  if (!ordered(p.hue_range) || !ordered(p.saturation_range) || !ordered(p.luminance_range))
    return false;
  // Ordering alone allows equal values; hue also needs a full part of non-zero width.
  if (!(p.hue_range[2] > p.hue_range[1])) return false;
  constexpr float kTolerance = 0.0001f;
  const float s = p.source[1];
  // The picked saturation has to sit on the full part of its own ramp, give or take rounding.
  if (!(p.saturation_range[1] <= s + kTolerance && s <= p.saturation_range[2] + kTolerance))
    return false;
  // The luminance ramp is compared in sRGB-encoded terms: a source luminance of 0.18 is tested as
  // about 0.46.
  const float e = srgb_encode(p.source[2]);
  return p.luminance_range[1] <= e + kTolerance && e <= p.luminance_range[2] + kTolerance;
}

}  // namespace trevanoke::model
