#include "trevanoke/engine/pixel/raw_vibrance.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "trevanoke/base/error.h"
#include "trevanoke/engine/pixel/colour_hsv.h"

namespace trevanoke::engine {
namespace {

#include "trevanoke/engine/pixel/raw_vibrance_table.inc"

constexpr std::size_t kBlock = 2 * kRawVibranceCells;
static_assert(std::size(kRawVibranceFactors) == 8 * kBlock);
constexpr std::array<float, 8> kStops = {-1.0f, -0.75f, -0.5f, -0.25f, 0.25f, 0.5f, 0.75f, 1.0f};

float factor(std::size_t block, int plane, std::size_t cell) {
  return static_cast<float>(
             kRawVibranceFactors[block * kBlock + plane * kRawVibranceCells + cell]) *
         0.000125f;
}

std::shared_ptr<const RawVibranceGrid> build_grid(float x) {
  auto grid = std::make_shared<RawVibranceGrid>();
  grid->cells.assign(2 * kRawVibranceCells, 1.0f);
  const std::size_t n =
      static_cast<std::size_t>(std::lower_bound(kStops.begin(), kStops.end(), x) - kStops.begin());
  for (std::size_t i = 0; i < kRawVibranceCells; ++i) {
    for (int p = 0; p < 2; ++p) {
      float& out = grid->cells[2 * i + p];
      if (n == 0) {
        out = factor(0, p, i);
      } else if (n == 4) {
        if (x < 0.0f) {
          const float w = x / kStops[3];
          out = (factor(3, p, i) - 1.0f) * w + 1.0f;
        } else {
          const float w = x / kStops[4];
          out = std::pow(std::max(factor(4, p, i), 0.0001f), w);
        }
      } else {
        const float t = (x - kStops[n - 1]) / (kStops[n] - kStops[n - 1]);
        const float lo = factor(n - 1, p, i);
        const float hi = factor(n, p, i);
        if (x > 0.0f) {
          out = std::pow(std::max(lo, 0.0001f), 1.0f - t) * std::pow(std::max(hi, 0.0001f), t);
        } else {
          out = lo * (1.0f - t) + hi * t;
        }
      }
    }
  }
  return grid;
}

// The one-entry cache: the key is compared bit for bit. The lock is held only to compare or
// swap the entry, never while a grid is built.
struct Cache {
  std::mutex lock;
  std::uint32_t key = 0;
  std::shared_ptr<const RawVibranceGrid> grid;
};
Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

std::shared_ptr<const RawVibranceGrid> raw_vibrance_grid(float vibrance) {
  if (std::isnan(vibrance)) return nullptr;
  const float x = std::clamp(vibrance, -1.0f, 1.0f);
  const std::uint32_t key = std::bit_cast<std::uint32_t>(x);
  Cache& c = cache();
  {
    std::lock_guard<std::mutex> hold(c.lock);
    if (c.grid && c.key == key) return c.grid;
  }
  std::shared_ptr<const RawVibranceGrid> grid = build_grid(x);
  {
    std::lock_guard<std::mutex> hold(c.lock);
    c.key = key;
    c.grid = grid;
  }
  return grid;
}

AxisSegment axis_segment(std::span<const float> axis, float value) {
  TREVANOKE_DASSERT(axis.size() >= 2);
  const std::size_t last = axis.size() - 1;
  const float x = clamp_index(value, axis.front(), axis.back());
  const std::size_t n =
      static_cast<std::size_t>(std::lower_bound(axis.begin(), axis.end(), x) - axis.begin());
  const std::size_t i = std::clamp<std::size_t>(n, 1, last);
  AxisSegment s;
  s.lower = i - 1;
  s.upper = i;
  s.fraction =
      std::clamp((x - axis[s.lower]) / std::max(axis[s.upper] - axis[s.lower], 1e-12f), 0.0f, 1.0f);
  return s;
}

Vec3 apply_raw_vibrance(const RawVibranceGrid* grid, const Vec3& colour) {
  if (grid == nullptr) return colour;
  const Vec3 q = {std::max(colour[0], 0.0f), std::max(colour[1], 0.0f), std::max(colour[2], 0.0f)};
  const float v = std::max({q[0], q[1], q[2]});
  if (!(v > 1e-6f) || !std::isfinite(v)) return colour;
  const Hsv hsv = hsv_of(q, v);
  const AxisSegment ss = axis_segment(kRawVibranceSaturations, hsv.saturation);
  const AxisSegment vs = axis_segment(kRawVibranceValues, v);
  const float w = wrap_turn(hsv.hue, 1.0f);
  const float fh = 36.0f * w;
  const float fl = std::floor(fh);
  const std::size_t h_lo = static_cast<std::size_t>(fl) % 36;
  const std::size_t h_hi = h_lo == 35 ? 0 : h_lo + 1;
  const float th = fh - fl;
  const std::size_t hues[2] = {h_lo, h_hi};
  const float wh[2] = {1.0f - th, th};
  const std::size_t sats[2] = {ss.lower, ss.upper};
  const float ws[2] = {1.0f - ss.fraction, ss.fraction};
  const std::size_t vals[2] = {vs.lower, vs.upper};
  const float wv[2] = {1.0f - vs.fraction, vs.fraction};
  float sf = 0.0f, vf = 0.0f;
  for (int a = 0; a < 2; ++a) {
    for (int b = 0; b < 2; ++b) {
      for (int c = 0; c < 2; ++c) {
        const float k = wh[a] * ws[b] * wv[c];
        const std::size_t cell = (hues[a] * 12 + sats[b]) * 11 + vals[c];
        sf += k * grid->cells[2 * cell];
        vf += k * grid->cells[2 * cell + 1];
      }
    }
  }
  const float v_new = std::max(v * vf, 0.0f);
  const float s_new = std::clamp(hsv.saturation * sf, 0.0f, 1.0f);
  return rgb_of_hsv(w * 6.0f, s_new, v_new);
}

}  // namespace trevanoke::engine
