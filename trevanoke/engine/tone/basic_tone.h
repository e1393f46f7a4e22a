// The Basic tone set-up: the contrast pivot of a rendered photo, from its measurement copy
// developed through the scene part of the develop and box-averaged into a grid 48 cells wide.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "trevanoke/engine/tone/tone_range_workers.h"
#include "trevanoke/engine/tone/tone_records.h"

namespace trevanoke::engine {

// Mean triples of a w × h image (row order) on a grid 48 cells wide; empty when w or h is 0.
BoxGrid box_average_48_columns(const std::vector<Vec3>& pixels, std::size_t width,
                               std::size_t height);

// The pivot of a grid of encoded colours (0.535 for no cells).
float pivot_from_grid(const std::vector<Vec3>& cells);

// The settings the pivot is measured with: exposure, whites, blacks, saturation and vibrance 0
// and HDR editing off.
model::Recipe basic_tone_recipe(const model::Recipe& recipe);

// The contrast pivot of a request: the measurement's pivot for a raw photo, measured for a
// rendered one (always within 0.3 .. 0.75).
float basic_tone_stage(const ToneRequest& request, const model::Recipe& recipe,
                       const ProfileRenderSetup& setup, const ToneKeys& measurement,
                       const std::shared_ptr<const DehazeMap>& dehaze);

}  // namespace trevanoke::engine
