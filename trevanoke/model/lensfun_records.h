// The Lensfun lens, camera, calibration and provenance records a recipe carries, and the
// recipe's lens-profile choice (an imported lens profile or a Lensfun choice).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "trevanoke/model/field_visit.h"

namespace trevanoke::model {

enum class LensProjection : std::uint8_t {
  kRectilinear,
  kFisheye,
  kPanoramic,
  kEquirectangular,
  kOrthographic,
  kStereographic,
  kEquisolid,
  kFisheyeThoby,
};

// The eight projection words, in index order.
inline constexpr std::array<std::string_view, 8> kLensProjectionWords = {
    "rectilinear",  "fisheye",       "panoramic", "equirectangular",
    "orthographic", "stereographic", "equisolid", "fisheye_thoby"};

// A known projection, or any other text kept exactly as found.
using LensType = std::variant<LensProjection, std::string>;

// A projection word gives its projection; any other text is kept as text.
LensType lens_type_from_word(std::string_view word);
std::string_view lens_type_word(const LensType& type);

// The saved form of a lens type (lens_choice_json.cpp): its word, or {"word": null}.
base::json::JsonResult<LensType> read_lens_type(const base::json::Value& v);
void write_lens_type(base::json::Writer& w, const LensType& type);

enum class DistortionModelKind : std::uint8_t { kPoly3, kPoly5, kPtlens };
struct DistortionModel {
  DistortionModelKind kind = DistortionModelKind::kPoly3;
  float c1 = 0.0f, c2 = 0.0f, c3 = 0.0f;
  friend bool operator==(const DistortionModel&, const DistortionModel&) = default;
};
// {"poly3": [c1]}, {"poly5": [c1, c2]} or {"ptlens": [c1, c2, c3]} (lens_choice_json.cpp).
base::json::JsonResult<DistortionModel> json_read(base::json::Tag<DistortionModel>,
                                                  const base::json::Value& v);
void json_write(base::json::Writer& w, const DistortionModel& m);

struct DistortionRow {
  float focal = 0.0f;
  DistortionModel model;
  static constexpr base::json::RecordShape json_shape{
      "DistortionRow", base::json::UnknownKeys::kRefuse, base::json::Presence::kRequired};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("focal", self.focal));
    v(field("model", self.model));
  }
  friend bool operator==(const DistortionRow&, const DistortionRow&) = default;
};

enum class TcaModelKind : std::uint8_t { kLinear, kPoly3 };
struct TcaModel {
  TcaModelKind kind = TcaModelKind::kLinear;
  float vr = 1.0f, vb = 1.0f, cr = 0.0f, cb = 0.0f, br = 0.0f, bb = 0.0f;
  friend bool operator==(const TcaModel&, const TcaModel&) = default;
};
// {"linear": [vr, vb]} or {"poly3": [vr, vb, cr, cb, br, bb]} (lens_choice_json.cpp).
base::json::JsonResult<TcaModel> json_read(base::json::Tag<TcaModel>, const base::json::Value& v);
void json_write(base::json::Writer& w, const TcaModel& m);

struct TcaRow {
  float focal = 0.0f;
  TcaModel model;
  static constexpr base::json::RecordShape json_shape{"TcaRow", base::json::UnknownKeys::kRefuse,
                                                      base::json::Presence::kRequired};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("focal", self.focal));
    v(field("model", self.model));
  }
  friend bool operator==(const TcaRow&, const TcaRow&) = default;
};

struct VignettingRow {
  float focal = 0.0f;
  float aperture = 0.0f;
  float distance = 0.0f;
  float k1 = 0.0f, k2 = 0.0f, k3 = 0.0f;
  friend bool operator==(const VignettingRow&, const VignettingRow&) = default;
};

// [focal, aperture, distance, k1, k2, k3] (lens_choice_json.cpp).
base::json::JsonResult<VignettingRow> json_read(base::json::Tag<VignettingRow>,
                                                const base::json::Value& v);
void json_write(base::json::Writer& w, const VignettingRow& r);

struct LensfunLens {
  std::string maker;
  std::string model;
  std::vector<std::string> mounts;
  float crop = 0.0f;
  float aspect = 0.0f;

  static constexpr base::json::RecordShape json_shape{
      "LensfunLens", base::json::UnknownKeys::kIgnore, base::json::Presence::kRequired};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("maker", self.maker));
    v(field("model", self.model));
    v(field("mounts", self.mounts).defaulted().omit_default());
    v(field("crop", self.crop));
    v(field("aspect", self.aspect));
  }
  friend bool operator==(const LensfunLens&, const LensfunLens&) = default;
};

struct LensfunCamera {
  std::string make;
  std::string model;
  float crop = 0.0f;
  std::optional<float> aspect;
  bool from_exif = false;
  bool per_aspect = false;

  static constexpr base::json::RecordShape json_shape{
      "LensfunCamera", base::json::UnknownKeys::kIgnore, base::json::Presence::kRequired};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("make", self.make));
    v(field("model", self.model));
    v(field("crop", self.crop));
    v(field("aspect", self.aspect).defaulted().omit_default());
    v(field("from_exif", self.from_exif).defaulted().omit_default());
    v(field("per_aspect", self.per_aspect).defaulted().omit_default());
  }
  friend bool operator==(const LensfunCamera&, const LensfunCamera&) = default;
};

struct Provenance {
  std::string source;
  std::int64_t database = 0;
  std::string attribution;
  std::string license;
  std::string license_uri;
  std::string note;

  static constexpr base::json::RecordShape json_shape{
      "Provenance", base::json::UnknownKeys::kIgnore, base::json::Presence::kRequired};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("source", self.source));
    v(field("database", self.database));
    v(field("attribution", self.attribution));
    v(field("license", self.license));
    v(field("license_uri", self.license_uri));
    v(field("note", self.note));
  }
  friend bool operator==(const Provenance&, const Provenance&) = default;
};

// The calibration of one lens; shared and never changed after it is built.
struct LensfunCalibration {
  float crop = 0.0f;
  float aspect = 0.0f;
  LensType type = LensProjection::kRectilinear;
  std::array<float, 2> centre{};  // x, y offsets in units of half the shorter side
  std::array<float, 2> focal{};   // min, max in millimetres
  std::vector<DistortionRow> distortion;
  std::vector<TcaRow> tca;
  std::vector<VignettingRow> vignetting;

  static constexpr base::json::RecordShape json_shape{
      "LensfunCalibration", base::json::UnknownKeys::kRefuse, base::json::Presence::kRequired,
      /*accept_array=*/false};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("crop", self.crop));
    v(field("aspect", self.aspect));
    v(field("type", self.type)
          .defaulted()
          .read(read_lens_type)
          .write(write_lens_type)
          .write_if(
              [](const LensType& t) { return lens_type_word(t) != kLensProjectionWords[0]; }));
    v(field("centre", self.centre).defaulted().omit_default());  // a NaN is not 0 and is written
    v(field("focal", self.focal));
    v(field("distortion", self.distortion).defaulted().omit_default());
    v(field("tca", self.tca).defaulted().omit_default());
    v(field("vignetting", self.vignetting).defaulted().omit_default());
  }
  friend bool operator==(const LensfunCalibration&, const LensfunCalibration&) = default;
};

// The check a recipe runs on the calibration it carries (crop, aspect, centre, focal range,
// at most 4096 rows in all, every row's numbers finite and positive where they must be).
bool validate_lensfun_calibration(const LensfunCalibration& calibration);

// A stored calibration: inline, a stored calibration's id, or null (lens_choice_json.cpp).
base::json::JsonResult<std::shared_ptr<const LensfunCalibration>> read_choice_calibration(
    const base::json::Value& v);
// Always inline and whole.
void write_choice_calibration(base::json::Writer& w,
                              const std::shared_ptr<const LensfunCalibration>& calibration);

struct LensfunChoice {
  LensfunLens lens;
  std::string label;
  std::optional<LensfunCamera> camera;
  std::shared_ptr<const LensfunCalibration> calibration;  // null: not resolved yet
  Provenance provenance;

  // The label when it is not empty, else the lens model.
  const std::string& display_name() const { return label.empty() ? lens.model : label; }

  static constexpr base::json::RecordShape json_shape{
      "LensfunChoice", base::json::UnknownKeys::kIgnore, base::json::Presence::kRequired};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("lens", self.lens));
    v(field("label", self.label).defaulted().omit_default());
    v(field("camera", self.camera).defaulted().omit_default());
    v(field("calibration", self.calibration)
          .defaulted()
          .omit_default()
          .read(read_choice_calibration)
          .write(write_choice_calibration));
    v(field("provenance", self.provenance));
  }
};
// Calibrations compare by content (the same shared value, or equal rows).
bool operator==(const LensfunChoice& a, const LensfunChoice& b);

// Identity of an imported Adobe lens profile (Camera Raw's LensProfileName, ...Filename,
// ...Digest and ...IsEmbedded).
struct LensProfileId {
  std::string name;
  std::string filename;
  std::string digest;
  bool embedded = false;

  static constexpr base::json::RecordShape json_shape{"LensProfileId"};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("name", self.name));
    v(field("filename", self.filename).omit_default());
    v(field("digest", self.digest).omit_default());
    v(field("embedded", self.embedded).omit_default());
  }
  friend bool operator==(const LensProfileId&, const LensProfileId&) = default;
};

// An imported lens profile or a Lensfun choice.
using LensProfileRef = std::variant<LensProfileId, LensfunChoice>;

enum class LensProfileSetup : std::uint8_t { kDefault, kAuto, kCustom };
inline constexpr std::array<std::string_view, 3> kLensProfileSetupNames = {"Default", "Auto",
                                                                           "Custom"};

// The saved form of a profile reference (lens_choice_json.cpp): null, {"lensfun": choice} or
// an imported profile's identity.
base::json::JsonResult<std::optional<LensProfileRef>> read_lens_profile_ref(
    const base::json::Value& v);
void write_lens_profile_ref(base::json::Writer& w, const std::optional<LensProfileRef>& ref);

// How the recipe's lens profile is chosen, and optionally which profile.
struct LensProfileChoice {
  LensProfileSetup setup = LensProfileSetup::kDefault;
  std::optional<LensProfileRef> id;

  const LensfunChoice* lensfun() const { return id ? std::get_if<LensfunChoice>(&*id) : nullptr; }
  const LensProfileId* profile_id() const {
    return id ? std::get_if<LensProfileId>(&*id) : nullptr;
  }

  static constexpr base::json::RecordShape json_shape{"LensProfileChoice"};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("setup", self.setup).names(kLensProfileSetupNames));
    v(field("id", self.id)
          .omit_default()
          .read(read_lens_profile_ref)
          .write(write_lens_profile_ref));
  }
  friend bool operator==(const LensProfileChoice&, const LensProfileChoice&) = default;
};

}  // namespace trevanoke::model
