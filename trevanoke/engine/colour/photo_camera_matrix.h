// The camera-to-working matrix of a developed raw: the file's XYZ-to-camera matrix taken into
// linear ProPhoto with white kept white.
#pragma once

#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/pixel/pixel_colour.h"

namespace trevanoke::engine {

// Camera RGB to linear ProPhoto: the inverse of (XYZ to camera) × (linear sRGB to XYZ) with
// each row scaled to sum 1, then sRGB to ProPhoto. A file without a matrix (all zero), or one
// whose rows cannot be normalised, is taken as linear sRGB (`kRgbToPro`).
Matrix3 camera_to_prophoto(const decode::Matrix3& xyz_to_camera);

}  // namespace trevanoke::engine
