// The Clarity rule: from a photo grid's log2 luminances and its full-depth base, the two Clarity
// curves over 48 luminance bins (learned networks over per-level statistics): the base curve read
// at a pixel's Clarity base and the pixel curve read at its own level.
#pragma once

#include <cstddef>
#include <span>

#include "trevanoke/engine/local/map_grid.h"

namespace trevanoke::engine::clarity_rule {

// The curves for logs L and Clarity base B (n = width × height each). Unusable input (n = 0, B
// of another length) gives zero curves over 0..1; flat planes give zero curves about their level.
ClarityCurves clarity_rule(std::span<const float> logs, std::span<const float> base,
                           std::size_t width, std::size_t height, bool flag);

// The built-in model: 72 means, 72 scales, then the target and pixel ensembles.
std::span<const float> clarity_networks();

}  // namespace trevanoke::engine::clarity_rule
