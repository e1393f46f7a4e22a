// The per-pixel step of the local tone map: one gain in stops from Shadows, Highlights, Clarity
// (global and a mask's own) and the HDR masters' Highlights lift, applied to the pixel's colour
// before the scene tone.
#pragma once

#include "trevanoke/engine/local/detail_masks.h"
#include "trevanoke/engine/local/local_tone_stage.h"
#include "trevanoke/engine/pixel/pixel_colour.h"
#include "trevanoke/engine/pixel/pixel_stages.h"

namespace trevanoke::engine::clarity {

// The pixel's own level: log2 of the luminance clamped to 2^-14 .. 1e12.
inline float own_level(float luminance) {
  return local_level(luminance);
}

// The Clarity change in stops at image position (x, y) for Clarity base cb and own level o.
float clarity_term(const LocalToneMap& map, float x, float y, float cb, float o);

// The local tone gain in stops of one pixel: `luminance` is its Clarity luminance, (x, y) its
// place in the render, (shadows, highlights, clarity) the recipe's amounts and `deltas` the
// pixel's summed mask adjustments (or null). A null map gives 0.
float local_tone_stops(const LocalToneMap* map, float luminance, float shadows, float highlights,
                       float clarity, float x, float y, const LocalVector* deltas);

// The pixel scaled by 2^stops, with the gain, for the scene-tone pixel stage.
struct ScaledPixel {
  Vec3 rgb;
  float gain = 1.0f;
};
ScaledPixel apply_clarity(const Vec3& rgb, float luminance, const model::Recipe& recipe,
                          const LocalToneMap* map, float x, float y, const LocalVector* deltas);

}  // namespace trevanoke::engine::clarity
