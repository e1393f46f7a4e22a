// The whole-image steps that finish a quality render or an HDR master: the Lanczos3 resize that
// keeps highlights above 1, and the resize to an output image clamped to 0..1.
#pragma once

#include <cstdint>
#include <vector>

#include "trevanoke/engine/rendered.h"

namespace trevanoke::engine {

// Float RGB pixels, rows from the top: the samples of an F32 `Rendered`.
struct FloatRgbImage {
  std::vector<RgbF> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The size of a W × H image scaled to a long edge L: (round(W × L ÷ max), round(H × L ÷ max)) in
// 64-bit floats, halves away from zero.
struct ResizeTarget {
  uint32_t width = 0;
  uint32_t height = 0;
};
ResizeTarget resize_target(uint32_t width, uint32_t height, uint32_t long_edge);

// A separable Lanczos3 resize (vertical pass, then horizontal) whose result is clamped to 0..1
// (NaN kept): the resampling of the image library the renders were tuned on, reproduced in its
// float order. An image without pixels, or a target with a zero side, gives no pixels.
FloatRgbImage lanczos3_resize(const FloatRgbImage& image, uint32_t width, uint32_t height);

// The image scaled so its long edge is `long_edge` pixels; unchanged when the long edge is 0 or
// not below the image's. Samples are divided by twice the brightest (NaN ignored) when it is
// above 1 before the resize and multiplied back after, so highlights survive the clamp.
FloatRgbImage resize_keep_highlights(FloatRgbImage image, uint32_t long_edge);

// resize_keep_highlights, then every sample clamped to 0..1 (NaN kept).
FloatRgbImage resize_to_output(FloatRgbImage image, uint32_t long_edge);

}  // namespace trevanoke::engine
