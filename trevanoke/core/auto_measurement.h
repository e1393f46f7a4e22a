// The Auto measurements of a decoded photo, offered to the Camera Raw settings reader for
// settings given as Auto: the decode as the render driver reads it, measured through the render
// driver with the facade's camera profiles and the decode's lens set-up.
#pragma once

#include <memory>

#include "trevanoke/core/opened_photo.h"
#include "trevanoke/interop/crs_apply.h"

namespace trevanoke::core {

// The engine's Auto tone, Auto white balance and automatic black-and-white mix of one decoded
// photo of the opened photo (engine::AutoMeasure over the decode's render photo with the recipe
// its renders develop with, recipe_for_render): reductions and the measurement grid through the
// render geometry and the decode's lens set-up, negatives through their film values, Auto
// tone's measurement render (mode 3) on the reduced copy, the white-balance model with the
// facade's camera profiles, the relative white balance of rendered photos, and the grey mix's
// statistics in the render's working colour. The decode outlives the result; none without a
// context or pixels.
std::unique_ptr<interop::AutoMeasure> photo_auto_measure(const OpenedPhoto& photo,
                                                         const DecodedPhoto& decoded);

// A raw photo whose file records no as-shot white balance opens at the engine's Auto white
// balance, measured on a reduced development of it: its gains become the measured ones and its
// white-balance origin Auto. Where it cannot be measured the photo keeps the daylight multipliers
// of its camera's colour matrix. A photo with an as-shot record is left alone.
void take_auto_white_balance(decode::OpenedPhoto& raw);
// The long edge of the reduced development the white balance is measured on.
inline constexpr uint32_t kWhiteBalanceMeasureLongEdge = 1024;

}  // namespace trevanoke::core
