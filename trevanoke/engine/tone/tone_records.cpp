/*
 * Builds and converts the records that carry tone results to the per-pixel develop. Measurements
 * start from neutral stages with an empty scene record, on a photo whose pixels may have been
 * exchanged for a reduced copy. A finished global tone is flattened into shared tables that keep
 * the tone as their source, and the scene render record is later rebuilt from that source and the
 * dehaze hand-off.
 */
#include "trevanoke/engine/tone/tone_records.h"

#include "trevanoke/model/profile_matrix.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/develop/scene_tone_stage.h"

namespace trevanoke::engine {

PixelStages neutral_pixel_stages(const model::Recipe& recipe, const Matrix3& calibration,
                                 float shadow_tint) {
  PixelStages st;
  // The two exposures add in stops before the power is taken: 1 and 0.5 give 2^1.5, a gain of
  // about 2.83.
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
  // The presence of the override counts, not its value: an override holding false still replaces
  // both crop settings.
  if (request.constrain_crop_override && recipe.negative) {
    r.crop = request.crop_override;
    r.constrain_crop = *request.constrain_crop_override;
  }
  return r;
}

std::optional<std::pair<float, float>> as_shot_white(const model::CameraProfile& profile,
                                                     const TonePhoto& photo) {
  if (!photo.facts) return std::nullopt;
  return model::neutral_to_white_xy(profile, *photo.facts);
}

SharedPhoto photo_with_pixels(const TonePhoto& description, base::Image3F pixels) {
  auto photo = std::make_shared<TonePhoto>(description);
  // The size has to be read before the pixels are moved away below.
  photo->crop.width = static_cast<uint32_t>(pixels.width());
  photo->crop.height = static_cast<uint32_t>(pixels.height());
  photo->pixels = std::make_shared<const base::Image3F>(std::move(pixels));
  return photo;
}

namespace {

std::shared_ptr<const std::vector<float>> shared_table(const std::optional<std::vector<float>>& t) {
  return t ? std::make_shared<const std::vector<float>>(*t) : nullptr;
}

}  // namespace

SceneToneCurve flatten_scene_tone(GlobalTone tone) {
  SceneToneCurve c;
  c.white_rows = tone.white_rows;
  c.white_tail = tone.tail;
  c.negative_whites = shared_table(tone.neg_whites_lut);
  c.default_black = shared_table(tone.default_black);
  c.blacks_curve = shared_table(tone.blacks);
  c.hdr_whites_gain = shared_table(tone.hdr_gain);
  c.keys = {tone.top, tone.shadow_level};
  c.whites = tone.whites;
  c.blacks = tone.blacks_amount;
  c.linear_below = tone.linear_below;
  c.has_black_point = tone.black_point ? 1 : 0;
  c.flag = tone.measured_rows ? 1 : 0;
  // Moved last, because the fields above are still read from the tone.
  c.source = std::make_shared<const GlobalTone>(std::move(tone));
  return c;
}

std::shared_ptr<const SceneToneRender> scene_render_of(const SceneToneTables& t, bool hdr) {
  if (!t.curve.source) return nullptr;
  auto r = std::make_shared<SceneToneRender>();
  // A copy, since the source is shared and const while the shadow-black rows and print curve are
  // replaced per render.
  r->tone = *t.curve.source;
  if (t.shadow_black) r->tone.shadow_black = ShadowBlack{t.shadow_black_amount, *t.shadow_black};
  if (t.print.present) r->tone.print = t.print;
  r->haze = t.handoff.map;
  r->haze_scale = {t.handoff.scale_x, t.handoff.scale_y};
  r->haze_air = t.handoff.airlight;
  r->dehaze = t.dehaze;
  r->hdr = hdr;
  return r;
}

}  // namespace trevanoke::engine
