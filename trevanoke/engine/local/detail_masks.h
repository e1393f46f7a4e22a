// The narrow view of a render's evaluated local masks that the detail passes (masked Texture,
// masked sharpening, mask noise smoothing) read: the masks' adjustment vectors and the summed
// adjustment of the masks that reach one pixel.
#pragma once

#include <bit>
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
// `entries` has bit k set when some mask's entry k may be other than zero: those left out are
// zero in every mask, so their sums stay the +0 they start at (+0 plus any product of a zero is
// +0) and are not added up.
struct MaskWeightsView {
  std::span<const std::uint8_t> weights;
  std::span<const LocalVector> adjustments;
  std::uint32_t entries = ~std::uint32_t{0};
};
// The entries some mask's vector sets (non-zero or NaN), as MaskWeightsView::entries.
inline std::uint32_t set_entries(std::span<const LocalVector> adjustments) {
  std::uint32_t bits = 0;
  for (const LocalVector& v : adjustments) {
    for (std::size_t k = 0; k < static_cast<std::size_t>(LOCAL_LEN); ++k) {
      if (v[k] != 0.0f) bits |= std::uint32_t{1} << k;
    }
  }
  return bits;
}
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
    const std::uint32_t all = (std::uint32_t{1} << LOCAL_LEN) - 1;
    for (std::uint32_t bits = m.entries & all; bits != 0; bits &= bits - 1) {
      const auto k = static_cast<std::size_t>(std::countr_zero(bits));
      sum[k] += m.adjustments[j][k] * f;
    }
  }
  return sum;
}
// Entry k of local(m, i) alone, added up in the same order; none when no mask reaches pixel i.
inline std::optional<float> local_entry(const MaskWeightsView& m, std::size_t i, int entry) {
  const std::size_t n = m.adjustments.size();
  const std::uint8_t* w = m.weights.data() + i * n;
  bool reached = false;
  float sum = 0.0f;
  for (std::size_t j = 0; j < n; ++j) {
    if (w[j] == 0) continue;
    reached = true;
    const float f = static_cast<float>(w[j]) / 255.0f;
    sum += m.adjustments[j][static_cast<std::size_t>(entry)] * f;
  }
  if (!reached) return std::nullopt;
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
  // Entry `entry` of local's sum alone; none when no mask reaches the pixel.
  std::optional<float> local_entry(std::size_t pixel, int entry) const {
    return masks::local_entry(view_, pixel, entry);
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
