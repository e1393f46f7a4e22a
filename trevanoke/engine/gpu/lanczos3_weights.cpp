/*
 * Builds a resize table by centring a three-lobed windowed sinc on each destination pixel,
 * widening it when shrinking, and dividing the weights by their sum. A zero length returns an
 * empty table.
 */
#include "trevanoke/engine/gpu/lanczos3_weights.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace trevanoke::engine {
namespace {

float sinc(float t) {
  const float a = t * std::numbers::pi_v<float>;
  return t == 0.0f ? 1.0f : std::sin(a) / a;
}

float lanczos3(float x) {
  return std::fabs(x) < 3.0f ? sinc(x) * sinc(x / 3.0f) : 0.0f;
}

}  // namespace

Lanczos3Table lanczos3_weights(std::uint32_t source, std::uint32_t destination) {
  Lanczos3Table out;
  if (source == 0 || destination == 0) return out;
  const float c = static_cast<float>(source) / static_cast<float>(destination);
  const float d = std::max(c, 1.0f);
  const float e = 3.0f * d;
  // Two header floats plus the widest tap run: ceil(o + e) − floor(o − e) is at most ceil(2e) + 1.
  // For 100 to 50, e is 6 and the stride 15, for up to 13 taps.
  out.stride = static_cast<std::uint32_t>(std::ceil(2.0f * e)) + 3;
  out.table.assign(std::size_t{destination} * out.stride, 0.0f);
  for (std::uint32_t i = 0; i < destination; ++i) {
    const float o = (static_cast<float>(i) + 0.5f) * c;
    const float low = std::floor(o - e);
    const std::int64_t first =
        std::isnan(low)
            ? 0
            : std::clamp<std::int64_t>(static_cast<std::int64_t>(low), 0, std::int64_t{source} - 1);
    const auto end = static_cast<std::int64_t>(std::ceil(o + e));
    const std::int64_t count = end > first ? std::min<std::int64_t>(end, source) - first : 1;
    float* entry = out.table.data() + std::size_t{i} * out.stride;
    entry[0] = static_cast<float>(first);
    entry[1] = static_cast<float>(count);
    const float position = o - 0.5f;
    float sum = 0.0f;
    for (std::int64_t k = 0; k < count; ++k) {
      const float w = lanczos3((static_cast<float>(first + k) - position) / d);
      entry[2 + k] = w;
      sum += w;
    }
    // Taps beyond the source ends were cut off, so dividing by the sum of those kept holds flat
    // areas at their level.
    for (std::int64_t k = 0; k < count; ++k) entry[2 + k] /= sum;
  }
  return out;
}

}  // namespace trevanoke::engine
