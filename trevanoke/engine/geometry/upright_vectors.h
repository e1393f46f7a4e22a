// The small vector arithmetic the Upright estimates share on camera-space directions: cross and
// dot products, length, unit vectors and the normal of the plane through a segment's two ends.
#pragma once

#include <algorithm>
#include <cmath>

#include "trevanoke/colour/matrix3.h"
#include "trevanoke/engine/geometry/upright_lines.h"

namespace trevanoke::engine {

inline colour::Vec3 cross(const colour::Vec3& a, const colour::Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline float dot(const colour::Vec3& a, const colour::Vec3& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
inline float length(const colour::Vec3& v) {
  return std::sqrt(dot(v, v));
}
// The unit vector along v; a length below 1e-12 is taken as 1e-12.
inline colour::Vec3 normalised(const colour::Vec3& v) {
  const float n = std::max(length(v), 1e-12f);
  return {v[0] / n, v[1] / n, v[2] / n};
}
// The unit normal of the plane through the camera centre and the segment's two ends, seen
// through a camera of focal length f (in segment units).
inline colour::Vec3 segment_normal(const LineSegment& s, float f) {
  return normalised(cross({s[0] / f, s[1] / f, 1.0f}, {s[2] / f, s[3] / f, 1.0f}));
}

}  // namespace trevanoke::engine
