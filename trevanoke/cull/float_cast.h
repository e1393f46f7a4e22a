// The float-to-integer conversion the measures use wherever a count or a pixel position comes
// from a float: NaN gives 0 and values outside the integer's range give its nearest limit
// (truncation towards zero inside it).
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace trevanoke::cull {

template <std::integral I, std::floating_point F>
I saturating_float_cast(F v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<F>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (v >= static_cast<F>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

}  // namespace trevanoke::cull
