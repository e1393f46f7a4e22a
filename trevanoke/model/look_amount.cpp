/*
 * Scales a look by one factor. with_look_amount copies a profile and replaces its look with the
 * result of scale_look_settings, which works through the HSV table, the RGB table amount and the
 * settings, these last by the curve in scaled. The table amounts are held to bounds stored with
 * the look, while the settings take the factor as given.
 */
#include "trevanoke/model/look_amount.h"

#include <algorithm>
#include <cmath>

namespace trevanoke::model {
namespace {

// std::clamp is undefined when its low bound exceeds its high one, so this check comes before the
// clamps that use stored bounds.
bool ordered(float lo, float hi) {
  return !std::isnan(lo) && !std::isnan(hi) && lo <= hi;
}

// Below 1 the value scales linearly; above 1 it approaches the end of its scale, ±n.
float scaled(float v, float m, float n = 1.0f) {
  if (m <= 1.0f) return v * m;
  // The slope at 0 is m and the end stays put: with m = 2 and n = 5, 2.5 gives 3.33 and 5 gives 5.
  const float u = std::clamp(v / n, -1.0f, 1.0f);
  return m * u / (1.0f + (m - 1.0f) * std::fabs(u)) * n;
}

}  // namespace

std::optional<Enhanced> scale_look_settings(const Enhanced& look, float m) {
  if (m == 1.0f || !look.amount) return look;
  Enhanced e = look;
  const AmountRange& range = *look.amount;
  if (!ordered(range.table_min, range.table_max)) {
    TREVANOKE_DASSERT(!"look amount bounds out of order or NaN");
    return std::nullopt;
  }
  const float at = std::clamp(m, range.table_min, range.table_max);
  if (e.table) {
    for (HsvEntry& c : e.table->data) {
      c.hue_shift *= at;
      // 1 is neutral, so the distance from 1 is scaled: 1.4 at 0.5 gives 1.2, and 0.2 at 2 gives
      // -0.6, held at 0.
      c.saturation_scale = std::max((c.saturation_scale - 1.0f) * at + 1.0f, 0.0f);
      c.value_scale = std::max((c.value_scale - 1.0f) * at + 1.0f, 0.0f);
    }
  }
  if (e.rgb && e.rgb->table) {
    const RgbTable& t = *e.rgb->table;
    if (!ordered(t.min_amount, t.max_amount)) {
      TREVANOKE_DASSERT(!"RGB table amount bounds out of order or NaN");
      return std::nullopt;
    }
    // Starts from m, not from the factor clamped for the HSV table, since this table has its own
    // bounds.
    e.rgb->amount = std::clamp(m * e.rgb->look_amount, t.min_amount, t.max_amount);
  }
  for (float* v : {&e.highlights, &e.shadows, &e.clarity, &e.contrast, &e.blacks})
    *v = scaled(*v, m);
  LookSettings& s = e.settings;
  s.exposure = scaled(s.exposure, m, 5.0f);
  s.saturation = scaled(s.saturation, m);
  for (auto& colour : s.hsl)
    for (float& v : colour) v = scaled(v, m);
  for (float& v : s.parametric) v = scaled(v, m);
  for (float* v : {&s.whites, &s.vibrance, &s.texture, &s.shadow_tint}) *v = scaled(*v, m);
  for (auto& pair : s.calibration)
    for (float& v : pair) v = scaled(v, m);
  if (s.toning) {
    s.toning->shadows[1] = std::clamp(scaled(s.toning->shadows[1], m), 0.0f, 1.0f);
    s.toning->highlights[1] = std::clamp(scaled(s.toning->highlights[1], m), 0.0f, 1.0f);
  }
  if (s.vignette) s.vignette->amount = scaled(s.vignette->amount, m);
  // At 0 these optional parts are removed, not left present with zero strengths.
  if (m == 0.0f) {
    s.toning.reset();
    s.vignette.reset();
  }
  return e;
}

std::optional<CameraProfile> with_look_amount(const CameraProfile& profile, float amount) {
  CameraProfile p = profile;
  if (profile.enhanced) {
    auto look = scale_look_settings(*profile.enhanced, amount);
    if (!look) return std::nullopt;
    p.enhanced = std::move(*look);
  }
  return p;
}

}  // namespace trevanoke::model
