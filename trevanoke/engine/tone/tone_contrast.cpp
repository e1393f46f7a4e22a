/*
 * Fits a shape to an SDR curve by scanning it once, then samples that shape at evenly spaced
 * encoded levels. A positive shape records the curve's largest lift and carries it upward as a
 * constant offset. The other shape finds where the curve stops lifting and stretches the range
 * around that level in log2. The shape must be fitted before it is called, because evaluation
 * reads the fitted fields.
 */
#include "trevanoke/engine/tone/tone_contrast.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/develop/hdr_finish.h"
#include "trevanoke/engine/pixel/contrast_curves.h"

namespace trevanoke::engine {

float HdrContrastShape::operator()(float v) const {
  if (positive) {
    const float e = look_encode(v);
    const float y = e <= x_peak ? sdr(e) : e + d_peak;
    return look_decode(y);
  }
  // Maps b to x_c; with a crossing, 16 lands on 1, so levels from there up pass unchanged.
  const float t = x_c * std::exp2(std::log2(std::max(v, 0.0f) / b) / k);
  if (t >= 1.0f) return v;
  const float s = srgb_encode(t);
  const float g = srgb_decode(sdr(s));
  return b * std::exp2(k * std::log2(std::max(g, 1e-9f) / x_c));
}

HdrContrastShape hdr_contrast_shape(float contrast, float pivot) {
  return hdr_contrast_shape_of(&contrast_at, contrast, pivot, contrast > 0.0f);
}

HdrContrastShape hdr_contrast_shape_of(SdrContrastCurve curve, float contrast, float pivot,
                                       bool positive) {
  HdrContrastShape f;
  f.curve = curve;
  f.contrast = contrast;
  f.pivot = pivot;
  f.positive = positive;
  if (f.positive) {
    for (int i = 0; i <= 4096; ++i) {
      const float x = static_cast<float>(i) / 4096.0f;
      const float d = f.sdr(x) - x;
      // The margin keeps the lowest level among near-equal lifts; a curve that never lifts leaves
      // both at 0, an identity.
      if (d > f.d_peak + 1e-6f) {
        f.x_peak = x;
        f.d_peak = d;
      }
    }
    return f;
  }
  for (int i = 1; i <= 2000; ++i) {
    const float v = std::exp2(12.0f * static_cast<float>(i) / 2000.0f - 12.0f);
    const float s = srgb_encode(v);
    if (v >= srgb_decode(f.sdr(s))) {
      f.x_c = v;
      f.crossing = true;
      break;
    }
  }
  f.b = 1.671f * f.x_c;
  // Solves for t = 1 at v = 16: x_c = 0.25 gives b = 0.418 and k = 5.26 / 2 = 2.63.
  f.k = std::log2(16.0f / f.b) / std::max(std::log2(1.0f / f.x_c), 1e-6f);
  // With a crossing g stays at most 1 and the output at most 16; without one the exponent is held
  // (see kHdrContrastMaxExponent).
  if (!f.crossing) f.k = std::min(f.k, kHdrContrastMaxExponent);
  return f;
}

HdrContrast hdr_contrast_table(float contrast, float pivot) {
  return hdr_contrast_table_of(hdr_contrast_shape(contrast, pivot));
}

HdrContrast hdr_contrast_table_of(const HdrContrastShape& f) {
  HdrContrast out;
  out.table.resize(HDR_CONTRAST_SAMPLES + 1);
  for (int i = 0; i < HDR_CONTRAST_SAMPLES; ++i) {
    const float e = static_cast<float>(i) * HDR_CONTRAST_TOP_ENCODED / 2048.0f;
    out.table[static_cast<std::size_t>(i)] = look_encode(f(look_decode(e)));
  }
  out.table[HDR_CONTRAST_SAMPLES] = look_encode(f(16.000006f));
  out.value_at_16 = f(16.0f);
  out.slope = f.positive ? 1.0f : std::max((f(16.0f) - f(15.84f)) / 0.16f, 0.0f);
  return out;
}

}  // namespace trevanoke::engine
