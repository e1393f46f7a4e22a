/*
 * Builds camera profiles from fit results, packs a profile into versioned text and reads it back.
 * A matrix profile built from the photo and a forward matrix can serve as the base onto which a
 * look is put; the look is stamped with a UUID hashed from the profile's own JSON. Decoding
 * recomputes that hash, so a profile whose serialized content differs from what was stamped is
 * refused. Errors come back as results, and each builder validates its profile before returning
 * it.
 */
#include "trevanoke/interop/fitted_profile.h"

#include <cmath>

#include "trevanoke/base/digest.h"
#include "trevanoke/base/text.h"
#include "trevanoke/colour/matrix3.h"
#include "trevanoke/interop/table_text.h"
#include "trevanoke/model/builtin_profiles.h"
#include "trevanoke/model/camera_names.h"
#include "trevanoke/model/camera_profile_json.h"
#include "trevanoke/model/default_tone_curve.h"
#include "trevanoke/model/profile_matrix.h"

namespace trevanoke::interop {

namespace {

base::Error invalid(std::string message) {
  return base::make_error(base::ErrorKind::kInvalid, std::move(message));
}

// Limits the text after the "v1:" prefix, checked before decoding; the next limit applies to the
// decoded JSON, before it is parsed.
constexpr std::size_t kMaxFittedText = 2'097'152;
constexpr std::size_t kMaxFittedJson = 1'048'576;

// Counts code points by skipping continuation bytes (10xxxxxx): "é" is C3 A9, and only C3 counts,
// giving 1. It does not check that the UTF-8 is well formed.
std::size_t scalar_count(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::string encode_fitted_profile(const model::CameraProfile& profile) {
  const std::string json = model::serialize_camera_profile(profile);
  return "v1:" +
         encode_table_text(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

// The checks run from cheap to specific: version, sizes, JSON, general validity, then what makes
// it a fitted look. The look must be present before its fields are read below.
base::Result<model::CameraProfile> decode_fitted_profile(std::string_view text,
                                                         const model::PhotoDetails& photo) {
  if (!text.starts_with("v1:")) return std::unexpected(invalid("Unknown fitted profile version"));
  const std::string_view body = text.substr(3);
  if (body.size() > kMaxFittedText) {
    return base::fail(base::ErrorKind::kTooLarge, "Fitted profile too large");
  }
  TREVANOKE_ASSIGN_OR_RETURN(const std::vector<uint8_t> json, decode_table_text(body));
  if (json.size() > kMaxFittedJson) {
    return base::fail(base::ErrorKind::kTooLarge, "Fitted profile too large");
  }
  auto read = model::deserialize_camera_profile_json(
      std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
  if (!read) return std::unexpected(invalid(read.error().to_string()));
  model::CameraProfile p = std::move(*read);
  TREVANOKE_TRY(model::validate_camera_profile(p));
  if (!p.enhanced) return std::unexpected(invalid("The fitted profile has no look"));
  if (p.name != kFittedLookName) return std::unexpected(invalid("Not a fitted camera look"));
  if (p.enhanced->camera_look && scalar_count(*p.enhanced->camera_look) > 64) {
    return std::unexpected(invalid("Invalid fitted profile"));
  }
  // The stored UUID must equal the hash of the rest of the profile; letter case is ignored, though
  // the hash is written in upper case.
  if (!base::equals_ignore_ascii_case(fitted_profile_uuid(p), p.enhanced->uuid)) {
    return std::unexpected(invalid("The fitted profile does not match its UUID"));
  }
  TREVANOKE_TRY(model::check_profile_camera(p, model::profile_camera_photo(photo)));
  return p;
}

// The UUID is blanked in a copy before hashing, since it cannot be part of its own input. The
// result is thus the same before and after stamping, but any change to what the serializer writes
// changes the UUIDs of looks already stored.
std::string fitted_profile_uuid(const model::CameraProfile& profile) {
  model::CameraProfile copy = profile;
  if (copy.enhanced) copy.enhanced->uuid.clear();
  std::string text(kFittedUuidPrefix);
  text += model::serialize_camera_profile(copy);
  std::string hex = base::to_hex(base::md5(text));
  for (char& c : hex)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return hex;
}

// Inverts by cofactors: the adjugate divided by the determinant. The limit on the determinant is
// absolute, so a uniform scale of 0.001 (determinant 1e-9) is refused although it has an inverse.
base::Result<model::Matrix3> invert_fit_matrix(const model::Matrix3& m) {
  const float a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7],
              i = m[8];
  const float A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
  const float det = a * A + b * B + c * C;
  if (!std::isfinite(det) || std::fabs(det) <= 1e-8f) {
    return std::unexpected(invalid("Singular matrix"));
  }
  const model::Matrix3 adj = {A, -(b * i - c * h), b * f - c * e,
                              B, a * i - c * g,    -(a * f - c * d),
                              C, -(a * h - b * g), a * e - b * d};
  model::Matrix3 out{};
  for (std::size_t k = 0; k < 9; ++k) {
    out[k] = adj[k] / det;
    if (!std::isfinite(out[k])) return std::unexpected(invalid("Singular matrix"));
  }
  return out;
}

base::Result<model::CameraProfile> build_fitted_matrix_profile(const model::PhotoDetails& photo,
                                                               const model::Matrix3& forward) {
  model::CameraProfile p;
  p.name = std::string(kFittedMatrixName);
  p.camera = photo.make + " " + photo.model;
  p.copyright = std::string(kFittedCopyright);
  // Both illuminant slots get the same matrix and temperature.
  p.forward1 = forward;
  p.forward2 = forward;
  p.kelvin1 = 6504.0f;
  p.kelvin2 = 6504.0f;
  p.tone = model::default_tone_curve();
  const auto s = model::profile_calibration_scale(p, photo);
  std::array<float, 3> r{};
  for (std::size_t c = 0; c < 3; ++c) {
    // A zero, negative or NaN white balance value fails the test below. With scale 1 and as-shot
    // 2, r is 0.5.
    r[c] = 1.0f / (s[c] * photo.color.as_shot[c]);
    if (!std::isfinite(r[c]) || !(r[c] > 0.0f)) {
      return std::unexpected(invalid("Invalid as-shot white balance"));
    }
  }
  TREVANOKE_ASSIGN_OR_RETURN(const model::Matrix3 b_inv,
                             invert_fit_matrix(model::kBradfordD65ToD50));
  // Undoing the D65 to D50 adaptation makes the forward matrix end in D65 XYZ; its inverse then
  // goes from XYZ to balanced camera values, and scaling each row by r takes the white balance out
  // again.
  const model::Matrix3 pm = colour::mat3_mul(b_inv, forward);
  TREVANOKE_ASSIGN_OR_RETURN(model::Matrix3 p_inv, invert_fit_matrix(pm));
  for (std::size_t row = 0; row < 3; ++row)
    for (std::size_t col = 0; col < 3; ++col) p_inv[row * 3 + col] *= r[row];
  p.color1 = p_inv;
  TREVANOKE_TRY(model::validate_camera_profile(p));
  return p;
}

base::Result<model::CameraProfile> build_fitted_camera_look(const model::CameraProfile& base,
                                                            const CameraLookFit& fit) {
  if (base.enhanced) return std::unexpected(invalid("A fitted look needs a base profile"));
  // 4608 is 72 × 8 × 8, the table dimensions set below.
  if (fit.table.size() != 4608 || fit.curve.size() != model::kSampledCurveSize) {
    return std::unexpected(invalid("Invalid fitted look size"));
  }
  model::CameraProfile p = base;
  p.name = std::string(kFittedLookName);
  p.copyright = std::string(kFittedCopyright);
  model::Enhanced e;
  e.base_name = base.name;
  // A picture style over 64 code points is dropped here, because decoding would refuse the whole
  // profile for it.
  if (fit.camera_look && scalar_count(*fit.camera_look) <= 64) e.camera_look = fit.camera_look;
  e.table = model::Table{{72, 8, 8}, fit.table, true};
  e.curve = fit.curve;
  e.amount = model::AmountRange{0.0f, 2.0f};
  e.monochrome = fit.monochrome;
  p.enhanced = std::move(e);
  // Stamped last: every field set above, the new name included, goes into the hash.
  p.enhanced->uuid = fitted_profile_uuid(p);
  TREVANOKE_TRY(model::validate_camera_profile(p));
  return p;
}

// Applies the gains in linear ProPhoto by wrapping them between the two XYZ conversions and
// multiplying onto both forward matrices. The look and its UUID are copied unchanged, not stamped
// again.
model::CameraProfile fitted_look_colour_helper(const model::CameraProfile& profile,
                                               const std::array<float, 3>& g) {
  const model::Matrix3 gain = {g[0], 0, 0, 0, g[1], 0, 0, 0, g[2]};
  const model::Matrix3 k =
      colour::mat3_mul(model::kProPhotoToXyzD50, colour::mat3_mul(gain, model::kXyzD50ToProPhoto));
  model::CameraProfile out = profile;
  out.forward1 = colour::mat3_mul(k, profile.forward1);
  out.forward2 = colour::mat3_mul(k, profile.forward2);
  return out;
}

}  // namespace trevanoke::interop
