// The per-pixel develop over lanes of pixels: several pixels go through `process_pixel`'s
// stages at once on the widest vector unit the processor has (chosen at run time), each pixel's
// operations and their order unchanged, so every result is bit-identical to `process_pixel`'s.
// Stages with no exact vector form (the scene tone, the profile finish, the colour mixer, Point
// Color, grading, Defringe, the libm powers outside their tables) run lane by lane through the
// scalar code.
#pragma once

#include <cstddef>

#include "trevanoke/engine/develop/pixel.h"

namespace trevanoke::engine {

// Develops `count` pixels: three floats a sample in `samples`, two a photo position in
// `positions` (none of them NaN), three floats a result in `out`; with `locals`, pixel i takes
// the masks' summed adjustment locals[i], as process_pixel does with it, else none.
void process_pixels(const PixelContext& ctx, const float* samples, const float* positions,
                    float* out, std::size_t count, const LocalVector* locals = nullptr);

// The lane count of the vector develop on this processor (1: the scalar code only).
std::size_t pixel_lanes();

}  // namespace trevanoke::engine
