// One Point Color swatch of a recipe: the picked colour, its shifts and its selection ramps.
#pragma once

#include <array>
#include <vector>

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

  // The saved fields (visualize_range is not among them). Older texts hold null for a number
  // that was not finite; it reads as NaN (and point_color_is_valid drops such a swatch).
  static constexpr base::json::RecordShape json_shape{
      "PointColor", base::json::UnknownKeys::kIgnore, base::json::Presence::kRequired};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    namespace json = base::json;
    v(field("source", self.source).read(json::read_f32_or_nan_array<3>));
    v(field("shift", self.shift).read(json::read_f32_or_nan_array<3>));
    v(field("range", self.range).read(json::read_f32_or_nan));
    v(field("hue_range", self.hue_range).read(json::read_f32_or_nan_array<4>));
    v(field("saturation_range", self.saturation_range).read(json::read_f32_or_nan_array<4>));
    v(field("luminance_range", self.luminance_range).read(json::read_f32_or_nan_array<4>));
    v(field("variance", self.variance).defaulted().read(json::read_f32_or_nan));
  }
  friend bool operator==(const PointColor&, const PointColor&) = default;
};

// True when each of the four values lies within 0..1 (NaN fails) and they never decrease.
bool is_ordered_unit_range(float a, float b, float c, float d);

// The swatch check of recipe validation, the Camera Raw import and the colour stage.
bool point_color_is_valid(const PointColor& swatch);

// A saved swatch list: at most 8 swatches are kept, then those point_color_is_valid refuses are
// dropped.
base::json::JsonResult<std::vector<PointColor>> deserialize_point_colors(
    const base::json::Value& v);

}  // namespace trevanoke::model
