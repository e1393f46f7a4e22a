// The sampling header of the GPU region-sampling shader: 59 floats in 31 named ranges, followed
// by the tables its slots point into, and the lens part of it built from a photo's sampler.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "trevanoke/engine/geometry/region_sampling.h"

namespace trevanoke::engine::sampling {

struct Range {
  std::string_view name;
  std::size_t first;
  std::size_t end;  // exclusive
};

inline constexpr std::size_t kHeaderLen = 59;
inline constexpr std::array<Range, 31> HEADER = {{
    {"WIDTH", 0, 1},
    {"HEIGHT", 1, 2},
    {"OUT", 2, 4},
    {"REGION", 4, 8},
    {"SPREAD", 8, 9},
    {"CROP", 9, 13},
    {"ORIENTED", 13, 15},
    {"ZOOM", 15, 16},
    {"SIN", 16, 17},
    {"COS", 17, 18},
    {"TURNS", 18, 19},
    {"FLIP", 19, 21},
    {"INSET", 21, 25},
    {"TRANSFORM", 25, 26},
    {"HOMOGRAPHY", 26, 35},
    {"LENS", 35, 36},
    {"CENTER", 36, 38},
    {"HALF", 38, 39},
    {"FILL", 39, 40},
    {"AMOUNT", 40, 41},
    {"DISTORTION", 41, 43},
    {"RED", 43, 45},
    {"BLUE", 45, 47},
    {"VIGNETTING", 47, 49},
    {"VIGNETTING_AMOUNT", 49, 50},
    {"GAIN_MAP", 50, 51},
    {"COUNT", 51, 52},
    {"MANUAL", 52, 55},
    {"XTRANS", 55, 56},
    {"COVERAGE", 56, 58},
    {"PHOTO_Y0", 58, 59},
}};
// Halving steps of the shader's binary search over a radial table of at most 256 knots.
inline constexpr int kRadialSteps = 9;

// Slots 35 to 50 (LENS .. GAIN_MAP) for a photo's sampler (none: no lens correction applies),
// appending the lens tables to `tables`, which follows the header.
std::array<float, 16> lens_gpu_params(const Sampler* sampler, std::vector<float>& tables);

}  // namespace trevanoke::engine::sampling
