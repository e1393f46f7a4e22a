// The narrow view of a render's evaluated local masks that the detail passes (masked Texture,
// masked sharpening, mask noise smoothing) read: the masks' adjustment vectors and the summed
// adjustment of the masks that reach one pixel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "trevanoke/engine/pixel/pixel_stages.h"

namespace trevanoke::engine {

// Entries of the local adjustment vector that only the detail passes read.
inline constexpr int kLocalTexture = 8;
inline constexpr int kLocalClarity = 9;
inline constexpr int kLocalSharpness = 13;
inline constexpr int kLocalNoise = 14;

namespace masks {
// The masks' weights: one byte per mask and pixel, pixel by pixel, and each mask's adjustment.
struct MaskWeightsView {
  std::span<const std::uint8_t> weights;
  std::span<const LocalVector> adjustments;
};
// The summed local adjustment of pixel i, or none when no mask reaches it.
inline std::optional<LocalVector> local(const MaskWeightsView& m, std::size_t i) {
  const std::size_t n = m.adjustments.size();
  if (n == 0) return std::nullopt;
  const std::uint8_t* w = m.weights.data() + i * n;
  bool reached = false;
  for (std::size_t j = 0; j < n; ++j) reached = reached || w[j] != 0;
  if (!reached) return std::nullopt;
  LocalVector sum{};
  for (std::size_t j = 0; j < n; ++j) {
    if (w[j] == 0) continue;
    const float f = static_cast<float>(w[j]) / 255.0f;
    for (std::size_t k = 0; k < static_cast<std::size_t>(LOCAL_LEN); ++k) {
      sum[k] += m.adjustments[j][k] * f;
    }
  }
  return sum;
}
}  // namespace masks

// The masks of a render as the detail passes read them.
class LocalMasks {
 public:
  explicit LocalMasks(masks::MaskWeightsView view) : view_(view) {}
  // Every mask's own adjustment vector (scanned for a non-zero entry before a pass).
  std::span<const LocalVector> adjustments() const { return view_.adjustments; }
  // Whether any mask reaches the pixel (row-major index in the render); when one does, `sum`
  // holds the masks' vectors times weight / 255, added up.
  bool local(std::size_t pixel, LocalVector& sum) const {
    const std::optional<LocalVector> l = masks::local(view_, pixel);
    if (l) sum = *l;
    return l.has_value();
  }

 private:
  masks::MaskWeightsView view_;
};

// Whether any mask's adjustment has a non-zero (or NaN) entry `entry`.
inline bool any_mask_sets(const LocalMasks* masks, int entry) {
  if (masks == nullptr) return false;
  for (const LocalVector& v : masks->adjustments()) {
    if (v[static_cast<std::size_t>(entry)] != 0.0f) return true;
  }
  return false;
}

}  // namespace trevanoke::engine
