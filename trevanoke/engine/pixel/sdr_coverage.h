// The first SDR rendition setting of an HDR edit outside what the measured SDR response
// covers, and the flattening of a retouch shape into one point list with stroke breaks.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "trevanoke/model/recipe.h"
#include "trevanoke/model/retouch.h"

namespace trevanoke::engine {

using model::MaskPoint;
using model::RetouchShape;
using model::SdrRendition;

// The label of the first uncovered setting ("Brightness below −50", "Contrast above +50",
// "Whites above +50", "Positive Shadows", "Negative Highlights", "Clarity",
// "Highlight Saturation"), or none.
std::optional<std::string_view> out_of_range_labels(const SdrRendition& sdr);

struct ShapePoints {
  std::vector<MaskPoint> points;
  std::vector<std::size_t> breaks;  // indices into points where a new stroke begins
  friend bool operator==(const ShapePoints&, const ShapePoints&) = default;
};

ShapePoints flatten_point_lists(const RetouchShape& shape);

}  // namespace trevanoke::engine
