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

enum class DistortionModelKind : std::uint8_t { kPoly3, kPoly5, kPtlens };
struct DistortionModel {
  DistortionModelKind kind = DistortionModelKind::kPoly3;
  float c1 = 0.0f, c2 = 0.0f, c3 = 0.0f;
  friend bool operator==(const DistortionModel&, const DistortionModel&) = default;
};
struct DistortionRow {
  float focal = 0.0f;
  DistortionModel model;
  friend bool operator==(const DistortionRow&, const DistortionRow&) = default;
};

enum class TcaModelKind : std::uint8_t { kLinear, kPoly3 };
struct TcaModel {
  TcaModelKind kind = TcaModelKind::kLinear;
  float vr = 1.0f, vb = 1.0f, cr = 0.0f, cb = 0.0f, br = 0.0f, bb = 0.0f;
  friend bool operator==(const TcaModel&, const TcaModel&) = default;
};
struct TcaRow {
  float focal = 0.0f;
  TcaModel model;
  friend bool operator==(const TcaRow&, const TcaRow&) = default;
};

struct VignettingRow {
  float focal = 0.0f;
  float aperture = 0.0f;
  float distance = 0.0f;
  float k1 = 0.0f, k2 = 0.0f, k3 = 0.0f;
  friend bool operator==(const VignettingRow&, const VignettingRow&) = default;
};

struct LensfunLens {
  std::string maker;
  std::string model;
  std::vector<std::string> mounts;
  float crop = 0.0f;
  float aspect = 0.0f;

  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("maker", self.maker);
    v("model", self.model);
    v("mounts", self.mounts);
    v("crop", self.crop);
    v("aspect", self.aspect);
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

  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("make", self.make);
    v("model", self.model);
    v("crop", self.crop);
    v("aspect", self.aspect);
    v("from_exif", self.from_exif);
    v("per_aspect", self.per_aspect);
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

  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("source", self.source);
    v("database", self.database);
    v("attribution", self.attribution);
    v("license", self.license);
    v("license_uri", self.license_uri);
    v("note", self.note);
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

  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("crop", self.crop);
    v("aspect", self.aspect);
    v("type", self.type);
    v("centre", self.centre);
    v("focal", self.focal);
    v("distortion", self.distortion);
    v("tca", self.tca);
    v("vignetting", self.vignetting);
  }
  friend bool operator==(const LensfunCalibration&, const LensfunCalibration&) = default;
};

// The check a recipe runs on the calibration it carries (crop, aspect, centre, focal range,
// at most 4096 rows in all, every row's numbers finite and positive where they must be).
bool validate_lensfun_calibration(const LensfunCalibration& calibration);

struct LensfunChoice {
  LensfunLens lens;
  std::string label;
  std::optional<LensfunCamera> camera;
  std::shared_ptr<const LensfunCalibration> calibration;  // null: not resolved yet
  Provenance provenance;

  // The label when it is not empty, else the lens model.
  const std::string& display_name() const { return label.empty() ? lens.model : label; }

  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("lens", self.lens);
    v("label", self.label);
    v("camera", self.camera);
    v("calibration", self.calibration);
    v("provenance", self.provenance);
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

  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("name", self.name);
    v("filename", self.filename);
    v("digest", self.digest);
    v("embedded", self.embedded);
  }
  friend bool operator==(const LensProfileId&, const LensProfileId&) = default;
};

// An imported lens profile or a Lensfun choice.
using LensProfileRef = std::variant<LensProfileId, LensfunChoice>;

enum class LensProfileSetup : std::uint8_t { kDefault, kAuto, kCustom };
inline constexpr std::array<std::string_view, 3> kLensProfileSetupNames = {"Default", "Auto",
                                                                           "Custom"};

// How the recipe's lens profile is chosen, and optionally which profile.
struct LensProfileChoice {
  LensProfileSetup setup = LensProfileSetup::kDefault;
  std::optional<LensProfileRef> id;

  const LensfunChoice* lensfun() const { return id ? std::get_if<LensfunChoice>(&*id) : nullptr; }
  const LensProfileId* profile_id() const {
    return id ? std::get_if<LensProfileId>(&*id) : nullptr;
  }

  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("setup", self.setup);
    v("id", self.id);
  }
  friend bool operator==(const LensProfileChoice&, const LensProfileChoice&) = default;
};

// The saved form of a lens profile choice (lens_choice_json.cpp).
base::json::JsonResult<LensProfileChoice> json_read(base::json::Tag<LensProfileChoice>,
                                                    const base::json::Value& v);
void json_write(base::json::Writer& w, const LensProfileChoice& choice);

}  // namespace trevanoke::model
