// The saved JSON form of spot removals and red-eye corrections: readers from a parsed value and
// writers in fixed key order.
#pragma once

#include <optional>
#include <string_view>

#include "trevanoke/base/json.h"
#include "trevanoke/model/retouch.h"

namespace trevanoke::model {

namespace json = base::json;

json::JsonResult<RetouchMode> deserialize_retouch_mode(const json::Value& v);
// {"Spot":{"center":[..],"radius":..}}, {"Brush":{"points":[..],"radius":..}} or
// {"Strokes":{"strokes":[[..]],"radius":..}}.
json::JsonResult<RetouchShape> deserialize_retouch_shape(const json::Value& v);
// Null gives no patch.
json::JsonResult<std::optional<RetouchPatch>> deserialize_retouch_patch(const json::Value& v);
// "Red" or {"Pet":{"catchlight":[u,v] or null}}.
json::JsonResult<RedEyeKind> deserialize_red_eye_kind(const json::Value& v);
// A whole operation: unknown keys are refused.
json::JsonResult<RetouchOp> deserialize_retouch_op(const json::Value& v);
// A whole correction: "kind" and "correlation" may be left out; unknown keys are ignored.
json::JsonResult<RedEyeOp> deserialize_red_eye_op(const json::Value& v);

// Writers. An op leaves out an absent patch, and a patch within it writes "ai_denoise" only
// when true and "summary" only when present; a red-eye correction writes all six keys.
void write_retouch_op(json::Writer& w, const RetouchOp& op);
void write_red_eye_op(json::Writer& w, const RedEyeOp& op);

}  // namespace trevanoke::model
