// Infrared dust repair: the pixels whose infrared sample falls clearly below the local
// background are marked, cleaned and widened, refused when they cover too much of the frame,
// split into spots (large ones into 128-pixel tiles with a margin of clean context) and each
// spot refilled, from a matching clean area around it or by a smooth log-domain fill.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/base/image.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/retouch/infrared_analysis.h"

namespace trevanoke::engine {

// One spot or tile to refill: its pixel indices (row-major) and their box, exclusive ends.
struct DustRegion {
  std::shared_ptr<const std::vector<uint64_t>> pixels;
  uint64_t min_x = 0, min_y = 0, end_x = 0, end_y = 0;
  uint64_t margin = 0;
};

// What every fill of one repair reads.
struct FillContext {
  const base::CancelFlag* cancel = nullptr;
  const base::Image3F* pixels = nullptr;  // the working copy
  uint64_t width = 0, height = 0;
  const std::vector<uint8_t>* mask = nullptr;      // 1 where a pixel belongs to a spot
  const std::vector<uint8_t>* interior = nullptr;  // the analysis's interior map
  bool rendered = false;                           // work on rendered colours
};

struct RepairedPixel {
  uint64_t index = 0;
  std::array<float, 3> colour{};
};

// 1 where the pixel and its four neighbours are set and it is not on the image's border.
std::vector<uint8_t> erode_dust_mask(const std::vector<uint8_t>& mask, std::size_t w,
                                     std::size_t h);
// 1 where the pixel or a neighbour inside the image is set.
std::vector<uint8_t> dilate_dust_mask(const std::vector<uint8_t>& mask, std::size_t w,
                                      std::size_t h);

// The new colours of one region's pixels, in the region's order. "Render superseded" when the
// cancel flag is set as the fill starts.
base::Result<std::vector<RepairedPixel>> fill_dust_region(const FillContext& context,
                                                          const DustRegion& region);

// The light with its dust repaired; none when the analysis was rejected or the dust covers more
// than 2 % of the interior. "Render superseded" when cancelled.
base::Result<std::optional<std::shared_ptr<const decode::DevelopedPhoto>>> repair_infrared_dust(
    const decode::DevelopedPhoto& light, const base::Plane16& page,
    const InfraredAnalysis& analysis, float dust_ratio, const base::CancelFlag* cancel);

}  // namespace trevanoke::engine
