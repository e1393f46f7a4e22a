// The tone stage: once per render, the whole-image tone work the per-pixel develop needs (the
// tone measurement through the stage cache, the dehaze map, the contrast pivot with the Contrast
// tables, the local tone map with the Shadows/Highlights calibration, and the scene tone
// curves), returned in the render's stage record.
#pragma once

#include "trevanoke/engine/tone/local_tone_records.h"
#include "trevanoke/engine/tone/tone_cache.h"

namespace trevanoke::engine {

// Not hidden, with a component, an amount above 0 and a non-zero local adjustment.
bool is_active_mask(const model::MaskGroup& mask);
// At least one active mask has a non-zero local Highlights or Shadows.
bool tone_mask_flag(const model::Recipe& recipe);

// Which steps of the tone stage run for a recipe (a NaN counts as not 0).
struct ToneFlags {
  bool contrast = false;
  bool dehaze = false;
  bool local_tone = false;
  bool mask_clarity = false;  // an active mask has a non-zero local Clarity
};
ToneFlags tone_flags(const model::Recipe& recipe, bool mask_flag);

// The tone measurement of a request through the tone list (made and inserted on a miss), or
// measured for this render alone without a list or a measurement copy.
std::shared_ptr<ToneStageShared> tone_measurement_entry(const ToneRequest& request,
                                                        const model::Recipe& recipe,
                                                        const model::Recipe& geometry,
                                                        const ProfileRenderSetup& setup);

// The render's stage record. Never fails: every step has a defined result.
PixelStages tone_stage(const ToneRequest& request, const model::Recipe& recipe,
                       const ProfileRenderSetup& setup, bool mask_flag,
                       const LocalToneAccelerator* accelerator);

}  // namespace trevanoke::engine
