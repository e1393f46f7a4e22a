// The colour and scene-tone methods of the develop's services (colour mixer lookup, RAW
// Vibrance, the default scene and profile curves, the scene stage without a local tone map),
// for the one services implementation to derive from; the camera-profile and local-contrast
// methods stay for it to give.
#pragma once

#include "trevanoke/engine/pixel/pixel_stages.h"

namespace trevanoke::engine {

class ColourPixelServices : public PixelServices {
 public:
  Vec3 default_curve_colour(const Vec3& rgb) const override;
  Vec3 colour_mixer(const ColourMixer& mixer, const Vec3& rgb, const Vec3* scene) const override;
  float black_white_gray(const MixerGrid& gray_grid, const Vec3& rgb) const override;
  Vec3 raw_vibrance(const RawVibranceGrid* grid, const Vec3& pro) const override;
  // Without a local tone map: Dehaze, the global scene tone and a mask's Whites and Blacks.
  // With one, the local-contrast code's stage (which ends in the same scene tone).
  Vec3 scene_stage(const Vec3& scene, float clarity_luminance, const model::Recipe& recipe,
                   const PixelStages& stages, float x, float y,
                   const LocalVector* local) const override;

 protected:
  // The local tone gain and Clarity, then the scene tone: the local-contrast code's part.
  virtual Vec3 scene_stage_with_local_tone(const Vec3& scene, float clarity_luminance,
                                           const model::Recipe& recipe, const PixelStages& stages,
                                           float x, float y, const LocalVector* local) const = 0;
};

}  // namespace trevanoke::engine
