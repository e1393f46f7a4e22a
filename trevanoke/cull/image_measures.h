// The cull's measures of one photo's analysis image: the luminance plane, the spread of the
// Laplacian as the sharpness of a rectangle or of a whole photo judged without faces, and the
// 64-bit difference hashes (whole photo, centre, face region) that the burst grouping compares.
// Also the separable triangle-filter resize they and the crop analysis share.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "trevanoke/faces/face_model.h"

namespace trevanoke::cull {

using faces::Face;
using faces::RgbImage;
using faces::RgbView;

// The image resized to exactly width × height with a triangle filter whose support widens with
// the reduction (vertical pass into floating point first, then horizontal), each sample rounded
// (halves away from zero) and held to 0 … 255; an image of that size already is copied. The image
// must be valid and both sizes non-zero.
RgbImage resize_triangle(const RgbView& image, uint32_t width, uint32_t height);

// The rectangle [left, left + width) × [top, top + height) of the image, clipped to it.
RgbImage copy_region(const RgbView& image, uint32_t left, uint32_t top, uint32_t width,
                     uint32_t height);

// W × H values in 0 … 1, row-major: (B·0.0722 + (G·0.7152 + R·0.2126)) / 255 in single precision.
std::vector<float> luminance_plane(const RgbView& image);

// 1 − e^(−18 σ), σ the standard deviation of the 4-neighbour Laplacian over the rectangle
// [x0, x1) × [y0, y1) kept one pixel inside the image (every second row and column above 120,000
// pixels); 0 for a rectangle of at most two rows or columns.
float region_sharpness(std::span<const float> luminance, uint64_t width, uint64_t height,
                       uint64_t x0, uint64_t y0, uint64_t x1, uint64_t y1);

// The mean of the four sharpest of 16 cells over the central 70 % of each dimension.
float photo_sharpness(std::span<const float> luminance, uint64_t width, uint64_t height);

// The image reduced to 9 × 8; bit 8y + x is set when pixel (x, y) is brighter than (x + 1, y).
uint64_t difference_hash(const RgbView& image);

// The difference hash of the centre half of the image (9 pixels wide below 20 columns), or of the
// whole image below 16 pixels on a side.
uint64_t center_hash(const RgbView& image);

// The difference hash of the region around the largest face (joined by the second largest when
// that has at least 0.3 of its area) padded by a tenth on each side; none when the image is below
// 16 pixels on a side, no face is 12 × 12 pixels or more, or the padded region is under 12 pixels.
std::optional<uint64_t> face_region_hash(const RgbView& image, std::span<const Face> faces);

// The number of differing bits.
inline uint32_t hash_distance(uint64_t a, uint64_t b) {
  return static_cast<uint32_t>(std::popcount(a ^ b));
}

}  // namespace trevanoke::cull
