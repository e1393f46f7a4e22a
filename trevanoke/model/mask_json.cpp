#include "trevanoke/model/mask_json.h"

#include <array>
#include <string_view>

#include "trevanoke/model/json_support.h"

namespace trevanoke::model {
namespace {

using namespace json_support;

JsonResult<OklabColor> read_color(const Value& v) {
  return json::read_f32_array<3>(v);
}

// Reads a shape variant's object (only an object: the positional form is refused there).
template <class F>
JsonStatus read_variant_object(const Value& v, std::string_view name,
                               std::span<const FieldSpec> fields, F&& on_field) {
  const RecordSpec spec{name, fields, UnknownKeys::kIgnore, /*accept_array=*/false};
  return json::read_record(v, spec, on_field);
}

JsonResult<MaskShape::Brush> read_brush(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"strokes", kReq}};
  MaskShape::Brush out;
  TREVANOKE_TRY(read_variant_object(
      v, "variant MaskShape::Brush", kFields, [&](std::size_t, const Value& x) -> JsonStatus {
        TREVANOKE_ASSIGN_OR_RETURN(out.strokes, json::read_list(x, deserialize_brush_stroke));
        return {};
      }));
  return out;
}

JsonResult<MaskShape::Linear> read_linear(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"from", kReq}, {"to", kReq}};
  MaskShape::Linear out;
  TREVANOKE_TRY(read_variant_object(v, "variant MaskShape::Linear", kFields,
                                    [&](std::size_t f, const Value& x) -> JsonStatus {
                                      MaskPoint& point = f == 0 ? out.from : out.to;
                                      TREVANOKE_ASSIGN_OR_RETURN(point, deserialize_point(x));
                                      return {};
                                    }));
  return out;
}

JsonResult<MaskShape::Radial> read_radial(const Value& v) {
  static constexpr FieldSpec kFields[] = {
      {"center", kReq}, {"radii", kReq}, {"angle", kReq}, {"feather", kReq}};
  MaskShape::Radial out;
  TREVANOKE_TRY(read_variant_object(
      v, "variant MaskShape::Radial", kFields, [&](std::size_t f, const Value& x) -> JsonStatus {
        switch (f) {
          case 0: {
            TREVANOKE_ASSIGN_OR_RETURN(out.center, deserialize_point(x));
            break;
          }
          case 1: {
            TREVANOKE_ASSIGN_OR_RETURN(out.radii, json::read_f32_array<2>(x));
            break;
          }
          case 2: {
            TREVANOKE_ASSIGN_OR_RETURN(out.angle, json::read_f32(x));
            break;
          }
          case 3: {
            TREVANOKE_ASSIGN_OR_RETURN(out.feather, json::read_f32(x));
            break;
          }
        }
        return {};
      }));
  return out;
}

JsonResult<MaskShape::ColorRange> read_color_range(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"samples", kReq}, {"amount", kReq}};
  MaskShape::ColorRange out;
  TREVANOKE_TRY(read_variant_object(
      v, "variant MaskShape::ColorRange", kFields,
      [&](std::size_t f, const Value& x) -> JsonStatus {
        if (f == 0) {
          TREVANOKE_ASSIGN_OR_RETURN(out.samples, json::read_list(x, deserialize_stored_sample));
        } else {
          TREVANOKE_ASSIGN_OR_RETURN(out.amount, json::read_f32(x));
        }
        return {};
      }));
  return out;
}

JsonResult<MaskShape::LuminanceRange> read_luminance_range(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"low", kReq}, {"high", kReq}, {"falloff", kReq}};
  MaskShape::LuminanceRange out;
  TREVANOKE_TRY(read_variant_object(v, "variant MaskShape::LuminanceRange", kFields,
                                    [&](std::size_t f, const Value& x) -> JsonStatus {
                                      switch (f) {
                                        case 0: {
                                          TREVANOKE_ASSIGN_OR_RETURN(out.low, json::read_f32(x));
                                          break;
                                        }
                                        case 1: {
                                          TREVANOKE_ASSIGN_OR_RETURN(out.high, json::read_f32(x));
                                          break;
                                        }
                                        case 2: {
                                          TREVANOKE_ASSIGN_OR_RETURN(out.falloff,
                                                                     json::read_f32_array<2>(x));
                                          break;
                                        }
                                      }
                                      return {};
                                    }));
  return out;
}

JsonResult<StoredSample> read_area_sample(const Value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct Area"));
  static constexpr FieldSpec kFields[] = {{"area", kReq}};
  static constexpr RecordSpec kSpec{"Area", kFields, UnknownKeys::kIgnore, false};
  StoredSample::Area area;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t, const Value& x) -> JsonStatus {
    TREVANOKE_ASSIGN_OR_RETURN(area.colors, json::read_list(x, read_color));
    return {};
  }));
  return StoredSample{std::move(area)};
}

JsonResult<StoredSample> read_point_sample(const Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(OklabColor c, read_color(v));
  return StoredSample{c};
}

void write_brush_stroke(json::Writer& w, const BrushStroke& s) {
  w.begin_object();
  w.key("points");
  write_point_list(w, s.points);
  w.field_f32("radius", s.radius);
  w.field_f32("feather", s.feather);
  w.field_f32("flow", s.flow);
  w.field_f32("density", s.density);
  w.field_bool("erase", s.erase);
  w.field_bool("auto_mask", s.auto_mask);
  w.end_object();
}

void write_stored_sample(json::Writer& w, const StoredSample& s) {
  if (const auto* c = std::get_if<OklabColor>(&s.value)) {
    write_f32s(w, *c);
    return;
  }
  w.begin_object();
  w.key("area");
  w.begin_array();
  for (const OklabColor& c : std::get<StoredSample::Area>(s.value).colors) write_f32s(w, c);
  w.end_array();
  w.end_object();
}

struct ShapeWriter {
  json::Writer& w;
  void operator()(const MaskShape::Brush& b) const {
    w.key("strokes");
    w.begin_array();
    for (const BrushStroke& s : b.strokes) write_brush_stroke(w, s);
    w.end_array();
  }
  void operator()(const MaskShape::Linear& l) const {
    w.key("from");
    write_point(w, l.from);
    w.key("to");
    write_point(w, l.to);
  }
  void operator()(const MaskShape::Radial& r) const {
    w.key("center");
    write_point(w, r.center);
    w.key("radii");
    write_f32s(w, r.radii);
    w.field_f32("angle", r.angle);
    w.field_f32("feather", r.feather);
  }
  void operator()(const MaskShape::ColorRange& r) const {
    w.key("samples");
    w.begin_array();
    for (const StoredSample& s : r.samples) write_stored_sample(w, s);
    w.end_array();
    w.field_f32("amount", r.amount);
  }
  void operator()(const MaskShape::LuminanceRange& r) const {
    w.field_f32("low", r.low);
    w.field_f32("high", r.high);
    w.key("falloff");
    write_f32s(w, r.falloff);
  }
  void operator()(const BitmapMask& b) const {
    w.field_string("id", b.id);
    w.field_u64("width", b.width);
    w.field_u64("height", b.height);
    w.field_u64("sampling", b.sampling);
    if (b.source) {
      w.key("source");
      w.begin_object();
      w.field_string("feature", b.source->feature);
      w.field_string("model", b.source->model);
      w.field_string("input", b.source->input);
      w.end_object();
    }
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Points

JsonResult<MaskPoint> deserialize_point(const Value& v) {
  return json::read_f32_array<2>(v);
}

JsonResult<PointList> deserialize_point_list(const Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(std::vector<MaskPoint> points, json::read_list(v, deserialize_point));
  return PointList(std::move(points));
}

void write_point(json::Writer& w, const MaskPoint& p) {
  write_f32s(w, p);
}

void write_point_list(json::Writer& w, const PointList& points) {
  w.begin_array();
  for (const MaskPoint& p : points) write_point(w, p);
  w.end_array();
}

// ---------------------------------------------------------------------------------------------
// Shapes

std::string_view mask_op_name(MaskOp op) {
  switch (op) {
    case MaskOp::kSubtract:
      return "Subtract";
    case MaskOp::kIntersect:
      return "Intersect";
    case MaskOp::kAdd:
      break;
  }
  return "Add";
}

JsonResult<MaskOp> deserialize_mask_op(const Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(std::size_t i,
                             json::read_unit_enum(v, {"Add", "Subtract", "Intersect"}));
  return static_cast<MaskOp>(i);
}

JsonResult<MaskShape> deserialize_mask_shape(const Value& v) {
  static constexpr json::VariantSpec kVariants[] = {
      {"Brush", json::VariantKind::kStruct},          {"Linear", json::VariantKind::kStruct},
      {"Radial", json::VariantKind::kStruct},         {"ColorRange", json::VariantKind::kStruct},
      {"LuminanceRange", json::VariantKind::kStruct}, {"Bitmap", json::VariantKind::kNewtype}};
  TREVANOKE_ASSIGN_OR_RETURN(json::TaggedVariant tagged, json::read_tagged_enum(v, kVariants));
  const Value& c = *tagged.content;
  switch (tagged.index) {
    case 0: {
      TREVANOKE_ASSIGN_OR_RETURN(auto s, read_brush(c));
      return MaskShape(std::move(s));
    }
    case 1: {
      TREVANOKE_ASSIGN_OR_RETURN(auto s, read_linear(c));
      return MaskShape(s);
    }
    case 2: {
      TREVANOKE_ASSIGN_OR_RETURN(auto s, read_radial(c));
      return MaskShape(s);
    }
    case 3: {
      TREVANOKE_ASSIGN_OR_RETURN(auto s, read_color_range(c));
      return MaskShape(std::move(s));
    }
    case 4: {
      TREVANOKE_ASSIGN_OR_RETURN(auto s, read_luminance_range(c));
      return MaskShape(s);
    }
    default: {
      TREVANOKE_ASSIGN_OR_RETURN(auto s, deserialize_bitmap_mask(c));
      return MaskShape(std::move(s));
    }
  }
}

JsonResult<BrushStroke> deserialize_brush_stroke(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"points", kReq},   {"radius", kReq},  {"feather", kReq},
                                          {"flow", kReq},     {"density", kReq}, {"erase", kReq},
                                          {"auto_mask", kReq}};
  static constexpr RecordSpec kSpec{"BrushStroke", kFields, UnknownKeys::kRefuse};
  BrushStroke out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: {
        TREVANOKE_ASSIGN_OR_RETURN(out.points, deserialize_point_list(x));
        break;
      }
      case 1: {
        TREVANOKE_ASSIGN_OR_RETURN(out.radius, json::read_f32(x));
        break;
      }
      case 2: {
        TREVANOKE_ASSIGN_OR_RETURN(out.feather, json::read_f32(x));
        break;
      }
      case 3: {
        TREVANOKE_ASSIGN_OR_RETURN(out.flow, json::read_f32(x));
        break;
      }
      case 4: {
        TREVANOKE_ASSIGN_OR_RETURN(out.density, json::read_f32(x));
        break;
      }
      case 5: {
        TREVANOKE_ASSIGN_OR_RETURN(out.erase, json::read_bool(x));
        break;
      }
      case 6: {
        TREVANOKE_ASSIGN_OR_RETURN(out.auto_mask, json::read_bool(x));
        break;
      }
    }
    return {};
  }));
  return out;
}

JsonResult<StoredSample> deserialize_stored_sample(const Value& v) {
  return json::read_untagged<StoredSample>(v, "StoredSample", read_point_sample, read_area_sample);
}

JsonResult<BitmapSource> deserialize_bitmap_source(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"feature", kReq}, {"model", kReq}, {"input", kReq}};
  static constexpr RecordSpec kSpec{"BitmapSource", kFields, UnknownKeys::kIgnore};
  BitmapSource out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    std::string& field = f == 0 ? out.feature : f == 1 ? out.model : out.input;
    TREVANOKE_ASSIGN_OR_RETURN(field, json::read_string(x));
    return {};
  }));
  return out;
}

JsonResult<BitmapMask> deserialize_bitmap_mask(const Value& v) {
  static constexpr FieldSpec kFields[] = {
      {"id", kReq}, {"width", kReq}, {"height", kReq}, {"sampling", kReq}, {"source", kDef}};
  static constexpr RecordSpec kSpec{"BitmapMask", kFields, UnknownKeys::kIgnore};
  BitmapMask out;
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
        TREVANOKE_ASSIGN_OR_RETURN(out.sampling, json::read_u32(x));
        break;
      }
      case 4: {
        TREVANOKE_ASSIGN_OR_RETURN(out.source, json::read_optional(x, deserialize_bitmap_source));
        break;
      }
    }
    return {};
  }));
  return out;
}

void write_mask_shape(json::Writer& w, const MaskShape& shape) {
  w.begin_object();
  w.key(shape.variant_name());
  w.begin_object();
  std::visit(ShapeWriter{w}, shape.value);
  w.end_object();
  w.end_object();
}

// ---------------------------------------------------------------------------------------------
// Components, adjustments, groups

JsonResult<MaskComponent> deserialize_mask_component(const Value& v) {
  static constexpr FieldSpec kFields[] = {
      {"op", kReq}, {"invert", kReq}, {"opacity", kReq}, {"shape", kReq}, {"invert_after", kDef}};
  static constexpr RecordSpec kSpec{"MaskComponent", kFields, UnknownKeys::kRefuse};
  MaskComponent out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: {
        TREVANOKE_ASSIGN_OR_RETURN(out.op, deserialize_mask_op(x));
        break;
      }
      case 1: {
        TREVANOKE_ASSIGN_OR_RETURN(out.invert, json::read_bool(x));
        break;
      }
      case 2: {
        TREVANOKE_ASSIGN_OR_RETURN(out.opacity, json::read_f32(x));
        break;
      }
      case 3: {
        TREVANOKE_ASSIGN_OR_RETURN(out.shape, deserialize_mask_shape(x));
        break;
      }
      case 4: {
        TREVANOKE_ASSIGN_OR_RETURN(out.invert_after, json::read_bool(x));
        break;
      }
    }
    return {};
  }));
  return out;
}

JsonResult<std::vector<MaskComponent>> deserialize_mask_components(const Value& v) {
  return json::read_list(v, deserialize_mask_component);
}

JsonResult<LocalAdjust> deserialize_local_adjust(const Value& v) {
  static constexpr FieldSpec kFields[] = {
      {"temperature", kDef}, {"tint", kDef},      {"exposure", kDef}, {"contrast", kDef},
      {"highlights", kDef},  {"shadows", kDef},   {"whites", kDef},   {"blacks", kDef},
      {"texture", kDef},     {"clarity", kDef},   {"dehaze", kDef},   {"hue", kDef},
      {"saturation", kDef},  {"sharpness", kDef}, {"noise", kDef},    {"color", kDef}};
  static constexpr RecordSpec kSpec{"LocalAdjust", kFields, UnknownKeys::kRefuse};
  LocalAdjust out;
  float* scalars[] = {&out.temperature, &out.tint,      &out.exposure, &out.contrast,
                      &out.highlights,  &out.shadows,   &out.whites,   &out.blacks,
                      &out.texture,     &out.clarity,   &out.dehaze,   &out.hue,
                      &out.saturation,  &out.sharpness, &out.noise};
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    if (f < 15) {
      TREVANOKE_ASSIGN_OR_RETURN(*scalars[f], json::read_f32(x));
    } else {
      TREVANOKE_ASSIGN_OR_RETURN(out.color, json::read_f32_array<2>(x));
    }
    return {};
  }));
  return out;
}

JsonResult<MaskGroup> deserialize_mask_group(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"name", kDef},   {"components", kDef}, {"invert", kDef},
                                          {"amount", kDef}, {"adjust", kDef},     {"hidden", kDef}};
  static constexpr RecordSpec kSpec{"MaskGroup", kFields, UnknownKeys::kRefuse};
  MaskGroup out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: {
        TREVANOKE_ASSIGN_OR_RETURN(out.name, json::read_string(x));
        break;
      }
      case 1: {
        TREVANOKE_ASSIGN_OR_RETURN(out.components, deserialize_mask_components(x));
        break;
      }
      case 2: {
        TREVANOKE_ASSIGN_OR_RETURN(out.invert, json::read_bool(x));
        break;
      }
      case 3: {
        TREVANOKE_ASSIGN_OR_RETURN(out.amount, json::read_f32(x));
        break;
      }
      case 4: {
        TREVANOKE_ASSIGN_OR_RETURN(out.adjust, deserialize_local_adjust(x));
        break;
      }
      case 5: {
        TREVANOKE_ASSIGN_OR_RETURN(out.hidden, json::read_bool(x));
        break;
      }
    }
    return {};
  }));
  return out;
}

void write_mask_component(json::Writer& w, const MaskComponent& c) {
  w.begin_object();
  w.field_string("op", mask_op_name(c.op));
  w.field_bool("invert", c.invert);
  w.field_f32("opacity", c.opacity);
  w.key("shape");
  write_mask_shape(w, c.shape);
  if (c.invert_after) w.field_bool("invert_after", true);
  w.end_object();
}

void write_local_adjust(json::Writer& w, const LocalAdjust& a) {
  w.begin_object();
  a.visit_fields([&](std::string_view key, const auto& value) {
    w.key(key);
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, float>) {
      w.f32(value);
    } else {
      write_f32s(w, value);
    }
  });
  w.end_object();
}

void write_mask_group(json::Writer& w, const MaskGroup& g) {
  w.begin_object();
  w.field_string("name", g.name);
  w.key("components");
  w.begin_array();
  for (const MaskComponent& c : g.components) write_mask_component(w, c);
  w.end_array();
  w.field_bool("invert", g.invert);
  w.field_f32("amount", g.amount);
  w.key("adjust");
  write_local_adjust(w, g.adjust);
  w.field_bool("hidden", g.hidden);
  w.end_object();
}

void write_mask_groups(std::span<const MaskGroup> groups, json::Writer& w) {
  for (const MaskGroup& g : groups) write_mask_group(w, g);
}

JsonResult<MaskGroup> json_read(json::Tag<MaskGroup>, const Value& v) {
  return deserialize_mask_group(v);
}

void json_write(json::Writer& w, const MaskGroup& group) {
  write_mask_group(w, group);
}

}  // namespace trevanoke::model
