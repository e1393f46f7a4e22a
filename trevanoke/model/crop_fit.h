// The crop kept inside a straightened photo: a crop rectangle with corners outside the frame is
// brought back into it when the rotated, fill-zoomed photo does not cover them.
#pragma once

#include <array>

namespace trevanoke::model {

// The crop (x0, y0, x1, y1 as fractions of the displayed frame) unchanged when it lies in 0..1
// or its corners stay inside the frame once turned by `degrees` and scaled by the fill zoom of
// a width × height frame; else clamped to 0..1, or the full frame when the clamped rectangle is
// narrower or lower than 0.01.
std::array<float, 4> fit_crop_to_rotation(std::array<float, 4> crop, float degrees, float width,
                                          float height);

// The factor by which a width × height image turned by `degrees` is enlarged to fill an upright
// frame of the same size.
float rotation_fill_zoom(float degrees, float width, float height);

}  // namespace trevanoke::model
