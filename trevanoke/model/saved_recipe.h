// The saved recipe: the versioned JSON document {"schema", "pipeline", "recipe"} that stores a
// Recipe, its writer (lowest version that holds the recipe's features, fixed key order) and its
// reader (versions 1 to 17, migration, retired keys, kept unknown entries), with the readers
// and writers of the recipe's field groups.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "trevanoke/base/error.h"
#include "trevanoke/base/json.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::model {

namespace json = base::json;

inline constexpr std::uint32_t kOldestSavedRecipeVersion = 1;
inline constexpr std::uint32_t kNewestSavedRecipeVersion = 17;

// ---------------------------------------------------------------------------------------------
// The document

// The lowest version, 11 to 17, that holds every feature the recipe uses.
std::uint32_t saved_recipe_version(const Recipe& recipe);

// The compact document text. A recipe holding a number that is not finite (which would be
// written as null, and the reader refuses null where a number belongs) or text that is not
// UTF-8 is refused with an error naming the setting, so every text written reads back.
base::Result<std::string> write_saved_recipe(const Recipe& recipe);

// Reads a document. Syntax errors carry the line and column; errors of the recipe's values
// are single messages without a place. Nothing is validated (run validate_recipe for that).
// Stored asset ids are resolved in the calling thread's catalog context.
base::Result<Recipe> read_saved_recipe(std::string_view text);

// Steps 2 to 5 of reading on a parsed document: the version checks ("Unsupported saved recipe
// version: preserved without changes"), the recipe object check ("Saved recipe must be an
// object"), the migration of versions 1 and 2 and the removal of retired keys.
base::Status check_saved_recipe_version(json::Value& document);

// True for exactly the 25 keys of retired versions ("engine", "preset_settings", ...).
bool is_retired_recipe_key(std::string_view key);
void strip_retired_recipe_keys(json::Value& recipe_object);

// The recipe object (its entries visited in ascending key order) to a Recipe: absent keys take
// their absent values, unclaimed keys are kept in unknown_entries ("look_source" is dropped).
json::JsonResult<Recipe> deserialize_recipe(json::Value recipe_object);

// ---------------------------------------------------------------------------------------------
// Field groups shared with other readers and writers

// {"points":[[x,y],..],"smooth":b,"natural":b}.
void serialize_curve_data(json::Writer& w, const Curve& curve);
// Five numbers (the older form: points at 0, 0.25, .., 1, not smooth) or the curve record;
// otherwise "data did not match any variant of untagged enum Stored".
json::JsonResult<Curve> deserialize_stored_curve(const json::Value& v);

json::JsonResult<Effects> deserialize_effects(const json::Value& v);
// Codes 0 and 1: HighlightPriority, 2: ColorPriority, 3: PaintOverlay; others "Unsupported
// vignette style {code}".
base::Result<VignetteStyle> vignette_style_from_code(std::uint8_t code);

// A film negative conversion as an object or a four-value array.
json::JsonResult<NegativeConversion> deserialize_negative_conversion(const json::Value& v);
void write_negative_conversion(json::Writer& w, const NegativeConversion& conversion);

// Null: none; {"measured": angle} or {"pending": angle}.
json::JsonResult<std::optional<AutoStraighten>> deserialize_straighten_auto(const json::Value& v);
// The stored form, before decode_upright_four_segments.
json::JsonResult<StoredUpright> deserialize_stored_upright(const json::Value& v);
json::JsonResult<std::vector<UprightGuide>> deserialize_upright_guide(const json::Value& v);
json::JsonResult<Panel> deserialize_panel_name(const json::Value& v);
json::JsonResult<PanelSwitches> deserialize_panel_switches(const json::Value& v);
// The red-eye array: the entries that read as corrections, and the others with their places.
json::JsonStatus deserialize_red_eye_list(const json::Value& v, std::vector<RedEyeOp>& ops,
                                          std::vector<KeptRedEye>& kept);
// Writes the corrections and kept entries merged back into their places (the caller opens and
// closes the array).
void write_red_eye_list(json::Writer& w, const std::vector<RedEyeOp>& ops,
                        const std::vector<KeptRedEye>& kept);

}  // namespace trevanoke::model
