// The Clarity bilateral grid: edge-aware local means of a log2 luminance plane at four spatial
// scales, built per luminance level (block-mean downsampling and a three-box blur of weighted
// planes) and sliced per sample.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace trevanoke::engine::clarity {

struct ClarityGridParams {
  float lmin = 0.0f;
  std::size_t level_count = 2;
  std::array<float, 4> sigma{};
  std::array<std::size_t, 4> cell{};
};
// The parameters for a W × H plane L (NaN samples skipped); a plane without a finite sample
// reads as 0.
ClarityGridParams clarity_grid_params(std::span<const float> logs, std::size_t width,
                                      std::size_t height);

struct ClarityScaleGrid {
  std::vector<float> values;
  std::size_t gw = 0, gh = 0, cell = 1;
};
using ClarityLevel = std::array<ClarityScaleGrid, 4>;

ClarityLevel build_clarity_level(const ClarityGridParams& p, std::span<const float> logs,
                                 std::size_t width, std::size_t height, std::size_t level);
float sample_clarity_grid(const ClarityScaleGrid& grid, std::size_t x, std::size_t y);
float slice_clarity_levels(const ClarityGridParams& p, std::span<const float> logs,
                           std::size_t width, const std::vector<ClarityLevel>& levels,
                           std::size_t scale, std::size_t i);

// The four edge-aware mean planes P0..P3 of L (levels built in parallel, then each scale sliced).
std::array<std::vector<float>, 4> clarity_scale_planes(std::span<const float> logs,
                                                       std::size_t width, std::size_t height);

// Primitives: the mean of every cell × cell block (border blocks average what they hold), the
// three-box blur (a copy below sigma 0.5) and the transpose.
std::vector<float> block_mean_downsample(std::span<const float> v, std::size_t width,
                                         std::size_t height, std::size_t cell, std::size_t& gw,
                                         std::size_t& gh);
std::vector<float> three_box_blur(std::span<const float> v, std::size_t width, std::size_t height,
                                  float sigma);
std::vector<float> transpose_plane(std::span<const float> v, std::size_t width, std::size_t height);

}  // namespace trevanoke::engine::clarity
