#include "trevanoke/model/recipe.h"

#include <algorithm>

namespace trevanoke::model {

Effects default_effects() {
  return Effects{};
}

Recipe default_recipe() {
  return Recipe{};
}

void reset_effects_panel(Effects& e) {
  base::json::reset_panel_fields(e, base::json::default_record<Effects>(),
                                 static_cast<int>(Panel::kEffects));
}

Recipe clone_recipe(const Recipe& recipe) {
  return recipe;
}

bool recipe_equals(const Recipe& a, const Recipe& b) {
  return a == b;
}

bool validate_upright(const StoredUpright& u) {
  if (u.corrections.size() > 6 || u.guides.size() > 4) return false;
  for (const UprightGuide& g : u.guides) {
    for (float v : {g.a[0], g.a[1], g.b[0], g.b[1]}) {
      if (!std::isfinite(v)) return false;
    }
  }
  for (const auto& m : u.corrections) {
    if (!std::all_of(m.begin(), m.end(), [](float v) { return std::isfinite(v); })) return false;
    const float det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                      m[2] * (m[3] * m[7] - m[4] * m[6]);
    if (!(std::fabs(det) > 0.000001f)) return false;
  }
  return true;
}

namespace {

template <class R>
auto setting_field(int code, R& r) -> decltype(&r.exposure) {
  auto& e = r.effects;
  auto& t = r.transform;
  switch (code) {
    case 0:
      return &r.exposure;
    case 1:
      return &r.contrast;
    case 2:
      return &r.highlights;
    case 3:
      return &r.shadows;
    case 4:
      return &r.whites;
    case 5:
      return &r.blacks;
    case 6:
      return &e.texture;
    case 7:
      return &e.clarity;
    case 8:
      return &e.dehaze;
    case 9:
      return &r.vibrance;
    case 10:
      return &r.saturation;
    case 11:
      return &r.temperature;
    case 12:
      return &r.tint;
    case 13:
      return &r.incremental_temperature;
    case 14:
      return &r.incremental_tint;
    case 15:
      return &r.straighten;
    case 16:
      return &r.sharpening;
    case 17:
      return &r.sharpening_radius;
    case 18:
      return &r.sharpening_detail;
    case 19:
      return &r.sharpening_masking;
    case 20:
      return &r.noise_luma;
    case 21:
      return &e.luma_detail;
    case 22:
      return &e.luma_contrast;
    case 23:
      return &r.noise_chroma;
    case 24:
      return &e.chroma_detail;
    case 25:
      return &e.chroma_smoothness;
    case 26:
      return &r.ai_denoise.amount;
    case 27:
      return &e.vignette;
    case 28:
      return &e.vignette_midpoint;
    case 29:
      return &e.vignette_feather;
    case 30:
      return &e.grain;
    case 31:
      return &e.grain_size;
    case 32:
      return &e.grain_roughness;
    case 33:
      return &t.vertical;
    case 34:
      return &t.horizontal;
    case 35:
      return &t.rotate;
    case 36:
      return &t.aspect;
    case 37:
      return &t.scale;
    case 38:
      return &t.offset_x;
    case 39:
      return &t.offset_y;
    case 40:
      return &r.lens_distortion;
    case 41:
      return &r.lens_vignetting;
    case 42:
      return &r.lens_manual_distortion;
    case 43:
      return &e.lens_vignette;
    case 44:
      return &e.lens_vignette_midpoint;
    case 45:
      return &e.shadow_tint;
    case 46:
      return &e.calibration[0][0];
    case 47:
      return &e.calibration[0][1];
    case 48:
      return &e.calibration[1][0];
    case 49:
      return &e.calibration[1][1];
    case 50:
      return &e.calibration[2][0];
    case 51:
      return &e.calibration[2][1];
    case 52:
      return &e.parametric[0];
    case 53:
      return &e.parametric[1];
    case 54:
      return &e.parametric[2];
    case 55:
      return &e.parametric[3];
    case 56:
      return &r.curve_saturation;
    case 57:
      return &r.midtone;
    case 58:
      return &e.blending;
    case 59:
      return &e.balance;
    default:
      return nullptr;
  }
}

struct MiredPoint {
  float v;
  float mired;
};

constexpr MiredPoint kMiredTable[] = {
    {-100, 500},   {-90, 464},    {-75, 413.7f}, {-60, 366.5f}, {-50, 336.1f}, {-35, 291.7f},
    {-25, 263.8f}, {-15, 237.3f}, {-10, 224.6f}, {-5, 212.1f},  {0, 199.9f},   {5, 188.1f},
    {10, 176.6f},  {15, 165.3f},  {25, 143.7f},  {35, 123.3f},  {40, 113.5f},  {45, 104},
    {50, 94.7f},   {55, 85.8f},   {60, 77.1f},   {65, 68.8f},   {70, 60.7f},   {75, 52.9f},
    {80, 45.3f},   {90, 31.1f},   {100, 17.9f},
};

}  // namespace

float* recipe_setting_field(int code, Recipe& recipe) {
  return setting_field(code, recipe);
}
const float* recipe_setting_field(int code, const Recipe& recipe) {
  return setting_field(code, recipe);
}

std::pair<float, float> incremental_temperature_to_mired(float value) {
  // NaN is taken as 0 (unchanged) rather than spreading into the adaptation.
  const float v = std::isnan(value) ? 0.0f : std::clamp(value, -100.0f, 100.0f);
  constexpr std::size_t n = std::size(kMiredTable);
  std::size_t i = 1;
  while (i + 1 < n && kMiredTable[i].v < v) ++i;
  const MiredPoint a = kMiredTable[i - 1];
  const MiredPoint b = kMiredTable[i];
  const float t = (v - a.v) / (b.v - a.v);
  return {v, a.mired + (b.mired - a.mired) * t};
}

}  // namespace trevanoke::model
