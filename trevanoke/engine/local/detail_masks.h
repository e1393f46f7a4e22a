// The narrow view of a render's evaluated local masks that the detail passes (masked Texture,
// masked sharpening, mask noise smoothing) read: the masks' adjustment vectors and the summed
// adjustment of the masks that reach one pixel.
#pragma once

#include <cstddef>
#include <span>

#include "trevanoke/engine/pixel/pixel_stages.h"

namespace trevanoke::engine {

// Entries of the local adjustment vector that only the detail passes read.
inline constexpr int kLocalTexture = 8;
inline constexpr int kLocalClarity = 9;
inline constexpr int kLocalSharpness = 13;
inline constexpr int kLocalNoise = 14;

class LocalMasks {
 public:
  virtual ~LocalMasks() = default;
  // Every mask's own adjustment vector (scanned for a non-zero entry before a pass).
  virtual std::span<const LocalVector> adjustments() const = 0;
  // Whether any mask reaches the pixel (row-major index in the render); when one does, `sum`
  // holds the masks' vectors times weight / 255, added up.
  virtual bool local(std::size_t pixel, LocalVector& sum) const = 0;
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
