#include "trevanoke/engine/colour/photo_camera_matrix.h"

#include <cmath>

#include "trevanoke/colour/matrix3.h"

namespace trevanoke::engine {

Matrix3 camera_to_prophoto(const decode::Matrix3& xyz_to_camera) {
  bool has_matrix = false;
  for (float v : xyz_to_camera) has_matrix = has_matrix || v != 0.0f;
  if (!has_matrix) return kRgbToPro;
  const Matrix3 srgb_to_xyz = {0.4124564f, 0.3575761f, 0.1804375f, 0.2126729f, 0.7151522f,
                               0.0721750f, 0.0193339f, 0.1191920f, 0.9503041f};
  Matrix3 cam_from_srgb = colour::mat3_mul(xyz_to_camera, srgb_to_xyz);
  for (int row = 0; row < 3; ++row) {
    const float s =
        cam_from_srgb[3 * row] + cam_from_srgb[3 * row + 1] + cam_from_srgb[3 * row + 2];
    if (!(std::fabs(s) > 1e-6f) || !std::isfinite(s)) return kRgbToPro;
    for (int c = 0; c < 3; ++c) cam_from_srgb[3 * row + c] /= s;
  }
  const Matrix3 inverse = colour::mat3_inverse(cam_from_srgb);
  for (float v : inverse)
    if (!std::isfinite(v)) return kRgbToPro;
  return colour::mat3_mul(kRgbToPro, inverse);
}

}  // namespace trevanoke::engine
