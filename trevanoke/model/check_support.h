// Small checks shared by the model's validators (internal to trevanoke/model): the error of an
// invalid setting and the finite range tests of numbers and points.
#pragma once

#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include "trevanoke/base/error.h"

namespace trevanoke::model::check_support {

inline base::Status invalid(const char* message) {
  return base::fail(base::ErrorKind::kInvalid, message);
}
inline base::Status invalid(std::string_view message) {
  return base::fail(base::ErrorKind::kInvalid, std::string(message));
}

// Finite and within lo..hi, both ends included (negative zero counts as 0).
inline bool in_range(float x, float lo, float hi) {
  return std::isfinite(x) && x >= lo && x <= hi;
}

// Finite with magnitude at most m.
inline bool magnitude_at_most(float x, float m) {
  return std::isfinite(x) && std::fabs(x) <= m;
}

// Both coordinates finite with magnitude at most m.
inline bool point_within(const std::array<float, 2>& p, float m) {
  return magnitude_at_most(p[0], m) && magnitude_at_most(p[1], m);
}

}  // namespace trevanoke::model::check_support
