// The facade's Upright entry: brings a recipe's stored Upright corrections and a pending
// automatic straighten up to date for a decoded photo, before the recipe is rendered, exported
// or handed to an external editor.
#pragma once

#include <cstdint>

#include "trevanoke/core/opened_photo.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::core {

// Whether the decode is a reduced copy (a fast develop smaller than the photo's full size), on
// which Upright is not measured.
bool is_reduced_decode(const DecodedPhoto& decoded);

// Measures what the recipe's Upright mode and automatic straighten still need on the decoded
// pixels and stores it in the recipe. Returns 255 when there was nothing to report, otherwise
// the status of guided Upright. A decode without pixels leaves the recipe unchanged (255).
std::uint8_t resolve_upright(model::Recipe& recipe, const DecodedPhoto& decoded);

}  // namespace trevanoke::core
