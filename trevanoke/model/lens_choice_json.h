// The saved JSON form of a recipe's lens-profile choice: the imported lens profile's identity
// or a whole Lensfun choice (lens, camera, calibration, provenance), read from a parsed value
// and written in fixed key order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "trevanoke/base/json.h"
#include "trevanoke/model/lensfun_records.h"

namespace trevanoke::model {

namespace json = base::json;

// "Default", "Auto" or "Custom", or a one-key object naming it with null.
json::JsonResult<LensProfileSetup> deserialize_lens_setup(const json::Value& v);
// Null: none; {"lensfun": choice}: a Lensfun choice (its errors prefixed "Lensfun lens
// profile: "); any other object or an array: an imported profile's identity.
json::JsonResult<std::optional<LensProfileRef>> deserialize_lens_profile_ref(const json::Value& v);
json::JsonResult<LensfunChoice> deserialize_lensfun_choice(const json::Value& v);
json::JsonResult<LensfunLens> deserialize_lensfun_lens(const json::Value& v);
json::JsonResult<std::optional<LensfunCamera>> deserialize_lensfun_camera(const json::Value& v);
json::JsonResult<Provenance> deserialize_provenance(const json::Value& v);
// The object form of a calibration (unknown keys refused). A stored calibration (null, an id
// or this object) is read by deserialize_stored_calibration with this as its inline reader.
json::JsonResult<LensfunCalibration> deserialize_lensfun_calibration(const json::Value& v);
// "Lensfun lens profile: {inner}".
json::JsonError lensfun_choice_error(const json::JsonError& inner);

// List readers shared by the saved formats: strings ("a string" each), number triples and
// nine-number arrays, from a parsed value (errors without a place in the tree style).
json::JsonResult<std::vector<std::string>> deserialize_text_list(const json::Value& v);
json::JsonResult<std::vector<std::array<float, 3>>> deserialize_table_values(const json::Value& v);
json::JsonResult<std::vector<std::array<float, 9>>> deserialize_recipe_seq(const json::Value& v);

// The same family over JSON text, read by the streaming reader: errors carry their line and
// column, an element with a number too many fails with the reader's trailing-characters error,
// and text that holds nothing but white space fails at its end.
json::JsonResult<std::vector<std::array<float, 2>>> deserialize_profile_json_seq(
    std::string_view text);
json::JsonResult<std::vector<std::array<float, 3>>> deserialize_table_values_json(
    std::string_view text);
json::JsonResult<std::vector<std::string>> deserialize_text_list_json(std::string_view text);
// null: none; an integer 0..4294967295: its value; anything else refused, expecting "u32".
json::JsonResult<std::optional<std::uint32_t>> deserialize_optional_u32_json(std::string_view text);

// Writers: the Lensfun choice object (the calibration always inline and whole).
void write_lensfun_choice(json::Writer& w, const LensfunChoice& choice);
void write_lensfun_calibration(json::Writer& w, const LensfunCalibration& calibration);

}  // namespace trevanoke::model
