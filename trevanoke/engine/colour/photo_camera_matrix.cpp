/*
 * Chains camera to linear sRGB, then sRGB to ProPhoto, and uses the second step alone when the
 * first cannot be built.
 */
#include "trevanoke/engine/colour/photo_camera_matrix.h"

#include "trevanoke/colour/matrix3.h"

namespace trevanoke::engine {

Matrix3 camera_to_prophoto(const decode::Matrix3& xyz_to_camera) {
  const auto to_srgb = colour::camera_to_srgb(xyz_to_camera);
  return to_srgb ? colour::mat3_mul(kRgbToPro, to_srgb->matrix) : kRgbToPro;
}

}  // namespace trevanoke::engine
