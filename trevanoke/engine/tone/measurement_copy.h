// The measurement copy of a photo (box-reduced, the default crop's edge pixels standing in for
// everything outside it, negatives pulled back) and the lens corrections a file stores, applied
// to such a copy.
#pragma once

#include <cstdint>
#include <optional>

#include "trevanoke/base/image.h"
#include "trevanoke/engine/geometry/region_sampling.h"
#include "trevanoke/engine/pixel/photo_reduction.h"

namespace trevanoke::engine {

// Pixel (x, y) of the photo as measurements see it: clamped into the crop rectangle, and with
// `repair` a negative (or NaN) sample pulled toward its luma.
Vec3 measurement_pixel(base::ImageView3<const float> photo, const std::optional<PixelRect>& crop,
                       bool repair, std::size_t x, std::size_t y);

// The copy reduced to a long edge (each side at least one pixel). `crop` holds the photo's
// default-crop fields; its pixel size must be the photo's.
base::Result<base::Image3F> reduce_cropped_for_measurement(base::ImageView3<const float> photo,
                                                           const DefaultCropFacts& crop,
                                                           std::uint32_t long_edge, bool repair,
                                                           std::size_t threads = 0);

// The file's stored correction as the copy pass reads it.
struct StoredLensCorrection {
  const model::LensCorrection* correction = nullptr;
  bool builtin = false;             // the camera's built-in profile
  bool vignetting_applies = false;  // the radial vignetting table applies
};
// Multiplies the copy by the stored gain map and radial vignetting (skipped without a stored
// correction, or for a built-in one when `include_builtin` is clear).
base::Status apply_stored_lens_corrections(base::Image3F& copy, const StoredLensCorrection& stored,
                                           bool include_builtin, std::size_t threads = 0);

}  // namespace trevanoke::engine
