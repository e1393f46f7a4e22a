// Single-precision 3×3 matrices (row-major) and three-component colours, with the products and
// the inverse that colour conversions are built from; each sum is taken left to right.
#pragma once

#include <array>

namespace trevanoke::colour {

using Matrix3 = std::array<float, 9>;
using Vec3 = std::array<float, 3>;

inline constexpr Matrix3 kIdentity3 = {1, 0, 0, 0, 1, 0, 0, 0, 1};

Matrix3 mat3_mul(const Matrix3& a, const Matrix3& b);
Vec3 mat3_mul_vec(const Matrix3& m, const Vec3& v);
// The adjugate over the determinant (expanded along the first row); the identity when the
// determinant's magnitude is below 1e-8.
Matrix3 mat3_inverse(const Matrix3& m);

}  // namespace trevanoke::colour
