// Demosaicing: the 48 × 48 colour filter table, the mosaic input, the Bayer path (a green plane
// by gradient-weighted estimates, then red and blue by colour differences), the choice between
// it and the X-Trans path, and the three half-size reducers of quick developments.
#pragma once

#include <array>
#include <cstdint>

#include "trevanoke/base/error.h"
#include "trevanoke/base/image.h"

namespace trevanoke::decode {

using Rgb = std::array<float, 3>;

inline constexpr std::size_t kCfaPeriod = 48;

// Entry [r][c] is the colour (0 red, 1 green, 2 blue) of every pixel at row y, column x with
// y mod 48 = r and x mod 48 = c.
struct CfaPattern {
  std::array<uint8_t, kCfaPeriod * kCfaPeriod> cells{};

  uint8_t at(std::size_t y, std::size_t x) const {
    return cells[(y % kCfaPeriod) * kCfaPeriod + (x % kCfaPeriod)];
  }
  // The table repeating a pattern of rows × columns colour indices (3, the second green, is
  // written as 1). The pattern must hold rows × columns entries.
  static CfaPattern repeat(const uint8_t* pattern, std::size_t rows, std::size_t columns);
};

// The demosaic's input: one float per pixel (1.0 is the white level before the gains), the
// colour of each pixel and the gains multiplied into the samples (the clip level of each colour).
struct Mosaic {
  base::PlaneView<const float> samples;
  const CfaPattern* pattern = nullptr;
  Rgb gains{1, 1, 1};
};

// True when the table is 2 × 2 periodic and exactly two of its first four cells are green.
bool is_bayer(const CfaPattern& pattern);

// The RGB image of the mosaic's size: the Bayer path for Bayer tables, else the X-Trans path
// and the stripe suppression. Fails only when the image cannot be allocated.
base::Result<base::Image3F> demosaic(const Mosaic& mosaic);

// The Bayer path alone (the table must pass is_bayer).
base::Result<base::Image3F> demosaic_bayer(const Mosaic& mosaic);

// One pixel of a half-size image of ceil(width / 2) × ceil(height / 2), from the 2 × 2 block at
// (min(2x, width - 2), min(2y, height - 2)), clamped at 0 and cut to the image.
Rgb half_size_bayer_pixel(const Mosaic& mosaic, std::size_t x, std::size_t y);
Rgb half_size_rgb_pixel(base::ImageView3<const float> rgb, std::size_t x, std::size_t y);
Rgb half_size_grey_pixel(base::PlaneView<const float> grey, std::size_t x, std::size_t y);

// The half-size image mapped over every output pixel in parallel.
base::Result<base::Image3F> half_size_bayer(const Mosaic& mosaic);
base::Result<base::Image3F> half_size_rgb(base::ImageView3<const float> rgb);
base::Result<base::Image3F> half_size_grey(base::PlaneView<const float> grey);

// The mirrored position of index i in a dimension of n (n > 0): -k becomes k, n - 1 + k becomes
// n - 1 - k, then the result is clamped into 0..n - 1.
inline std::size_t mirror_index(std::ptrdiff_t i, std::size_t n) {
  const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(n) - 1;
  if (i < 0) i = -i;
  if (i > last) i = 2 * last - i;
  if (i < 0) i = 0;
  if (i > last) i = last;
  return static_cast<std::size_t>(i);
}

}  // namespace trevanoke::decode
