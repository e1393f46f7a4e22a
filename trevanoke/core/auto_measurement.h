// The Auto measurements of a decoded photo, offered to the Camera Raw settings reader for
// settings given as Auto: the decode as the render driver reads it, measured through the
// context's measurement services, and the render-driver services this build installs.
#pragma once

#include <memory>

#include "trevanoke/core/opened_photo.h"
#include "trevanoke/engine/tone/auto_measure.h"
#include "trevanoke/interop/crs_apply.h"

namespace trevanoke::core {

// The engine's Auto tone, Auto white balance and automatic black-and-white mix of one decoded
// photo of the opened photo, through the context's measurement services, which are handed the
// decode's render photo (engine::RenderMeasuredPhoto) with the recipe its renders develop with
// (recipe_for_render). The decode outlives the result; none without services or pixels.
std::unique_ptr<interop::AutoMeasure> photo_auto_measure(const OpenedPhoto& photo,
                                                         const DecodedPhoto& decoded);

// The measurement services of this build (engine::RenderAutoMeasureServices): reductions and
// the measurement grid through the render driver's geometry and lens model, negatives through
// their film values, Auto tone's measurement render (mode 3) on the reduced copy, the
// white-balance model with the facade's camera profiles, the relative white balance of rendered
// photos, and the grey mix's statistics in the render's working colour.
std::shared_ptr<const engine::AutoMeasureServices> facade_auto_measure_services();

}  // namespace trevanoke::core
