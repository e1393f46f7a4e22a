/*
 * Builds camera profiles from a photo's own colour data. camera_matrix_profile does the main work:
 * the standard profile renames its result, the fallback supplies it with a matrix from the photo's
 * DCP when the first attempt fails, and the colour and look base profiles start from that outcome.
 * An empty optional at any of these steps is passed up to the caller. Separately,
 * profile_usability reduces the photo's status fields, and in some cases a list of profiles, to a
 * small number.
 */
#include "trevanoke/model/builtin_profiles.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "trevanoke/colour/matrix3.h"
#include "trevanoke/model/camera_names.h"
#include "trevanoke/model/dcp.h"
#include "trevanoke/model/default_tone_curve.h"
#include "trevanoke/model/profile_matrix.h"

namespace trevanoke::model {
namespace {

std::string camera_of(const PhotoDetails& photo) {
  return photo.make + " " + photo.model;
}

float determinant(const Matrix3& m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

std::optional<CameraProfile> validated(CameraProfile p) {
  if (!validate_camera_profile(p).has_value()) return std::nullopt;
  return p;
}

// Folds only A to Z and ignores the locale; any other byte has to match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Angles are in degrees. The effect is full at centre and fades to none at half_width; saturation
// and value are factors, with 1 neutral.
struct HueBand {
  float centre, half_width, hue_shift, saturation, value;
};
constexpr HueBand kColorBands[] = {
    {8, 22, 0, 1.04f, 1.0f},      {31, 20, 1.5f, 0.97f, 1.01f}, {57, 20, -2.5f, 1.03f, 1.0f},
    {92, 30, -3.0f, 0.96f, 1.0f}, {200, 22, 3.0f, 1.02f, 1.0f}, {238, 26, -3.0f, 1.05f, 0.97f},
};
// One weight for each saturation step. The 0 at the first step keeps neutral colours free of hue
// and value changes.
constexpr float kColorSaturationWeights[8] = {0, 0.363794f, 0.91118497f, 1, 1, 1, 1, 1};

constexpr Matrix3 kNikonZfCorrection = {1.0951f, -0.0908f, -0.0011f, 0.144f, 0.8539f,
                                        0.0088f, 0.0548f,  -0.021f,  0.9614f};
struct LookExposure {
  std::string_view model;
  float offset;
};
constexpr LookExposure kFujifilmLookExposure[] = {
    {"X-A5", 0.3f},    {"X-A7", 0.25f},  {"X-E1", 0.15f},  {"X-E4", 0.1f},
    {"X-H1", 0.1f},    {"X-S10", 0.25f}, {"X-T1", 0.15f},  {"X-T10", 0.1f},
    {"X-T100", 0.35f}, {"X-T200", 0.2f}, {"X-T30", 0.15f}, {"X-T30 II", 0.25f},
    {"X-T5", 0.25f},   {"X100S", 0.15f}, {"X100VI", 0.2f}, {"X70", 0.2f},
};

}  // namespace

std::optional<std::span<const std::uint8_t>> photo_dcp_bytes(const PhotoDetails& photo) {
  if (!photo.dcp_data) return std::nullopt;
  // The cast relies on dcp_data holding a byte vector. The returned span only borrows it, so the
  // data must outlive the span.
  const auto* bytes = static_cast<const std::vector<std::uint8_t>*>(photo.dcp_data.get());
  return std::span<const std::uint8_t>(*bytes);
}

CameraProfile embedded_profile(const PhotoDetails& photo) {
  CameraProfile p;
  p.name = "Embedded";
  p.camera = camera_of(photo);
  p.forward1 = kProPhotoToXyzD50;
  p.forward2 = kProPhotoToXyzD50;
  p.kelvin1 = 6504.0f;
  p.kelvin2 = 6504.0f;
  p.tone = default_tone_curve();
  p.black_render = BlackRender::kNone;
  return p;
}

std::optional<CameraProfile> camera_matrix_profile(const PhotoDetails& photo) {
  const Matrix3& c = photo.color.xyz_to_camera;
  const float det = determinant(c);
  // Stops a singular or nearly singular matrix, and NaN or infinity, before it is normalized.
  if (!std::isfinite(det) || !(std::fabs(det) >= 1e-8f)) return std::nullopt;
  const auto n = normalize_matrix_to_white(c, kD65WhiteXyz);
  if (!n) return std::nullopt;
  CameraProfile p;
  p.name = "Camera Matrix";
  p.camera = camera_of(photo);
  p.color1 = c;
  p.forward1 = colour::mat3_mul(kBradfordD65ToD50, *n);
  p.forward2 = p.forward1;
  p.kelvin1 = 6504.0f;
  p.kelvin2 = 6504.0f;
  // A file that calibrates its matrix under two lights keeps both, so that a white is read
  // through the matrix of its own temperature; C, their mix for D65, still gives the forward
  // matrix, which the white-following render derives from the mix at each white.
  if (const auto& two = photo.color.calibrated) {
    p.color1 = two->color1;
    p.color2 = two->color2;
    p.kelvin1 = two->kelvin1;
    p.kelvin2 = two->kelvin2;
  }
  p.tone = default_tone_curve();
  return validated(std::move(p));
}

std::optional<CameraProfile> builtin_standard_profile(const PhotoDetails& photo) {
  auto p = camera_matrix_profile(photo);
  if (!p) return std::nullopt;
  p->name = kTrevanokeStandardName;
  p->copyright = kTrevanokeCopyright;
  return p;
}

std::optional<CameraProfile> standard_profile_with_fallback(const PhotoDetails& photo) {
  if (auto p = builtin_standard_profile(photo)) return p;
  const auto bytes = photo_dcp_bytes(photo);
  if (!bytes) return std::nullopt;
  auto dcp = camera_profile_from_dcp(*bytes);
  if (!dcp) return std::nullopt;
  const auto m = interpolate_profile_matrix(*dcp, 6504.0f);
  if (!m) return std::nullopt;
  PhotoDetails copy = photo;
  copy.color.xyz_to_camera = *m;
  // Without this reset, camera_matrix_profile would replace the DCP matrix with the photo's own
  // calibrated pair.
  copy.color.calibrated.reset();
  return builtin_standard_profile(copy);
}

Table trevanoke_color_table() {
  Table t;
  t.dims = {72, 8, 8};
  t.srgb = true;
  t.data.resize(72 * 8 * 8);
  for (std::size_t v = 0; v < 8; ++v) {
    // Zero for the steps v = 0 to 4, since 4/7 is below 0.7. From there k eases down from 1 to 0.9
    // at v = 7, lowering saturation in the brightest colours.
    const float tv = std::clamp((static_cast<float>(v) / 7.0f - 0.7f) / 0.3f, 0.0f, 1.0f);
    const float k = 1.0f - 0.1f * tv * tv * (3.0f - 2.0f * tv);
    for (std::size_t h = 0; h < 72; ++h) {
      const float hue = static_cast<float>(h) * 5.0f;
      float hh = 0.0f, ss = 1.0f, vv = 1.0f;
      for (const HueBand& b : kColorBands) {
        // Gives the signed shortest way round the hue circle: hue 355 and centre 8 give 167 after
        // fmod and then -13, inside that band's half width of 22. The added 360 is needed because
        // fmod keeps a negative sign.
        float d = std::fmod(hue - b.centre + 180.0f, 360.0f);
        if (d < 0.0f) d += 360.0f;
        d -= 180.0f;
        if (!(std::fabs(d) < b.half_width)) continue;
        // Falls from 1 at the centre to 0 at the edge, so bands begin and end without a step.
        // Where bands overlap, shifts add and factors multiply.
        const float u = 0.5f + 0.5f * std::cos(std::numbers::pi_v<float> * d / b.half_width);
        hh += u * b.hue_shift;
        ss *= 1.0f + u * (b.saturation - 1.0f);
        vv *= 1.0f + u * (b.value - 1.0f);
      }
      for (std::size_t s = 0; s < 8; ++s) {
        const float w = kColorSaturationWeights[s];
        // Saturation varies fastest, then hue, then value; this order has to agree with dims. Each
        // entry holds a hue shift in degrees, a saturation factor and a value factor.
        t.data[(v * 72 + h) * 8 + s] = {w * hh, k * (1.0f + w * (ss - 1.0f)),
                                        1.0f + w * (vv - 1.0f)};
      }
    }
  }
  return t;
}

std::optional<CameraProfile> builtin_color_profile(const PhotoDetails& photo) {
  auto standard = standard_profile_with_fallback(photo);
  if (!standard) return std::nullopt;
  CameraProfile p = *standard;
  p.name = kTrevanokeColorName;
  Enhanced e;
  e.uuid = kTrevanokeColorUuid;
  // The enhanced part refers to the standard profile by name, so it is taken from standard and not
  // from p, which has already been renamed.
  e.base_name = standard->name;
  e.table = trevanoke_color_table();
  Curve curve;
  curve.points = {{0, 0}, {0.25f, 0.237f}, {0.5f, 0.505f}, {0.75f, 0.765f}, {1, 1}};
  curve.smooth = true;
  curve.natural = true;
  e.curve = sample_curve_lut(curve);
  p.enhanced = std::move(e);
  return validated(std::move(p));
}

std::optional<CameraProfile> builtin_look_base_profile(const PhotoDetails& photo) {
  auto p = standard_profile_with_fallback(photo);
  if (!p) return std::nullopt;
  if (ascii_iequal(trimmed(photo.make), "nikon") && ascii_iequal(trimmed(photo.model), "z f")) {
    p->forward1 = colour::mat3_mul(kNikonZfCorrection, p->forward1);
    p->forward2 = colour::mat3_mul(kNikonZfCorrection, p->forward2);
  } else if (ascii_iequal(photo.make, "fujifilm")) {
    for (const LookExposure& e : kFujifilmLookExposure) {
      // Whole names are compared, so "X-T30" does not catch an "X-T30 II" and the order of the
      // list does not matter.
      if (ascii_iequal(trimmed(photo.model), e.model)) {
        p->exposure += e.offset;
        break;
      }
    }
  }
  return validated(std::move(*p));
}

// The first matching case decides: a rendered photo, then a nonzero matrix source, then the
// embedded profile status, and only then the list of profiles.
std::uint8_t profile_usability(const PhotoDetails& photo, std::span<const ProfileHandle> profiles) {
  if (photo.rendered) return 4;
  const std::uint8_t a = photo.embedded_profile_status, b = photo.color_matrix_source;
  if (b != 0) {
    if (a == 1 || a == 3 || !builtin_standard_profile(photo)) return 1;
    static constexpr std::uint8_t kBySource[8] = {1, 4, 2, 4, 2, 2, 4, 0};
    // Sources of 8 and above lie beyond the table and give 1.
    return b < 8 ? kBySource[b] : 1;
  }
  if (a == 1 || a == 3) return 1;
  if (a != 0) return 4;
  const ProfileCameraPhoto camera = profile_camera_photo(photo);
  for (const ProfileHandle& p : profiles) {
    if (!p || p->enhanced) continue;
    // The name alone is not enough: a profile called "Embedded" that has a colour matrix or a look
    // still counts.
    if (p->name == "Embedded" && !p->color1 && !p->look) continue;
    if (p->name == kTrevanokeStandardName || p->name == "Camera Look (fitted)" ||
        p->name == "Camera Matrix (fitted)") {
      continue;
    }
    // One remaining profile that fits the camera is enough; null handles, enhanced profiles and
    // the names skipped above do not count.
    if (check_profile_camera(*p, camera).has_value()) return 3;
  }
  return 0;
}

}  // namespace trevanoke::model
