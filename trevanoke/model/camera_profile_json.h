// The JSON form of camera profiles, their Enhanced look part and its look settings: one writer
// with byte-exact output (its text is hashed) and readers from parsed values and from text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "trevanoke/base/error.h"
#include "trevanoke/base/json.h"
#include "trevanoke/model/camera_profile.h"

namespace trevanoke::model {

namespace json = base::json;

// ---------------------------------------------------------------------------------------------
// Writing (compact JSON, fixed key order; a non-finite float is written as null)

void serialize_camera_profile(json::Writer& w, const CameraProfile& profile);
std::string serialize_camera_profile(const CameraProfile& profile);
void serialize_enhanced(json::Writer& w, const Enhanced& enhanced);
std::string serialize_enhanced(const Enhanced& enhanced);

// ---------------------------------------------------------------------------------------------
// Reading. Each reader works on a parsed value: a tree parsed with ReadStyle::kTree (a saved
// recipe: keys sorted, repeats already reduced, errors without place) or with kStream (the
// profile text: keys in text order, repeats refused, errors with line and column).

// The object form only (a saved recipe's inline profile); unknown keys are refused.
json::JsonResult<CameraProfile> deserialize_camera_profile_value(const json::Value& v);
// Text whose value is the profile object or its 19-value array form.
json::JsonResult<CameraProfile> deserialize_camera_profile_json(std::string_view text);

// Null gives none.
json::JsonResult<std::optional<Table>> deserialize_table_value(const json::Value& v);
json::JsonResult<std::optional<AmountRange>> deserialize_amount_range_value(const json::Value& v);
json::JsonResult<std::optional<RgbLook>> deserialize_rgb_look_value(const json::Value& v);
json::JsonResult<std::optional<std::array<SampledCurve, 3>>> deserialize_channel_curves_value(
    const json::Value& v);
json::JsonResult<SampledCurve> deserialize_curve_samples_value(const json::Value& v);
json::JsonResult<LookSettings> deserialize_look_settings_value(const json::Value& v);

// The decoder of Adobe's RGB table text. It belongs to the camera-profile code, which installs
// it once at start-up; without one, reading an RGB look fails with
// "RGB tables cannot be read in this build". The decoded table keeps its source text.
using RgbTableDecoder = base::Result<std::shared_ptr<const RgbTable>> (*)(std::string_view text);
void set_rgb_table_decoder(RgbTableDecoder decoder);
// The installed decoder run on a table text (the XMP look reader's RGBTable); without one,
// "RGB tables cannot be read in this build".
base::Result<std::shared_ptr<const RgbTable>> decode_rgb_table_text(std::string_view text);

// A profile named "Embedded" that has neither a first colour matrix nor a look table gets the
// default tone curve (1025 points) in place of its own; any other profile is returned as it is.
CameraProfile embedded_profile_default_curve(CameraProfile profile);

}  // namespace trevanoke::model
