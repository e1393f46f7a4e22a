/*
 * Turns a Recipe into saved JSON text and back. Writing first walks the recipe for values that
 * could not be read back, then derives the version from the newest feature in use, then writes the
 * recipe object. Reading parses the text, checks the version while migrating the tree in place,
 * and then fills a Recipe that starts from defaults. Entries no field claims travel in
 * unknown_entries, and red-eye entries that fail to read travel in red_eye_kept with their
 * positions, so both are written again. A key handled by hand in write_recipe_object needs its
 * counterpart in deserialize_recipe.
 */
#include "trevanoke/model/saved_recipe.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "trevanoke/base/text.h"
#include "trevanoke/model/camera_profile_json.h"
#include "trevanoke/model/json_support.h"
#include "trevanoke/model/lens_choice_json.h"
#include "trevanoke/model/mask_json.h"
#include "trevanoke/model/recipe_assets_json.h"
#include "trevanoke/model/retouch_json.h"
#include "trevanoke/model/upright_text.h"

namespace trevanoke::model {
namespace {

using namespace json_support;

// Also the answer for a document that is not an object, or whose two version numbers are missing
// or differ.
constexpr std::string_view kUnsupportedVersion =
    "Unsupported saved recipe version: preserved without changes";
constexpr std::string_view kRecipeNotObject = "Saved recipe must be an object";

// Keys dropped on reading and never written from unknown_entries. A key listed here must not be
// the name of a live field, since strip_retired_recipe_keys would remove that field's value before
// it is read.
constexpr std::array<std::string_view, 25> kRetiredKeys = {"engine",
                                                           "grain_model",
                                                           "mixer_model",
                                                           "noise_model",
                                                           "gamut_model",
                                                           "profile_tone",
                                                           "whites_model",
                                                           "clarity_model",
                                                           "texture_model",
                                                           "grading_model",
                                                           "retouch_model",
                                                           "vibrance_model",
                                                           "contrast_model",
                                                           "reference_color",
                                                           "preset_settings",
                                                           "reference_curves",
                                                           "sharpening_model",
                                                           "parametric_model",
                                                           "saturation_model",
                                                           "wide_gamut_curves",
                                                           "black_white_model",
                                                           "calibration_model",
                                                           "lens_vignette_model",
                                                           "white_balance_model",
                                                           "reference_calibration"};

// Indexed by the numeric value of Panel when writing and matched by name when reading, so the
// order must follow the enum.
constexpr std::array<std::string_view, kPanelCount> kPanelWords = {
    "tone_curve", "color_mixer", "black_white_mix", "color_grading", "detail",  "lens_corrections",
    "transform",  "effects",     "calibration",     "spot_removal",  "red_eye", "masks"};

// ----- the non-finite and non-UTF-8 check before writing

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

// Depends on its template argument, so the static_assert using it fires only when that branch is
// instantiated for a type.
template <class>
inline constexpr bool kAlwaysFalse = false;

// Walks every saved value of a recipe; `problem` names the first number that is not finite or
// text that is not UTF-8.
struct WritableCheck {
  // Stays null until something fails; each test looks at it first, so a later problem does not
  // replace an earlier one.
  const char* problem = nullptr;

  // The form in which visit_fields hands over a field of a nested record. The inner key is
  // ignored, because unwritable_setting reports the outer recipe key.
  template <class T>
  void operator()(std::string_view, const T& x) {
    check(x);
  }

  void check(float f) {
    if (!std::isfinite(f) && problem == nullptr) problem = "a number that is not finite";
  }
  void check(const std::string& s) {
    if (!base::is_valid_utf8(s) && problem == nullptr) problem = "text that is not UTF-8";
  }
  // An empty handle passes, as it is written as null.
  void check(const ProfileHandle& p) {
    if (p) check(*p);
  }
  void check(const CurvePoint& p) { check(p.x), check(p.y); }
  void check(const HsvEntry& e) {
    check(e.hue_shift), check(e.saturation_scale), check(e.value_scale);
  }
  // The table is reached through a pointer and may be absent; of its contents, the text is what
  // gets checked.
  void check(const RgbLook& r) {
    check(r.look_amount), check(r.amount);
    if (r.table) check(r.table->table_text);
  }
  void check(const AutoWhiteBalance& a) { check(a.temperature()), check(a.tint()); }
  void check(const AutoStraighten& a) { check(a.angle()); }
  void check(const DistortionRow& r) {
    check(r.focal), check(r.model.c1), check(r.model.c2), check(r.model.c3);
  }
  void check(const TcaRow& r) {
    check(r.focal);
    for (float f : {r.model.vr, r.model.vb, r.model.cr, r.model.cb, r.model.br, r.model.bb})
      check(f);
  }
  void check(const VignettingRow& r) {
    for (float f : {r.focal, r.aperture, r.distance, r.k1, r.k2, r.k3}) check(f);
  }
  // The mode holds no number or text, so the conversion is all there is to check.
  void check(const Negative& n) { check(n.conversion); }
  void check(const MaskShape& s) { check(s.value); }
  void check(const RetouchShape& s) { check(s.value); }
  void check(const RedEyeKind& k) { check(k.value); }
  void check(const StoredSample& s) { check(s.value); }
  void check(const StoredSample::Area& a) { check(a.colors); }
  void check(const RedEyeKind::Red&) {}
  void check(const PanelSwitches&) {}
  void check(const Value&) {}  // kept entries are written as they were read
  void check(const KeptRedEye&) {}

  // Takes the types without an overload of their own. Floats and strings are caught by the
  // overloads above, so integers, booleans and enums fall into the empty first branch and pass.
  template <class T>
  void check(const T& x) {
    if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
      if (x) check(*x);
    } else if constexpr (IsVariant<T>::value) {
      std::visit([&](const auto& a) { check(a); }, x);
    } else if constexpr (IsPair<T>::value) {
      check(x.first), check(x.second);
    } else if constexpr (requires { x.visit_fields(*this); }) {
      // Descends into a record by passing this object as the visitor, so operator() is called for
      // its fields and the same `problem` is shared at any depth.
      x.visit_fields(*this);
    } else if constexpr (requires {
                           x.begin();
                           x.end();
                         }) {
      for (const auto& item : x) check(item);
    } else {
      // A new type in the recipe that matches no branch stops the build here instead of being
      // skipped silently.
      static_assert(kAlwaysFalse<T>, "a recipe value the writable check does not know");
    }
  }
};

// The first recipe key whose value cannot be written so that it reads back, and why.
std::optional<std::pair<std::string_view, const char*>> unwritable_setting(const Recipe& r) {
  std::optional<std::pair<std::string_view, const char*>> found;
  r.visit_fields([&](std::string_view key, const auto& field) {
    // The visitor cannot be stopped, so the remaining fields are passed over once one has failed.
    if (found) return;
    // A fresh check for each key ties the problem found to that key.
    WritableCheck c;
    c.check(field);
    if (c.problem != nullptr) found.emplace(key, c.problem);
  });
  return found;
}

// ----- version features

bool has_invert_after(const Recipe& r) {
  for (const MaskGroup& g : r.masks) {
    for (const MaskComponent& c : g.components) {
      if (c.invert_after) return true;
    }
  }
  return false;
}

bool has_area_sample(const Recipe& r) {
  for (const MaskGroup& g : r.masks) {
    for (const MaskComponent& c : g.components) {
      // Samples exist in colour range shapes; a component of another shape is passed over.
      if (const auto* range = std::get_if<MaskShape::ColorRange>(&c.shape.value)) {
        for (const StoredSample& s : range->samples) {
          if (s.is_area()) return true;
        }
      }
    }
  }
  return false;
}

bool has_generated_retouch(const Recipe& r) {
  return std::any_of(r.retouch.begin(), r.retouch.end(),
                     [](const RetouchOp& op) { return op.mode == RetouchMode::kGenerate; });
}

bool ai_denoise_written(const AiDenoise& a) {
  // Any difference from a default-made AiDenoise counts, even in a single field.
  return !(a == AiDenoise{});
}

// ----- the recipe object

// A key that a field, the negative conversion or the reader itself owns; a kept entry under
// such a key would be read back as that field (or dropped), so it is never written.
bool is_owned_recipe_key(std::string_view key) {
  return json::claims_key<Recipe>(key) || key == "negative" || key == "negative_linear_scan" ||
         key == "look_source" || is_retired_recipe_key(key);
}

void write_recipe_object(json::Writer& w, const Recipe& r) {
  w.begin_object();
  // The callback receives the keys that need writing by hand, at the place where the field visitor
  // lists them.
  json::write_field_entries(w, r, [&](std::string_view key) {
    if (key == "negative") {
      // Returns before the key is written, so a recipe without a negative has no such entry at
      // all.
      if (!r.negative) return;
      w.key("negative");
      write_negative_conversion(w, r.negative->conversion);
      // The linear scan mode has no flag of its own: it is saved as a second, equal copy of the
      // conversion, and take_negative recognises it by comparing the two. The copies must
      // therefore stay identical.
      if (r.negative->mode == NegativeMode::kNegativeLinearScan) {
        w.key("negative_linear_scan");
        write_negative_conversion(w, r.negative->conversion);
      }
    } else if (key == "red_eye") {
      // Kept entries alone are enough to write the list; testing just red_eye would lose them.
      if (r.red_eye.empty() && r.red_eye_kept.empty()) return;
      w.key("red_eye");
      w.begin_array();
      write_red_eye_list(w, r.red_eye, r.red_eye_kept);
      w.end_array();
    } else if (key == "unknown_entries") {
      for (const auto& [k, v] : r.unknown_entries) {
        if (is_owned_recipe_key(k)) continue;
        w.key(k);
        w.value(v);
      }
      // An empty object is written whatever the recipe holds. It is a retired key, so reading
      // drops it again.
      w.key("preset_settings");
      w.begin_object();
      w.end_object();
    }
  });
  w.end_object();
}

// Takes "negative" and "negative_linear_scan" out of the unclaimed entries.
JsonStatus take_negative(std::map<std::string, Value>& aside, Recipe& r) {
  // Both entries are looked up before either is removed; erasing from a std::map leaves the
  // iterator to the other one valid.
  auto neg = aside.find("negative");
  auto linear = aside.find("negative_linear_scan");
  std::optional<Value> linear_value;
  if (linear != aside.end()) {
    linear_value = std::move(linear->second);
    aside.erase(linear);
  }
  // A linear scan copy without a "negative" beside it has been removed by now and is dropped. A
  // null "negative" below ends the same way, with r.negative left as it was.
  if (neg == aside.end()) return {};
  Value neg_value = std::move(neg->second);
  aside.erase(neg);
  if (neg_value.is_null()) return {};
  TREVANOKE_ASSIGN_OR_RETURN(NegativeConversion conversion,
                             deserialize_negative_conversion(neg_value));
  Negative out{conversion, NegativeMode::kNegative};
  if (linear_value) {
    // A second copy that fails to read or differs is no error: the first conversion is kept and
    // the mode stays kNegative. A failure in the first copy, by contrast, fails the recipe.
    auto second = deserialize_negative_conversion(*linear_value);
    // Float comparison: a NaN never matches, so such a copy leaves the mark clear.
    if (second && *second == conversion) out.mode = NegativeMode::kNegativeLinearScan;
  }
  r.negative = std::move(out);
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Field groups

JsonResult<CurvePoint> json_read(json::Tag<CurvePoint>, const Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(auto p, json::read_f32_array<2>(v));
  return CurvePoint{p[0], p[1]};
}

void json_write(json::Writer& w, const CurvePoint& p) {
  write_f32s<2>(w, {p.x, p.y});
}

void serialize_curve_data(json::Writer& w, const Curve& curve) {
  json::write_described(w, curve);
}

JsonResult<Curve> deserialize_stored_curve(const Value& v) {
  // The short form of a curve: five heights at evenly spaced x. The array [0, 0.2, 0.5, 0.8, 1]
  // becomes the points (0, 0), (0.25, 0.2), (0.5, 0.5), (0.75, 0.8) and (1, 1), with smooth and
  // natural both off.
  auto five_points = [](const Value& x) -> JsonResult<Curve> {
    TREVANOKE_ASSIGN_OR_RETURN(auto ys, json::read_f32_array<5>(x));
    Curve c;
    c.smooth = false;
    c.natural = false;
    for (std::size_t i = 0; i < 5; ++i) {
      c.points.push_back(CurvePoint{static_cast<float>(i) * 0.25f, ys[i]});
    }
    return c;
  };
  // Accepts either the five heights or a full curve record; the saved data carries no tag to tell
  // them apart. Writing uses the record form, so a short curve comes back longer.
  return json::read_untagged<Curve>(v, "Stored", five_points, json::read_described<Curve>);
}

base::Result<VignetteStyle> vignette_style_from_code(std::uint8_t code) {
  // Codes 0 and 1 give the same style, so which of them was stored is not remembered.
  switch (code) {
    case 0:
    case 1:
      return VignetteStyle::kHighlightPriority;
    case 2:
      return VignetteStyle::kColorPriority;
    case 3:
      return VignetteStyle::kPaintOverlay;
    default:
      return base::fail(base::ErrorKind::kInvalid,
                        fmt::format("Unsupported vignette style {}", code));
  }
}

JsonResult<VignetteStyle> json_read(json::Tag<VignetteStyle>, const Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(std::uint8_t code, json::read_u8(v));
  // The plain error of the code table is turned into a JSON error with the same message, tied to
  // the offending value.
  auto style = vignette_style_from_code(code);
  if (!style) return std::unexpected(json::custom_error(style.error().message, v));
  return *style;
}

void json_write(json::Writer& w, const VignetteStyle& style) {
  w.u64(vignette_style_code(style));
}

JsonResult<Curve> json_read(json::Tag<Curve>, const Value& v) {
  return deserialize_stored_curve(v);
}

void json_write(json::Writer& w, const Curve& curve) {
  serialize_curve_data(w, curve);
}

JsonResult<Effects> deserialize_effects(const Value& v) {
  return json::read_described<Effects>(v);
}

JsonResult<NegativeConversion> deserialize_negative_conversion(const Value& v) {
  return json::read_described<NegativeConversion>(v);
}

void write_negative_conversion(json::Writer& w, const NegativeConversion& c) {
  json::write_described(w, c);
}

JsonResult<InfraredDust> json_read(json::Tag<InfraredDust>, const Value& v) {
  InfraredDust out;
  // The first callback, for custom keys, accepts and does nothing; the second keeps each unclaimed
  // entry so that json_write can put it back.
  TREVANOKE_TRY(json::read_fields(
      v, out, InfraredDust::json_shape,
      [](std::string_view, const Value&) -> JsonStatus { return {}; },
      [&](const json::Member& m) -> JsonStatus {
        out.unknown_entries[m.key] = m.value;
        return {};
      }));
  return out;
}

void json_write(json::Writer& w, const InfraredDust& d) {
  w.begin_object();
  json::write_field_entries(w, d, [&](std::string_view) {
    for (const auto& [k, v] : d.unknown_entries) {
      // A kept entry under the name of a real field would put that key in the object twice, so it
      // is skipped.
      if (json::claims_key<InfraredDust>(k)) continue;
      w.key(k);
      w.value(v);
    }
  });
  w.end_object();
}

JsonResult<ProfileHandle> json_read(json::Tag<ProfileHandle>, const Value& v) {
  // The callback parses a profile and then passes it through embedded_profile_default_curve, so
  // callers that need the profile exactly as parsed should use deserialize_camera_profile_value.
  return deserialize_stored_profile(v, [](const Value& x) -> JsonResult<CameraProfile> {
    TREVANOKE_ASSIGN_OR_RETURN(CameraProfile p, deserialize_camera_profile_value(x));
    return embedded_profile_default_curve(std::move(p));
  });
}

void json_write(json::Writer& w, const ProfileHandle& profile) {
  if (profile) {
    serialize_camera_profile(w, *profile);
  } else {
    w.null();
  }
}

JsonResult<std::optional<AutoWhiteBalance>> read_auto_white_balance(const Value& v) {
  // Null reads as no value; anything else must be an array of two numbers.
  TREVANOKE_ASSIGN_OR_RETURN(auto pair, json::read_optional(v, json::read_f32_array<2>));
  // The record holds only finite values; a pair beyond the float range reads as none.
  return pair ? AutoWhiteBalance::make((*pair)[0], (*pair)[1]) : std::nullopt;
}

void write_auto_white_balance(json::Writer& w, const std::optional<AutoWhiteBalance>& a) {
  // The optional must hold a value: it is dereferenced without a test.
  write_f32s<2>(w, {a->temperature(), a->tint()});
}

JsonResult<std::optional<AutoStraighten>> read_straighten_auto(const Value& v) {
  return deserialize_straighten_auto(v);
}

void write_straighten_auto(json::Writer& w, const std::optional<AutoStraighten>& a) {
  w.begin_object();
  // Needs a present value, like write_auto_white_balance. The object has a single member, named by
  // the record's own key().
  w.field_f32(a->key(), a->angle());
  w.end_object();
}

JsonResult<StoredUpright> read_upright(const Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(StoredUpright stored, deserialize_stored_upright(v));
  // The four-segment decoding belongs to this reader; deserialize_stored_upright returns the
  // record as stored.
  return decode_upright_four_segments(std::move(stored));
}

JsonResult<std::vector<PointColor>> deserialize_point_colors(const Value& v) {
  // The whole list is parsed before it is shortened, so a malformed ninth entry still fails the
  // read.
  TREVANOKE_ASSIGN_OR_RETURN(std::vector<PointColor> all,
                             json::read_list(v, json::read_described<PointColor>));
  // The cut to eight comes before the validity filter. Of ten entries whose first two are invalid,
  // the first eight are taken and six remain; the ninth and tenth do not move up.
  if (all.size() > 8) all.resize(8);
  std::vector<PointColor> kept;
  kept.reserve(all.size());
  for (PointColor& p : all) {
    if (point_color_is_valid(p)) kept.push_back(std::move(p));
  }
  return kept;
}

JsonResult<std::optional<AutoStraighten>> deserialize_straighten_auto(const Value& v) {
  // Null carries no tag, so it is answered before the tagged reader sees it.
  if (v.is_null()) return std::optional<AutoStraighten>();
  static constexpr json::VariantSpec kVariants[] = {{"measured", json::VariantKind::kNewtype},
                                                    {"pending", json::VariantKind::kNewtype}};
  TREVANOKE_ASSIGN_OR_RETURN(json::TaggedVariant t, json::read_tagged_enum(v, kVariants));
  TREVANOKE_ASSIGN_OR_RETURN(float angle, json::read_f32(*t.content));
  // The record holds only finite angles; one beyond the float range reads as none.
  return AutoStraighten::make(
      t.index == 0 ? AutoStraighten::State::kMeasured : AutoStraighten::State::kPending, angle);
}

JsonResult<std::vector<UprightGuide>> deserialize_upright_guide(const Value& v) {
  return json::read_list(v, json::read_described<UprightGuide>);
}

JsonResult<StoredUpright> deserialize_stored_upright(const Value& v) {
  return json::read_described<StoredUpright>(v);
}

JsonResult<Panel> deserialize_panel_name(const Value& v) {
  return json::read_named_enum<Panel>(v, kPanelWords);
}

JsonResult<PanelSwitches> deserialize_panel_switches(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"off", kDef}};
  static constexpr RecordSpec kSpec{"PanelSwitches", kFields, UnknownKeys::kIgnore};
  PanelSwitches out;
  // The record has one field, so the callback has no need of its index. One unknown panel name
  // fails the whole record.
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t, const Value& x) -> JsonStatus {
    TREVANOKE_ASSIGN_OR_RETURN(auto items, json::read_sequence(x));
    for (const Value& item : items) {
      TREVANOKE_ASSIGN_OR_RETURN(Panel p, deserialize_panel_name(item));
      out.insert(p);
    }
    return {};
  }));
  return out;
}

// Splits the saved list in two. An entry that does not read as a correction is no error: it is
// kept as found, with its index in the full list, so that write_red_eye_list can restore its
// place. Only a value that is not a sequence fails. Both vectors are appended to, so the caller
// clears them first.
JsonStatus deserialize_red_eye_list(const Value& v, std::vector<RedEyeOp>& ops,
                                    std::vector<KeptRedEye>& kept) {
  TREVANOKE_ASSIGN_OR_RETURN(auto items, json::read_sequence(v));
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto op = deserialize_red_eye_op(items[i]);
    if (op) {
      ops.push_back(std::move(*op));
    } else {
      kept.push_back(KeptRedEye{i, items[i]});
    }
  }
  return {};
}

// Merges the two lists back into one. `p` counts entries written so far, and `kept` must be in
// ascending position, as the reader leaves it. With ops A and B and one kept entry at position 1,
// A is written at 0, the kept entry at 1 and B at 2.
void write_red_eye_list(json::Writer& w, const std::vector<RedEyeOp>& ops,
                        const std::vector<KeptRedEye>& kept) {
  std::size_t p = 0;
  std::size_t i = 0;
  std::size_t k = 0;
  for (;;) {
    // Testing for at most `p`, not for equality, also places kept entries that share a position or
    // whose position has already gone by.
    while (k < kept.size() && kept[k].position <= p) {
      w.value(kept[k++].value);
      ++p;
    }
    if (i < ops.size()) {
      write_red_eye_op(w, ops[i++]);
    } else if (k < kept.size()) {
      // The ops have run out before this entry's position, for instance after some were deleted,
      // so it follows directly instead of being lost.
      w.value(kept[k++].value);
    } else {
      break;
    }
    ++p;
  }
}

JsonResult<PanelSwitches> json_read(json::Tag<PanelSwitches>, const Value& v) {
  return deserialize_panel_switches(v);
}

void json_write(json::Writer& w, const PanelSwitches& panels) {
  w.begin_object();
  w.key("off");
  w.begin_array();
  // The array lists the panels held in the set; a panel not named is not switched off.
  for (Panel p : panels.panels()) w.string(kPanelWords[static_cast<std::size_t>(p)]);
  w.end_array();
  w.end_object();
}

// ---------------------------------------------------------------------------------------------
// The document

std::uint32_t saved_recipe_version(const Recipe& r) {
  // Tested from the newest feature to the oldest, so the first match is the highest version
  // needed: a recipe with both an area sample and a Lensfun lens gives 16, not 12. A test for a
  // newer feature has to go above this one.
  if (has_invert_after(r)) return 17;
  if (has_area_sample(r)) return 16;
  if (has_generated_retouch(r)) return 15;
  // Either condition is enough: HDR switched on, or a profile with high dynamic range. The profile
  // may be null and is tested before it is read.
  if (r.hdr.enabled || (r.profile && r.profile->dynamic_range == ProfileDynamicRange::kHigh)) {
    return 14;
  }
  if (ai_denoise_written(r.ai_denoise)) return 13;
  if (r.lens_profile_choice.lensfun() != nullptr) return 12;
  // The base version, for a recipe using none of the features above; the writer produces nothing
  // lower, though older documents can still be read.
  return 11;
}

base::Result<std::string> write_saved_recipe(const Recipe& recipe) {
  // Checked before the writer is created, so a refused recipe yields an error and no partial text.
  if (auto bad = unwritable_setting(recipe)) {
    return base::fail(base::ErrorKind::kInvalid,
                      fmt::format("The recipe cannot be saved: its `{}` setting holds {}",
                                  bad->first, bad->second));
  }
  const std::uint32_t version = saved_recipe_version(recipe);
  json::Writer w(json::Style::kCompact, 128);
  w.begin_object();
  // Both numbers are written alike, because check_saved_recipe_version refuses a document in which
  // they differ.
  w.field_u64("schema", version);
  w.field_u64("pipeline", version);
  w.key("recipe");
  write_recipe_object(w, recipe);
  w.end_object();
  return w.take();
}

bool is_retired_recipe_key(std::string_view key) {
  return std::find(kRetiredKeys.begin(), kRetiredKeys.end(), key) != kRetiredKeys.end();
}

void strip_retired_recipe_keys(Value& recipe_object) {
  if (!recipe_object.is_object()) return;
  auto& members = recipe_object.as_object();
  // Looks at the top level of the recipe object; a nested member with the same name stays.
  std::erase_if(members, [](const json::Member& m) { return is_retired_recipe_key(m.key); });
}

// Besides checking, it edits the document: old recipes are migrated and retired keys removed. The
// version is judged before the recipe, so an unsupported document is reported as such even when
// its recipe is also malformed.
base::Status check_saved_recipe_version(Value& document) {
  auto version_of = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const Value* v = document.find(key);
    // Only an unsigned number counts as a version. The string "11" or a negative number reads as
    // no version and makes the document unsupported.
    if (v == nullptr || !v->is_number() || v->number_kind() != json::NumberKind::kUnsigned) {
      return std::nullopt;
    }
    return v->as_unsigned();
  };
  if (!document.is_object())
    return base::fail(base::ErrorKind::kUnsupported, std::string(kUnsupportedVersion));
  const auto schema = version_of("schema");
  const auto pipeline = version_of("pipeline");
  if (!schema || !pipeline || *schema < kOldestSavedRecipeVersion ||
      *schema > kNewestSavedRecipeVersion || *pipeline != *schema) {
    return base::fail(base::ErrorKind::kUnsupported, std::string(kUnsupportedVersion));
  }
  Value* recipe = document.find("recipe");
  if (recipe == nullptr || !recipe->is_object()) {
    return base::fail(base::ErrorKind::kInvalid, std::string(kRecipeNotObject));
  }
  // Documents of versions 1 and 2 lose their stored profile. Missing sharpening becomes an
  // explicit 0, since otherwise the value the reader gives to absent keys would apply; sharpening
  // that is present is kept.
  if (*pipeline <= 2) {
    recipe->erase("profile");
    if (recipe->find("sharpening") == nullptr) {
      // Entries stay in ascending key order, as the parsed tree keeps them.
      auto& members = recipe->as_object();
      // The binary search relies on the members being sorted already, and inserting at its result
      // keeps them so.
      auto at =
          std::lower_bound(members.begin(), members.end(), std::string_view("sharpening"),
                           [](const json::Member& m, std::string_view k) { return m.key < k; });
      members.insert(at, json::Member{"sharpening", Value::unsigned_integer(0), {}});
    }
  }
  strip_retired_recipe_keys(*recipe);
  return {};
}

JsonResult<Recipe> deserialize_recipe(Value recipe_object) {
  if (!recipe_object.is_object())
    return std::unexpected(json::invalid_type(recipe_object, "a map"));
  auto& members = recipe_object.as_object();
  // The tree visits entries in ascending key order; sort in case the caller built the object.
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  // Values are laid down in layers: the default recipe, then the values meant for absent keys,
  // then the fields found in the object. A later layer replaces an earlier one, so the order
  // matters.
  Recipe r = default_recipe();
  json::apply_absent_values(r);
  std::map<std::string, Value> aside;
  TREVANOKE_TRY(json::read_fields(
      recipe_object, r, Recipe::json_shape,
      [&](std::string_view, const Value& x) -> JsonStatus {  // "red_eye", the one custom key
        // deserialize_red_eye_list appends, so whatever the starting recipe held is cleared first.
        r.red_eye.clear();
        r.red_eye_kept.clear();
        return deserialize_red_eye_list(x, r.red_eye, r.red_eye_kept);
      },
      [&](const json::Member& m) -> JsonStatus {
        // Unclaimed entries wait here, since some of them still have a meaning that is settled
        // after all fields are read.
        aside[m.key] = m.value;
        return {};
      }));
  // Runs before the loop below, so the two negative keys are gone from `aside` and cannot end up
  // in unknown_entries.
  TREVANOKE_TRY(take_negative(aside, r));
  aside.erase("look_source");
  for (auto& [k, v] : aside) {
    // Tested here as well as in the version check, because this function can be called with an
    // object that has not been through it.
    if (!is_retired_recipe_key(k)) r.unknown_entries.emplace(k, std::move(v));
  }
  return r;
}

base::Result<Recipe> read_saved_recipe(std::string_view text) {
  json::ParseOptions options;
  // The tree style keeps entries in ascending key order, which the search in
  // check_saved_recipe_version depends on.
  options.style = json::ReadStyle::kTree;
  auto parsed = json::parse(text, options);
  if (!parsed) return std::unexpected(base::Error(parsed.error()));
  Value document = std::move(*parsed);
  // Has to come before deserialize_recipe: it migrates the tree, and its success means that
  // "recipe" exists and is an object, so the pointer found next is not null.
  TREVANOKE_TRY(check_saved_recipe_version(document));
  Value* recipe = document.find("recipe");
  // The recipe is moved out of the document, which is not used afterwards.
  auto r = deserialize_recipe(std::move(*recipe));
  if (!r)
    return std::unexpected(base::make_error(base::ErrorKind::kInvalid, r.error().message_only()));
  return std::move(*r);
}

}  // namespace trevanoke::model
