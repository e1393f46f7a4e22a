// The measured Contrast family and `contrast_at`, Contrast at any slider value and pivot, shared
// by a mask's Contrast in the per-pixel develop and the tone stage's Contrast tables.
#pragma once

#include <array>

namespace trevanoke::engine {

// The six measured slider positions; 0, the identity, has no row.
inline constexpr std::array<float, 6> kContrastPositions = {-1.0f, -0.5f, -0.25f,
                                                            0.25f, 0.5f,  1.0f};
inline constexpr int kContrastSamples = 64;
// The chart's pivot (sRGB-encoded) and ln gamma22 of it.
inline constexpr float kContrastChartPivot = 0.5559f;
inline constexpr float kContrastChartLnPivot = -0.596032023f;

// Row r (position kContrastPositions[r]), sample k at the encoded input (k + 0.5) / 64.
const std::array<std::array<float, kContrastSamples>, 6>& contrast_family();

// The 391-value local Contrast table of the GPU parameters: the six positions, the six rows,
// then the chart pivot.
std::array<float, 391> local_contrast_table();

// (sRGB decoding of clamp(v, 0, 1))^(1/2.2) and its inverse.
float gamma22(float v);
float from_gamma22(float w);

// Contrast slider s (−1..1) at pivot `pivot` applied to the sRGB-encoded x; s exactly 0 gives x.
float contrast_at(float s, float pivot, float x);

}  // namespace trevanoke::engine
