// How a camera profile renders above white: the HDR tone model fitted to a profile's tone curve
// (identity, the profile's own curve on overrange-encoded values, or the measured regression of
// scene stops onto HDR output), the rule that continues an Enhanced look's curve above white, and
// the profile's HDR finish of a pixel.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/engine/pixel/pixel_colour.h"
#include "trevanoke/model/camera_profile.h"

namespace trevanoke::engine {

// How a profile's tone curve extends to HDR: an HDR profile's own curve on overrange-encoded
// values, the identity (the curve never lifts above it), or twelve log ratios of the curve to the
// default curve at fixed scene values, which drive the measured model.
struct HdrToneFit {
  enum class Kind : std::uint8_t { kOverrange, kIdentity, kFitted };
  Kind kind = Kind::kIdentity;
  std::array<float, 12> ratios{};
  friend bool operator==(const HdrToneFit&, const HdrToneFit&) = default;
};

inline constexpr std::string_view kHdrToneRefusal =
    "This profile's tone curve is unlike the curves HDR rendering was measured with";

// The scene values the curve is compared at, the measured curves' offsets and the inverse of
// their covariance, and the measured model's rows (scene stops -8 ... +3.75 in eighths).
inline constexpr std::array<float, 12> kHdrSamplePoints = {0.01f, 0.02f, 0.04f, 0.07f, 0.1f,  0.15f,
                                                           0.2f,  0.3f,  0.4f,  0.5f,  0.65f, 0.8f};
inline constexpr std::size_t kHdrRows = 95;
struct HdrToneRow {
  float base = 0.0f;
  std::array<float, 12> ratio{};  // on the twelve log ratios
  float local = 0.0f;             // on the log ratio at the pixel's own scene value
};
// The 95 rows, made once and shared.
const std::array<HdrToneRow, kHdrRows>& hdr_tone_rows();

// Identity for a curve that nowhere rises above the identity; else the twelve log ratios, or the
// refusal when the curve lies too far from the measured ones (whitened distance above 4).
base::Result<HdrToneFit> fit_hdr_tone_model(const std::vector<model::CurvePoint>& tone);

// The HDR output (1 = SDR white; the measured model sends scene white to about 2.64) of a
// linear scene value; non-positive and NaN values give 0.
float hdr_tone_value(const HdrToneFit& fit, const std::vector<model::CurvePoint>& tone, float x);

// The encoding an Enhanced look's curve sees in HDR: sRGB up to white, a doubly logarithmic
// extension above it (16 × white encodes to kLookPeakCode).
inline constexpr float LOOK_SLOPE = 0.19207f;
inline constexpr float LOOK_BEND = 0.08544f;
inline constexpr float LOOK_PEAK = 16.0f;
inline constexpr float kLookPeakCode = 1.9534411f;
float look_encode(float x);
float look_decode(float e);

// How an Enhanced look's 4097-sample curve continues above white: held lift (its largest rise
// above the identity, reached at `at`), its last slope, or the identity.
struct LookTone {
  enum class Kind : std::uint8_t { kIdentity, kLift, kSlope };
  Kind kind = Kind::kIdentity;
  float at = 0.0f, lift = 0.0f, slope = 1.0f;
  friend bool operator==(const LookTone&, const LookTone&) = default;

  // The curve on look-encoded channels, DNG RGBTone fashion, continued above white by the rule.
  Vec3 apply(const model::SampledCurve& curve, const Vec3& rgb) const;
};

// Slope for a curve that ends below 0.9999, else the largest lift above the identity.
LookTone measure_curve_lift(const model::SampledCurve& curve);
// The rule of the profile's Enhanced curve; the identity without one or for an identity curve.
LookTone curve_hdr_kind(const model::CameraProfile& profile);

// The records the HDR finish of a render carries for the profile: its tone fit and the rule of
// its Enhanced curve.
struct HdrToneRecord {
  HdrToneFit fit;
};
struct LookToneRule {
  LookTone rule;
};

// The profile's HDR finish: look table (faded, or overrange for an HDR profile), Enhanced table,
// tone through the fit with channels above white drawn to their own tone values, the Enhanced
// curve by its rule when one is given; linear ProPhoto in, linear sRGB primaries out.
Vec3 render_profile_pixel_hdr(const model::CameraProfile& profile, const Vec3& pro,
                              const HdrToneFit& fit = {}, const LookTone* rule = nullptr);

// The neutral starting tables of a fitted camera look: a 72 × 8 × 8 table of (0, 1, 1) cells
// and the identity curve.
struct IdentityLookTables {
  model::Table table;
  model::SampledCurve curve;
};
IdentityLookTables identity_look_tables();

}  // namespace trevanoke::engine
