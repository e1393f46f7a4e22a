/*
 * Turns lens-profile records into JSON and back. Records whose fields are simply named go through
 * json::read_described and json::write_described, and field visits call back into the hand-written
 * pairs here for the shapes that do not fit: projection words, one-key coefficient objects and the
 * profile reference. The readers over text parse the whole document first and then run a reader
 * over the parsed value. A failure returns as an error value at the first step that meets it, and
 * no state is kept between calls.
 */
#include "trevanoke/model/lens_choice_json.h"

#include <memory>
#include <utility>

#include "trevanoke/model/json_support.h"
#include "trevanoke/model/recipe_assets_json.h"

namespace trevanoke::model {

using namespace json_support;

// ---------------------------------------------------------------------------------------------
// The odd forms: projection words, tagged coefficient lists, positional rows

JsonResult<LensType> read_lens_type(const Value& v) {
  // A string never fails here: a word outside the table is kept as text. The match is exact, so
  // "Fisheye" stays text while "fisheye" becomes kFisheye.
  if (v.is_string()) return lens_type_from_word(v.as_string());
  // The object form is stricter than the string form: {"fisheye": null} matches index 1 and gives
  // kFisheye, but an unknown key falls through to the mismatch error instead of being kept as
  // text.
  if (v.is_object() && v.as_object().size() == 1 && v.as_object()[0].value.is_null()) {
    const std::string& word = v.as_object()[0].key;
    for (std::size_t i = 0; i < kLensProjectionWords.size(); ++i) {
      if (kLensProjectionWords[i] == word) return LensType(static_cast<LensProjection>(i));
    }
  }
  return std::unexpected(json::untagged_mismatch(v, "LensType"));
}

JsonResult<DistortionModel> json_read(json::Tag<DistortionModel>, const Value& v) {
  static constexpr json::VariantSpec kVariants[] = {{"poly3", json::VariantKind::kNewtype},
                                                    {"poly5", json::VariantKind::kNewtype},
                                                    {"ptlens", json::VariantKind::kNewtype}};
  TREVANOKE_ASSIGN_OR_RETURN(json::TaggedVariant t, json::read_tagged_enum(v, kVariants));
  // Coefficients the chosen kind does not use keep their default of 0. The defaulted operator==
  // compares all three, so {"poly5": [0.1, 0.2]} must leave c3 at 0 to equal a model built the
  // same way.
  DistortionModel m;
  // The tag's index is cast straight to the enum, so kVariants must stay in the order of
  // DistortionModelKind.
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
    // Index 2, "ptlens", is the one left, as kVariants has three entries. A variant added there
    // would land here and be read as three numbers until it gets its own case.
    default: {
      TREVANOKE_ASSIGN_OR_RETURN(auto c, json::read_f32_array<3>(*t.content));
      m.c1 = c[0], m.c2 = c[1], m.c3 = c[2];
      break;
    }
  }
  return m;
}

JsonResult<TcaModel> json_read(json::Tag<TcaModel>, const Value& v) {
  static constexpr json::VariantSpec kVariants[] = {{"linear", json::VariantKind::kNewtype},
                                                    {"poly3", json::VariantKind::kNewtype}};
  TREVANOKE_ASSIGN_OR_RETURN(json::TaggedVariant t, json::read_tagged_enum(v, kVariants));
  TcaModel m;
  // As with the distortion model, kVariants and TcaModelKind must keep the same order.
  m.kind = static_cast<TcaModelKind>(t.index);
  if (t.index == 0) {
    TREVANOKE_ASSIGN_OR_RETURN(auto c, json::read_f32_array<2>(*t.content));
    m.vr = c[0], m.vb = c[1];
  } else {
    TREVANOKE_ASSIGN_OR_RETURN(auto c, json::read_f32_array<6>(*t.content));
    // The position alone tells the coefficients apart, so this order and the one in json_write
    // must change together.
    m.vr = c[0], m.vb = c[1], m.cr = c[2], m.cb = c[3], m.br = c[4], m.bb = c[5];
  }
  return m;
}

void write_lens_type(json::Writer& w, const LensType& type) {
  w.string(lens_type_word(type));
}

void json_write(json::Writer& w, const DistortionModel& m) {
  w.begin_object();
  // Just the coefficients of the kind are written. A kPoly3 model holding c2 = 0.5 would read back
  // with c2 = 0 and no longer compare equal.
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
}

void json_write(json::Writer& w, const TcaModel& m) {
  w.begin_object();
  if (m.kind == TcaModelKind::kLinear) {
    w.key("linear");
    write_f32s<2>(w, {m.vr, m.vb});
  } else {
    w.key("poly3");
    write_f32s<6>(w, {m.vr, m.vb, m.cr, m.cb, m.br, m.bb});
  }
  w.end_object();
}

JsonResult<VignettingRow> json_read(json::Tag<VignettingRow>, const Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(auto c, json::read_f32_array<6>(v));
  // Aggregate initialisation fills the fields in declaration order, so reordering the fields of
  // VignettingRow would silently change what the saved numbers mean.
  return VignettingRow{c[0], c[1], c[2], c[3], c[4], c[5]};
}

void json_write(json::Writer& w, const VignettingRow& r) {
  write_f32s<6>(w, {r.focal, r.aperture, r.distance, r.k1, r.k2, r.k3});
}

JsonResult<std::shared_ptr<const LensfunCalibration>> read_choice_calibration(const Value& v) {
  return deserialize_stored_calibration(v, deserialize_lensfun_calibration);
}

void write_choice_calibration(json::Writer& w,
                              const std::shared_ptr<const LensfunCalibration>& calibration) {
  // The pointer is dereferenced unchecked, so the calibration must not be null. The field in
  // LensfunChoice is marked omit_default for that case, null being its default.
  write_lensfun_calibration(w, *calibration);
}

json::JsonError lensfun_choice_error(const json::JsonError& inner) {
  // Starting from a copy keeps whatever else the error carries; the message alone is replaced.
  json::JsonError e = inner;
  e.message = "Lensfun lens profile: " + inner.message;
  return e;
}

JsonResult<std::optional<LensProfileRef>> read_lens_profile_ref(const Value& v) {
  // Null is a success holding an empty optional, which callers must tell apart from an error.
  if (v.is_null()) return std::optional<LensProfileRef>();
  if (v.is_object()) {
    // This key decides between the two object forms, so it is looked up before the identity reader
    // sees the object.
    if (const Value* lensfun = v.find("lensfun")) {
      // A mix such as {"lensfun": {...}, "name": "x"} is refused, because picking one side would
      // silently drop the other.
      if (v.as_object().size() != 1) {
        return std::unexpected(
            json::custom_error("a Lensfun lens profile with Adobe profile fields", v));
      }
      auto choice = deserialize_lensfun_choice(*lensfun);
      // Handled by hand rather than with the macro, so that the error gets its prefix on the way
      // out.
      if (!choice) return std::unexpected(lensfun_choice_error(choice.error()));
      return std::optional<LensProfileRef>(LensProfileRef(std::move(*choice)));
    }
  }
  if (v.is_object() || v.is_array()) {
    TREVANOKE_ASSIGN_OR_RETURN(LensProfileId id, json::read_described<LensProfileId>(v));
    return std::optional<LensProfileRef>(LensProfileRef(std::move(id)));
  }
  return std::unexpected(json::invalid_type(v, "struct LensProfileId"));
}

void write_lens_profile_ref(json::Writer& w, const std::optional<LensProfileRef>& ref) {
  w.begin_object();
  // The reference must hold a value, since *ref is taken without a test. LensProfileChoice marks
  // its id omit_default, which covers the empty one.
  if (const auto* lensfun = std::get_if<LensfunChoice>(&*ref)) {
    w.key("lensfun");
    write_lensfun_choice(w, *lensfun);
  } else {
    // The identity's fields go straight into the object opened above, with no key around them; the
    // reader recognises this form by the absence of "lensfun".
    json::write_field_entries(w, std::get<LensProfileId>(*ref), [](std::string_view) {});
  }
  w.end_object();
}

// ---------------------------------------------------------------------------------------------
// Records

JsonResult<std::vector<std::string>> deserialize_text_list(const Value& v) {
  return json::read_list(v, json::read_string);
}

JsonResult<std::vector<std::array<float, 3>>> deserialize_table_values(const Value& v) {
  return json::read_list(v, json::read_f32_array<3>);
}

JsonResult<std::vector<std::array<float, 9>>> deserialize_recipe_seq(const Value& v) {
  return json::read_list(v, json::read_f32_array<9>);
}

namespace {

// One document read by the streaming reader, then through `read`.
template <class F>
auto read_text(std::string_view text, F&& read) -> decltype(read(std::declval<const Value&>())) {
  // The parsed value lives until this function returns, so what `read` gives back must own its
  // data and not point into v. A parse error returns before `read` runs.
  TREVANOKE_ASSIGN_OR_RETURN(const Value v, json::parse(text));
  return read(v);
}

}  // namespace

JsonResult<std::vector<std::array<float, 2>>> deserialize_profile_json_seq(std::string_view text) {
  return read_text(text,
                   [](const Value& v) { return json::read_list(v, json::read_f32_array<2>); });
}

JsonResult<std::vector<std::array<float, 3>>> deserialize_table_values_json(std::string_view text) {
  return read_text(text, deserialize_table_values);
}

JsonResult<std::vector<std::string>> deserialize_text_list_json(std::string_view text) {
  return read_text(text, deserialize_text_list);
}

JsonResult<std::optional<std::uint32_t>> deserialize_optional_u32_json(std::string_view text) {
  return read_text(text, [](const Value& v) { return json::read_optional(v, json::read_u32); });
}

JsonResult<LensProfileSetup> deserialize_lens_setup(const Value& v) {
  return json::read_named_enum<LensProfileSetup>(v, kLensProfileSetupNames);
}

JsonResult<LensfunLens> deserialize_lensfun_lens(const Value& v) {
  return json::read_described<LensfunLens>(v);
}

JsonResult<std::optional<LensfunCamera>> deserialize_lensfun_camera(const Value& v) {
  return json::read_value<std::optional<LensfunCamera>>(v);
}

JsonResult<Provenance> deserialize_provenance(const Value& v) {
  return json::read_described<Provenance>(v);
}

JsonResult<LensfunCalibration> deserialize_lensfun_calibration(const Value& v) {
  // The record's shape refuses unknown keys, so a misspelt "vignetting" is an error and not a
  // calibration that quietly lacks those rows.
  return json::read_described<LensfunCalibration>(v);
}

JsonResult<LensfunChoice> deserialize_lensfun_choice(const Value& v) {
  // Unknown keys are ignored at this level but still refused inside an inline calibration, which
  // has its own shape.
  return json::read_described<LensfunChoice>(v);
}

JsonResult<std::optional<LensProfileRef>> deserialize_lens_profile_ref(const Value& v) {
  return read_lens_profile_ref(v);
}

void write_lensfun_calibration(json::Writer& w, const LensfunCalibration& c) {
  // The type is left out when its word is "rectilinear"; the reader then falls back to the field's
  // default, which is the same projection.
  json::write_described(w, c);
}

void write_lensfun_choice(json::Writer& w, const LensfunChoice& choice) {
  json::write_described(w, choice);
}

}  // namespace trevanoke::model
