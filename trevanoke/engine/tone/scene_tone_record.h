// The scene tone record of a recipe (which scene tone curve is asked for, with which keys, and
// the print curve of film negatives) and the 1025-entry Contrast table.
#pragma once

#include <memory>
#include <vector>

#include "trevanoke/engine/tone/tone_records.h"

namespace trevanoke::engine {

// The lift K and curvature a of a negative's print curve for the measured brightest key and
// the recipe's exposure E.
PrintCurve negative_print_curve(float brightest, float exposure);

// The scene tone record of the recipe on a photo with these measured keys.
SceneToneTables scene_tone_curves_for_recipe(const model::Recipe& recipe, const ToneKeys& keys,
                                             DehazeHandoff handoff);

// The Contrast table (entry i for the encoded input i / 1024), a running maximum of
// contrast_at; none when the amount is exactly 0.
std::shared_ptr<const std::vector<float>> monotone_curve_table(float contrast, float pivot);

}  // namespace trevanoke::engine
