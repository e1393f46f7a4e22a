/*
 * Supplies recipe defaults, the check of stored upright data, access to settings by code, and the
 * scale that turns a relative temperature setting into mired. The functions keep no state; the
 * setting lookups hand out pointers into the caller's recipe.
 */
#include "trevanoke/model/recipe.h"

#include "trevanoke/model/adjustments.h"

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
    // Determinant of the row-major 3×3, expanded along its first row. A near-singular matrix is
    // refused: 0.005 times the identity gives 1.25e-7. The negated test also catches a NaN from
    // overflowing products.
    const float det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                      m[2] * (m[3] * m[7] - m[4] * m[6]);
    if (!(std::fabs(det) > 0.000001f)) return false;
  }
  return true;
}

namespace {

struct MiredPoint {
  float v;
  float mired;
};

// v has to rise strictly, because the search stops at the first row not below the value and the
// interpolation divides by the gap between rows.
constexpr MiredPoint kMiredTable[] = {
    {-100, 500},   {-90, 464},    {-75, 413.7f}, {-60, 366.5f}, {-50, 336.1f}, {-35, 291.7f},
    {-25, 263.8f}, {-15, 237.3f}, {-10, 224.6f}, {-5, 212.1f},  {0, 199.9f},   {5, 188.1f},
    {10, 176.6f},  {15, 165.3f},  {25, 143.7f},  {35, 123.3f},  {40, 113.5f},  {45, 104},
    {50, 94.7f},   {55, 85.8f},   {60, 77.1f},   {65, 68.8f},   {70, 60.7f},   {75, 52.9f},
    {80, 45.3f},   {90, 31.1f},   {100, 17.9f},
};

}  // namespace

// The pointer is valid only as long as the recipe, and is null for a code find_adjustment does not
// know.
float* recipe_setting_field(int code, Recipe& recipe) {
  const AdjustmentInfo* row = find_adjustment(code);
  return row ? &row->value(recipe) : nullptr;
}
const float* recipe_setting_field(int code, const Recipe& recipe) {
  const AdjustmentInfo* row = find_adjustment(code);
  return row ? &row->value(recipe) : nullptr;
}

std::pair<float, float> incremental_temperature_to_mired(float value) {
  // NaN is taken as 0 (unchanged) rather than spreading into the adaptation.
  const float v = std::isnan(value) ? 0.0f : std::clamp(value, -100.0f, 100.0f);
  constexpr std::size_t n = std::size(kMiredTable);
  // Starting at 1 leaves a row below even for -100, and the loop stops on the last row for 100.
  std::size_t i = 1;
  while (i + 1 < n && kMiredTable[i].v < v) ++i;
  const MiredPoint a = kMiredTable[i - 1];
  const MiredPoint b = kMiredTable[i];
  // A value of 20 lies halfway between rows 15 and 25, so 165.3 and 143.7 give 154.5 mired.
  const float t = (v - a.v) / (b.v - a.v);
  return {v, a.mired + (b.mired - a.mired) * t};
}

}  // namespace trevanoke::model
