// A camera profile's colour science: temperature and tint as chromaticities (Robertson's
// isotherms, tint scale -3000), the colour and forward matrices mixed between the two
// calibration illuminants in mired, the camera-to-ProPhoto matrix for a white, white-balance
// multipliers for a temperature and tint, and the as-shot white found by the neutral-to-white
// iteration. A singular matrix or an impossible white gives no result, never an identity.
#pragma once

#include <array>
#include <optional>
#include <utility>

#include "trevanoke/model/camera_profile.h"
#include "trevanoke/model/photo_details.h"

namespace trevanoke::model {

using Vec3f = std::array<float, 3>;

// XYZ D50 to linear ProPhoto RGB.
inline constexpr Matrix3 kXyzD50ToProPhoto = {
    1.345943f, -0.255608f, -0.051111f, -0.544599f, 1.508167f, 0.020535f, 0.0f, 0.0f, 1.211813f};
inline constexpr Vec3f kD50WhiteXyz = {0.9642956f, 1.0f, 0.8251045f};
inline constexpr Vec3f kD65WhiteXyz = {0.95047f, 1.0f, 1.08883f};
inline constexpr Matrix3 kBradfordD65ToD50 = {1.0478112f,  0.0228866f, -0.050127f,
                                              0.0295424f,  0.9904844f, -0.0170491f,
                                              -0.0092345f, 0.0150436f, 0.7521316f};

// One line of Robertson's table: reciprocal megakelvin, CIE 1960 u and v, the line's slope.
struct RobertsonLine {
  double r, u, v, t;
};
// The 31 lines, r = 0, 10 ... 100, 125 ... 600 (derived by data/robertson).
const std::array<RobertsonLine, 31>& robertson_table();

// The chromaticity of a white given in reciprocal megakelvin and tint.
std::pair<float, float> temperature_tint_to_xy(double mired, float tint);
// The temperature (kelvin) and tint of a chromaticity.
std::pair<float, float> xy_to_temperature_tint(float x, float y);

// The weight of the second calibration at a temperature: 0 when the two calibration
// temperatures coincide, else clamped to 0..1 (a NaN temperature gives NaN).
float profile_mired_weight(float kelvin1, float kelvin2, float kelvin);

// The Bradford adaptation from one white (XYZ) to another, cone ratios clamped to 0.1..10.
Matrix3 bradford_white_adaptation(const Vec3f& from_xyz, const Vec3f& to_xyz);

std::optional<Matrix3> interpolate_profile_matrix(const CameraProfile& profile, float kelvin);
Matrix3 profile_matrix_combination(const CameraProfile& profile, float kelvin);
// m⁻¹ × diag(m × white): maps (1, 1, 1) to the white; none for a white the matrix sends to a
// camera value that is not positive and finite, or a singular matrix.
std::optional<Matrix3> normalize_matrix_to_white(const Matrix3& m, const Vec3f& white_xyz);
// The working-space factor of a matrix-only profile whose forward matrix was derived from its
// colour matrix (for two colour matrices calibrated at different temperatures, from their mix
// for D65); none for any other profile.
std::optional<Matrix3> fitted_matrix_profile_data(const CameraProfile& profile);
// The camera-to-ProPhoto matrix for a white: a matrix-only profile follows the white through its
// colour matrix at the white's temperature and a Bradford adaptation to D50, any other profile
// takes its forward matrices.
Matrix3 profile_matrix_for_white(const CameraProfile& profile, float kelvin, float tint);
// Per-channel camera calibration: the file's own calibration where the profile's signature is the
// file's, the camera table's unit calibration for an Adobe-signed profile of a raw that is not a
// DNG, otherwise (1, 1, 1). The facts carry no analog balance.
Vec3f profile_calibration_scale(const CameraProfile& profile, const PhotoDetails& photo);
// Channel multipliers for a white relative to the photo's as-shot multipliers, 0.01..100.
std::optional<Vec3f> white_balance_from_temperature(const CameraProfile& profile, float kelvin,
                                                    float tint, const PhotoDetails& photo);
// The temperature and tint of the photo's as-shot white through the profile.
std::optional<std::pair<float, float>> neutral_to_white_xy(const CameraProfile& profile,
                                                           const PhotoDetails& photo);

}  // namespace trevanoke::model
