// A change in stops tabulated on 48 equal bins of a log2 range: the form of the Shadows,
// Highlights and Clarity curves and of the local tone rules' curves.
#pragma once

#include <array>
#include <cmath>
#include <optional>

namespace trevanoke::engine {

struct LevelCurve {
  static constexpr int kBins = 48;
  std::array<float, kBins> v{};
  float lo = 0.0f;
  float hi = 1.0f;

  // The value at level x: linear between bin centres, held flat beyond the first and last
  // centre; a NaN position reads bin 0 and gives NaN.
  float at(float x) const {
    float f = (x - lo) / (hi - lo) * 48.0f - 0.5f;
    if (std::isnan(f)) return v[0] + f * (v[1] - v[0]);
    f = f < 0.0f ? 0.0f : (f > 47.0f ? 47.0f : f);
    int j = static_cast<int>(std::floor(f));
    if (j > 46) j = 46;
    const auto k = static_cast<std::size_t>(j);
    return v[k] + (f - static_cast<float>(j)) * (v[k + 1] - v[k]);
  }
};

// An absent curve reads as 0.
inline float curve_at(const std::optional<LevelCurve>& c, float x) {
  return c.has_value() ? c->at(x) : 0.0f;
}

}  // namespace trevanoke::engine
