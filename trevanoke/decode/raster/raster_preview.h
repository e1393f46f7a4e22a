// Reduced 8-bit sRGB previews of raster photos for the auto-adjust models: through the working
// space with a highlight shoulder for scene-referred images, straight to sRGB through the ICC
// profile for ordinary ones.
#pragma once

#include <string>

#include "trevanoke/decode/raster/raster_image.h"
#include "trevanoke/decode/raster/working_space.h"

namespace trevanoke::decode {

// Reads the raster's pixels (consuming its decoder), turns them upright and renders them.
Result<Srgb8Image> raster_to_srgb8(RasterImage raster, const std::string& path);

// Reads the pixels of a raster and turns them by its orientation; decoding failures become
// "Could not read the {} file: {}".
Result<DecodedImage> read_oriented_pixels(RasterImage& raster, const std::string& path);

}  // namespace trevanoke::decode
