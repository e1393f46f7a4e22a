// The colour part of a render's stage set-up: the colour mixer, black and white or Point
// Color, RAW Saturation and Vibrance, calibration, the SDR rendition's response and the exposure
// gain, filled into the pixel stages from the recipe; and the colour operations the per-pixel
// develop reaches through its services.
#pragma once

#include "trevanoke/engine/pixel_stages.h"

namespace trevanoke::engine {

// Fills the members of `stages` that the colour set-up owns: `mixer`, `gray_grid`,
// `point_swatches`, `adjust`, `raw_saturation`, `raw_vibrance`, `calibration`, `shadow_tint`,
// `tone_response` and `exposure_gain`. `hdr` is the render's HDR switch. The tone curves,
// grading, looks and the HDR curve set are the tone set-up's.
void fill_colour_stages(PixelStages& stages, const model::Recipe& recipe, bool rendered, bool hdr);

// The lookup behind PixelServices::colour_mixer: plain without a scene colour, else the HDR
// form (value capped at the mixing value; the grid's refinements travel with ColourMixer and
// are applied by apply_colour_mixer).
Vec3 colour_mixer_lookup(const MixerGrid& grid, const Vec3& rgb, const Vec3* scene);

}  // namespace trevanoke::engine
