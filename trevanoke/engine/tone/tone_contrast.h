// The tone stage's HDR Contrast curve: the SDR Contrast curve extended above white to four stops
// over it, sampled into the 2049-entry table HDR renders read.
#pragma once

#include "trevanoke/engine/pixel/pixel_stages.h"

namespace trevanoke::engine {

// The largest exponent the negative-Contrast shape uses when it finds no crossing. Without a
// crossing (the curve lifts every level up to white) the crossing is white itself and the exponent
// log2(16 / b) / max(log2(1 / x_c), 1e-6) would be about 3.3 million: b · 2^(k · log2(g / x_c))
// then overflows to infinity wherever the curve lifts a level above white and collapses to 0
// everywhere else. Held at this limit the shape stays a finite, continuous stretch of the SDR
// curve.
inline constexpr float kHdrContrastMaxExponent = 64.0f;

// An SDR curve of a Contrast amount and pivot, sRGB-encoded in and out (contrast_at's form).
using SdrContrastCurve = float (*)(float contrast, float pivot, float x);

// The linear-to-linear sample function of an SDR Contrast curve.
struct HdrContrastShape {
  SdrContrastCurve curve = nullptr;
  float contrast = 0.0f, pivot = 0.5f;
  bool positive = true;
  // encoded_contrast_sample
  float x_peak = 0.0f, d_peak = 0.0f;
  // log_contrast_sample
  float x_c = 1.0f, b = 1.671f, k = 1.0f;
  bool crossing = false;  // a crossing was found
  float sdr(float x) const { return curve(contrast, pivot, x); }
  float operator()(float v) const;
};
// The shape of contrast_at(contrast, pivot, ·): positive Contrast lifts to a peak, anything
// else (a NaN too) takes the negative shape.
HdrContrastShape hdr_contrast_shape(float contrast, float pivot);
// The shape of any SDR curve of that form.
HdrContrastShape hdr_contrast_shape_of(SdrContrastCurve curve, float contrast, float pivot,
                                       bool positive);

// The HDR Contrast table of a shape, and of a non-zero Contrast amount about a pivot.
HdrContrast hdr_contrast_table_of(const HdrContrastShape& shape);
HdrContrast hdr_contrast_table(float contrast, float pivot);

}  // namespace trevanoke::engine
