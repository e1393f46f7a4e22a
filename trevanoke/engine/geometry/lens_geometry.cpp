/*
 * Finds the zoom that hides the empty edges of a distortion correction, and the radius factor of
 * each colour channel. The zoom takes three steps: a cautious base value from the largest factor,
 * a test of how far the mapping rises before it folds back, then a walk along the frame's edges
 * that lowers the scale until each tested point maps inside. Radii are in half-diagonals, and both
 * functions scale the table's departure from 1 by the amount.
 */
#include "trevanoke/engine/geometry/lens_geometry.h"

#include <algorithm>
#include <cmath>

namespace trevanoke::engine {
namespace {

using model::radial_table_value;

struct Scaled {
  const RadialTable& table;
  float amount;
  float operator()(float r) const { return (radial_table_value(table, r) - 1.0f) * amount + 1.0f; }
  float knot(std::size_t i) const { return (table.values[i] - 1.0f) * amount + 1.0f; }
};

// How far r -> r·f(r) keeps increasing, walking the table's segments (fit-to-frame form).
float reach_by_segments(const Scaled& f, float g) {
  const RadialTable& t = f.table;
  const std::size_t n = std::min(t.radii.size(), t.values.size());
  const float v = 1.5f * g;
  if (n == 0) return 0.0f;
  std::size_t i = 0;
  for (; i + 1 < n && t.radii[i] < v; ++i) {
    const float a = t.radii[i];
    const float b = t.radii[i + 1];
    // A segment that does not move forward (a table no check has seen) has no slope to test.
    if (!(b > a)) continue;
    const float y0 = f.knot(i);
    const float y1 = f.knot(i + 1);
    const float s = (y1 - y0) / (b - a);
    // Within a segment the slope of r·f(r) is y0 + s(2r - a), tested here at both ends. With a =
    // 0, y0 = 1 and s = -1 it reaches zero at 0.5, where r(1 - r) peaks.
    if (y0 + s * (2.0f * a - a) <= 0.0f) return a;
    if (y0 + s * (2.0f * b - a) <= 0.0f) return std::min((a - y0 / s) / 2.0f, v);
  }
  if (i + 1 < n) return v;  // stopped at a knot beyond v
  if (!(f.knot(n - 1) > 0.0f)) return std::min(t.radii[n - 1], v);
  return v;
}

// The same by sampling (without fit-to-frame): g when the mapping rises all the way, else 0.
float reach_by_samples(const Scaled& f, float g) {
  float last = 0.0f;
  for (int k = 1; k <= 255; ++k) {
    const float r = static_cast<float>(k) * g / 256.0f;
    const float y = f(r) * r;
    // Written negated so that a NaN also counts as a fold.
    if (!(y > last)) return 0.0f;
    last = y;
  }
  return f(g) * g > last ? g : 0.0f;
}

}  // namespace

float lens_correction_fill_scale(const LensCorrection& correction, bool fit_to_frame, float amount,
                                 float width, float height, const FrameRect& frame) {
  if (!correction.distortion) return 1.0f;
  const Scaled f{*correction.distortion, amount};
  const float W = width;
  const float H = height;
  const float h = std::sqrt(W * W + H * H) / 2.0f;
  if (!(h > 0.0f)) return 1.0f;
  const float cx = correction.centre_x;
  const float cy = correction.centre_y;
  float g = 1.0f;
  if (W > 0.0f && H > 0.0f) {
    // Distance to the farthest corner: a centred 4000 × 3000 image gives 2500 / 2500 = 1, an
    // off-centre optical axis more.
    const float dx = std::max(cx, 1.0f - cx) * W;
    const float dy = std::max(cy, 1.0f - cy) * H;
    g = std::sqrt(dx * dx + dy * dy) / h;
  }

  float top = 1.0f;
  for (int k = 0; k <= 256; ++k) {
    const float y = f(static_cast<float>(k) * g / 256.0f);
    if (!std::isnan(y)) top = std::max(top, y);
  }
  // No sampled factor exceeds top, so at this zoom those radii are not pushed outward past where
  // they started; 1.25 gives 0.8.
  const float z = 1.0f / top;

  const float u = fit_to_frame ? reach_by_segments(f, g) : reach_by_samples(f, g);
  // A corner radius that is not a positive number (a centre that is not one) leaves the zoom.
  if (!(g > 0.0f) || !std::isfinite(g) || g > u) return z;

  const float left = std::max(frame.left, 0.0f);
  const float ftop = std::max(frame.top, 0.0f);
  const float right = std::min(frame.right, W);
  const float bottom = std::min(frame.bottom, H);
  const float min_x = fit_to_frame ? left : 0.0f;
  const float max_x = fit_to_frame ? right : W;
  const float min_y = fit_to_frame ? ftop : 0.0f;
  const float max_y = fit_to_frame ? bottom : H;
  const int n = static_cast<int>(std::clamp(std::ceil(std::max(W, H)), 64.0f, 8192.0f));
  // u / g lets the farthest corner reach exactly the end of the rising part.
  float s = fit_to_frame ? u / g : 1.0f;
  const float ccx = cx * W;
  const float ccy = cy * H;

  auto maps_inside = [&](float px, float py, float scale) {
    const float rx = px - ccx;
    const float ry = py - ccy;
    const float rho = std::sqrt(rx * rx + ry * ry);
    const float k = f(rho * scale / h) * scale;
    const float mx = ccx + rx * k;
    const float my = ccy + ry * k;
    return mx >= min_x && mx <= max_x && my >= min_y && my <= max_y;
  };
  // Only ever lowers s. lo is z or a scale that passed, so the result never rests on a mid that
  // failed.
  auto settle = [&](float px, float py) {
    if (maps_inside(px, py, s)) return;
    float lo = z;
    float hi = s;
    for (int round = 0; round < 24; ++round) {
      const float mid = (lo + hi) / 2.0f;
      if (maps_inside(px, py, mid)) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    s = lo;
  };

  for (int i = 0; i <= n; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(n);
    const float x = left + t * (right - left);
    const float y = ftop + t * (bottom - ftop);
    settle(x, ftop);
    settle(x, bottom);
    settle(left, y);
    settle(right, y);
  }
  return s;
}

std::array<float, 3> lens_channel_scales(const LensCorrection& correction, float radius,
                                         float amount, std::optional<CaTablePair> replacement) {
  float g = 1.0f;
  if (correction.distortion) {
    g = amount * (radial_table_value(*correction.distortion, radius) - 1.0f) + 1.0f;
  }
  const float d = radius * g;
  // A replacement counts only when both of its tables are given, and it is read at the distorted
  // radius.
  if (replacement && replacement->first && replacement->second) {
    return {radial_table_value(*replacement->first, d) * g, g,
            radial_table_value(*replacement->second, d) * g};
  }
  // Three equal factors let sample_region read the photo once.
  if (!correction.has_chromatic_aberration()) return {g, g, g};
  const float rho = correction.ca_at_distorted_radius ? d : radius;
  return {radial_table_value(*correction.ca_red, rho) * g, g,
          radial_table_value(*correction.ca_blue, rho) * g};
}

}  // namespace trevanoke::engine
