// The tone-curve side of a fitted camera look: the sRGB transfer pair of the fit, hue-keeping
// curve application, the inverse of a sampled curve and of the default tone curve, curves from
// control points, the first guesses by quantile matching and the refit for a look table.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/interop/fitted_profile.h"
#include "trevanoke/model/camera_profile.h"

namespace trevanoke::core::look {

using Rgb = std::array<float, 3>;
// 4097 values at the inputs j/4096.
using CurveTable = std::vector<float>;

struct ControlPoint {
  float x = 0.0f;
  float y = 0.0f;
};

float fit_srgb_encode(float x);
float fit_srgb_decode(float x);

// The table's value at x (clamped to 0..1), linear between neighbouring entries.
float curve_table_value(std::span<const float> table, float x);

// Applies a curve to the smallest and largest channel and keeps the others' places between them.
template <class Curve>
Rgb apply_curve_keeping_hue(const Curve& curve, const Rgb& c) {
  const float lo = std::min({c[0], c[1], c[2]});
  const float hi = std::max({c[0], c[1], c[2]});
  const float f_lo = curve(lo);
  if (hi - lo > 1e-8f) {
    const float f_hi = curve(hi);
    const float k = (f_hi - f_lo) / (hi - lo);
    return {f_lo + (c[0] - lo) * k, f_lo + (c[1] - lo) * k, f_lo + (c[2] - lo) * k};
  }
  return {f_lo, f_lo, f_lo};
}

// The inverse of 4097 non-falling samples as a curve table.
CurveTable invert_sampled_curve(std::span<const float> samples);
// The inverse of the default tone curve, built once per process.
const CurveTable& inverse_default_curve_table();

float control_point_value(std::span<const ControlPoint> points, float x);
// Linear control points (photo value → preview value) as an encoded look curve.
model::SampledCurve curve_from_control_points(std::span<const ControlPoint> points);

std::vector<float> sorted_max_channel_values(std::span<const Rgb> colours);
std::vector<float> sorted_luminance_values(std::span<const Rgb> colours);

model::SampledCurve initial_look_curve(std::span<const Rgb> photo, std::span<const Rgb> preview);
model::SampledCurve initial_luminance_curve(std::span<const Rgb> photo,
                                            std::span<const Rgb> preview);

// The best look curve for the fit's current table; the look builder's error when it refuses.
base::Result<model::SampledCurve> refit_look_curve(const model::CameraProfile& base,
                                                   const interop::CameraLookFit& fit,
                                                   std::span<const Rgb> photo,
                                                   std::span<const Rgb> preview);

// A channel clamped to 0..1, a non-finite one counting as 0.
inline float unit_channel(float v) {
  if (!std::isfinite(v)) return 0.0f;
  return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}
inline Rgb unit_colour(const Rgb& c) {
  return {unit_channel(c[0]), unit_channel(c[1]), unit_channel(c[2])};
}

}  // namespace trevanoke::core::look
