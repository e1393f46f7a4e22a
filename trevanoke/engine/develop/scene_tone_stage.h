// The per-pixel scene stage: Dehaze, then the global scene tone curve in RGB form (print curve,
// white curve, default black point, Blacks), then a mask's local Whites and Blacks.
#pragma once

#include <array>
#include <memory>

#include "trevanoke/engine/local/dehaze.h"
#include "trevanoke/engine/pixel/pixel_stages.h"
#include "trevanoke/engine/pixel/scene_tone.h"

namespace trevanoke::engine {

// The tone stage's scene-tone record of a render (the pixel stages' `scene_render`): the global
// scene tone and the haze measurement with what places a pixel on it.
struct SceneToneRender {
  GlobalTone tone;
  std::shared_ptr<const Dehazing> haze;  // absent when no Dehaze is set anywhere
  std::array<float, 2> haze_scale{1.0f, 1.0f};
  Vec3 haze_air{};
  float dehaze = 0.0f;  // the global amount, -1..1
  bool hdr = false;
};

// The global scene tone of a colour, with a mask's local Shadows delta (0 without a mask).
Vec3 apply_global_tone(const GlobalTone& tone, const Vec3& colour, float shadows_delta);

// The whole stage for one pixel: `colour` is linear scene RGB already multiplied by
// `tone_gain`; (x, y) its full-resolution position; `local` the masks' summed adjustment.
Vec3 scene_tone_pixel_gain(const SceneToneRender& record, const Vec3& colour, float x, float y,
                           float tone_gain, const LocalVector* local);

// Whether a mask leaves the pixel's scene stage to the global scene tone alone: it adds no Dehaze
// that would dehaze the pixel and sets no Shadows, Whites or Blacks (as without a mask, when the
// render's own Dehaze does nothing).
bool mask_keeps_global_tone(const SceneToneRender& record, const LocalVector& local);

// The scene stage of a render whose stages carry no local tone map (tone gain 1): the colour
// unchanged when the stages hold no scene-tone record.
Vec3 scene_stage_without_local_tone(const Vec3& scene, const PixelStages& stages, float x, float y,
                                    const LocalVector* local);

// The develop's scene stage: with a local tone map the local tone gain and Clarity, then the
// scene tone; without one Dehaze, the global scene tone and a mask's Whites and Blacks. Linear
// ProPhoto in and out.
Vec3 scene_stage(const Vec3& scene, float clarity_luminance, const model::Recipe& recipe,
                 const PixelStages& stages, float x, float y, const LocalVector* local);

}  // namespace trevanoke::engine
