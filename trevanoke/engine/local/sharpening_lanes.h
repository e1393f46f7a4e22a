// The sharpening passes' loops over a row on the widest vector unit the processor has (chosen at
// run time), each pixel's operations and their order those of the scalar form, so every result
// is bit-identical to it: the luminance of the detail, the taps across a row, and the taps down
// the rows with the change they make to the three channels.
#pragma once

#include <array>
#include <cstddef>

#include "trevanoke/engine/local/sharpening.h"

namespace trevanoke::engine::sharpening {

// out[x] = k0 r[x] + k1 g[x] + k2 b[x] for x below `width`.
void luminance_row(const float* r, const float* g, const float* b, float* out, std::size_t width,
                   const std::array<float, 3>& k);

// The taps across a row of `width` values for the pixels from `first` to `end` - 1, whose taps
// all fall inside the row: out[x] = sum over j of row[x - radius + j] weights[j], tap 0 first,
// from 0.
void blur_across_row(const float* row, float* out, std::size_t first, std::size_t end,
                     const float* weights, int radius);

// One row of the pass down: `rows` the 2 radius + 1 rows of taps (their edges already clamped),
// `lum` the row's luminance, `strengths` each pixel's strength (none: `strength` for all). The
// blur b of each pixel is the taps' sum, tap 0 first, from 0; the change
// `sharpener.delta(lum - b, s)` is added to each of the three channels, the result clamped to
// 0..1 when `bounded`, else held at or above 0.
struct RowDown {
  const float* const* rows = nullptr;
  const float* weights = nullptr;
  int radius = 0;
  const float* lum = nullptr;
  const float* strengths = nullptr;
  float strength = 0.0f;
  std::array<float*, 3> channels{};
  std::size_t width = 0;
  bool bounded = true;
};
void sharpen_row_down(const RowDown& row, const Sharpener& sharpener);

// The lane count of the vector passes on this processor (1: the scalar form only).
std::size_t sharpening_lanes();

}  // namespace trevanoke::engine::sharpening
