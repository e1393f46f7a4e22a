// The conversion between the application's crop (a rectangle of the photo as shown, with a
// straighten angle) and the crop fields Lightroom stores (corner points of the stored image and
// CropAngle).
#pragma once

#include <cstdint>
#include <optional>

namespace pelquora::app::metadata {

struct CropRect {
  float left = 0;
  float top = 0;
  float right = 1;
  float bottom = 1;
  friend bool operator==(const CropRect&, const CropRect&) = default;
};

// A crop in the application's terms: the rectangle of the shown photo and its straighten angle.
struct AppCrop {
  CropRect rect;
  float straighten = 0;
};

// A crop in Lightroom's terms: CropLeft, CropTop, CropRight, CropBottom and CropAngle.
struct CrsCrop {
  CropRect rect;
  float angle = 0;
};

// The photo as shown: its width and height after orientation and the clockwise quarter turns
// from the stored image to the shown one (0..3).
struct ShownFrame {
  float width = 3000;
  float height = 2000;
  uint8_t quarter_turns = 0;
};

// The rectangle unchanged when it lies in 0..1 or its corners stay inside the frame once turned
// by `degrees` and scaled by the fill zoom; else clamped to 0..1, or the full frame when the
// clamped rectangle is narrower or lower than 0.01.
CropRect fit_crop_to_rotation(CropRect rect, float degrees, float width, float height);

// The application's crop as Lightroom stores it; never fails.
CrsCrop apply_crop_to_crs(CropRect shown, float straighten, const ShownFrame& frame);

// A stored Lightroom crop in the application's terms, or none for a crop that cannot be used
// (empty, inverted, turned inside out, NaN, or narrower or lower than 0.01).
std::optional<AppCrop> crop_from_crs(CropRect stored, float angle, const ShownFrame& frame);

}  // namespace pelquora::app::metadata
