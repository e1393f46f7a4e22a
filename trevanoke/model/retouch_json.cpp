#include "trevanoke/model/retouch_json.h"

#include <string_view>

#include "trevanoke/model/json_support.h"
#include "trevanoke/model/mask_json.h"

namespace trevanoke::model {
namespace {

using namespace json_support;

JsonResult<RetouchShape::Spot> read_spot(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"center", kReq}, {"radius", kReq}};
  static constexpr RecordSpec kSpec{"variant RetouchShape::Spot", kFields, UnknownKeys::kIgnore};
  RetouchShape::Spot out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    if (f == 0) {
      TREVANOKE_ASSIGN_OR_RETURN(out.center, deserialize_point(x));
    } else {
      TREVANOKE_ASSIGN_OR_RETURN(out.radius, json::read_f32(x));
    }
    return {};
  }));
  return out;
}

JsonResult<RetouchShape::Brush> read_brush(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"points", kReq}, {"radius", kReq}};
  static constexpr RecordSpec kSpec{"variant RetouchShape::Brush", kFields, UnknownKeys::kIgnore};
  RetouchShape::Brush out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    if (f == 0) {
      TREVANOKE_ASSIGN_OR_RETURN(out.points, deserialize_point_list(x));
    } else {
      TREVANOKE_ASSIGN_OR_RETURN(out.radius, json::read_f32(x));
    }
    return {};
  }));
  return out;
}

JsonResult<RetouchShape::Strokes> read_strokes(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"strokes", kReq}, {"radius", kReq}};
  static constexpr RecordSpec kSpec{"variant RetouchShape::Strokes", kFields, UnknownKeys::kIgnore};
  RetouchShape::Strokes out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    if (f == 0) {
      TREVANOKE_ASSIGN_OR_RETURN(std::vector<PointList> strokes,
                                 json::read_list(x, deserialize_point_list));
      out.strokes = SharedList<PointList>(std::move(strokes));
    } else {
      TREVANOKE_ASSIGN_OR_RETURN(out.radius, json::read_f32(x));
    }
    return {};
  }));
  return out;
}

JsonResult<RetouchPatch> read_patch(const Value& v) {
  static constexpr FieldSpec kFields[] = {
      {"id", kReq},        {"width", kReq}, {"height", kReq},     {"rect", kReq},
      {"generator", kReq}, {"model", kReq}, {"ai_denoise", kDef}, {"summary", kDef}};
  static constexpr RecordSpec kSpec{"RetouchPatch", kFields, UnknownKeys::kRefuse};
  RetouchPatch out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: {
        TREVANOKE_ASSIGN_OR_RETURN(out.id, json::read_string(x));
        break;
      }
      case 1: {
        TREVANOKE_ASSIGN_OR_RETURN(out.width, json::read_u32(x));
        break;
      }
      case 2: {
        TREVANOKE_ASSIGN_OR_RETURN(out.height, json::read_u32(x));
        break;
      }
      case 3: {
        TREVANOKE_ASSIGN_OR_RETURN(out.rect, json::read_f32_array<4>(x));
        break;
      }
      case 4: {
        TREVANOKE_ASSIGN_OR_RETURN(out.generator, json::read_string(x));
        break;
      }
      case 5: {
        TREVANOKE_ASSIGN_OR_RETURN(out.model, json::read_string(x));
        break;
      }
      case 6: {
        TREVANOKE_ASSIGN_OR_RETURN(out.ai_denoise, json::read_bool(x));
        break;
      }
      case 7: {
        TREVANOKE_ASSIGN_OR_RETURN(out.summary, json::read_optional(x, json::read_string));
        break;
      }
    }
    return {};
  }));
  return out;
}

}  // namespace

std::string_view retouch_mode_name(RetouchMode mode) {
  switch (mode) {
    case RetouchMode::kClone:
      return "Clone";
    case RetouchMode::kGenerate:
      return "Generate";
    case RetouchMode::kHeal:
      break;
  }
  return "Heal";
}

JsonResult<RetouchMode> deserialize_retouch_mode(const Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(std::size_t i, json::read_unit_enum(v, {"Heal", "Clone", "Generate"}));
  return static_cast<RetouchMode>(i);
}

JsonResult<RetouchShape> deserialize_retouch_shape(const Value& v) {
  static constexpr json::VariantSpec kVariants[] = {{"Spot", json::VariantKind::kStruct},
                                                    {"Brush", json::VariantKind::kStruct},
                                                    {"Strokes", json::VariantKind::kStruct}};
  TREVANOKE_ASSIGN_OR_RETURN(json::TaggedVariant tagged, json::read_tagged_enum(v, kVariants));
  const Value& c = *tagged.content;
  switch (tagged.index) {
    case 0: {
      TREVANOKE_ASSIGN_OR_RETURN(auto s, read_spot(c));
      return RetouchShape(s);
    }
    case 1: {
      TREVANOKE_ASSIGN_OR_RETURN(auto s, read_brush(c));
      return RetouchShape(std::move(s));
    }
    default: {
      TREVANOKE_ASSIGN_OR_RETURN(auto s, read_strokes(c));
      return RetouchShape(std::move(s));
    }
  }
}

JsonResult<std::optional<RetouchPatch>> deserialize_retouch_patch(const Value& v) {
  return json::read_optional(v, read_patch);
}

JsonResult<RedEyeKind> deserialize_red_eye_kind(const Value& v) {
  static constexpr json::VariantSpec kVariants[] = {{"Red", json::VariantKind::kUnit},
                                                    {"Pet", json::VariantKind::kStruct}};
  TREVANOKE_ASSIGN_OR_RETURN(json::TaggedVariant tagged, json::read_tagged_enum(v, kVariants));
  if (tagged.index == 0) return RedEyeKind(RedEyeKind::Red{});
  static constexpr FieldSpec kFields[] = {{"catchlight", kDef}};
  static constexpr RecordSpec kSpec{"variant RedEyeKind::Pet", kFields, UnknownKeys::kIgnore};
  RedEyeKind::Pet pet;
  TREVANOKE_TRY(
      json::read_record(*tagged.content, kSpec, [&](std::size_t, const Value& x) -> JsonStatus {
        TREVANOKE_ASSIGN_OR_RETURN(pet.catchlight, json::read_optional(x, deserialize_point));
        return {};
      }));
  return RedEyeKind(pet);
}

JsonResult<RetouchOp> deserialize_retouch_op(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"mode", kReq},    {"shape", kReq},  {"feather", kReq},
                                          {"opacity", kReq}, {"offset", kReq}, {"patch", kDef}};
  static constexpr RecordSpec kSpec{"RetouchOp", kFields, UnknownKeys::kRefuse};
  RetouchOp out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: {
        TREVANOKE_ASSIGN_OR_RETURN(out.mode, deserialize_retouch_mode(x));
        break;
      }
      case 1: {
        TREVANOKE_ASSIGN_OR_RETURN(out.shape, deserialize_retouch_shape(x));
        break;
      }
      case 2: {
        TREVANOKE_ASSIGN_OR_RETURN(out.feather, json::read_f32(x));
        break;
      }
      case 3: {
        TREVANOKE_ASSIGN_OR_RETURN(out.opacity, json::read_f32(x));
        break;
      }
      case 4: {
        TREVANOKE_ASSIGN_OR_RETURN(out.offset, deserialize_point(x));
        break;
      }
      case 5: {
        TREVANOKE_ASSIGN_OR_RETURN(out.patch, deserialize_retouch_patch(x));
        break;
      }
    }
    return {};
  }));
  return out;
}

JsonResult<RedEyeOp> deserialize_red_eye_op(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"kind", kDef},       {"center", kReq},
                                          {"radius", kReq},     {"correlation", kDef},
                                          {"pupil_size", kReq}, {"darken", kReq}};
  static constexpr RecordSpec kSpec{"RedEyeOp", kFields, UnknownKeys::kIgnore};
  RedEyeOp out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: {
        TREVANOKE_ASSIGN_OR_RETURN(out.kind, deserialize_red_eye_kind(x));
        break;
      }
      case 1: {
        TREVANOKE_ASSIGN_OR_RETURN(out.center, deserialize_point(x));
        break;
      }
      case 2: {
        TREVANOKE_ASSIGN_OR_RETURN(out.radius, json::read_f32_array<2>(x));
        break;
      }
      case 3: {
        TREVANOKE_ASSIGN_OR_RETURN(out.correlation, json::read_f32(x));
        break;
      }
      case 4: {
        TREVANOKE_ASSIGN_OR_RETURN(out.pupil_size, json::read_f32(x));
        break;
      }
      case 5: {
        TREVANOKE_ASSIGN_OR_RETURN(out.darken, json::read_f32(x));
        break;
      }
    }
    return {};
  }));
  return out;
}

void write_retouch_shape(json::Writer& w, const RetouchShape& shape) {
  w.begin_object();
  w.key(shape.variant_name());
  w.begin_object();
  if (const auto* spot = std::get_if<RetouchShape::Spot>(&shape.value)) {
    w.key("center");
    write_point(w, spot->center);
    w.field_f32("radius", spot->radius);
  } else if (const auto* brush = std::get_if<RetouchShape::Brush>(&shape.value)) {
    w.key("points");
    write_point_list(w, brush->points);
    w.field_f32("radius", brush->radius);
  } else {
    const auto& strokes = std::get<RetouchShape::Strokes>(shape.value);
    w.key("strokes");
    w.begin_array();
    for (const PointList& stroke : strokes.strokes) write_point_list(w, stroke);
    w.end_array();
    w.field_f32("radius", strokes.radius);
  }
  w.end_object();
  w.end_object();
}

void write_retouch_patch(json::Writer& w, const RetouchPatch& p) {
  w.begin_object();
  w.field_string("id", p.id);
  w.field_u64("width", p.width);
  w.field_u64("height", p.height);
  w.key("rect");
  w.begin_array();
  for (float x : p.rect) w.f32(x);
  w.end_array();
  w.field_string("generator", p.generator);
  w.field_string("model", p.model);
  if (p.ai_denoise) w.field_bool("ai_denoise", true);
  if (p.summary) w.field_string("summary", *p.summary);
  w.end_object();
}

void write_retouch_op(json::Writer& w, const RetouchOp& op) {
  w.begin_object();
  w.field_string("mode", retouch_mode_name(op.mode));
  w.key("shape");
  write_retouch_shape(w, op.shape);
  w.field_f32("feather", op.feather);
  w.field_f32("opacity", op.opacity);
  w.key("offset");
  write_point(w, op.offset);
  if (op.patch) {
    w.key("patch");
    write_retouch_patch(w, *op.patch);
  }
  w.end_object();
}

void write_red_eye_kind(json::Writer& w, const RedEyeKind& kind) {
  if (!kind.is_pet()) {
    w.string("Red");
    return;
  }
  const auto& pet = std::get<RedEyeKind::Pet>(kind.value);
  w.begin_object();
  w.key("Pet");
  w.begin_object();
  w.key("catchlight");
  if (pet.catchlight) {
    write_point(w, *pet.catchlight);
  } else {
    w.null();
  }
  w.end_object();
  w.end_object();
}

void write_red_eye_op(json::Writer& w, const RedEyeOp& op) {
  w.begin_object();
  w.key("kind");
  write_red_eye_kind(w, op.kind);
  w.key("center");
  write_point(w, op.center);
  w.key("radius");
  w.begin_array();
  w.f32(op.radius[0]);
  w.f32(op.radius[1]);
  w.end_array();
  w.field_f32("correlation", op.correlation);
  w.field_f32("pupil_size", op.pupil_size);
  w.field_f32("darken", op.darken);
  w.end_object();
}

JsonResult<RetouchOp> json_read(json::Tag<RetouchOp>, const Value& v) {
  return deserialize_retouch_op(v);
}

void json_write(json::Writer& w, const RetouchOp& op) {
  write_retouch_op(w, op);
}

}  // namespace trevanoke::model
