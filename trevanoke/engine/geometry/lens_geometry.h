// The two numbers a renderer takes from a chosen lens correction besides its tables: the zoom
// that keeps the corrected frame free of empty edges, and each colour channel's radius scale.
#pragma once

#include <array>
#include <optional>
#include <utility>

#include "trevanoke/model/lens_correction.h"

namespace trevanoke::engine {

using model::LensCorrection;
using model::RadialTable;

// A frame rectangle in pixels.
struct FrameRect {
  float left = 0.0f;
  float top = 0.0f;
  float right = 0.0f;
  float bottom = 0.0f;
};

// The scale that keeps the image corrected with the distortion table (scaled by `amount`) free
// of empty edges: the base zoom when the mapping folds back before the corner, else the largest
// scale whose frame edges all map inside the frame (with `fit_to_frame`) or the image. 1 without
// a distortion table or for an empty image.
float lens_correction_fill_scale(const LensCorrection& correction, bool fit_to_frame, float amount,
                                 float width, float height, const FrameRect& frame);

// A replacement pair of chromatic-aberration tables (red, blue).
using CaTablePair = std::pair<const RadialTable*, const RadialTable*>;

// The factors (red, green, blue) by which each channel's sampling radius is scaled at radius r
// (half-diagonal units). No allocation.
std::array<float, 3> lens_channel_scales(const LensCorrection& correction, float radius,
                                         float amount,
                                         std::optional<CaTablePair> replacement = std::nullopt);

}  // namespace trevanoke::engine
