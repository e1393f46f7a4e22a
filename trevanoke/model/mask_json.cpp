/*
 * Reads masks from parsed JSON and writes mask groups back. The deserialize functions are thin
 * entry points that hand the value to the shared json readers, while the json_read and json_write
 * overloads supply the two forms that need their own code: a shape named by its key and a colour
 * sample told apart by its form alone. A reader gives either a complete value or the error of the
 * step that failed.
 */
#include "trevanoke/model/mask_json.h"

#include <array>
#include <string_view>

#include "trevanoke/model/json_support.h"

namespace trevanoke::model {
namespace {

using namespace json_support;

// The names a shape can be read under. json_write takes its key from variant_name() instead, so
// the two must agree for a saved shape to read back.
constexpr json::VariantSpec kShapeVariants[] = {
    {"Brush", json::VariantKind::kStruct},          {"Linear", json::VariantKind::kStruct},
    {"Radial", json::VariantKind::kStruct},         {"ColorRange", json::VariantKind::kStruct},
    {"LuminanceRange", json::VariantKind::kStruct}, {"Bitmap", json::VariantKind::kNewtype}};

// {"area": [colours]}: only an object (the positional form is refused there).
JsonResult<StoredSample> read_area_sample(const Value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct Area"));
  static constexpr FieldSpec kFields[] = {{"area", kReq}};
  static constexpr RecordSpec kSpec{"Area", kFields, UnknownKeys::kIgnore, false};
  StoredSample::Area area;
  // The callback can ignore the field index because the record has just one field; a bad colour
  // list ends the read through its returned status.
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t, const Value& x) -> JsonStatus {
    TREVANOKE_ASSIGN_OR_RETURN(area.colors, json::read_value<std::vector<OklabColor>>(x));
    return {};
  }));
  return StoredSample{std::move(area)};
}

JsonResult<StoredSample> read_point_sample(const Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(OklabColor c, json::read_f32_array<3>(v));
  return StoredSample{c};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Points

JsonResult<PointList> deserialize_point_list(const Value& v) {
  return json::read_value<PointList>(v);
}

// ---------------------------------------------------------------------------------------------
// Shapes

JsonResult<MaskOp> deserialize_mask_op(const Value& v) {
  return json::read_named_enum<MaskOp>(v, kMaskOpNames);
}

// The unnamed Tag argument only selects this overload by type; the work is in the table of names
// above.
JsonResult<MaskShape> json_read(json::Tag<MaskShape>, const Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(MaskShape::Variant s,
                             json::read_tagged_variant<MaskShape::Variant>(v, kShapeVariants));
  return MaskShape(std::move(s));
}

void json_write(json::Writer& w, const MaskShape& shape) {
  // Every variant, the newtype Bitmap too, is written as {"Name": {fields}}.
  w.begin_object();
  w.key(shape.variant_name());
  std::visit([&](const auto& s) { json::write_described(w, s); }, shape.value);
  w.end_object();
}

JsonResult<MaskShape> deserialize_mask_shape(const Value& v) {
  return json_read(json::Tag<MaskShape>{}, v);
}

JsonResult<StoredSample> json_read(json::Tag<StoredSample>, const Value& v) {
  // No key names the form here: a point is a bare array of three numbers, an area an object with
  // an "area" key, matching the two branches of json_write below.
  return json::read_untagged<StoredSample>(v, "StoredSample", read_point_sample, read_area_sample);
}

void json_write(json::Writer& w, const StoredSample& s) {
  if (const auto* c = std::get_if<OklabColor>(&s.value)) {
    write_f32s(w, *c);
    return;
  }
  w.begin_object();
  w.key("area");
  // The point form has returned by now, so std::get expects an Area; it would throw if
  // StoredSample gained a third alternative that isn't handled above.
  json::write_value(w, std::get<StoredSample::Area>(s.value).colors);
  w.end_object();
}

JsonResult<BitmapSource> deserialize_bitmap_source(const Value& v) {
  return json::read_described<BitmapSource>(v);
}

// ---------------------------------------------------------------------------------------------
// Components, adjustments, groups

JsonResult<MaskComponent> deserialize_mask_component(const Value& v) {
  return json::read_described<MaskComponent>(v);
}

JsonResult<std::vector<MaskComponent>> deserialize_mask_components(const Value& v) {
  return json::read_value<std::vector<MaskComponent>>(v);
}

JsonResult<LocalAdjust> deserialize_local_adjust(const Value& v) {
  return json::read_described<LocalAdjust>(v);
}

JsonResult<MaskGroup> deserialize_mask_group(const Value& v) {
  return json::read_described<MaskGroup>(v);
}

void write_mask_group(json::Writer& w, const MaskGroup& g) {
  json::write_described(w, g);
}

// Adds no brackets of its own, so an empty span writes nothing and leaves the caller's array
// empty.
void write_mask_groups(std::span<const MaskGroup> groups, json::Writer& w) {
  for (const MaskGroup& g : groups) write_mask_group(w, g);
}

}  // namespace trevanoke::model
