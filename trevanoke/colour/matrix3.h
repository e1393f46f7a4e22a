// Single-precision 3×3 matrices (row-major) and three-component colours, with the products and
// the inverse that colour conversions are built from; each sum is taken left to right.
#pragma once

#include <array>
#include <optional>

namespace trevanoke::colour {

using Matrix3 = std::array<float, 9>;
using Vec3 = std::array<float, 3>;

inline constexpr Matrix3 kIdentity3 = {1, 0, 0, 0, 1, 0, 0, 0, 1};

Matrix3 mat3_mul(const Matrix3& a, const Matrix3& b);
// Inline: the per-pixel develop takes several of these products per pixel.
inline Vec3 mat3_mul_vec(const Matrix3& m, const Vec3& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}
// The adjugate over the determinant (expanded along the first row); the identity when the
// determinant's magnitude is below 1e-8.
Matrix3 mat3_inverse(const Matrix3& m);
// The same inverse, or none for a determinant of magnitude below 1e-8 (or NaN).
std::optional<Matrix3> mat3_try_inverse(const Matrix3& m);

// A camera's raw RGB to linear sRGB, from its XYZ-to-camera matrix M: the rows of
// M × (linear sRGB to XYZ) are scaled to sum 1 and the result inverted, so that
// linear sRGB = matrix × (scale × camera RGB) with scale[i] the reciprocal of row i's sum (the
// camera's multipliers for a D65 white). None for an all-zero M, a row summing to (about) zero
// or a result that is not finite.
struct CameraToSrgb {
  Matrix3 matrix;
  Vec3 scale;
};
std::optional<CameraToSrgb> camera_to_srgb(const Matrix3& xyz_to_camera);

}  // namespace trevanoke::colour
