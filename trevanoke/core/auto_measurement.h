// The Auto measurements of a decoded photo, offered to the Camera Raw settings reader for
// settings given as Auto: the measured photo over the decoded pixels and the context's
// measurement services, with this build's first implementation of those services.
#pragma once

#include <memory>

#include "trevanoke/core/opened_photo.h"
#include "trevanoke/engine/auto_measure.h"
#include "trevanoke/interop/crs_apply.h"

namespace trevanoke::core {

// The engine's Auto tone, Auto white balance and automatic black-and-white mix of one decoded
// photo of the opened photo, through the context's measurement services. Both photos outlive
// the result.
std::unique_ptr<interop::AutoMeasure> photo_auto_measure(const OpenedPhoto& photo,
                                                         const DecodedPhoto& decoded);

// The measurement services of this build: reductions by the engine's photo reduction, the
// white-balance model of the develop settings, and the measurement render through the context's
// view renderer. Until the render driver's geometry, measurement render and colour set-up are
// joined here, three neighbours stand in: the grid maps the recipe's crop of the stored photo
// (no lens warp, rotation or transform), negatives are measured as positives, and the
// black-and-white mix's statistics stay in camera colour; a rendered photo's Auto white balance
// leaves its relative temperature and tint at 0.
std::shared_ptr<const engine::AutoMeasureServices> facade_auto_measure_services();

}  // namespace trevanoke::core
