// Suppression of false colour in fine stripes after the X-Trans demosaic: areas whose luminance
// varies at close to one cycle per three pixels have their colour differences pulled toward the
// local ratio of colour difference to luminance, keeping the luminance.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/base/image.h"

namespace trevanoke::decode {

inline constexpr std::size_t kStripeBandRows = 256;

struct StripeCorrection {
  uint64_t index = 0;  // row × width + column
  std::array<float, 3> rgb{};
};

// The corrections of band c (rows 256c .. 256c + 255), in row-major order; possibly none.
std::vector<StripeCorrection> suppress_stripe_color_band(base::ImageView3<const float> image,
                                                         std::size_t band);

// Every band in parallel, then every correction written over the image.
base::Status suppress_stripe_color(base::Image3F& image);

// The map of sums over the (2rh + 1) × (2rv + 1) window around each cell of a rows × columns
// map, indices outside clamped to the map.
std::vector<float> box_sum_clamped(const std::vector<float>& map, std::size_t rows,
                                   std::size_t columns, int rh, int rv);

struct StripeResponse {
  float power = 0;
  float variance = 0;
};
// The peak normalised power of the two frequency filters and the windowed variance of the 12
// values around position a of the signal (indices clamped).
StripeResponse stripe_response(const float* signal, std::size_t n, std::ptrdiff_t a);

}  // namespace trevanoke::decode
