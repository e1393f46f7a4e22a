/*
 * Turns temperature and tint into a chromaticity and back, and builds a camera profile's matrices
 * and channel multipliers for a white. white_balance_from_temperature goes from a chosen white to
 * multipliers, while neutral_to_white_xy goes from the as-shot multipliers to a white. Both use
 * profile_calibration_scale and the same mired mix of colour matrices, so a change to either has
 * to suit both. Failures travel as empty optionals, except that profile_matrix_for_white falls
 * back to the forward matrices.
 */
#include "trevanoke/model/profile_matrix.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/colour/matrix3.h"
#include "trevanoke/model/camera_table.h"

namespace trevanoke::model {
namespace {

using colour::mat3_mul;
using colour::mat3_mul_vec;
using colour::mat3_try_inverse;

// Both conversions search these rows in order and need r to rise from row to row.
constexpr std::array<RobertsonLine, 31> kRobertson = {{
#include "trevanoke/model/robertson_table.inc"
}};

constexpr Matrix3 kBradfordCone = {0.8951f, 0.2664f, -0.1614f, -0.7502f, 1.7135f,
                                   0.0367f, 0.0389f, -0.0685f, 1.0296f};

Matrix3 mix(const Matrix3& a, const Matrix3& b, float w) {
  Matrix3 out{};
  for (std::size_t i = 0; i < 9; ++i) out[i] = a[i] * (1.0f - w) + b[i] * w;
  return out;
}

bool positive_finite(const Vec3f& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x) && x > 0.0f; });
}

// Gives the white at Y = 1. The clamp keeps the lookup between 20 and 500 mired; 5000 K, for
// example, becomes 200.
Vec3f white_xyz(float kelvin, float tint) {
  const float k = std::clamp(kelvin, 2000.0f, 50000.0f);
  const auto [x, y] = temperature_tint_to_xy(1e6 / static_cast<double>(k), tint);
  return {x / y, 1.0f, (1.0f - x - y) / y};
}

}  // namespace

const std::array<RobertsonLine, 31>& robertson_table() {
  return kRobertson;
}

std::pair<float, float> temperature_tint_to_xy(double mired, float tint) {
  std::size_t c = 0;
  if (!(mired < 10.0)) {
    for (std::size_t i = 0; i < kRobertson.size() && kRobertson[i].r <= mired; ++i) c = i;
    // Row c + 1 is read below, so c stops at 29, the last row but one. Beyond 600 mired the last
    // pair is extrapolated.
    c = std::min<std::size_t>(c, 29);
  }
  const RobertsonLine& a = kRobertson[c];
  const RobertsonLine& b = kRobertson[c + 1];
  // f is the weight of the lower row: 210 mired between rows 200 and 225 gives 15 / 25 = 0.6.
  const double f = (b.r - mired) / (b.r - a.r);
  double u = a.u * f + b.u * (1.0 - f);
  double v = a.v * f + b.v * (1.0 - f);
  // Each slope becomes a unit direction before mixing, so a steep line does not outweigh its
  // neighbour; the mix is shorter than a unit and is normalised again.
  const double la = std::sqrt(1.0 + a.t * a.t), lb = std::sqrt(1.0 + b.t * b.t);
  double du = (1.0 / la) * f + (1.0 / lb) * (1.0 - f);
  double dv = (a.t / la) * f + (b.t / lb) * (1.0 - f);
  const double len = std::sqrt(du * du + dv * dv);
  du /= len;
  dv /= len;
  // Tint moves the point along the isotherm: a tint of 30 is a step of -0.01 in u, v.
  const double shift = static_cast<double>(tint) / -3000.0;
  u += du * shift;
  v += dv * shift;
  const double d = u - 4.0 * v + 2.0;
  return {static_cast<float>(1.5 * u / d), static_cast<float>(v / d)};
}

// Finds the first isotherm the point does not lie beyond, by the sign of its distance dt, then
// interpolates between that row and the one before. The search starts at row 1 because each step
// needs a row i - 1.
std::pair<float, float> xy_to_temperature_tint(float xf, float yf) {
  const double x = xf, y = yf;
  const double u = 2.0 * x / (1.5 - x + 6.0 * y);
  const double v = 3.0 * y / (1.5 - x + 6.0 * y);
  double last_dt = 0.0, last_du = 0.0, last_dv = 0.0;
  std::size_t i = 1;
  double dt = 0.0, du = 0.0, dv = 0.0;
  for (; i <= 30; ++i) {
    const RobertsonLine& row = kRobertson[i];
    const double len = std::sqrt(1.0 + row.t * row.t);
    du = 1.0 / len;
    dv = row.t / len;
    dt = -(u - row.u) * dv + (v - row.v) * du;
    // The last row ends the search even with dt still positive; dt_here is then 0 and the result
    // stays at that row's 600 mired, about 1667 K.
    if (dt <= 0.0 || i == 30) break;
    last_dt = dt;
    last_du = du;
    last_dv = dv;
  }
  const double dt_here = -std::min(dt, 0.0);
  // The distances on both sides of the point give the weight of the lower row. At row 1 no earlier
  // distance exists, so f is 0 and the result is that row's 10 mired, 100000 K.
  const double f = i == 1 ? 0.0 : dt_here / (last_dt + dt_here);
  const RobertsonLine& lo = kRobertson[i - 1];
  const RobertsonLine& hi = kRobertson[i];
  const double mired = lo.r * f + hi.r * (1.0 - f);
  const double kelvin = 1e6 / std::max(mired, 1e-6);
  double mu = du * (1.0 - f) + last_du * f;
  double mv = dv * (1.0 - f) + last_dv * f;
  const double len = std::sqrt(mu * mu + mv * mv);
  mu /= len;
  mv /= len;
  const double uu = lo.u * f + hi.u * (1.0 - f);
  const double vv = lo.v * f + hi.v * (1.0 - f);
  // Projects the offset from the white curve onto the mixed isotherm direction, undoing the shift
  // in temperature_tint_to_xy: an offset of -0.01 reads as tint 30.
  const double tint = ((u - uu) * mu + (v - vv) * mv) * -3000.0;
  return {static_cast<float>(kelvin), static_cast<float>(tint)};
}

// Linear in 1 / kelvin, not in kelvin: 4500 K between 2850 K and 6500 K weighs about 0.65. The
// calibrations may come in either order, since the sign of d cancels.
float profile_mired_weight(float kelvin1, float kelvin2, float kelvin) {
  const float a = 1.0f / kelvin1, b = 1.0f / kelvin2, d = b - a;
  if (std::fabs(d) < 1e-8f) return 0.0f;
  float w = (1.0f / kelvin - a) / d;
  if (w < 0.0f) w = 0.0f;
  if (w > 1.0f) w = 1.0f;
  return w;
}

Matrix3 bradford_white_adaptation(const Vec3f& from_xyz, const Vec3f& to_xyz) {
  const Vec3f s = mat3_mul_vec(kBradfordCone, from_xyz);
  const Vec3f d = mat3_mul_vec(kBradfordCone, to_xyz);
  Matrix3 diag{};
  for (std::size_t i = 0; i < 3; ++i) {
    // A source cone response that is not positive cannot be divided by, so it takes the upper
    // limit; a ratio that is still NaN leaves its channel unscaled.
    const float ratio = s[i] > 0.0f ? d[i] / s[i] : 10.0f;
    diag[4 * i] = std::isnan(ratio) ? 1.0f : std::clamp(ratio, 0.1f, 10.0f);
  }
  return mat3_mul(mat3_mul(colour::mat3_inverse(kBradfordCone), diag), kBradfordCone);
}

std::optional<Matrix3> interpolate_profile_matrix(const CameraProfile& p, float kelvin) {
  if (!p.color1) return std::nullopt;
  // Without a second matrix the first is mixed with itself, so temperature has no effect.
  const Matrix3& second = p.color2 ? *p.color2 : *p.color1;
  return mix(*p.color1, second, profile_mired_weight(p.kelvin1, p.kelvin2, kelvin));
}

Matrix3 profile_matrix_combination(const CameraProfile& p, float kelvin) {
  return mat3_mul(kXyzD50ToProPhoto,
                  mix(p.forward1, p.forward2, profile_mired_weight(p.kelvin1, p.kelvin2, kelvin)));
}

std::optional<Matrix3> normalize_matrix_to_white(const Matrix3& m, const Vec3f& white) {
  const Vec3f n = mat3_mul_vec(m, white);
  if (!positive_finite(n)) return std::nullopt;
  const auto inverse = mat3_try_inverse(m);
  if (!inverse) return std::nullopt;
  const Matrix3 diag = {n[0], 0, 0, 0, n[1], 0, 0, 0, n[2]};
  return mat3_mul(*inverse, diag);
}

// Assumes forward1 = x · adaptation · r65, solves for x, and accepts it only if x is diagonal in
// ProPhoto terms. That test is what tells a derived forward matrix from an independent one.
std::optional<Matrix3> fitted_matrix_profile_data(const CameraProfile& p) {
  // An enhanced profile is judged by the name of its base.
  const std::string& name = p.enhanced ? p.enhanced->base_name : p.name;
  if (name == "Camera Matrix (fitted)") return std::nullopt;
  if (!p.color1) return std::nullopt;
  // A second colour matrix is taken only as a second calibration, under a light of another
  // temperature: the matrix profile of a file calibrated under two lights, whose one forward
  // matrix their mix for D65 implies. A profile with a second matrix at the first one's
  // temperature renders by its forward matrices.
  if (p.color2 && !(std::fabs(1.0f / p.kelvin2 - 1.0f / p.kelvin1) >= 1e-8f)) return std::nullopt;
  for (std::size_t i = 0; i < 9; ++i) {
    if (!(p.forward1[i] == p.forward2[i])) return std::nullopt;
  }
  // The dereference relies on the color1 test above; interpolation gives no value only without
  // that matrix.
  const auto r65 = normalize_matrix_to_white(*interpolate_profile_matrix(p, 6504.0f), kD65WhiteXyz);
  if (!r65) return std::nullopt;
  const auto b_inverse = mat3_try_inverse(mat3_mul(kBradfordD65ToD50, *r65));
  const auto p_inverse = mat3_try_inverse(kXyzD50ToProPhoto);
  if (!b_inverse || !p_inverse) return std::nullopt;
  const Matrix3 x = mat3_mul(p.forward1, *b_inverse);
  const Matrix3 y = mat3_mul(mat3_mul(kXyzD50ToProPhoto, x), *p_inverse);
  for (std::size_t row = 0; row < 3; ++row) {
    const float diagonal = y[4 * row];
    if (!(std::isfinite(diagonal) && diagonal > 0.0f)) return std::nullopt;
    for (std::size_t col = 0; col < 3; ++col) {
      // Off-diagonal entries may reach 1e-4 of their row's diagonal, which leaves room for float
      // rounding. The negated form refuses NaN.
      if (col != row && !(std::fabs(y[3 * row + col]) <= 1e-4f * std::fabs(diagonal)))
        return std::nullopt;
    }
  }
  return x;
}

Matrix3 profile_matrix_for_white(const CameraProfile& p, float kelvin, float tint) {
  const auto x = fitted_matrix_profile_data(p);
  if (!x || !p.color1) return profile_matrix_combination(p, kelvin);
  const Vec3f w = white_xyz(kelvin, tint);
  const auto r = normalize_matrix_to_white(*interpolate_profile_matrix(p, kelvin), w);
  if (!r) return profile_matrix_combination(p, kelvin);
  const Matrix3 a = bradford_white_adaptation(w, kD50WhiteXyz);
  // Read from the right: camera values go to XYZ under the chosen white, then to D50, through the
  // profile's factor, and into ProPhoto.
  return mat3_mul(mat3_mul(mat3_mul(kXyzD50ToProPhoto, *x), a), *r);
}

Vec3f profile_calibration_scale(const CameraProfile& profile, const PhotoDetails& photo) {
  // A file's own calibration applies only to a profile made for it: the signatures agree byte
  // for byte (a file without a signature gets none of it).
  if (const auto& calibration = photo.color.calibration) {
    const std::string& own = profile.matrix_calibration_signature
                                 ? *profile.matrix_calibration_signature
                                 : profile.calibration_signature;
    if (!calibration->signature.empty() && calibration->signature == own) {
      return calibration->gains;
    }
    // A file with its own calibration stops here on a mismatch and does not go on to the camera
    // table.
    return {1, 1, 1};
  }
  // A raw without a calibration that is not a DNG takes the camera table's unit calibration for
  // Adobe-signed profiles. The facts carry no analog balance: the file metadata reader gives
  // gains only for a unit balance.
  if (profile.calibration_signature == "com.adobe" && !photo.exposure.file_baseline_exposure) {
    return camera_unit_calibration(photo.make, photo.model, photo.exposure.preset_white_balances);
  }
  return {1, 1, 1};
}

std::optional<Vec3f> white_balance_from_temperature(const CameraProfile& p, float kelvin,
                                                    float tint, const PhotoDetails& photo) {
  const Vec3f c = profile_calibration_scale(p, photo);
  const Vec3f w = white_xyz(kelvin, tint);
  const auto colour = interpolate_profile_matrix(p, kelvin);
  if (!colour) return std::nullopt;
  const Vec3f n = mat3_mul_vec(*colour, w);
  if (!positive_finite(n)) return std::nullopt;
  Vec3f full{}, out{};
  for (std::size_t i = 0; i < 3; ++i) full[i] = 1.0f / (n[i] * c[i]);
  // q is the smallest multiplier before the as-shot values are divided out. With n = (0.5, 1,
  // 0.8), unit calibration and as-shot (2, 1, 1.25), full is (2, 1, 1.25), q is 1 and the result
  // is (1, 1, 1).
  const float q = std::min({full[0], full[1], full[2]});
  for (std::size_t i = 0; i < 3; ++i) {
    const float a = std::max(photo.color.as_shot[i], 1e-6f);
    out[i] = std::clamp(1.0f / (n[i] * c[i] * a) / q, 0.01f, 100.0f);
  }
  return out;
}

// The colour matrix depends on the temperature being sought, so the white is found by repetition:
// guess a white, take the matrix for its temperature, map the neutral through the inverse, and use
// the result as the next guess.
std::optional<std::pair<float, float>> neutral_to_white_xy(const CameraProfile& p,
                                                           const PhotoDetails& photo) {
  const Vec3f c = profile_calibration_scale(p, photo);
  Vec3f neutral{};
  for (std::size_t i = 0; i < 3; ++i)
    neutral[i] = 1.0f / (c[i] * std::max(photo.color.as_shot[i], 1e-6f));
  // The first guess is the D50 chromaticity, the same white as kD50WhiteXyz.
  float x = 0.3457f, y = 0.3585f;
  for (int pass = 1; pass <= 30; ++pass) {
    const float kelvin = xy_to_temperature_tint(x, y).first;
    const auto colour = interpolate_profile_matrix(p, kelvin);
    if (!colour) return std::nullopt;
    const auto inverse = mat3_try_inverse(*colour);
    if (!inverse) return std::nullopt;
    const Vec3f xyz = mat3_mul_vec(*inverse, neutral);
    const float s = xyz[0] + xyz[1] + xyz[2];
    if (!(std::isfinite(s) && s > 0.0f)) return std::nullopt;
    const float nx = xyz[0] / s, ny = xyz[1] / s;
    const float change = std::fabs(nx - x) + std::fabs(ny - y);
    // If the guesses still move on the last pass, as when they swing between two whites, the
    // midpoint is taken.
    if (pass == 30) {
      x = (x + nx) * 0.5f;
      y = (y + ny) * 0.5f;
    } else {
      x = nx;
      y = ny;
    }
    if (change < 1e-7f) break;
  }
  return xy_to_temperature_tint(x, y);
}

}  // namespace trevanoke::model
