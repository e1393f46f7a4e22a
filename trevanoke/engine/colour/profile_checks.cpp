/*
 * Sets the linear curve on a fresh copy, so the caller's profile keeps its own tone curve.
 */
#include "trevanoke/engine/colour/profile_checks.h"

#include <memory>

namespace trevanoke::engine {

model::ProfileHandle with_linear_tone_curve(const model::CameraProfile& profile) {
  auto copy = std::make_shared<model::CameraProfile>(profile);
  copy->tone = {model::CurvePoint{0.0f, 0.0f}, model::CurvePoint{1.0f, 1.0f}};
  return model::ProfileHandle(std::move(copy));
}

}  // namespace trevanoke::engine
