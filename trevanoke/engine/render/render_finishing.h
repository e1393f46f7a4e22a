// The whole-image steps that finish a quality render or an HDR master: uncovered pixels marked,
// the masks' local Noise, the unbounded sharpening of HDR masters, the Lanczos3 resize that keeps
// highlights above 1, and the resize to an output image clamped to 0..1.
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

// The five parameters of the per-pixel sharpening, in this order.
struct SharpenerParameters {
  float radius_factor = 0;
  float amount = 0;
  float threshold = 0;
  float halo = 0;
  float dark = 0;
};

// The sharpening workers of the local-contrast code that the finishing steps drive; the lead
// connects them to that code.
class DetailServices {
 public:
  virtual ~DetailServices() = default;
  // The piecewise-linear value of a slider over knots (binary search, fraction clamped to 0..1).
  virtual float sharpening_table_lookup(float value, std::span<const float> knots,
                                        std::span<const float> values) const = 0;
  // The Gaussian kernel of the GPU sharpening with this sigma.
  virtual std::vector<float> gaussian_kernel(float sigma) const = 0;
  // One row of the blurred luminance (the sharpening's blur pass).
  virtual void sharpen_rows_worker(std::span<const float> luminance, uint32_t width,
                                   uint32_t height, std::span<const float> kernel, uint32_t row,
                                   std::span<float> out) const = 0;
  // One row of the unbounded sharpening with the masks' local Sharpness (null without masks):
  // results held at 0 from below only.
  virtual void detail_mask_rows_worker(std::span<const RgbF> pixels,
                                       std::span<const float> luminance,
                                       std::span<const float> blurred, uint32_t width,
                                       const SharpenerParameters& sharpener,
                                       const MaskWeights* masks, uint32_t row,
                                       std::span<RgbF> out) const = 0;
  // One row of the masks' local Noise, reading the untouched copy.
  virtual void detail_rows_worker(std::span<const RgbF> copy, uint32_t width, uint32_t height,
                                  const MaskWeights& masks, const std::array<float, 3>& luminance,
                                  uint32_t row, std::span<RgbF> out) const = 0;
};

// The sharpening parameters of a recipe through the sharpening tables: radius factor RA(r),
// amount DA(d) × RB(r) × 4.872, threshold MA(m), halo DB(d) × 0.0863, dark 0.574.
SharpenerParameters sharpener_parameters(const model::Recipe& recipe,
                                         const DetailServices& services);

// The masks' local Noise over the image, when a mask has a non-zero one.
void apply_mask_noise(FloatRgbImage& image, const MaskWeights* masks, uint32_t space,
                      const DetailServices& services);

// The CPU reference of the HDR sharpening: nothing when no mask has local Sharpness and the
// recipe's sharpening is 0; "Render superseded" when the flag is set before or after the passes.
base::Status sharpen_unbounded(FloatRgbImage& image, const model::Recipe& recipe,
                               float radius_pixels, const MaskWeights* masks,
                               const base::CancelFlag* cancel, const DetailServices& services);

// What mark_outside reads of the render; the photo's coverage is its camera-data mask.
struct CoverageRender {
  const SamplingPhoto* photo = nullptr;
  const LensModel* lens = nullptr;
  const ViewGeometry* geometry = nullptr;
  const SamplingServices* services = nullptr;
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
