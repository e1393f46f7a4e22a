// The straight lines that the automatic Upright measures a photo by: the photo as Upright reads
// it, the small grey analysis image rendered from it (orientation, flips and lens distortion
// applied, crop, straighten, Transform and Upright left out), and the region-growing line
// segment detector run on that image.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/geometry/region_sampling.h"
#include "trevanoke/engine/geometry/sampler_setup.h"
#include "trevanoke/model/photo_details.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine {

// A developed photo as Upright reads it. Without pixels or facts nothing is analysed; without
// lens services no lens distortion is applied.
struct UprightPhoto {
  // The developed linear camera RGB (its size is the developed size), read through the
  // store's own accessor.
  const decode::PixelStore* pixels = nullptr;
  // Make and model, default crop (full size, crop size and origin), orientation code and the
  // lens data.
  const model::PhotoDetails* facts = nullptr;
  float focal_length = 0.0f;       // millimetres; 0 or less when unknown
  float focal_length_35mm = 0.0f;  // millimetres; 0 or less when unknown
  const CoverageMask* coverage = nullptr;
  const LensSetupServices* lens_setup = nullptr;
};

// What Upright reads of a developed photo's description: make, model, the default crop in the
// developed grid and the orientation (none for a rendered photo, whose pixels were turned
// upright when decoded).
model::PhotoDetails upright_facts_of(const decode::DevelopedPhoto& photo);
// The Upright view of a developed photo and its facts; both must outlive the view.
UprightPhoto upright_photo_of(const decode::DevelopedPhoto& photo,
                              const model::PhotoDetails& facts);

// The grey analysis image: one value in 0..255 per pixel, row by row; areas outside the photo
// read bright.
struct UprightAnalysisImage {
  std::uint32_t width = 0, height = 0;
  std::vector<float> pixels;
};

// A line segment (x1, y1, x2, y2) in centred coordinates whose unit is the analysis image's
// longer side, y down. The direction from the first to the second end point follows the
// level line of the edge (the brighter side lies to its left when drawn in y-up terms).
using LineSegment = std::array<float, 4>;

// The analysis image of the photo as the recipe shows it uncropped, at a long edge of at most
// 1024 pixels. Never fails; a photo without pixels gives an empty image.
UprightAnalysisImage render_upright_analysis_image(const UprightPhoto& photo,
                                                   const model::Recipe& recipe);

// The straight line segments of a width × height grey image, in the order they were accepted.
// An image narrower or lower than 3 pixels, or with fewer values than pixels, gives none.
std::vector<LineSegment> detect_line_segments(std::span<const float> pixels, std::uint32_t width,
                                              std::uint32_t height);

}  // namespace trevanoke::engine
