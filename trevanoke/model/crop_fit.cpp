/*
 * Decides whether a crop still fits a photo that has been turned and enlarged to fill its frame.
 * The crop's corners are mapped back onto the unturned photo, and the crop is clamped only if one
 * of them misses it.
 */
#include "trevanoke/model/crop_fit.h"

#include <algorithm>
#include <cmath>

namespace trevanoke::model {
namespace {

constexpr float kRadiansPerDegree = 0.0174532924f;

}  // namespace

float rotation_fill_zoom(float degrees, float width, float height) {
  const float r = degrees * kRadiansPerDegree;
  const float s = std::fabs(std::sin(r));
  const float c = std::fabs(std::cos(r));
  // The larger of the two needs wins, so both sides are covered: 3000 × 2000 turned by 90 degrees
  // needs max(0.67, 1.5) = 1.5.
  return std::max(s * height / width + c, s * width / height + c);
}

std::array<float, 4> fit_crop_to_rotation(std::array<float, 4> crop, float degrees, float width,
                                          float height) {
  const auto in01 = [](float v) { return v >= 0 && v <= 1; };
  if (std::all_of(crop.begin(), crop.end(), in01)) return crop;
  const float k = rotation_fill_zoom(degrees, width, height);
  const float r = degrees * kRadiansPerDegree;
  const float c = std::cos(r);
  const float s = std::sin(r);
  bool inside = true;
  for (const auto& [cx, cy] : {std::array{crop[0], crop[1]}, std::array{crop[2], crop[1]},
                               std::array{crop[0], crop[3]}, std::array{crop[2], crop[3]}}) {
    // Works in pixels from the centre, because turning fractions of a frame that isn't square
    // would distort the angle.
    const float px = (cx - 0.5f) * width / k;
    const float py = (cy - 0.5f) * height / k;
    const float x = (px * c + py * s) / width + 0.5f;
    const float y = (py * c - px * s) / height + 0.5f;
    // The small tolerance absorbs rounding at the edges, and the negated test makes a NaN count as
    // outside.
    if (!(x >= -0.0001f && x <= 1.0001f && y >= -0.0001f && y <= 1.0001f)) inside = false;
  }
  if (inside) return crop;
  const auto clamp01 = [](float v) { return std::clamp(v, 0.0f, 1.0f); };
  const std::array<float, 4> clamped{clamp01(crop[0]), clamp01(crop[1]), clamp01(crop[2]),
                                     clamp01(crop[3])};
  if (!(clamped[2] - clamped[0] >= 0.01f) || !(clamped[3] - clamped[1] >= 0.01f)) {
    return {0.0f, 0.0f, 1.0f, 1.0f};
  }
  return clamped;
}

}  // namespace trevanoke::model
