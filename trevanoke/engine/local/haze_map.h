// The smoothing filters of the haze measurement: a square minimum filter, the three-box blur,
// block means, the bilateral grid that smooths a scene-referred haze map along luminance edges
// and the guided filter that turns a rendered photo's map into a per-pixel linear model.
// Planes are W × H floats in row-major order; every filter returns a new plane.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace trevanoke::engine {

using HazePlane = std::vector<float>;

// The box mean of a plane over the (2R + 1) × (2R + 1) window, edge samples repeated (the
// local-contrast code's filter, handed in by the caller).
using BoxMeanFn = HazePlane (*)(std::span<const float> plane, std::uint32_t width,
                                std::uint32_t height, std::uint32_t radius);

HazePlane min_filter(std::span<const float> v, std::uint32_t w, std::uint32_t h, std::uint32_t r);

// Three box passes along every row of length `length` with half width r.
HazePlane box_blur_rows(std::span<const float> v, std::uint32_t length, std::uint32_t r);
HazePlane transpose_plane(std::span<const float> v, std::uint32_t w, std::uint32_t h);
// A Gaussian-like blur of standard deviation sigma (samples); below 0.5 a copy.
HazePlane three_box_blur(std::span<const float> v, std::uint32_t w, std::uint32_t h, float sigma);

struct HazeLevel {
  std::vector<float> values;
  std::uint32_t gw = 0, gh = 0;
};
// The mean of every cell × cell block (blocks cut by the borders average what they hold).
HazeLevel block_mean_downsample(std::span<const float> v, std::uint32_t w, std::uint32_t h,
                                std::uint32_t cell);
// A level's bilinear value at full-resolution pixel (x, y).
float sample_haze_level(std::uint32_t cell, const HazeLevel& level, std::uint32_t x,
                        std::uint32_t y);

// The estimate smoothed over space (sigma pixels) and over the guide (range sigma 2).
HazePlane bilateral_haze_map(std::span<const float> guide, std::span<const float> estimate,
                             std::uint32_t w, std::uint32_t h, float sigma);

struct GuidedHazeMap {
  HazePlane slope;
  HazePlane offset;
};
// The guided filter (epsilon 0.02) of the estimate by the guide with box radius R.
GuidedHazeMap guided_haze_map(std::span<const float> guide, std::span<const float> estimate,
                              std::uint32_t w, std::uint32_t h, std::uint32_t radius,
                              BoxMeanFn box_mean);

}  // namespace trevanoke::engine
