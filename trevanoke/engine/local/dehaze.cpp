/*
 * Measures haze once on a small copy of a photo, then uses that measurement to remove or add haze
 * pixel by pixel. dehaze_stage estimates an airlight colour from the haziest pixels, derives a
 * rough haze share for each pixel against it, and smooths those shares into a map. dehaze_remove
 * and dehaze_add read the map through haze_density at a full-size position, so the measurement
 * must come first. The rendered flag stored with the map decides its layout, so measuring and
 * reading must agree on it.
 */
#include "trevanoke/engine/local/dehaze.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace trevanoke::engine {
namespace {

constexpr float kFloor = 0.000001f;

float luminance(const Vec3& c) {
  return prophoto_luminance(c);
}

// A key whose signed order is the IEEE total order of floats.
std::int32_t total_order_key(float f) {
  // Flipping the magnitude bits of negatives makes larger magnitudes sort lower. NaNs also get a
  // fixed place, so std::nth_element has a valid ordering on any input.
  const std::int32_t k = std::bit_cast<std::int32_t>(f);
  return k ^ ((k >> 31) & 0x7fffffff);
}
bool total_less(float a, float b) {
  return total_order_key(a) < total_order_key(b);
}

// Reorders v, and k must be below its size. Afterwards no entry before k sorts above v[k], which
// median relies on.
float nth(std::vector<float>& v, std::size_t k) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end(), total_less);
  return v[k];
}

// The median under the total order: rank m div 2, averaged with the entry below for even m.
float median(std::vector<float>& v) {
  const std::size_t m = v.size();
  const float x = nth(v, m / 2);
  if (m % 2 != 0) return x;
  // The lower half is already partitioned, so its maximum is the entry of rank m / 2 - 1. For {1,
  // 2, 4, 8}, x is 4 and y is 2, giving 3.
  const float y =
      *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(m / 2), total_less);
  return (x + y) * 0.5f;
}

// The largest share of a that can be subtracted from c before a channel turns negative. Infinity
// comes back when all three ratios are NaN.
float min_ratio(const Vec3& c, const Vec3& a) {
  float m = std::numeric_limits<float>::infinity();
  for (int k = 0; k < 3; ++k) {
    const float r = c[k] / a[k];
    if (r < m) m = r;  // a NaN ratio is passed over
  }
  return m;
}

// Keeps each airlight channel between 0.1 and 4 times the luminance by blending all three toward
// grey with one factor, the smallest needed. With a channel at 7 times, k = 3 / 6 = 0.5 brings it
// to 4, and one at 0.5 moves to 0.75.
Vec3 pull_toward_neutral(const Vec3& air) {
  const float y = luminance(air);
  if (!(y > kFloor) || !std::isfinite(y)) return air;
  Vec3 q;
  float k = std::numeric_limits<float>::infinity();
  for (int c = 0; c < 3; ++c) {
    q[c] = air[c] / y;
    float f = std::numeric_limits<float>::quiet_NaN();
    if (q[c] < 0.1f) {
      f = std::min(0.9f / (1.0f - q[c]), 1.0f);
    } else if (q[c] > 4.0f) {
      f = std::min(3.0f / (q[c] - 1.0f), 1.0f);
    }
    if (f < k) k = f;  // an unset (NaN) factor is passed over
  }
  if (!std::isfinite(k)) k = 1.0f;
  k = std::clamp(k, 0.0f, 1.0f);
  Vec3 out;
  for (int c = 0; c < 3; ++c) out[c] = std::max(y * (1.0f + k * (q[c] - 1.0f)), kFloor);
  return out;
}

// Negative and NaN inputs give 0, because converting them to unsigned would be undefined.
std::uint32_t round_count(float x) {
  const float r = std::round(x);
  return r > 0.0f ? static_cast<std::uint32_t>(r) : 0u;
}

struct Knot {
  float x, y;
};
// Haze removal strength by slider amount. The x values must ascend, as knots searches them in
// order.
constexpr Knot kOmega[] = {{0, 0}, {0.2f, 0.23f}, {0.5f, 0.46f}, {1, 0.88f}};
constexpr Knot kOmegaRendered[] = {
    {0, 0}, {0.25f, 0.26f}, {0.5f, 0.5f}, {0.75f, 0.72f}, {1, 0.88f}};
constexpr Knot kNegStrength[] = {{0, 0}, {0.25f, 0.5f}, {0.5f, 1.25f}, {0.75f, 2.3f}, {1, 4.3f}};
constexpr Knot kNegStrengthRendered[] = {
    {0, 0}, {0.25f, 0.55f}, {0.5f, 1.45f}, {0.75f, 3.0f}, {1, 6.5f}};

// Piecewise linear lookup, held at the end values; NaN takes the first. kOmega at 0.35 lies
// halfway between 0.23 and 0.46, giving 0.345.
template <std::size_t N>
float knots(const Knot (&k)[N], float x) {
  if (!(x > k[0].x)) return k[0].y;
  for (std::size_t i = 1; i < N; ++i) {
    if (x <= k[i].x) {
      const float t = (x - k[i - 1].x) / (k[i].x - k[i - 1].x);
      return k[i - 1].y + (k[i].y - k[i - 1].y) * t;
    }
  }
  return k[N - 1].y;
}

// A map coordinate held to 0..n - 1 (NaN to 0).
float clamp_unit_index(float v, std::uint32_t n) {
  const float hi = static_cast<float>(n - 1);
  return v > 0.0f ? (v < hi ? v : hi) : 0.0f;
}

// Smooth ramp from 0 at luminance 0.0005 to 1 at 0.003, which fades the effect out in near-black
// pixels.
float dark_weight(float y) {
  const float v = std::clamp((y - 0.0005f) / 0.0025f, 0.0f, 1.0f);
  return v * v * (3.0f - 2.0f * v);
}

}  // namespace

Dehazing dehaze_stage(std::span<const Vec3> finding, std::span<const Vec3> working,
                      std::uint32_t width, std::uint32_t height, bool rendered,
                      std::optional<std::span<const std::uint8_t>> mask, BoxMeanFn box_mean) {
  Dehazing out;
  out.width = width;
  out.height = height;
  out.rendered = rendered;
  const std::size_t n = std::size_t{width} * height;
  if (n == 0 || finding.size() != n || working.size() != n || (mask && mask->size() != n)) {
    return out;
  }
  const float maxdim = static_cast<float>(std::max(width, height));
  const std::uint32_t r = std::max<std::uint32_t>(1, round_count(0.005f * maxdim));
  const auto usable = [&](std::size_t i) { return !mask || (*mask)[i] != 0; };

  std::vector<float> dark(n);
  for (std::size_t i = 0; i < n; ++i) {
    float m = std::numeric_limits<float>::infinity();
    for (const float c : finding[i]) {
      if (c < m) m = c;
    }
    dark[i] = m;
  }
  // The mask plays no part here; it only limits which pixels may supply the airlight below.
  const HazePlane e1 = min_filter(dark, width, height, r);

  std::vector<float> candidates;
  candidates.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (usable(i)) candidates.push_back(e1[i]);
  }
  std::array<std::vector<float>, 3> samples;
  if (!candidates.empty()) {
    const std::uint64_t m = candidates.size();
    // Sets the threshold near the top 0.17 percent: 10001 candidates give rank 9983, leaving 18 at
    // or above it. The 64-bit product avoids overflow on large copies.
    const std::size_t rank = static_cast<std::size_t>((m - 1) * 9983 / 10000);
    // This shuffles candidates, so the loop below goes back to e1, which is still in pixel order.
    const float tau = nth(candidates, rank);
    for (std::size_t i = 0; i < n; ++i) {
      const Vec3& c = working[i];
      if (!usable(i) || !(e1[i] >= tau)) continue;
      // A pixel is dropped whole, so the three sample lists stay equally long and testing the
      // first covers them all.
      if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2])) continue;
      for (int k = 0; k < 3; ++k) samples[k].push_back(std::max(c[k], 0.0f));
    }
  }
  if (!samples[0].empty()) {
    // The floor keeps the later divisions by the airlight defined. With no samples, the default
    // airlight stays.
    for (int k = 0; k < 3; ++k) out.air[k] = std::max(median(samples[k]), kFloor);
    out.air = pull_toward_neutral(out.air);
  }

  std::vector<float> estimate(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float m = std::max(min_ratio(working[i], out.air), 0.0f);
    estimate[i] = std::isnan(m) ? 0.0f : m;
  }
  const HazePlane e2 = min_filter(estimate, width, height, r);
  const float ya = std::max(luminance(out.air), kFloor);
  std::vector<float> guide(n);
  if (rendered) {
    for (std::size_t i = 0; i < n; ++i) {
      const float g = luminance(working[i]) / ya;
      guide[i] = std::isnan(g) ? 0.0f : std::clamp(g, 0.0f, 2.0f);
    }
    const std::uint32_t radius = std::max<std::uint32_t>(1, round_count(0.06f * maxdim));
    GuidedHazeMap g = guided_haze_map(guide, e2, width, height, radius, box_mean);
    // Slopes come first, then offsets, the order haze_density expects. They are not clamped here
    // because only offset + slope · y is a density.
    out.map = std::move(g.slope);
    out.map.insert(out.map.end(), g.offset.begin(), g.offset.end());
    for (float& v : out.map) {
      if (!std::isfinite(v)) v = 0.0f;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      float ratio = luminance(working[i]) / ya;
      // 0.0009765625 is 2 to the power -10, so a NaN ratio lands on the guide's lower bound of
      // -10.
      if (std::isnan(ratio)) ratio = 0.0009765625f;
      guide[i] = std::clamp(std::log2(std::max(ratio, 0.0009765625f)), -10.0f, 2.0f);
    }
    const float sigma = std::max(0.047f * maxdim, 4.0f);
    out.map = bilateral_haze_map(guide, e2, width, height, sigma);
    for (float& v : out.map) v = std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
  }
  return out;
}

float haze_density(const Dehazing& haze, const std::array<float, 2>& scale,
                   const std::array<float, 2>& position, float y_rel) {
  const std::uint32_t w = haze.width, h = haze.height;
  const std::size_t plane = std::size_t{w} * h;
  if (plane == 0 || haze.map.size() < (haze.rendered ? 2 * plane : plane)) return 0.0f;
  // Pixel centres are aligned: at scale 0.25, position 10 maps to 10.5 · 0.25 - 0.5 = 2.125, an
  // eighth of the way from cell 2 to cell 3.
  const float fx = clamp_unit_index((position[0] + 0.5f) * scale[0] - 0.5f, w);
  const float fy = clamp_unit_index((position[1] + 0.5f) * scale[1] - 0.5f, h);
  const std::uint32_t ix = static_cast<std::uint32_t>(fx), iy = static_cast<std::uint32_t>(fy);
  // On the last column or row the neighbour is the cell itself, so nothing is read past the map.
  const std::uint32_t jx = std::min(ix + 1, w - 1), jy = std::min(iy + 1, h - 1);
  const float tx = fx - static_cast<float>(ix), ty = fy - static_cast<float>(iy);
  const auto sample = [&](const float* p) {
    return (p[std::size_t{iy} * w + ix] * (1.0f - tx) + p[std::size_t{iy} * w + jx] * tx) *
               (1.0f - ty) +
           (p[std::size_t{jy} * w + ix] * (1.0f - tx) + p[std::size_t{jy} * w + jx] * tx) * ty;
  };
  if (!haze.rendered) return sample(haze.map.data());
  const float slope = sample(haze.map.data());
  const float offset = sample(haze.map.data() + plane);
  // The same 0..2 range as the guide the coefficients were fitted to.
  const float y = std::isnan(y_rel) ? 0.0f : std::clamp(y_rel, 0.0f, 2.0f);
  return std::clamp(offset + slope * y, 0.0f, 1.0f);
}

Vec3 dehaze_remove(const Vec3& colour, const Dehazing& haze, const HazePixel& pixel, float s) {
  float omega;
  if (!pixel.hdr) {
    const float u = std::min(s, 1.0f);
    omega = haze.rendered ? knots(kOmegaRendered, u) : knots(kOmega, u);
  } else {
    // HDR continues past 1 in a straight line, so s = 1.5 gives 1.3. It uses kOmega even for
    // rendered photos.
    omega = s <= 1.0f ? knots(kOmega, s) : 0.88f + 0.84f * (s - 1.0f);
  }
  if (!(omega > 0.0f) || haze.map.empty()) return colour;
  Vec3 a;
  for (int k = 0; k < 3; ++k) a[k] = std::max(pixel.air[k] * pixel.exposure, 1e-9f);
  const float y = std::max(luminance(colour), 0.0f);
  const float y_rel = haze.rendered ? y / std::max(luminance(a), 1e-9f) : 0.0f;
  const float density = haze_density(haze, pixel.scale, pixel.position, y_rel);
  float q = std::max(min_ratio(colour, a), 0.0f);
  if (std::isnan(q)) q = 0.0f;
  // The smoothed density can exceed what this pixel holds, so its own smallest ratio caps it.
  const float dq = std::isnan(density) ? q : std::min(density, q);
  // The 0.72 cap keeps the divisor below at 0.28 or more.
  const float drop = std::min(omega * dq * dark_weight(y), 0.72f);
  Vec3 j;
  // Solves colour = (1 - drop) · j + drop · a for j. Colour 0.5 with air 0.8 and drop 0.25 gives
  // 0.3 / 0.75 = 0.4.
  for (int k = 0; k < 3; ++k) j[k] = (colour[k] - drop * a[k]) / (1.0f - drop);
  const float ratio = std::max(luminance(j), 0.0f) / std::max(luminance(colour), 1e-9f);
  for (int k = 0; k < 3; ++k) {
    // Each channel keeps at least half of what plain scaling to the new luminance would leave,
    // which limits the saturation gain. The ratio is taken before any channel is raised.
    const float floor = 0.5f * colour[k] * ratio;
    if (!std::isnan(floor)) j[k] = std::max(j[k], floor);
  }
  return j;
}

Vec3 dehaze_add(const Vec3& colour, const Dehazing& haze, const HazePixel& pixel, float s) {
  const float m = std::min(-s, 1.0f);
  const float g = haze.rendered ? knots(kNegStrengthRendered, m) : knots(kNegStrength, m);
  if (!(g > 0.0f) || haze.map.empty()) return colour;
  Vec3 a;
  for (int k = 0; k < 3; ++k) a[k] = pixel.air[k] * pixel.exposure;
  const float y = std::max(luminance(colour), 0.0f);
  const float y_rel = y / std::max(luminance(a), 1e-9f);
  const float density = haze_density(haze, pixel.scale, pixel.position, y_rel);
  // Capping by relative luminance means pixels darker than the airlight receive less haze.
  const float e = (std::isnan(y_rel) ? density : std::min(density, y_rel)) * dark_weight(y);
  // The share of the original colour kept. With g · e = 0.5 it is about 0.67 for rendered photos
  // and 0.61 otherwise; the rest is airlight.
  const float t = haze.rendered ? 1.0f / (1.0f + g * e) : std::exp(-g * e);
  Vec3 out;
  for (int k = 0; k < 3; ++k) out[k] = t * colour[k] + (1.0f - t) * a[k];
  return out;
}

}  // namespace trevanoke::engine
