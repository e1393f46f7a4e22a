/*
 * Prepares Point Color swatches in two steps: build_point_color_entries drops the idle ones and
 * does the exp2, log2 and encoding work once per swatch, then point_swatch copies an entry into
 * the pixel stage's field names without further arithmetic.
 */
#include "trevanoke/engine/colour/point_colour_entries.h"

#include <cmath>

namespace trevanoke::engine {

std::optional<std::vector<PointColorEntry>> build_point_color_entries(
    std::span<const model::PointColor> swatches) {
  std::vector<PointColorEntry> out;
  // The cap comes before the filter: an invalid or idle swatch among the first eight still takes a
  // place, and a ninth is not looked at.
  const std::size_t n = std::min<std::size_t>(swatches.size(), 8);
  for (std::size_t i = 0; i < n; ++i) {
    const model::PointColor& p = swatches[i];
    if (!model::point_color_is_valid(p)) continue;
    // Range and ramps alone change nothing, so they do not count; visualize_range does, even with
    // all shifts at zero.
    const bool active = p.shift[0] != 0.0f || p.shift[1] != 0.0f || p.shift[2] != 0.0f ||
                        p.variance != 0.0f || p.visualize_range;
    if (!active) continue;
    PointColorEntry e;
    // The source hue runs in sixths of a turn, so 3 becomes pi.
    e.hue = p.source[0] / 6.0f * 6.2831855f;
    e.saturation = p.source[1];
    e.luminance = srgb_encode(p.source[2]);
    const bool narrow = p.range < 0.5f;
    const float k0 = narrow ? 0.767f : 0.1186f;
    const float k1 = narrow ? 1.7637f : 0.3886f;
    const float k2 = narrow ? 0.5482f : 0.0598f;
    // At range 0.5 r is 0 and each scale is 1, so the two constant sets meet without a jump. Range
    // 0 gives a hue scale of 2^0.3835, about 1.30.
    const float r = 0.5f - p.range;
    e.hue_scale = std::exp2(k0 * r);
    e.saturation_scale = std::exp2(k1 * r);
    e.luminance_scale = std::exp2(k2 * r);
    for (int k = 0; k < 4; ++k) e.hue_ramp[k] = (p.hue_range[k] - 0.5f) * 2.0f * 0.7236f;
    e.saturation_ramp = p.saturation_range;
    e.luminance_ramp = p.luminance_range;
    e.turn = p.shift[0] * 0.6109f;
    const float s = p.shift[1];
    // The log is taken of the magnitude and the sign put back, so 1 and -1 give about 0.926 and
    // -0.926.
    e.log_saturation = std::copysign(std::log2(0.9f * std::fabs(s) + 1.0f), s);
    const float l = p.shift[2];
    // An odd curve as well: 1 gives 1.1566, -1 gives -1.1566 and 0 stays 0.
    e.log_value =
        (l > 0.0f ? 1.0f : (l < 0.0f ? -1.0f : 0.0f)) * (1.3932f * std::fabs(l) - 0.2366f * l * l);
    e.variance = p.variance;
    e.visualize = p.visualize_range;
    out.push_back(e);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

PointSwatch point_swatch(const PointColorEntry& e) {
  PointSwatch s;
  s.hue = e.hue;
  s.saturation = e.saturation;
  s.luminance = e.luminance;
  s.hue_scale = e.hue_scale;
  s.saturation_blend = e.saturation_scale;
  s.luminance_blend = e.luminance_scale;
  s.hue_ramp = e.hue_ramp;
  s.saturation_ramp = e.saturation_ramp;
  s.luminance_ramp = e.luminance_ramp;
  s.hue_shift = e.turn;
  s.saturation_shift = e.log_saturation;
  s.luminance_shift = e.log_value;
  s.variance = e.variance;
  s.visualize = e.visualize;
  return s;
}

}  // namespace trevanoke::engine
