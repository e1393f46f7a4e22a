// The HSV form of linear colours that the colour mixer, RAW Vibrance and Point Color share:
// hue in turns, the float remainder with a positive result and the way back to RGB.
#pragma once

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/pixel/pixel_colour.h"

namespace trevanoke::engine {

// The remainder of x by m (single-precision fmod), plus m when negative.
inline float wrap_turn(float x, float m) {
  const float r = std::fmod(x, m);
  return r < 0.0f ? r + m : r;
}

// A clamp that sends NaN to the lower bound, for values that become table indices.
inline float clamp_index(float x, float lo, float hi) {
  return x > lo ? (x < hi ? x : hi) : lo;
}

struct Hsv {
  float hue = 0.0f;  // turns, 0 <= hue < 1 (0 for a neutral)
  float saturation = 0.0f;
  float value = 0.0f;
};

// HSV of a colour whose channels are already at least 0, with its maximum v > 0.
inline Hsv hsv_of(const Vec3& q, float v) {
  const float d = v - std::min({q[0], q[1], q[2]});
  Hsv out;
  out.value = v;
  out.saturation = d / v;
  if (d < 1e-9f) return out;
  if (v == q[0]) {
    out.hue = wrap_turn((q[1] - q[2]) / d, 6.0f) / 6.0f;
  } else if (v == q[1]) {
    out.hue = ((q[2] - q[0]) / d + 2.0f) / 6.0f;
  } else {
    out.hue = ((q[0] - q[1]) / d + 4.0f) / 6.0f;
  }
  return out;
}

// The colour of hue h6 (sextants, 0..6), saturation s and value v.
inline Vec3 rgb_of_hsv(float h6, float s, float v) {
  const float c = v * s;
  const float x = c * (1.0f - std::fabs(wrap_turn(h6, 2.0f) - 1.0f));
  const float f = std::floor(h6);
  Vec3 out;
  if (f == 0.0f) {
    out = {c, x, 0.0f};
  } else if (f == 1.0f) {
    out = {x, c, 0.0f};
  } else if (f == 2.0f) {
    out = {0.0f, c, x};
  } else if (f == 3.0f) {
    out = {0.0f, x, c};
  } else if (f == 4.0f) {
    out = {x, 0.0f, c};
  } else {
    out = {c, 0.0f, x};
  }
  const float m = v - c;
  return {out[0] + m, out[1] + m, out[2] + m};
}

}  // namespace trevanoke::engine
