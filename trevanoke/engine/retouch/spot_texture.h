// The refinements of a generated spot whose patch is enlarged onto the photo: the texture fill
// (a PatchMatch search over a grid of patch cells finds, for every painted cell, an unpainted
// one that looks alike, and the photo's fine texture there is carried into the healed result)
// and the grain matching (noise measured in a ring around the spot added where the spot is
// quieter). Both are fixed functions of their inputs, so a render repeats exactly.
#pragma once

#include <cstdint>
#include <vector>

#include "trevanoke/engine/retouch/heal.h"
#include "trevanoke/engine/retouch/retouch_steps.h"

namespace trevanoke::engine {

// The first output of the SplitMix64 generator started from `state`.
uint64_t splitmix64_first(uint64_t state);

// For every cell of the patch grid: whether it is painted and has a source, and the
// displacement to its source in patch pixels.
struct TextureSourceField {
  struct Entry {
    bool has_source = false;
    float dx = 0.0f, dy = 0.0f;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  std::vector<Entry> entries;
  float width = 0.0f, height = 0.0f;
  uint64_t cell = 1, cols = 0, rows = 0;
};

// The search result for a patch, a shape and an aspect vector (built, not cached).
TextureSourceField build_texture_source_field(const LoadedPatch& patch,
                                              const model::RetouchShape& shape, Point2 aspect);

// Multiplies every painted pixel of the healed result by the ratio between the photo at its
// matching place and the photo's local mean there. Nothing happens for a patch enlarged less
// than 1.25 times, a shape that paints no cell or a patch without candidate cells.
void fill_retouch_texture(const PhotoPixels& photo, const SpotStep& step, const LoadedPatch& patch,
                          const PixelBox& box, const std::vector<float>& mask, PlanarRgb& result);

// The noise estimate of absolute residuals: median / 0.6745 / sqrt(1.25) from 32 values on.
std::optional<float> grain_noise_estimate(std::vector<float> values);

// Adds Gaussian noise where the composited spot is quieter than the ring around it.
void match_grain(const PhotoPixels& photo, const SpotStep& step, const LoadedPatch& patch,
                 const PixelBox& box, const std::vector<float>& mask, PlanarRgb& result);

}  // namespace trevanoke::engine
