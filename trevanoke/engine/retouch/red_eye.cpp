/*
 * Darkens the pixels of one elliptical eye and can then paint a small bright spot over them. Each
 * pixel's distance from the centre, in pupil radii, becomes a weight that fades the repair out
 * towards the edge. Blending is done on encoded values and the result is raised back to linear, so
 * the catchlight step encodes the already darkened pixel again.
 */
#include "trevanoke/engine/retouch/red_eye.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/retouch/heal.h"

namespace trevanoke::engine {
namespace {

constexpr float kGamma = 2.4f;
// Linear 0.5 raised to 1/2.4: the catchlight's level.
constexpr float kCatchlightLevel = 0.7491536f;

// Takes t in 0..1 to 0..1 with zero slope at both ends, so the fades below join their flat parts
// without a visible edge.
float smooth(float t) {
  return (3.0f - 2.0f * t) * t * t;
}

// Full strength up to 0.55 pupil radii and nothing from 1.42; halfway, at 0.985, t is 0.5 and so
// is the weight.
float pupil_weight(float d) {
  if (d <= 0.55f) return 1.0f;
  if (d >= 1.42f) return 0.0f;
  return smooth((1.42f - d) / 0.87f);
}

float catchlight_weight(float e) {
  if (e <= 0.06f) return 1.0f;
  if (e >= 0.17f) return 0.0f;
  return smooth((0.17f - e) / 0.11f);
}

float encode(float v) {
  // Negative samples become 0, since a fractional power of a negative number is NaN.
  return std::pow(std::max(v, 0.0f), 1.0f / kGamma);
}

}  // namespace

float red_eye_darkness(float k) {
  // Each term vanishes at two of the three fitted points. The floor matters above about 1.32: at k
  // = 2 the sum is −1.02, and a negative factor would make the later power NaN.
  return std::max(0.0f,
                  0.78f * k * (k - 0.5f) + 2.56f * (k - 0.5f) * (k - 1.0f) - 3.6f * k * (k - 1.0f));
}

void repair_red_eye(const RedEyeStep& step, decode::DevelopedPhoto& photo) {
  const std::size_t W = photo.image.pixels.width(), H = photo.image.pixels.height();
  const auto [cx, cy] = step.center;
  const auto [sx, sy] = step.radius;
  const float p = step.pupil_scale;
  // The distance at which pupil_weight reaches zero. The correlation tilts the ellipse but does
  // not widen its bounding box, so the box needs only the radii.
  const float q = 1.42f * p;
  const int64_t x0 = std::max<int64_t>(saturating_i32(std::floor(cx - (q * sx + 1.0f))), 0);
  const int64_t y0 = std::max<int64_t>(saturating_i32(std::floor(cy - (q * sy + 1.0f))), 0);
  const int64_t x1 = std::min<int64_t>(int64_t{saturating_i32(std::ceil(cx + q * sx + 1.0f))} + 1,
                                       static_cast<int64_t>(W));
  const int64_t y1 = std::min<int64_t>(int64_t{saturating_i32(std::ceil(cy + q * sy + 1.0f))} + 1,
                                       static_cast<int64_t>(H));
  if (x0 >= x1 || y0 >= y1) return;
  base::Image3F* px = own_pixels(photo);
  if (px == nullptr) return;
  const bool pet = step.kind.is_pet();
  const float k = red_eye_darkness(step.darken);
  const float rho = step.correlation;
  for (int64_t y = y0; y < y1; ++y) {
    float* r = px->row(0, static_cast<std::size_t>(y));
    float* g = px->row(1, static_cast<std::size_t>(y));
    float* b = px->row(2, static_cast<std::size_t>(y));
    for (int64_t x = x0; x < x1; ++x) {
      const auto i = static_cast<std::size_t>(x);
      const float dx = (static_cast<float>(x) - cx) / sx, dy = (static_cast<float>(y) - cy) / sy;
      const float d =
          std::sqrt((dx * dx - 2.0f * rho * dx * dy + dy * dy) / (1.0f - rho * rho)) / p;
      const float w = pupil_weight(d);
      if (w > 0.0f) {
        float* ch[3] = {&r[i], &g[i], &b[i]};
        const float gv[3] = {encode(r[i]), encode(g[i]), encode(b[i])};
        float target[3] = {0.0f, 0.0f, 0.0f};
        if (!pet) {
          const float m = (gv[1] + gv[2]) / 2.0f;
          // Excess red lowers the tone: encoded red 0.8 with green and blue 0.3 gives 0.3 − 0.11 ×
          // 0.5 = 0.245, then times k.
          const float level = std::pow(std::max(0.0f, m - 0.11f * (gv[0] - m)) * k, kGamma);
          const float mean_log =
              (std::log(std::max(r[i], 1e-5f)) + std::log(std::max(g[i], 1e-5f)) +
               std::log(std::max(b[i], 1e-5f))) /
              3.0f;
          for (int c = 0; c < 3; ++c) {
            // Only 0.022 of each channel's log distance from the mean survives: a channel ten
            // times the geometric mean ends about 5% above the level. The 1e-5 floor avoids
            // log(0).
            const float v =
                level * std::exp(0.022f * (std::log(std::max(*ch[c], 1e-5f)) - mean_log));
            target[c] = std::pow(std::max(0.0f, v), 1.0f / kGamma);
          }
        }
        for (int c = 0; c < 3; ++c) *ch[c] = std::pow(gv[c] + w * (target[c] - gv[c]), kGamma);
      }
      if (step.catchlight) {
        const float ex = (static_cast<float>(x) - (*step.catchlight)[0]) / sx;
        const float ey = (static_cast<float>(y) - (*step.catchlight)[1]) / sy;
        // Multiplying by the pupil weight keeps the spot from spilling outside the pupil.
        const float a = w * catchlight_weight(std::sqrt(ex * ex + ey * ey) / p);
        if (a > 0.0f) {
          for (float* v : {&r[i], &g[i], &b[i]}) {
            const float gv = encode(*v);
            *v = std::pow(gv + (kCatchlightLevel - gv) * a, kGamma);
          }
        }
      }
    }
  }
}

}  // namespace trevanoke::engine
