// The measurement render: a photo rendered on the CPU for the Auto tone and the camera-look
// fitting, never on the GPU, without sharpening, vignette or grain, over the whole output of
// its geometry; mode 0 gives the white-balanced camera samples, any other mode a developed
// render.
#pragma once

#include <cstdint>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/engine/render/render_context.h"

namespace trevanoke::engine {

// Mode 0: camera samples times the recipe's white-balance multipliers (NaN outside the photo);
// mode 3 without Texture, active masks and Contrast: the measurement rows; any other mode: the
// full CPU develop with the tap mode + 4, in sRGB. The output is scaled down to the long edge
// (0: the photo's size). "Render superseded" when cancelled.
base::Result<FloatRgbImage> render_measurement_pixels(const RenderPhoto& photo,
                                                      const model::Recipe& recipe, uint8_t mode,
                                                      uint32_t long_edge,
                                                      const base::CancelFlag* cancel,
                                                      const RenderServices& services);

}  // namespace trevanoke::engine
