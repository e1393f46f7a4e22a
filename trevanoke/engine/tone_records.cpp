#include "trevanoke/engine/tone_records.h"

#include <algorithm>
#include <cmath>

namespace trevanoke::engine {

float PrintCurve::apply(float x) const {
  const float y = std::max(x, 0.0f);
  const float t = std::max(1.0f - y / kToeEnd, 0.0f);
  float v = y + black * t * t * t;
  if (v > kPivot && v < 1.0f) {
    const float a = v - kPivot, b = 1.0f - v;
    v += lift * (a * a) * (b * b);
  }
  if (curvature != 0.0f && v > kKnee) v = kKnee + 1.0f / (1.0f / (v - kKnee) + curvature);
  return v;
}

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

}  // namespace trevanoke::engine
