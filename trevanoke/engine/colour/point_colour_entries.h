// Point Color entries: the recipe's swatches turned into the per-render entries the pixel
// stage applies (hue in radians, luminance sRGB-encoded, selection scales and ramps, shifts in
// radians and log2).
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "trevanoke/engine/pixel/pixel_stages.h"
#include "trevanoke/model/point_colour.h"

namespace trevanoke::engine {

struct PointColorEntry {
  float hue = 0, saturation = 0, luminance = 0;
  float hue_scale = 1, saturation_scale = 1, luminance_scale = 1;
  std::array<float, 4> hue_ramp{}, saturation_ramp{}, luminance_ramp{};
  float turn = 0, log_saturation = 0, log_value = 0;
  float variance = 0;
  bool visualize = false;
};

// The entries of the first eight swatches that are valid and active, in order; none when no
// swatch is active.
std::optional<std::vector<PointColorEntry>> build_point_color_entries(
    std::span<const model::PointColor> swatches);

// The pixel stages' form of an entry.
PointSwatch point_swatch(const PointColorEntry& entry);

}  // namespace trevanoke::engine
