#include "trevanoke/engine/tone/tone_records.h"

#include <algorithm>
#include <cmath>

namespace trevanoke::engine {

PixelStages neutral_pixel_stages(const model::Recipe& recipe, const Matrix3& calibration,
                                 float shadow_tint) {
  PixelStages st;
  st.exposure_gain = std::exp2(recipe.exposure + recipe.camera_exposure);
  st.calibration = calibration;
  st.shadow_tint = shadow_tint;
  st.scene_tables = std::make_shared<const SceneToneTables>(new_tone_tables());
  return st;
}

SceneToneTables new_tone_tables(DehazeHandoff handoff) {
  SceneToneTables t;
  t.handoff = std::move(handoff);
  return t;
}

model::Recipe geometry_recipe(const ToneRequest& request, const model::Recipe& recipe) {
  model::Recipe r = recipe;
  if (request.constrain_crop_override && recipe.negative) {
    r.crop = request.crop_override;
    r.constrain_crop = *request.constrain_crop_override;
  }
  return r;
}

SharedPhoto photo_with_pixels(const TonePhoto& description, base::Image3F pixels) {
  auto photo = std::make_shared<TonePhoto>(description);
  photo->crop.width = static_cast<uint32_t>(pixels.width());
  photo->crop.height = static_cast<uint32_t>(pixels.height());
  photo->pixels = std::make_shared<const base::Image3F>(std::move(pixels));
  return photo;
}

}  // namespace trevanoke::engine
