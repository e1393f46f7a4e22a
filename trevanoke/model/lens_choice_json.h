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
// {"setup": .., "id": ..} (other keys ignored) or [], [setup], [setup, id].
json::JsonResult<LensProfileChoice> deserialize_lens_profile_choice(const json::Value& v);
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

// List readers shared by the saved formats: strings ("a string" each) and nine-number arrays.
json::JsonResult<std::vector<std::string>> deserialize_text_list(const json::Value& v);
json::JsonResult<std::vector<std::array<float, 9>>> deserialize_recipe_seq(const json::Value& v);

// Writers: the choice object ({"setup":..} then "id" when there is a profile) and the Lensfun
// choice object (the calibration always inline and whole).
void write_lens_profile_choice(json::Writer& w, const LensProfileChoice& choice);
void write_lensfun_choice(json::Writer& w, const LensfunChoice& choice);
void write_lensfun_calibration(json::Writer& w, const LensfunCalibration& calibration);

}  // namespace trevanoke::model
