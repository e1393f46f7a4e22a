/*
 * Converts spot removals and red-eye corrections between their structs and saved JSON. Whole ops
 * go through the generic described reader and writer, which take their keys from each struct's
 * field visitors, while the two variant types have json_read and json_write overloads here built
 * on tables of tags. The deserialize functions for shape and kind forward to those overloads, so
 * each form is defined once.
 */
#include "trevanoke/model/retouch_json.h"

#include <string_view>

#include "trevanoke/model/json_support.h"
#include "trevanoke/model/mask_json.h"

namespace trevanoke::model {
namespace {

using namespace json_support;

// Kept in the order of the alternatives in RetouchShape::Variant; a new alternative needs an entry
// at the same place.
constexpr json::VariantSpec kShapeVariants[] = {{"Spot", json::VariantKind::kStruct},
                                                {"Brush", json::VariantKind::kStruct},
                                                {"Strokes", json::VariantKind::kStruct}};
// Red has no fields and is saved as a bare string, while Pet carries a record.
constexpr json::VariantSpec kKindVariants[] = {{"Red", json::VariantKind::kUnit},
                                               {"Pet", json::VariantKind::kStruct}};

}  // namespace

JsonResult<RetouchMode> deserialize_retouch_mode(const Value& v) {
  return json::read_named_enum<RetouchMode>(v, kRetouchModeNames);
}

JsonResult<RetouchShape> json_read(json::Tag<RetouchShape>, const Value& v) {
  // A failed read returns its error here, so the wrapper is built from a complete variant.
  TREVANOKE_ASSIGN_OR_RETURN(RetouchShape::Variant s,
                             json::read_tagged_variant<RetouchShape::Variant>(v, kShapeVariants));
  return RetouchShape(std::move(s));
}

void json_write(json::Writer& w, const RetouchShape& shape) {
  json::write_tagged_variant(w, shape.value, kShapeVariants);
}

JsonResult<RedEyeKind> json_read(json::Tag<RedEyeKind>, const Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(RedEyeKind::Variant k,
                             json::read_tagged_variant<RedEyeKind::Variant>(v, kKindVariants));
  return RedEyeKind(std::move(k));
}

void json_write(json::Writer& w, const RedEyeKind& kind) {
  json::write_tagged_variant(w, kind.value, kKindVariants);
}

JsonResult<RetouchShape> deserialize_retouch_shape(const Value& v) {
  return json_read(json::Tag<RetouchShape>{}, v);
}

JsonResult<std::optional<RetouchPatch>> deserialize_retouch_patch(const Value& v) {
  return json::read_value<std::optional<RetouchPatch>>(v);
}

JsonResult<RedEyeKind> deserialize_red_eye_kind(const Value& v) {
  return json_read(json::Tag<RedEyeKind>{}, v);
}

JsonResult<RetouchOp> deserialize_retouch_op(const Value& v) {
  return json::read_described<RetouchOp>(v);
}

JsonResult<RedEyeOp> deserialize_red_eye_op(const Value& v) {
  return json::read_described<RedEyeOp>(v);
}

void write_retouch_op(json::Writer& w, const RetouchOp& op) {
  json::write_described(w, op);
}

void write_red_eye_op(json::Writer& w, const RedEyeOp& op) {
  json::write_described(w, op);
}

}  // namespace trevanoke::model
