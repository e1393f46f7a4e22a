/*
 * Applies Contrast by reading measured curves that share one pivot, the chart's. contrast_at bends
 * its input with a power in gamma22 space so that the caller's pivot lands on the chart's, blends
 * two neighbouring curves, then undoes the bend. local_contrast_table packs the same rows into one
 * flat array.
 */
#include "trevanoke/engine/pixel/contrast_curves.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/pixel/pixel_colour.h"

namespace trevanoke::engine {
namespace {

constexpr std::array<std::array<float, kContrastSamples>, 6> kFamily = {{
#include "trevanoke/engine/pixel/contrast_family_table.inc"
}};

float clamp01(float v) {
  return std::clamp(v, 0.0f, 1.0f);
}

// A measured row at x, linear between samples and half a sample beyond the ends.
float row_value(const std::array<float, kContrastSamples>& r, float x) {
  // x = 0 gives u = −0.5 and x = 1 gives 63.5; holding i to 0..62 extends the end segments outward
  // and keeps r[i + 1] inside the row.
  const float u = std::clamp(64.0f * x - 0.5f, -0.5f, 63.5f);
  const int i = std::clamp(static_cast<int>(std::floor(u)), 0, 62);
  return clamp01(r[i] + (r[i + 1] - r[i]) * (u - static_cast<float>(i)));
}

}  // namespace

const std::array<std::array<float, kContrastSamples>, 6>& contrast_family() {
  return kFamily;
}

std::array<float, 391> local_contrast_table() {
  std::array<float, 391> t{};
  std::copy(kContrastPositions.begin(), kContrastPositions.end(), t.begin());
  for (int r = 0; r < 6; ++r)
    std::copy(kFamily[r].begin(), kFamily[r].end(), t.begin() + 6 + 64 * r);
  t[390] = kContrastChartPivot;
  return t;
}

float gamma22(float v) {
  return std::pow(srgb_decode(clamp01(v)), 1.0f / 2.2f);
}

float from_gamma22(float w) {
  return srgb_encode(std::pow(clamp01(w), 2.2f));
}

float contrast_at(float s, float pivot, float x) {
  if (s == 0.0f) return x;
  // Chosen so that gamma22(pivot)^kappa equals the chart pivot's gamma22; a finite, nonzero kappa
  // needs a pivot strictly between 0 and 1.
  const float kappa = kContrastChartLnPivot / std::log(gamma22(pivot));
  const float moved = from_gamma22(clamp01(std::pow(gamma22(x), kappa)));
  const float sc = std::clamp(s, -1.0f, 1.0f);
  // Bracket among -1, -0.5, -0.25, 0, 0.25, 0.5, 1; index 3 is the identity.
  static constexpr std::array<float, 7> kAll = {-1.0f, -0.5f, -0.25f, 0.0f, 0.25f, 0.5f, 1.0f};
  // For s = 0.3 the scan stops at j = 4 with t = 0.2, a fifth of the way from row 3 (0.25) to row
  // 4 (0.5).
  int j = 0;
  while (j < 5 && !(kAll[j + 1] >= sc)) ++j;
  const float t = (sc - kAll[j]) / (kAll[j + 1] - kAll[j]);
  const auto value_at = [&](int p) {
    if (p == 3) return moved;
    return row_value(kFamily[p < 3 ? p : p - 1], moved);
  };
  const float y0 = value_at(j), y1 = value_at(j + 1);
  const float y = y0 + (y1 - y0) * t;
  return from_gamma22(clamp01(std::pow(gamma22(y), 1.0f / kappa)));
}

}  // namespace trevanoke::engine
