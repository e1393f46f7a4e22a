// The dehaze measurement of the tone stage (the scene and camera images of a measurement copy
// handed to the colour code's dehaze stage) and the neutral scene renders at the photo's
// as-shot white balance.
#pragma once

#include <memory>
#include <vector>

#include "trevanoke/engine/tone/tone_records.h"

namespace trevanoke::engine {

// Scene colour (linear ProPhoto, after exposure) of every pixel of a photo's image, in order.
std::vector<Vec3> scene_rows(const TonePhoto& photo, const model::Recipe& recipe,
                             const PixelStages& stages, const ProfileRenderSetup& setup);
// Camera colour after the negative inversion, clipped and white-balanced, of every pixel.
std::vector<Vec3> camera_rows(const TonePhoto& photo, const model::Recipe& recipe,
                              const ProfileRenderSetup& setup);

std::shared_ptr<const DehazeMap> measure_dehaze(const ToneRequest& request,
                                                const model::Recipe& recipe,
                                                const ProfileRenderSetup& setup);

struct NeutralSceneSetup {
  model::Recipe recipe;
  ProfileRenderSetup setup;
  PixelStages stages;
};
NeutralSceneSetup neutral_scene_setup(const TonePhoto& photo, const model::Recipe& recipe);
// The neutral stage record of a recipe with the recipe's own calibration (neutral_pixel_stages).
PixelStages neutral_recipe_stages(const model::Recipe& recipe);
// One scene triple per pixel of the photo's image at its as-shot white balance.
std::vector<Vec3> neutral_scene_pixels(const TonePhoto& photo, const model::Recipe& recipe);

// The measurement recipe of the dehaze and neutral renders: `exposure` 0.
model::Recipe dehaze_measurement_recipe(const model::Recipe& recipe);

}  // namespace trevanoke::engine
