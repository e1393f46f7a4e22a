// The whole-image steps that finish a quality render or an HDR master: uncovered pixels marked,
// the Lanczos3 resize that keeps highlights above 1, and the resize to an output image clamped
// to 0..1. (The sharpening and the masks' local Noise are the local-contrast code's, in
// local/sharpening.h.)
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/engine/geometry/region_sampling.h"
#include "trevanoke/engine/masks/mask_weights.h"
#include "trevanoke/engine/pixel/rendered.h"
#include "trevanoke/model/recipe.h"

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
// not below the image's. Samples are divided by twice the brightest finite one when it is
// above 1 before the resize and multiplied back after, so highlights survive the clamp.
FloatRgbImage resize_keep_highlights(FloatRgbImage image, uint32_t long_edge);

// resize_keep_highlights, then every sample clamped to 0..1 (NaN kept).
FloatRgbImage resize_to_output(FloatRgbImage image, uint32_t long_edge);

// Whether resize_keep_highlights leaves an image of this size as it is: resize_to_output then
// only clamps its samples (clamp_to_output).
bool resize_keeps_size(uint32_t width, uint32_t height, uint32_t long_edge);

// A sample clamped to 0..1 as resize_to_output clamps it: NaN falls through both tests.
inline float clamp_to_output(float v) {
  if (v < 0.0f) return 0.0f;
  if (v > 1.0f) return 1.0f;
  return v;
}

// What mark_outside reads of the render; the photo's coverage is its camera-data mask.
struct CoverageRender {
  const SamplingPhoto* photo = nullptr;
  const LensModel* lens = nullptr;
  const GeometryView* geometry = nullptr;
  uint32_t out_width = 1, out_height = 1;
};
// A rectangle of the output in output pixels.
struct RenderRegion {
  uint32_t left = 0, top = 0, width = 0, height = 0;
};

// The region widened by the margin on each side and clipped to an output of this size.
RenderRegion expand_region(const RenderRegion& r, uint32_t margin, uint32_t out_w, uint32_t out_h);

// Sets every sample of a pixel of the region that no part of the photo covers to NaN. Only a
// perspective transform, a manual distortion or a camera-data mask can uncover a pixel; without
// them no position is mapped.
void mark_outside(std::span<RgbF> pixels, const CoverageRender& render, const RenderRegion& region);

}  // namespace trevanoke::engine
