// The facade's recipe operations: a photo's starting recipe, a saved recipe read back, and one
// slider set by its Adjustment code (the model's settings table gives labels, ranges and texts).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/core/engine_context.h"
#include "trevanoke/core/facade_error.h"
#include "trevanoke/core/opened_photo.h"
#include "trevanoke/core/profile_library.h"
#include "trevanoke/interop/xmp_sidecar.h"
#include "trevanoke/model/adjustments.h"
#include "trevanoke/model/photo_details.h"
#include "trevanoke/model/profile_services.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::core {

// The adjustment codes and their table are the model's.
using model::Adjustment;
using model::adjustment_info;
using model::AdjustmentInfo;
using model::kAdjustmentCount;

// "Contrast must be between -100 and +100".
std::string adjustment_range_message(Adjustment code);

struct DefaultRecipe {
  model::Recipe recipe;
  std::optional<std::string> note;
};

// What the photo's details say of a white balance that is not the file's own as-shot record.
std::optional<std::string> white_balance_note(decode::WhiteBalanceOrigin origin);

// What the develop settings model reads of the photo.
model::PhotoDetails model_facts_of(const OpenedPhoto& photo);

// The camera profiles the photo may use: the built-ins, the built-in looks and the profile
// folders' files for its camera, through the context's profile cache.
ProfileLibrary photo_profile_library(const OpenedPhoto& photo);

Result<DefaultRecipe> default_recipe_for_photo(const OpenedPhoto& photo,
                                               const RawDefaults& defaults);
Result<model::Recipe> load_saved_recipe(std::string_view json);
struct XmpRecipe {
  model::Recipe recipe;
  // The notes of the settings: the white-balance note, unreadable settings left out, and the
  // spots, red eyes and masks of a photo's own edit that the engine cannot render.
  std::vector<std::string> notes;
  // The result code of the Upright resolution (255: nothing to report), when it ran: only with a
  // decoded photo that is not a reduced copy.
  std::optional<std::uint8_t> upright_result = std::nullopt;
};

// Applies the Camera Raw settings of the photo's XMP to a copy of the recipe, for the photo and
// its camera profiles. With a decoded photo of it, settings given as Auto (Auto tone, Auto
// white balance, the automatic black-and-white mix) are measured on it through the context's
// measurement services; without one they follow the settings reader's own rules. A decoded photo
// that is not a decode of this photo is refused. A refusal leaves the caller's recipe as it was.
// A photo's own edit that names no camera profile applies to the start of the photo's kind
// (the profile that edits were made on before the start chose one from the photo's library).
Result<XmpRecipe> apply_xmp_settings(const OpenedPhoto& photo, const model::Recipe& start,
                                     const interop::CrsSettings& settings,
                                     const DecodedPhoto* decoded = nullptr);

// The camera-profile services of the recipe operations (this build reads no profile files).
const model::ProfileServices& facade_profile_services();

// Changes the recipe in place; a refused value leaves it unchanged. A change confined to a
// switched-off panel switches that panel back on.
Status set_adjustment(const OpenedPhoto& photo, model::Recipe& recipe, Adjustment code,
                      float value);

}  // namespace trevanoke::core
