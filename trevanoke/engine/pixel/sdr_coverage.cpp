/*
 * Tests an SDR rendition's sliders in a fixed order and stops at the first one outside its range,
 * so one label comes back even when several settings are out. Separately, it flattens a retouch
 * shape of any kind into one point list, with stroke starts kept as indices.
 */
#include "trevanoke/engine/pixel/sdr_coverage.h"

#include <variant>

namespace trevanoke::engine {
namespace {

using model::PointList;
using model::RetouchBrush;
using model::RetouchSpot;
using model::RetouchStrokes;

// NaN fails both comparisons, so a slider that is not a number counts as out of range and gets its
// label.
bool within(float v, float lo, float hi) {
  return v >= lo && v <= hi;
}

}  // namespace

std::optional<std::string_view> out_of_range_labels(const SdrRendition& s) {
  if (!within(s.brightness, -0.5f, 1.0f)) return "Brightness below −50";
  if (!within(s.contrast, -1.0f, 0.5f)) return "Contrast above +50";
  if (!within(s.whites, -1.0f, 0.5f)) return "Whites above +50";
  if (!within(s.shadows, -1.0f, 0.0f)) return "Positive Shadows";
  if (!within(s.highlights, 0.0f, 1.0f)) return "Negative Highlights";
  if (!(s.clarity == 0.0f)) return "Clarity";
  if (!(s.blend == 0.0f)) return "Highlight Saturation";
  return std::nullopt;
}

ShapePoints flatten_point_lists(const RetouchShape& shape) {
  ShapePoints out;
  if (const auto* spot = std::get_if<RetouchSpot>(&shape.value)) {
    out.points.push_back(spot->center);
  } else if (const auto* brush = std::get_if<RetouchBrush>(&shape.value)) {
    out.points.assign(brush->points.begin(), brush->points.end());
  } else if (const auto* strokes = std::get_if<RetouchStrokes>(&shape.value)) {
    for (const PointList& stroke : strokes->strokes) {
      // The first points get no break. Strokes of 3, 2 and 4 points give breaks 3 and 5.
      if (!out.points.empty()) out.breaks.push_back(out.points.size());
      out.points.insert(out.points.end(), stroke.begin(), stroke.end());
    }
  }
  return out;
}

}  // namespace trevanoke::engine
