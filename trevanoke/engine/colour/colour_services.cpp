/*
 * Forwards the pixel services to the free functions that do the work; the class holds no data, so
 * what a call needs comes in through its arguments. The one choice made here is in scene_stage,
 * which goes by whether the pixel stages carry a local tone map and leaves that path to the
 * derived class.
 */
#include "trevanoke/engine/colour/colour_services.h"

#include "trevanoke/engine/colour/colour_mixer.h"
#include "trevanoke/engine/colour/raw_vibrance.h"
#include "trevanoke/engine/tone/scene_tone.h"
#include "trevanoke/engine/tone/scene_tone_stage.h"

namespace trevanoke::engine {

Vec3 ColourPixelServices::default_curve_colour(const Vec3& rgb) const {
  return apply_scene_tone_to_color(rgb);
}

Vec3 ColourPixelServices::colour_mixer(const ColourMixer& mixer, const Vec3& rgb,
                                       const Vec3* scene) const {
  return apply_colour_mixer(rgb, mixer, scene);
}

float ColourPixelServices::black_white_gray(const MixerGrid& gray_grid, const Vec3& rgb) const {
  return gray_of(rgb, gray_grid, false);
}

Vec3 ColourPixelServices::raw_vibrance(const RawVibranceGrid* grid, const Vec3& pro) const {
  return apply_raw_vibrance(grid, pro);
}

Vec3 ColourPixelServices::scene_stage(const Vec3& scene, float clarity_luminance,
                                      const model::Recipe& recipe, const PixelStages& stages,
                                      float x, float y, const LocalVector* local) const {
  // The recipe and clarity_luminance go to this branch alone, so neither reaches the stage that
  // runs without a local tone map.
  if (stages.local_tone_map) {
    return scene_stage_with_local_tone(scene, clarity_luminance, recipe, stages, x, y, local);
  }
  return scene_stage_without_local_tone(scene, stages, x, y, local);
}

}  // namespace trevanoke::engine
