// Pairing the camera's preview with the photo: measurement renders of the photo and of its
// clipped sensor values, a grid of 4 × 4 cells, the search for where the preview lies over the
// grid (scale, shift and radial terms scored by detail correlation in five regions), the colour
// pairs of the accepted alignment and their split into training and held-out cells.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "trevanoke/core/camera_look/look_gate.h"

namespace trevanoke::core::look {

// The camera's preview in linear ProPhoto RGB with one clip flag per pixel (a decoded 8-bit value
// of 0, 1 or 250 and more), turned to the photo's orientation.
struct ReferencePreview {
  std::vector<Rgb> pixels;
  std::vector<std::uint8_t> flags;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PreviewAlignment {
  float k1 = 0.0f;
  float k2 = 0.0f;
  float offset_x = 0.0f;
  float offset_y = 0.0f;
  float scale = 1.0f;
  std::array<float, 5> correlations{};
  float score = 0.0f;
};

struct PreviewPairs {
  std::uint32_t grid_width = 0, grid_height = 0;
  std::uint32_t render_width = 0, render_height = 0;
  std::vector<Rgb> photo;  // the measurement render's cells
  std::vector<std::uint8_t> usable, train, held_out;
  std::vector<Rgb> preview;       // resampled, linear ProPhoto
  std::vector<Rgb> preview_srgb;  // the same in linear sRGB
  std::vector<Rgb> train_preview;
  std::size_t train_count = 0;
  float colour_fraction = 0.0f;
  bool monochrome = false;
};

// ln(max(v, 0) + 0.001) less the mean of its 5 × 5 neighbourhood; NaN on the two outer rings and
// wherever the neighbourhood holds a NaN value (a gap, which the correlations skip).
std::vector<float> log_detail_map(std::span<const float> values, std::uint32_t width,
                                  std::uint32_t height);

// The preview's summed-area table: (pw + 1) × (ph + 1) entries of R, G, B and flag sums.
struct PreviewTable {
  std::uint32_t width = 0, height = 0;
  std::vector<std::array<double, 4>> sums;
};
PreviewTable preview_table(std::span<const Rgb> pixels, std::span<const std::uint8_t> flags,
                           std::uint32_t width, std::uint32_t height);

struct Resampled {
  std::vector<Rgb> colours;
  std::vector<std::uint8_t> flagged;
};
// The preview laid over a grid of cells: `extent` is the width and height, in cells, of the area
// the preview spans at scale 1 (the whole measurement render, whose rows and columns past the last
// whole cell the grid leaves out); zero takes the grid's own size.
Resampled resample_preview_box(const PreviewTable& table, std::uint32_t grid_width,
                               std::uint32_t grid_height, float scale, std::array<float, 2> k,
                               std::array<float, 2> offset, std::array<float, 2> extent = {});

std::vector<Rgb> select_by_mask(std::span<const Rgb> colours, std::span<const std::uint8_t> mask);
FitResult<void> check_fit_cancelled(const base::CancelFlag* cancel);

// The least centre and quadrant correlations an alignment needs.
using AlignmentThresholds = std::array<float, 2>;

// With thresholds, they replace the fit's own (0.8 and 0.45 with a baseline, else 0.85 and 0.85):
// measurements of a photo whose alignment falls short set them.
FitResult<PreviewPairs> prepare_preview_pairs(const FitPhoto& photo, ReferencePreview preview,
                                              bool has_baseline, const base::CancelFlag* cancel,
                                              const AlignmentThresholds* thresholds = nullptr);

}  // namespace trevanoke::core::look
