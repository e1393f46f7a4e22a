/*
 * Multiplies and inverts row-major 3×3 matrices and derives a camera's conversion to linear sRGB
 * from them. mat3_try_inverse does the inversion and reports failure; mat3_inverse wraps it and
 * substitutes the identity.
 */
#include "trevanoke/colour/matrix3.h"

#include <cmath>

namespace trevanoke::colour {
namespace {

float det3(const Matrix3& m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

}  // namespace

Matrix3 mat3_mul(const Matrix3& a, const Matrix3& b) {
  Matrix3 out{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      out[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    }
  }
  return out;
}

Matrix3 mat3_inverse(const Matrix3& m) {
  return mat3_try_inverse(m).value_or(kIdentity3);
}

std::optional<Matrix3> mat3_try_inverse(const Matrix3& m) {
  const float det = det3(m);
  // The limit is absolute, so scale matters: a diagonal of 1e-3 has determinant 1e-9 and gets no
  // inverse. The negated test also turns NaN away.
  if (!(std::fabs(det) >= 1e-8f)) return std::nullopt;
  // The cofactors are written already transposed, hence element 1 is built from m[1], m[2], m[7]
  // and m[8].
  return Matrix3{(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
                 (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
                 (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
                 (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
                 (m[0] * m[4] - m[1] * m[3]) / det};
}

std::optional<CameraToSrgb> camera_to_srgb(const Matrix3& xyz_to_camera) {
  bool has_matrix = false;
  for (float v : xyz_to_camera) has_matrix = has_matrix || v != 0.0f;
  if (!has_matrix) return std::nullopt;
  constexpr Matrix3 kSrgbToXyz = {0.4124564f, 0.3575761f, 0.1804375f, 0.2126729f, 0.7151522f,
                                  0.0721750f, 0.0193339f, 0.1191920f, 0.9503041f};
  Matrix3 cam_from_srgb = mat3_mul(xyz_to_camera, kSrgbToXyz);
  Vec3 scale{};
  for (std::size_t row = 0; row < 3; ++row) {
    const float s =
        cam_from_srgb[3 * row] + cam_from_srgb[3 * row + 1] + cam_from_srgb[3 * row + 2];
    // Checked before the division, so that no row is divided by a sum near zero.
    if (!(std::fabs(s) > 1e-6f) || !std::isfinite(s)) return std::nullopt;
    // With each row summing to 1, sRGB white (1, 1, 1) maps to equal camera values, and the
    // inverse keeps neutrals neutral.
    for (std::size_t c = 0; c < 3; ++c) cam_from_srgb[3 * row + c] /= s;
    scale[row] = 1.0f / s;
  }
  const Matrix3 inverse = mat3_inverse(cam_from_srgb);
  for (float v : inverse)
    if (!std::isfinite(v)) return std::nullopt;
  return CameraToSrgb{inverse, scale};
}

}  // namespace trevanoke::colour
