// Texture on the photo's linear camera RGB (the global pass from a stored per-pixel detail and
// the masked pass on a rendered image), the preview pyramid's halving, and the below-black clip
// both share with the GPU kernels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/base/image.h"
#include "trevanoke/engine/local/detail_masks.h"
#include "trevanoke/engine/pixel/pixel_colour.h"

namespace trevanoke::engine::texture {

// One step of a stored detail: 2^-13 stop.
inline constexpr float DETAIL_STEP = 0.00012207031f;

// The gain factor of a Texture amount (clamped to -1..1) through the six knots.
float strength(float amount);

// A colour with no negative channel: pulled toward grey until its lowest channel is 0, then
// scaled to the luma of the colour clipped at 0.
Vec3 clip_at_black(const Vec3& rgb);

// The log2 detail of each pixel in DETAIL_STEP units, one plane per channel (R, G, B), each of
// the photo's width × height in row-major order.
struct TextureDetail {
  std::size_t width = 0;
  std::size_t height = 0;
  std::array<std::vector<std::int16_t>, 3> planes;
};

// Multiplies each positive channel by 2^(detail × k), k = strength(amount) × DETAIL_STEP; zero,
// negative and NaN channels are kept. A detail of another size than the photo is refused and the
// photo is left unchanged.
base::Status apply(const TextureDetail& detail, base::ImageView3<float> photo, float k);

// The masked pass on a rendered image: where the masks' Texture delta is not 0, applies the
// change from the global amount to the clamped total, reading the detail bilinearly at the
// pixel's photo position (xs, ys; a NaN x marks a pixel with no position). `g0` is
// strength(global amount). Positions must have one entry per rendered pixel.
base::Status apply_texture_masks(base::ImageView3<float> rendered, const LocalMasks& masks,
                                 std::span<const float> xs, std::span<const float> ys,
                                 float global_amount, float g0, const TextureDetail& detail);

// The masked pass over one row of a sampled region: `samples` three floats a pixel, `positions`
// the pixels' photo positions (x, y; a NaN x marks a pixel with no position), `first_pixel` the
// row's first pixel in the masks' row-major order. `planes` is the photo's Texture detail of
// width × height (in DETAIL_STEP units, as floats); a detail of another size leaves the row as
// it is.
void texture_mask_rows_worker(std::span<float> samples, std::span<const float> positions,
                              std::size_t first_pixel, const LocalMasks& masks, float global_amount,
                              float g0, const std::array<std::span<const float>, 3>& planes,
                              std::size_t width, std::size_t height);

// The next level of a preview pyramid: ceil(w/2) × ceil(h/2), each pixel the mean of a 2 × 2
// block after clip_at_black (the last column or row read twice on an odd edge).
base::Result<base::Image3F> halve(base::ImageView3<const float> photo);

}  // namespace trevanoke::engine::texture
