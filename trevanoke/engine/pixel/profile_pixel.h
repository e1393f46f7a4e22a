// The camera profile applied to single pixels: the HSV table lookups (plain, faded for HDR and
// overrange-encoded), the camera-colour step with its hue-preserving gamut clamp, the profile
// tone curve and the Enhanced curve, the PV2012 rendered finish, and a look's RGB table.
#pragma once

#include "trevanoke/engine/pixel/pixel_colour.h"
#include "trevanoke/model/camera_profile.h"

namespace trevanoke::engine {

// The fade of a linear look table rendering in HDR: over this many stops above white, down to
// this share of the held result.
inline constexpr float HDR_TABLE_FADE = 2.0f;
inline constexpr float HDR_TABLE_FLOOR = 0.45f;

// The weight of the second calibration at a temperature (kelvin): 0 when the two calibration
// temperatures coincide, else clamped to 0..1 (a NaN temperature gives NaN).
float mired_weight(float kelvin1, float kelvin2, float kelvin);

// The DNG 1.7 overrange encoding (white at about 0.502, 16 at 1) and its inverse; negative
// inputs count as 0.
float overrange_encode(float x);
float overrange_decode(float y);

// The trilinear cell value of an HSV table at hue h (turns, wrapped), saturation s and value v
// (both clamped to 0..1): hue shift in degrees, saturation scale, value scale.
Vec3 table_lookup(const model::Table& table, float h, float s, float v);

// An HSV table on a linear colour (channels raised to 0), optionally blended with a second table
// of the same shape by `weight`, and with the HDR fade of a linear table when `fade` is set.
Vec3 apply_faded(const model::Table& table, const Vec3& rgb, const model::Table* second,
                 float weight, bool fade);
// The same on overrange-encoded channels (a two-dimensional table applies directly).
Vec3 apply_overrange(const model::Table& table, const Vec3& rgb, const model::Table* second,
                     float weight);

// Moves a colour with a negative channel and a positive maximum toward its maximum until its
// smallest channel is 0; any other colour is returned unchanged.
Vec3 clamp_gamut_hue_preserving(const Vec3& rgb);

// The profile's colour step: white-balanced camera RGB through the camera matrix into linear
// ProPhoto, the gamut clamp when asked, the hue/saturation maps at the temperature, then linear
// sRGB primaries scaled by 2^exposure.
Vec3 apply_matrix_with_gamut_clip(const model::CameraProfile& profile, const Vec3& camera_rgb,
                                  const Matrix3& camera, float kelvin, bool clamp);

// The piecewise-linear tone curve through sorted knots at x clamped to 0..1 (the identity for
// fewer than two knots).
float tone_curve_value(const std::vector<model::CurvePoint>& points, float x);

// The 4097-sample Enhanced curve, DNG RGBTone fashion on sRGB-encoded channels clamped to 0..1.
Vec3 apply_tone_curve_rgb(const model::SampledCurve& curve, const Vec3& rgb);

// Camera Raw's PV2012 tone operator with the profile's tone curve on channels in 0..1.
Vec3 pv2012_tone(const std::vector<model::CurvePoint>& points, const Vec3& rgb);

// The profile's rendered finish: look table, Enhanced table, PV2012 tone and Enhanced curve,
// linear ProPhoto in, linear sRGB primaries out.
Vec3 render_profile_look_pixel(const model::CameraProfile& profile, const Vec3& pro);

// The per-temperature view of a profile for the pixel parameters, borrowing the profile's
// tables: tone curve, hue/saturation maps with the second map's weight, look table, the Enhanced
// table and curve, and the exposure scale 2^exposure. The profile must outlive it.
struct ProfileRenderParams {
  const std::vector<model::CurvePoint>* tone = nullptr;
  const model::Table* hue1 = nullptr;
  const model::Table* hue2 = nullptr;  // only with hue1
  float hue_weight = 0.0f;
  const model::Table* look = nullptr;
  const model::Table* enhanced_table = nullptr;
  const model::SampledCurve* enhanced_curve = nullptr;  // present with an Enhanced part
  float exposure_scale = 1.0f;
};
ProfileRenderParams profile_render_params(const model::CameraProfile& profile, float kelvin);

// A look's RGB table on linear sRGB, in the table's primaries and encoding, blended by the
// amount (0 returns the colour unchanged); the HDR form keeps what encodes above 1.
Vec3 apply_rgb_table(const model::RgbTable& table, const Vec3& rgb, float amount);
Vec3 apply_rgb_table_hdr(const model::RgbTable& table, const Vec3& rgb, float amount);

}  // namespace trevanoke::engine
