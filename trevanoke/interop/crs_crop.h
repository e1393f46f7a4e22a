// Crop geometry between the recipe and Camera Raw: points and rectangles between the displayed
// and the stored image by the photo's EXIF orientation (the one system for crops, masks and
// spots), the quarter-turn remapping of a crop rectangle, and the recipe crop turned into
// Lightroom's crop keys.
#pragma once

#include <array>
#include <cstdint>

#include "trevanoke/model/crop_frame.h"

namespace trevanoke::interop {

using model::ExifOrientation;

using CropPoint = std::array<float, 2>;
using CropRect = std::array<float, 4>;  // left, top, right, bottom

// A point of the displayed image in the stored image's fractions, and back.
CropPoint displayed_to_stored(CropPoint p, ExifOrientation o);
CropPoint stored_to_displayed(CropPoint p, ExifOrientation o);

// A rectangle remapped by q quarter turns (q modulo 4, negative counts wrap): q = 1 maps a point
// (x, y) to (y, 1 - x), q = 3 to (1 - y, x); the result is ordered, a NaN losing to a number.
CropRect crop_rect_for_orientation(const CropRect& rect, int q);
// The displayed rectangle in the stored image (turns undone, then a mirror undone), and back.
CropRect crop_rect_displayed_to_stored(const CropRect& rect, ExifOrientation o);
CropRect crop_rect_stored_to_displayed(const CropRect& rect, ExifOrientation o);

struct CrsCropKeys {
  CropRect edges{0.0f, 0.0f, 1.0f, 1.0f};  // CropLeft, CropTop, CropRight, CropBottom
  float angle = 0.0f;                      // CropAngle
};

// The recipe crop (straightened image) and straighten angle in degrees as Lightroom's crop keys
// for an image of w × h (only the ratio matters). CropAngle is the negated straighten angle.
CrsCropKeys crop_to_crs(const CropRect& crop, float straighten, float w, float h);

}  // namespace trevanoke::interop
