// Reading values a saved recipe may give inline or by a stored catalog id: the Lensfun
// calibration of a lens choice and the recipe's camera profile.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "trevanoke/base/json.h"
#include "trevanoke/model/recipe_assets.h"

namespace trevanoke::model {

namespace json = base::json;

// The reader of an inline value (an object). The Lensfun calibration reader and the camera
// profile reader belong to the lens-data and profile code, which passes them in.
template <class T>
using InlineReader = std::function<json::JsonResult<T>(const json::Value&)>;

// null: none; a string: a stored id resolved in the thread's catalog context (a catalog error
// becomes a JSON error with its text); an object: read by `read_inline`; anything else: "invalid
// type: X, expected a Lensfun calibration, a stored calibration's id or null".
json::JsonResult<std::shared_ptr<const LensfunCalibration>> deserialize_stored_calibration(
    const json::Value& v, const InlineReader<LensfunCalibration>& read_inline);

// The same rules for the recipe's `profile`, expecting "a camera profile, a stored profile's id
// or null".
json::JsonResult<std::shared_ptr<const CameraProfile>> deserialize_stored_profile(
    const json::Value& v, const InlineReader<CameraProfile>& read_inline);

}  // namespace trevanoke::model
