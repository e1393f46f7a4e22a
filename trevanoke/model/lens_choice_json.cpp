#include "trevanoke/model/lens_choice_json.h"

#include <memory>
#include <utility>

#include "trevanoke/model/json_support.h"
#include "trevanoke/model/recipe_assets_json.h"

namespace trevanoke::model {
namespace {

using namespace json_support;

JsonResult<LensType> read_lens_type(const Value& v) {
  if (v.is_string()) return lens_type_from_word(v.as_string());
  if (v.is_object() && v.as_object().size() == 1 && v.as_object()[0].value.is_null()) {
    const std::string& word = v.as_object()[0].key;
    for (std::size_t i = 0; i < kLensProjectionWords.size(); ++i) {
      if (kLensProjectionWords[i] == word) return LensType(static_cast<LensProjection>(i));
    }
  }
  return std::unexpected(json::untagged_mismatch(v, "LensType"));
}

JsonResult<DistortionModel> read_distortion_model(const Value& v) {
  static constexpr json::VariantSpec kVariants[] = {{"poly3", json::VariantKind::kNewtype},
                                                    {"poly5", json::VariantKind::kNewtype},
                                                    {"ptlens", json::VariantKind::kNewtype}};
  TREVANOKE_ASSIGN_OR_RETURN(json::TaggedVariant t, json::read_tagged_enum(v, kVariants));
  DistortionModel m;
  m.kind = static_cast<DistortionModelKind>(t.index);
  switch (t.index) {
    case 0: {
      TREVANOKE_ASSIGN_OR_RETURN(auto c, json::read_f32_array<1>(*t.content));
      m.c1 = c[0];
      break;
    }
    case 1: {
      TREVANOKE_ASSIGN_OR_RETURN(auto c, json::read_f32_array<2>(*t.content));
      m.c1 = c[0], m.c2 = c[1];
      break;
    }
    default: {
      TREVANOKE_ASSIGN_OR_RETURN(auto c, json::read_f32_array<3>(*t.content));
      m.c1 = c[0], m.c2 = c[1], m.c3 = c[2];
      break;
    }
  }
  return m;
}

JsonResult<TcaModel> read_tca_model(const Value& v) {
  static constexpr json::VariantSpec kVariants[] = {{"linear", json::VariantKind::kNewtype},
                                                    {"poly3", json::VariantKind::kNewtype}};
  TREVANOKE_ASSIGN_OR_RETURN(json::TaggedVariant t, json::read_tagged_enum(v, kVariants));
  TcaModel m;
  m.kind = static_cast<TcaModelKind>(t.index);
  if (t.index == 0) {
    TREVANOKE_ASSIGN_OR_RETURN(auto c, json::read_f32_array<2>(*t.content));
    m.vr = c[0], m.vb = c[1];
  } else {
    TREVANOKE_ASSIGN_OR_RETURN(auto c, json::read_f32_array<6>(*t.content));
    m.vr = c[0], m.vb = c[1], m.cr = c[2], m.cb = c[3], m.br = c[4], m.bb = c[5];
  }
  return m;
}

template <class Row, class ReadModel>
JsonResult<Row> read_row(const Value& v, std::string_view name, ReadModel&& read_model) {
  static constexpr FieldSpec kFields[] = {{"focal", kReq}, {"model", kReq}};
  const RecordSpec spec{name, kFields, UnknownKeys::kRefuse};
  Row out;
  TREVANOKE_TRY(json::read_record(v, spec, [&](std::size_t f, const Value& x) -> JsonStatus {
    if (f == 0) {
      TREVANOKE_ASSIGN_OR_RETURN(out.focal, json::read_f32(x));
    } else {
      TREVANOKE_ASSIGN_OR_RETURN(out.model, read_model(x));
    }
    return {};
  }));
  return out;
}

JsonResult<VignettingRow> read_vignetting_row(const Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(auto c, json::read_f32_array<6>(v));
  return VignettingRow{c[0], c[1], c[2], c[3], c[4], c[5]};
}

JsonResult<LensProfileId> read_lens_profile_id(const Value& v) {
  static constexpr FieldSpec kFields[] = {
      {"name", kDef}, {"filename", kDef}, {"digest", kDef}, {"embedded", kDef}};
  static constexpr RecordSpec kSpec{"LensProfileId", kFields, UnknownKeys::kIgnore};
  LensProfileId out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: {
        TREVANOKE_ASSIGN_OR_RETURN(out.name, json::read_string(x));
        break;
      }
      case 1: {
        TREVANOKE_ASSIGN_OR_RETURN(out.filename, json::read_string(x));
        break;
      }
      case 2: {
        TREVANOKE_ASSIGN_OR_RETURN(out.digest, json::read_string(x));
        break;
      }
      default: {
        TREVANOKE_ASSIGN_OR_RETURN(out.embedded, json::read_bool(x));
        break;
      }
    }
    return {};
  }));
  return out;
}

}  // namespace

json::JsonError lensfun_choice_error(const json::JsonError& inner) {
  json::JsonError e = inner;
  e.message = "Lensfun lens profile: " + inner.message;
  return e;
}

JsonResult<std::vector<std::string>> deserialize_text_list(const Value& v) {
  return json::read_list(v, json::read_string);
}

JsonResult<std::vector<std::array<float, 9>>> deserialize_recipe_seq(const Value& v) {
  return json::read_list(v, json::read_f32_array<9>);
}

JsonResult<LensProfileSetup> deserialize_lens_setup(const Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(std::size_t i, json::read_unit_enum(v, kLensProfileSetupNames));
  return static_cast<LensProfileSetup>(i);
}

JsonResult<LensfunLens> deserialize_lensfun_lens(const Value& v) {
  static constexpr FieldSpec kFields[] = {
      {"maker", kReq}, {"model", kReq}, {"mounts", kDef}, {"crop", kReq}, {"aspect", kReq}};
  static constexpr RecordSpec kSpec{"LensfunLens", kFields, UnknownKeys::kIgnore};
  LensfunLens out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: {
        TREVANOKE_ASSIGN_OR_RETURN(out.maker, json::read_string(x));
        break;
      }
      case 1: {
        TREVANOKE_ASSIGN_OR_RETURN(out.model, json::read_string(x));
        break;
      }
      case 2: {
        TREVANOKE_ASSIGN_OR_RETURN(out.mounts, deserialize_text_list(x));
        break;
      }
      case 3: {
        TREVANOKE_ASSIGN_OR_RETURN(out.crop, json::read_f32(x));
        break;
      }
      default: {
        TREVANOKE_ASSIGN_OR_RETURN(out.aspect, json::read_f32(x));
        break;
      }
    }
    return {};
  }));
  return out;
}

JsonResult<std::optional<LensfunCamera>> deserialize_lensfun_camera(const Value& v) {
  if (v.is_null()) return std::optional<LensfunCamera>();
  static constexpr FieldSpec kFields[] = {{"make", kReq},      {"model", kReq},
                                          {"crop", kReq},      {"aspect", kDef},
                                          {"from_exif", kDef}, {"per_aspect", kDef}};
  static constexpr RecordSpec kSpec{"LensfunCamera", kFields, UnknownKeys::kIgnore};
  LensfunCamera out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: {
        TREVANOKE_ASSIGN_OR_RETURN(out.make, json::read_string(x));
        break;
      }
      case 1: {
        TREVANOKE_ASSIGN_OR_RETURN(out.model, json::read_string(x));
        break;
      }
      case 2: {
        TREVANOKE_ASSIGN_OR_RETURN(out.crop, json::read_f32(x));
        break;
      }
      case 3: {
        TREVANOKE_ASSIGN_OR_RETURN(out.aspect, json::read_optional(x, json::read_f32));
        break;
      }
      case 4: {
        TREVANOKE_ASSIGN_OR_RETURN(out.from_exif, json::read_bool(x));
        break;
      }
      default: {
        TREVANOKE_ASSIGN_OR_RETURN(out.per_aspect, json::read_bool(x));
        break;
      }
    }
    return {};
  }));
  return std::optional<LensfunCamera>(std::move(out));
}

JsonResult<Provenance> deserialize_provenance(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"source", kReq},      {"database", kReq},
                                          {"attribution", kReq}, {"license", kReq},
                                          {"license_uri", kReq}, {"note", kReq}};
  static constexpr RecordSpec kSpec{"Provenance", kFields, UnknownKeys::kIgnore};
  Provenance out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    if (f == 1) {
      TREVANOKE_ASSIGN_OR_RETURN(out.database, json::read_i64(x));
      return {};
    }
    std::string* texts[] = {&out.source,  nullptr,          &out.attribution,
                            &out.license, &out.license_uri, &out.note};
    TREVANOKE_ASSIGN_OR_RETURN(*texts[f], json::read_string(x));
    return {};
  }));
  return out;
}

JsonResult<LensfunCalibration> deserialize_lensfun_calibration(const Value& v) {
  static constexpr FieldSpec kFields[] = {
      {"crop", kReq},  {"aspect", kReq},     {"type", kDef}, {"centre", kDef},
      {"focal", kReq}, {"distortion", kDef}, {"tca", kDef},  {"vignetting", kDef}};
  static constexpr RecordSpec kSpec{"LensfunCalibration", kFields, UnknownKeys::kRefuse,
                                    /*accept_array=*/false};
  LensfunCalibration out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: {
        TREVANOKE_ASSIGN_OR_RETURN(out.crop, json::read_f32(x));
        break;
      }
      case 1: {
        TREVANOKE_ASSIGN_OR_RETURN(out.aspect, json::read_f32(x));
        break;
      }
      case 2: {
        TREVANOKE_ASSIGN_OR_RETURN(out.type, read_lens_type(x));
        break;
      }
      case 3: {
        TREVANOKE_ASSIGN_OR_RETURN(out.centre, json::read_f32_array<2>(x));
        break;
      }
      case 4: {
        TREVANOKE_ASSIGN_OR_RETURN(out.focal, json::read_f32_array<2>(x));
        break;
      }
      case 5: {
        TREVANOKE_ASSIGN_OR_RETURN(out.distortion, json::read_list(x, [](const Value& r) {
                                     return read_row<DistortionRow>(r, "DistortionRow",
                                                                    read_distortion_model);
                                   }));
        break;
      }
      case 6: {
        TREVANOKE_ASSIGN_OR_RETURN(out.tca, json::read_list(x, [](const Value& r) {
                                     return read_row<TcaRow>(r, "TcaRow", read_tca_model);
                                   }));
        break;
      }
      default: {
        TREVANOKE_ASSIGN_OR_RETURN(out.vignetting, json::read_list(x, read_vignetting_row));
        break;
      }
    }
    return {};
  }));
  return out;
}

JsonResult<LensfunChoice> deserialize_lensfun_choice(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"lens", kReq},
                                          {"label", kDef},
                                          {"camera", kDef},
                                          {"calibration", kDef},
                                          {"provenance", kReq}};
  static constexpr RecordSpec kSpec{"LensfunChoice", kFields, UnknownKeys::kIgnore};
  LensfunChoice out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: {
        TREVANOKE_ASSIGN_OR_RETURN(out.lens, deserialize_lensfun_lens(x));
        break;
      }
      case 1: {
        TREVANOKE_ASSIGN_OR_RETURN(out.label, json::read_string(x));
        break;
      }
      case 2: {
        TREVANOKE_ASSIGN_OR_RETURN(out.camera, deserialize_lensfun_camera(x));
        break;
      }
      case 3: {
        TREVANOKE_ASSIGN_OR_RETURN(
            out.calibration, deserialize_stored_calibration(x, deserialize_lensfun_calibration));
        break;
      }
      default: {
        TREVANOKE_ASSIGN_OR_RETURN(out.provenance, deserialize_provenance(x));
        break;
      }
    }
    return {};
  }));
  return out;
}

JsonResult<std::optional<LensProfileRef>> deserialize_lens_profile_ref(const Value& v) {
  if (v.is_null()) return std::optional<LensProfileRef>();
  if (v.is_object()) {
    if (const Value* lensfun = v.find("lensfun")) {
      if (v.as_object().size() != 1) {
        return std::unexpected(
            json::custom_error("a Lensfun lens profile with Adobe profile fields", v));
      }
      auto choice = deserialize_lensfun_choice(*lensfun);
      if (!choice) return std::unexpected(lensfun_choice_error(choice.error()));
      return std::optional<LensProfileRef>(LensProfileRef(std::move(*choice)));
    }
  }
  if (v.is_object() || v.is_array()) {
    TREVANOKE_ASSIGN_OR_RETURN(LensProfileId id, read_lens_profile_id(v));
    return std::optional<LensProfileRef>(LensProfileRef(std::move(id)));
  }
  return std::unexpected(json::invalid_type(v, "struct LensProfileId"));
}

JsonResult<LensProfileChoice> deserialize_lens_profile_choice(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"setup", kDef}, {"id", kDef}};
  static constexpr RecordSpec kSpec{"LensProfileChoice", kFields, UnknownKeys::kIgnore};
  LensProfileChoice out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    if (f == 0) {
      TREVANOKE_ASSIGN_OR_RETURN(out.setup, deserialize_lens_setup(x));
    } else {
      TREVANOKE_ASSIGN_OR_RETURN(out.id, deserialize_lens_profile_ref(x));
    }
    return {};
  }));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writing

void write_lensfun_calibration(json::Writer& w, const LensfunCalibration& c) {
  w.begin_object();
  w.field_f32("crop", c.crop);
  w.field_f32("aspect", c.aspect);
  std::string_view type = lens_type_word(c.type);
  if (type != kLensProjectionWords[0]) w.field_string("type", type);
  // A NaN is not 0 and is written.
  if (!(c.centre[0] == 0.0f && c.centre[1] == 0.0f)) {
    w.key("centre");
    write_f32s(w, c.centre);
  }
  w.key("focal");
  write_f32s(w, c.focal);
  if (!c.distortion.empty()) {
    w.key("distortion");
    w.begin_array();
    for (const DistortionRow& row : c.distortion) {
      w.begin_object();
      w.field_f32("focal", row.focal);
      w.key("model");
      w.begin_object();
      const DistortionModel& m = row.model;
      switch (m.kind) {
        case DistortionModelKind::kPoly3:
          w.key("poly3");
          write_f32s<1>(w, {m.c1});
          break;
        case DistortionModelKind::kPoly5:
          w.key("poly5");
          write_f32s<2>(w, {m.c1, m.c2});
          break;
        case DistortionModelKind::kPtlens:
          w.key("ptlens");
          write_f32s<3>(w, {m.c1, m.c2, m.c3});
          break;
      }
      w.end_object();
      w.end_object();
    }
    w.end_array();
  }
  if (!c.tca.empty()) {
    w.key("tca");
    w.begin_array();
    for (const TcaRow& row : c.tca) {
      w.begin_object();
      w.field_f32("focal", row.focal);
      w.key("model");
      w.begin_object();
      const TcaModel& m = row.model;
      if (m.kind == TcaModelKind::kLinear) {
        w.key("linear");
        write_f32s<2>(w, {m.vr, m.vb});
      } else {
        w.key("poly3");
        write_f32s<6>(w, {m.vr, m.vb, m.cr, m.cb, m.br, m.bb});
      }
      w.end_object();
      w.end_object();
    }
    w.end_array();
  }
  if (!c.vignetting.empty()) {
    w.key("vignetting");
    w.begin_array();
    for (const VignettingRow& r : c.vignetting) {
      write_f32s<6>(w, {r.focal, r.aperture, r.distance, r.k1, r.k2, r.k3});
    }
    w.end_array();
  }
  w.end_object();
}

void write_lensfun_choice(json::Writer& w, const LensfunChoice& choice) {
  w.begin_object();
  w.key("lens");
  w.begin_object();
  w.field_string("maker", choice.lens.maker);
  w.field_string("model", choice.lens.model);
  if (!choice.lens.mounts.empty()) {
    w.key("mounts");
    w.begin_array();
    for (const std::string& m : choice.lens.mounts) w.string(m);
    w.end_array();
  }
  w.field_f32("crop", choice.lens.crop);
  w.field_f32("aspect", choice.lens.aspect);
  w.end_object();
  if (!choice.label.empty()) w.field_string("label", choice.label);
  if (choice.camera) {
    const LensfunCamera& c = *choice.camera;
    w.key("camera");
    w.begin_object();
    w.field_string("make", c.make);
    w.field_string("model", c.model);
    w.field_f32("crop", c.crop);
    if (c.aspect) w.field_f32("aspect", *c.aspect);
    if (c.from_exif) w.field_bool("from_exif", true);
    if (c.per_aspect) w.field_bool("per_aspect", true);
    w.end_object();
  }
  if (choice.calibration) {
    w.key("calibration");
    write_lensfun_calibration(w, *choice.calibration);
  }
  const Provenance& p = choice.provenance;
  w.key("provenance");
  w.begin_object();
  w.field_string("source", p.source);
  w.key("database");
  w.i64(p.database);
  w.field_string("attribution", p.attribution);
  w.field_string("license", p.license);
  w.field_string("license_uri", p.license_uri);
  w.field_string("note", p.note);
  w.end_object();
  w.end_object();
}

void write_lens_profile_choice(json::Writer& w, const LensProfileChoice& choice) {
  w.begin_object();
  w.field_string("setup", kLensProfileSetupNames[static_cast<std::size_t>(choice.setup)]);
  if (choice.id) {
    w.key("id");
    if (const auto* lensfun = std::get_if<LensfunChoice>(&*choice.id)) {
      w.begin_object();
      w.key("lensfun");
      write_lensfun_choice(w, *lensfun);
      w.end_object();
    } else {
      const auto& id = std::get<LensProfileId>(*choice.id);
      w.begin_object();
      w.field_string("name", id.name);
      if (!id.filename.empty()) w.field_string("filename", id.filename);
      if (!id.digest.empty()) w.field_string("digest", id.digest);
      if (id.embedded) w.field_bool("embedded", true);
      w.end_object();
    }
  }
  w.end_object();
}

JsonResult<LensProfileChoice> json_read(json::Tag<LensProfileChoice>, const Value& v) {
  return deserialize_lens_profile_choice(v);
}

void json_write(json::Writer& w, const LensProfileChoice& choice) {
  write_lens_profile_choice(w, choice);
}

}  // namespace trevanoke::model
