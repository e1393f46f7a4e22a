// The saved JSON form of masks: readers of mask shapes, components, local adjustments and
// groups from a parsed value, and the writer of a recipe's mask groups.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "trevanoke/base/json.h"
#include "trevanoke/model/mask.h"

namespace trevanoke::model {

namespace json = base::json;

json::JsonResult<MaskOp> deserialize_mask_op(const json::Value& v);
// {"Radial":{"center":[..],"radii":[..],"angle":..,"feather":..}} and the other five variants.
// Checks forms and types only; bounds are validate_mask_group's.
json::JsonResult<MaskShape> deserialize_mask_shape(const json::Value& v);
json::JsonResult<BitmapSource> deserialize_bitmap_source(const json::Value& v);

// A group's "components": an array of component objects (or positional arrays).
json::JsonResult<std::vector<MaskComponent>> deserialize_mask_components(const json::Value& v);
json::JsonResult<MaskComponent> deserialize_mask_component(const json::Value& v);
// A group's "adjust": every key may be left out; unknown keys are refused.
json::JsonResult<LocalAdjust> deserialize_local_adjust(const json::Value& v);
// One group object: every key may be left out; unknown keys are refused.
json::JsonResult<MaskGroup> deserialize_mask_group(const json::Value& v);

// Writers: every field in declaration order, except that a BitmapMask leaves out an absent
// source and a component leaves out a false invert_after.
void write_mask_group(json::Writer& w, const MaskGroup& group);
// Writes the group objects, comma-separated, into an array the caller has opened.
void write_mask_groups(std::span<const MaskGroup> groups, json::Writer& w);

// Shared by the retouch readers: a list of points, each an array of exactly two numbers.
json::JsonResult<PointList> deserialize_point_list(const json::Value& v);

}  // namespace trevanoke::model
