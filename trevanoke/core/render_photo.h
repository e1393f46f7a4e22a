// The render driver's photo of a facade decode: its developed pixels with their default crop,
// orientation, camera matrix and facts, as every render of the facade reads them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "trevanoke/core/facade_error.h"
#include "trevanoke/core/opened_photo.h"
#include "trevanoke/engine/render/render_context.h"
#include "trevanoke/model/photo_details.h"

namespace trevanoke::core {

// The photo facts of a decoded photo's description: those the recipe operations read
// (`model_facts_of`) with the geometry the render driver needs beside them: the default crop's
// size and origin in the full-size grid, the orientation the stored pixels are turned by (the
// raw flip code; rendered photos are stored upright) and the size of `pixels_size` (the
// developed pixels, smaller than the full size for a reduced decode).
model::PhotoDetails render_facts_of(const decode::PhotoDescription& description,
                                    std::array<uint32_t, 2> pixels_size);
// The same of a development, at the size of its pixels.
model::PhotoDetails render_facts_of(const decode::DevelopedPhoto& developed);
// The default-crop facts of a photo of these facts whose pixels are `size` (the size the tone
// stage, the measurement copies and the retouch frame read it at).
engine::DefaultCropFacts crop_facts_of(const model::PhotoDetails& facts,
                                       std::array<uint32_t, 2> size);

inline constexpr std::string_view kNoPhotoPixels = "The photo has no pixels";

// The photo a render of the decode reads. The developed pixels are shared, not copied (for a
// highlight-recovered photo: the recovered buffer); the default crop is in the full-size grid,
// so a reduced decode has a pixel scale below 1; a raw takes its camera matrix into linear
// ProPhoto (linear sRGB when the file has none), a rendered photo is already linear ProPhoto;
// a DNG's transparency mask becomes the coverage. The decode is kept as the retouch layer's
// input. Fails when the decode has no pixels.
Result<engine::RenderPhoto> render_photo_of(const DecodedPhoto& photo);

// The recipe a render of the decode develops with. A recipe that names no profile gets one: a
// rendered photo the facade's "Embedded" profile (the one its default recipe carries), a raw the
// standard profile of its colour matrix (or of its own DCP), and a raw with neither the bare
// default tone curve named for its camera (no colour matrices, so the photo's own camera matrix
// stands). A decode developed with unit gains, because its file gave none, has the recipe's
// multipliers balanced by the grey world of the whole photo.
model::Recipe recipe_for_render(const DecodedPhoto& photo, const model::Recipe& recipe);

}  // namespace trevanoke::core
