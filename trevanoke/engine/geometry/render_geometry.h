// The render geometry: where each pixel of a rendered output comes from in the photo (crop,
// straighten and its fill zoom, flips, quarter turns, perspective homography, manual lens
// distortion, default crop), how it is built from a photo's frame and a recipe, and its views
// for the region sampler and the measurement copies.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "trevanoke/base/error.h"
#include "trevanoke/engine/geometry/copy_geometry.h"
#include "trevanoke/engine/geometry/region_sampling.h"
#include "trevanoke/engine/geometry/view_geometry.h"
#include "trevanoke/model/photo_details.h"
#include "trevanoke/model/profile_services.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine {

// Writes the geometry's slots of the GPU sampling header (WIDTH to HOMOGRAPHY but REGION and
// SPREAD, and MANUAL); the header holds at least sampling::kHeaderLen floats. The other slots
// are left as they are.
void write_geometry_header(const Geometry& geometry, std::span<float> header);

// The geometry of a measurement copy: output positions to copy pixels and back (the lens map
// inverted first when given).
class CopyGeometry {
 public:
  explicit CopyGeometry(const Geometry& geometry) : geometry_(geometry) {}
  // The output size the geometry was built for.
  std::array<std::uint32_t, 2> output_size() const { return geometry_.out; }
  // Output position (u, v) to copy pixel coordinates.
  std::array<float, 2> source(float u, float v) const { return geometry_.source(u, v); }
  // A copy pixel position to its output position: the lens map inverted (when `lens` is
  // given), the manual distortion and the orientation undone.
  std::array<float, 2> output_position(float x, float y, const LensModel* lens) const;
  const Geometry& geometry() const { return geometry_; }

 private:
  Geometry geometry_;
};

// The photo-side input of the geometry: the default crop as fractions x, y, w, h, the pixel
// size from which the displayed size is computed, and the orientation's quarter turns.
struct DefaultCropFrame {
  std::array<float, 4> inset{0.0f, 0.0f, 1.0f, 1.0f};
  std::array<std::uint32_t, 2> size{1, 1};
  std::uint32_t turns = 0;
};

// The frame of a photo's raw fields: full size, default-crop size and origin, orientation code
// (3 → 2 turns, 5 → 3, 6 → 1, every other code 0); `size` is the given pixel size.
DefaultCropFrame default_crop_frame(std::array<std::uint32_t, 2> full_size,
                                    std::array<std::uint32_t, 2> crop_size,
                                    std::array<std::uint32_t, 2> crop_origin,
                                    std::uint32_t orientation, std::array<std::uint32_t, 2> size);

// The working record of the crop fitting.
struct CropSearch {
  Geometry geometry;
  std::array<float, 4> bounds{0.0f, 0.0f, 1.0f, 1.0f};
  std::array<float, 2> box{1.0f, 1.0f};     // box size at scale 1, frame units
  std::array<float, 2> centre{0.5f, 0.5f};  // start centre
};

// The stored Upright correction of the recipe's mode, when it applies: a mode other than off
// with a stored entry whose last value is not 0 and that is not the identity.
std::optional<Homography> stored_upright_correction(const model::StoredUpright& upright);
// True when every Transform slider is at its neutral value (scale 1, the rest 0).
bool transform_is_neutral(const model::Transform& transform);

// The inverse of the manual Transform's matrix; ax, ay is the default crop's aspect (longer
// side 1).
Homography transform_homography(const model::Transform& transform, float ax, float ay);
// Whether the search's box at scale t around `centre` lies within the bounds and in the photo.
bool crop_box_fits(const CropSearch& search, float t, std::array<float, 2> centre);
// The largest box of the search's proportions that fits, or none.
std::optional<std::array<float, 4>> largest_fitting_crop(const CropSearch& search);

// The geometry of one render of a buffer of `pixel_size` with the recipe; long edge 0 is full
// size (the output is never enlarged). Never fails.
Geometry build_geometry(const DefaultCropFrame& frame, std::array<std::uint32_t, 2> pixel_size,
                        const model::Recipe& recipe, std::uint32_t long_edge);

// The geometry of a measurement copy of `width` × `height` pixels placed by `frame` in its
// photo (full size, no long edge).
CopyGeometry copy_geometry_for(const CopyFrame& frame, std::uint32_t width, std::uint32_t height,
                               const model::Recipe& recipe);

// The output width and height of the photo with the recipe at full size or scaled down to the
// long edge (0: full size), each at least 1; or the recipe's validation error.
base::Result<std::array<std::uint32_t, 2>> output_size_for_view(
    const model::PhotoDetails& photo, const model::Recipe& recipe, std::uint32_t long_edge,
    const model::ProfileServices& profiles);

// The crop rectangle a render of the recipe uses, as fractions of the oriented frame (the
// constrained crop fitted to the corrected photo).
std::array<float, 4> effective_crop_rect(const model::Recipe& recipe,
                                         const model::PhotoDetails& photo);

}  // namespace trevanoke::engine
