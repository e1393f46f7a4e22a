/*
 * Turns the colour part of a recipe into the records and grids that the per-pixel develop reads,
 * and answers single mixer lookups. The set-up clears each optional member before deciding whether
 * to refill it, so a PixelStages can be filled again without keeping results of an earlier recipe.
 */
#include "trevanoke/engine/colour_stage.h"

#include <cmath>

#include "trevanoke/engine/camera_calibration.h"
#include "trevanoke/engine/colour_mixer.h"
#include "trevanoke/engine/point_color_entries.h"
#include "trevanoke/engine/raw_vibrance.h"
#include "trevanoke/engine/sdr_rendition.h"

namespace trevanoke::engine {

void fill_colour_stages(PixelStages& st, const model::Recipe& r, bool rendered, bool hdr) {
  st.mixer.reset();
  if (auto tables = mixer_tables(r.hsl, r.saturation, r.vibrance, rendered, hdr)) {
    st.mixer = colour_mixer_record(std::move(*tables));
  }
  st.raw_saturation = 0.0f;
  st.raw_vibrance.reset();
  if (!rendered && !hdr) {
    st.raw_saturation = r.saturation;
    if (r.vibrance != 0.0f) st.raw_vibrance = raw_vibrance_grid(r.vibrance);
  }
  st.gray_grid.reset();
  st.point_swatches.clear();
  // Black and white takes precedence: with it on the Point Color list is not built, so this
  // function leaves at most one of the gray grid and the swatches filled.
  if (r.effects.monochrome) {
    st.gray_grid = std::make_shared<const MixerGrid>(gray_mix_grid(r.effects.gray_mix));
  } else if (const auto entries = build_point_color_entries(r.point_colors)) {
    for (const PointColorEntry& e : *entries) st.point_swatches.push_back(point_swatch(e));
  }
  st.adjust =
      r.effects.monochrome || r.effects.defringe[0] != 0.0f || r.effects.defringe[1] != 0.0f;
  const auto& c = r.effects.calibration;
  const Calibration cal = calibration_matrix({c[0][0], c[0][1], c[1][0], c[1][1], c[2][0], c[2][1]},
                                             r.effects.shadow_tint);
  st.calibration = cal.matrix;
  st.shadow_tint = cal.shadow_tint;
  st.tone_response.reset();
  if (!r.hdr.enabled) {
    if (const auto curve = sdr_rendition_response(r.hdr.sdr)) {
      st.tone_response = std::make_shared<const std::array<float, 49>>(*curve);
    }
  }
  // Both exposures are in stops and add before the power: 1.0 and 0.5 give 2^1.5, about 2.83.
  st.exposure_gain = std::exp2(r.exposure + r.camera_exposure);
}

Vec3 colour_mixer_lookup(const MixerGrid& grid, const Vec3& rgb, const Vec3* scene) {
  MixerLookup lookup;
  lookup.hdr = scene != nullptr;
  lookup.scene = scene;
  return color_mixer_apply(rgb, grid.cells, lookup);
}

}  // namespace trevanoke::engine
