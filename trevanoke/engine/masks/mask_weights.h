// The weights of a render's prepared masks over a region of its output: one byte per mask and
// pixel, with the four-to-a-word packed copy the GPU paths read, built on first request.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "trevanoke/engine/geometry/region_sampling.h"
#include "trevanoke/engine/masks/mask_set.h"

namespace trevanoke::engine {

// A rectangle of output pixels.
struct MaskRegion {
  std::uint32_t x0 = 0, y0 = 0, width = 0, height = 0;
};

class MaskWeights {
 public:
  MaskWeights(std::vector<LocalVector> adjustments, std::size_t masks,
              std::shared_ptr<const std::vector<std::uint8_t>> weights)
      : adjustments_(std::move(adjustments)), masks_(masks), weights_(std::move(weights)) {}

  const std::vector<LocalVector>& adjustments() const { return adjustments_; }
  std::size_t mask_count() const { return masks_; }
  // Pixels row-major, the bytes of a pixel consecutive in mask order.
  const std::shared_ptr<const std::vector<std::uint8_t>>& weights() const { return weights_; }
  // The packed copy, built once by the first caller (concurrent callers wait for it).
  const std::shared_ptr<const std::vector<std::uint32_t>>& packed() const;

 private:
  std::vector<LocalVector> adjustments_;
  std::size_t masks_;
  std::shared_ptr<const std::vector<std::uint8_t>> weights_;
  mutable std::once_flag packed_once_;
  mutable std::shared_ptr<const std::vector<std::uint32_t>> packed_;
};

// What the evaluation reads of the render: the photo (its pixel size and mask frame), the view
// geometry with its output size, and the lens model (none without a lens correction).
struct MaskRender {
  const MaskPhoto* photo = nullptr;
  const GeometryView* geometry = nullptr;
  std::uint32_t out_width = 1, out_height = 1;
  const LensModel* lens = nullptr;
};

// The weights of every mask of the set at every pixel of the region. `colours` (sRGB-encoded,
// one triple per region pixel, row-major) feeds the colour and luminance ranges; empty means
// none was rendered, and those components weigh 0.
std::shared_ptr<const MaskWeights> evaluate_mask_weights(const MaskSet& set,
                                                         const MaskRender& render,
                                                         const MaskRegion& region,
                                                         std::span<const Vec3> colours = {});

// One row of the region: mask_count × width bytes.
void mask_weights_rows_worker(const MaskSet& set, const MaskRender& render,
                              const MaskRegion& region, std::span<const Vec3> colours,
                              std::uint32_t row, std::span<std::uint8_t> out);

// ⌈M / 4⌉ words a pixel, mask 4w + k in bits 8k .. 8k + 7 of word w; unused bytes 0.
std::shared_ptr<const std::vector<std::uint32_t>> pack_mask_weights(
    std::size_t masks, std::span<const std::uint8_t> weights);

// Oklab of an sRGB-encoded colour, each channel clamped to 0..1 first.
Vec3 oklab_from_srgb(const Vec3& encoded);

}  // namespace trevanoke::engine
