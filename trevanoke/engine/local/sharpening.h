// Sharpening of finished renders: the sliders' unsharp-mask parameters through the knot tables
// every sharpening path shares, the bounded pass of SDR renders, the unbounded pass of HDR
// masters, and the noise smoothing that masks ask for.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/base/image.h"
#include "trevanoke/engine/local/detail_masks.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine::sharpening {

// The piecewise-linear value at x through ascending knots, held at the first and last values.
float sharpening_table_lookup(float x, std::span<const float> knots, std::span<const float> values);

// Luminance weights of an image encoded in an OutputSpace (0 sRGB, 1 Adobe RGB, else ProPhoto).
std::array<float, 3> output_luminance_weights(std::uint8_t output_space);

// A normalised Gaussian of 2 radius + 1 taps (three taps of (s, 1 - 2s, s) below sigma 0.5).
struct GaussianKernel {
  int radius = 0;
  std::vector<float> weights;
};
GaussianKernel gaussian_kernel(float sigma);

struct Sharpener {
  float sigma = 1.0f;      // blur sigma at full scale
  float amount = 0.0f;     // detail gain per unit of strength
  float threshold = 0.0f;  // edge masking on the detail magnitude, 0 for none
  float halo = 1.0f;       // detail magnitude added at half strength
  float dark = 0.574f;     // factor on darkening detail

  static Sharpener from_recipe(const model::Recipe& recipe);
  // The change of a pixel's channels for luminance detail d at strength s (inline: the
  // sharpening passes call it for every pixel).
  float delta(float d, float s) const {
    if (s < 0.0f) return -std::min(-s, 1.0f) * d;
    float k = s * amount;
    if (threshold != 0.0f) k = k * std::clamp(std::fabs(d) / threshold, 0.0f, 1.0f);
    const float r = std::fabs(d) / halo;
    const float shaped = d / (1.0f + r * r * r);
    return shaped >= 0.0f ? k * shaped : k * (dark * shaped);
  }
};

}  // namespace trevanoke::engine::sharpening

namespace trevanoke::engine::quality {

// The luminance of every pixel with the weights of the OutputSpace code.
base::Result<base::PlaneF> detail_rows_reduce(base::ImageView3<const float> image,
                                              std::uint8_t output_space);

// Sharpens an output-encoded render in place (channels end in 0..1). `sigma` is the Sharpener's
// sigma times the render's scale. Masks take part when one sets a local sharpness. Fails with
// "Render superseded" when the flag is set on entry or after the pass; the image is then to be
// dropped.
base::Status sharpen_with_radius(base::ImageView3<float> image, const model::Recipe& recipe,
                                 float sigma, const LocalMasks* masks, std::uint8_t output_space,
                                 const std::optional<base::CancelFlag>& cancel = {});
// The same for an HDR master's sRGB-encoded values: ProPhoto luminance, no upper limit.
base::Status sharpen_unbounded(base::ImageView3<float> image, const model::Recipe& recipe,
                               float sigma, const LocalMasks* masks,
                               const std::optional<base::CancelFlag>& cancel = {});

// Blends a 5 × 5 luminance-range filter into every pixel a mask's noise value reaches.
base::Status smooth_mask_noise(base::ImageView3<float> image, const LocalMasks* masks,
                               std::uint8_t output_space);

}  // namespace trevanoke::engine::quality
