// Carrying a recipe's film-negative conversion over to photos the raster decoder marked as
// linear film scans: the base colour and densities re-expressed through the scan encoding.
#pragma once

#include <array>

#include "trevanoke/model/photo_details.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::model {

// The conversion with base (1, 1, 1), densities 0 and 1.5, rebased onto `base`.
Negative default_negative_conversion(const std::array<float, 3>& base, FilmKind film,
                                     NegativeMode mode);

// The conversion with its densities moved by log10 of the base change, kept within the limits.
Negative rebase_negative_conversion(const Negative& conversion,
                                    const std::array<float, 3>& new_base);

// True when film, densities, base or mode differ from the default for its own base.
bool negative_conversion_customised(const Negative& conversion);

// The densities D seen through the old base, re-expressed for the new base in the scan encoding.
std::array<double, 3> scan_density(const Negative& conversion, const std::array<float, 3>& new_base,
                                   const std::array<float, 3>& densities);

// The conversion the colour stage uses for the photo.
Negative negative_conversion_for_photo(const Negative& conversion, const PhotoDetails& photo);

// The scan encoding T: linear ProPhoto to linear sRGB, the sRGB curve, back to ProPhoto.
std::array<float, 3> scan_encode(const std::array<float, 3>& prophoto);

}  // namespace trevanoke::model
