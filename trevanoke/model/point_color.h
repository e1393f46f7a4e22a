// One Point Color swatch of a recipe: the picked colour, its shifts and its selection ramps.
#pragma once

#include <array>

#include "trevanoke/model/field_visit.h"

namespace trevanoke::model {

struct PointColor {
  std::array<float, 3> source{};  // hue in sixths of a turn (0 <= h < 6), saturation, luminance
  std::array<float, 3> shift{};   // hue, saturation and luminance shifts, each -1..1
  float range = 0.0f;
  std::array<float, 4> hue_range{};  // start, full start, full end, end
  std::array<float, 4> saturation_range{};
  std::array<float, 4> luminance_range{};
  float variance = 0.0f;
  // Not saved: Visualize Range greys the finished image outside the swatch's selection.
  bool visualize_range = false;

  // The saved fields (visualize_range is not among them).
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("source", self.source);
    v("shift", self.shift);
    v("range", self.range);
    v("hue_range", self.hue_range);
    v("saturation_range", self.saturation_range);
    v("luminance_range", self.luminance_range);
    v("variance", self.variance);
  }
  friend bool operator==(const PointColor&, const PointColor&) = default;
};

// True when each of the four values lies within 0..1 (NaN fails) and they never decrease.
bool is_ordered_unit_range(float a, float b, float c, float d);

// The swatch check of recipe validation, the Camera Raw import and the colour stage.
bool point_color_is_valid(const PointColor& swatch);

}  // namespace trevanoke::model
