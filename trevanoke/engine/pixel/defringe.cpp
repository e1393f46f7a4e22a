/*
 * Reduces purple and green fringes by scaling down OKLab chroma for hues near two centres.
 * defringe does this for a single colour, leaving lightness and hue alone. hdr_defringe_pass runs
 * it over an image of linear ProPhoto pixels, weighted by how many stops the luminance spans
 * around each pixel, then applies a second chroma cut to very bright, saturated colours in a
 * narrow hue band. The span is computed for the whole image before a pixel is written, so the
 * result does not depend on the order in which rows are processed.
 */
#include "trevanoke/engine/pixel/defringe.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <numbers>
#include <vector>

#include "trevanoke/base/pool.h"

namespace trevanoke::engine {
namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

// ProPhoto to linear sRGB, its inverse, and ProPhoto to linear Display P3.
constexpr Matrix3 kProPhotoToSrgb = {2.0343993f,     -0.7274499f,  -0.30679059f,
                                     -0.22880775f,   1.2317016f,   -0.0029167831f,
                                     -0.0085676964f, -0.15324983f, 1.1615777f};
constexpr Matrix3 kProPhotoToP3 = {1.632594f,    -0.37962595f,  -0.25284144f,
                                   -0.15368249f, 1.1666691f,    -0.013003636f,
                                   0.010386737f, -0.062791742f, 1.0521877f};
// 1 − exp(−3.2): a purple amount of 0.4 gives a fix strength of 0.5.
constexpr float kFixNorm = 0.9592378f;

float clamp01(float v) {
  return std::clamp(v, 0.0f, 1.0f);
}

// Smooth ramp from 0 at x = −0.025 to 1 at x = 0.025, passing 0.5 at x = 0.
float step_edge(float x) {
  const float t = clamp01((x + 0.025f) / 0.05f);
  return t * t * (3.0f - 2.0f * t);
}

// Rust's max and min: a NaN operand gives the other.
float max_of(float a, float b) {
  return std::fmax(a, b);
}

Vec3 scaled(const Vec3& v, float k) {
  return {v[0] * k, v[1] * k, v[2] * k};
}

Vec3 divided(const Vec3& v, float k) {
  return {v[0] / k, v[1] / k, v[2] / k};
}

// Sliding maximum (sign 1) or minimum (sign −1) over [i − r, i + r] clipped at the ends, NaN
// values ignored (a window of NaN only stays NaN).
void sliding_extreme(const float* in, std::size_t stride, std::size_t n, std::size_t r, float sign,
                     float* out, std::size_t out_stride) {
  // Holds indices whose values run from most to least extreme, so the front is the window's
  // answer. A new value evicts weaker or equal ones behind it, since it outlasts them. Every index
  // enters at most once, which keeps the cost linear in n whatever r is. `in` is reread through
  // these indices, so `out` must not overlap it.
  std::deque<std::size_t> window;
  std::size_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t last = std::min(n - 1, i + r);
    for (; next <= last; ++next) {
      const float v = in[next * stride];
      if (std::isnan(v)) continue;
      while (!window.empty() && sign * in[window.back() * stride] <= sign * v) window.pop_back();
      window.push_back(next);
    }
    while (!window.empty() && window.front() + r < i) window.pop_front();
    out[i * out_stride] = window.empty() ? NAN : in[window.front() * stride];
  }
}

// The running extreme over a (2r + 1)-square: a horizontal then a vertical pass.
std::vector<float> square_extreme(const std::vector<float>& plane, std::size_t w, std::size_t h,
                                  std::size_t r, float sign) {
  // The extreme of a square is the extreme of its rows' extremes, so two one-dimensional passes
  // suffice. Parallel tasks write separate rows, then separate columns; the second pass needs the
  // first one complete.
  std::vector<float> rows(plane.size()), out(plane.size());
  (void)base::parallel_for(h, [&](std::size_t y) {
    sliding_extreme(plane.data() + y * w, 1, w, r, sign, rows.data() + y * w, 1);
  });
  (void)base::parallel_for(w, [&](std::size_t x) {
    sliding_extreme(rows.data() + x, w, h, r, sign, out.data() + x, w);
  });
  return out;
}

}  // namespace

DefringeSettings defringe_settings(const model::Recipe& recipe) {
  return {recipe.effects.defringe, recipe.effects.defringe_ranges};
}

float oklab_hue(const Vec3& lab) {
  float h = std::atan2(lab[2], lab[1]) / kTwoPi;
  if (h < 0.0f) h += 1.0f;
  // Adding 1 to a tiny negative angle can round to exactly 1, so this keeps the result in [0, 1).
  return h >= 1.0f ? 0.0f : h;
}

Vec3 defringe(const DefringeSettings& settings, const Vec3& lab, float hue) {
  Vec3 out = lab;
  const std::array<float, 2> centres{kPurpleHue, kGreenHue};
  for (std::size_t i = 0; i < 2; ++i) {
    const float amount = settings.amounts[i];
    if (amount == 0.0f || std::isnan(amount)) continue;
    // Range settings 0, 0.5 and 1 become hue offsets of −0.25, 0 and 0.25 turns from the centre.
    const float lo = (settings.ranges[i][0] - 0.5f) * 0.5f;
    const float hi = (settings.ranges[i][1] - 0.5f) * 0.5f;
    // Signed shortest distance around the hue circle. With hue 0.02 and a centre of 0.95, −0.43
    // wraps to 0.57 and d is 0.07, not −0.93.
    float wrapped = std::fmod(hue - centres[i] + 0.5f, 1.0f);
    if (wrapped < 0.0f) wrapped += 1.0f;
    if (wrapped >= 1.0f) wrapped = 0.0f;
    const float d = wrapped - 0.5f;
    const float weight = step_edge(d - lo) * step_edge(hi - d);
    // Taken from `out`, so the green step sees the chroma left by the purple one. The hue stays
    // valid because both steps scale a and b equally.
    const float chroma = std::sqrt(out[1] * out[1] + out[2] * out[2]);
    // The chroma factor rises from 0.55 at gray toward 1; the amount factor saturates, already
    // reaching about 0.96 at 0.4.
    const float strength =
        (1.0f - 0.45f * std::exp(-chroma / 0.09f)) * (1.0f - std::exp(-amount * 20.0f / 2.5f));
    const float k = 1.0f - weight * strength;
    out[1] *= k;
    out[2] *= k;
  }
  return out;
}

Vec3 defringe(const model::Recipe& recipe, const Vec3& lab, float hue) {
  return defringe(defringe_settings(recipe), lab, hue);
}

void hdr_defringe_pass(std::span<RgbF> pixels, uint32_t width, const model::Recipe& recipe,
                       uint32_t radius) {
  if (recipe.effects.monochrome || width == 0 || pixels.empty()) return;
  // Whole rows only: pixels after the last full row are left as they are.
  const std::size_t w = width, h = pixels.size() / w;
  if (h == 0) return;
  const DefringeSettings settings = defringe_settings(recipe);

  // The log2 luminance plane and its local range in stops.
  std::vector<float> plane(w * h);
  (void)base::parallel_for(h, [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) {
      const RgbF& p = pixels[y * w + x];
      // The floor holds dark, zero, negative or NaN luminance at −12, so the logarithm stays
      // defined and deep shadows do not inflate the range.
      plane[y * w + x] = std::log2(max_of(prophoto_luminance({p[0], p[1], p[2]}), 1.0f / 4096.0f));
    }
  });
  std::vector<float> range = square_extreme(plane, w, h, radius, 1.0f);
  {
    const std::vector<float> low = square_extreme(plane, w, h, radius, -1.0f);
    for (std::size_t i = 0; i < range.size(); ++i) range[i] -= low[i];
  }
  plane = {};

  const Matrix3 srgb_to_prophoto = colour::mat3_inverse(kProPhotoToSrgb);
  // Follows the purple amount alone. An amount of zero gives 0, which skips the bright-colour step
  // below.
  const float fix =
      std::min((1.0f - std::exp(-settings.amounts[0] * 20.0f / 2.5f)) * 0.5f / kFixNorm, 1.0f);
  (void)base::parallel_for(h, [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) {
      RgbF& pixel = pixels[y * w + x];
      const Vec3 p{pixel[0], pixel[1], pixel[2]};
      const Vec3 c = mul(kProPhotoToSrgb, p);
      Vec3 colour = c;
      // Flat surroundings give 0 and skip the step; a span of one stop or more gives full effect.
      float g = clamp01(range[y * w + x]);
      if (g > 0.0f) {
        // Brings channels above 1 down to at most 1 before the OKLab conversion; the same factor
        // is multiplied back afterwards, so highlights keep their scale.
        const float u = max_of(max_of(max_of(1.0f, c[0]), c[1]), c[2]);
        Vec3 lab = oklab_from_linear_srgb(divided(c, u));
        lab[0] = clamp01(lab[0]);
        const float chroma = std::sqrt(lab[1] * lab[1] + lab[2] * lab[2]);
        const Vec3 fixed = defringe(settings, lab, oklab_hue(lab));
        // Near-gray pixels are spared: the blend is 0 up to chroma 0.015, half at 0.0275 and full
        // from 0.04, judged on the chroma before defringing.
        g *= clamp01((chroma - 0.015f) / 0.025f);
        const Vec3 back = scaled(linear_srgb_from_oklab(fixed), u);
        for (std::size_t k = 0; k < 3; ++k) colour[k] = c[k] + g * (back[k] - c[k]);
      }
      if (fix > 0.0f) {
        const Vec3 q = mul(kProPhotoToP3, p);
        const float f = max_of(max_of(max_of(0.0f, q[0]), q[1]), q[2]);
        if (f >= 4.0f) {
          // Hue comes from the unmodified colour, so the first step cannot shift a pixel into or
          // out of this band.
          const float hue = oklab_hue(oklab_from_linear_srgb(c));
          const float lowest = std::fmin(std::fmin(q[0], q[1]), q[2]);
          const float sigma = 1.0f - max_of(lowest, 0.0f) / f;
          // Product of ramps: the peak P3 channel fades in over 4 to 5 and out over 6 to 7,
          // saturation fades in over 0.5 to 0.6, and hue is full between 0.64 and 0.665. A peak of
          // 4.5 alone halves the weight.
          const float weight = clamp01(f - 4.0f) * (1.0f - clamp01(f - 6.0f)) *
                               clamp01((sigma - 0.5f) / 0.100000024f) *
                               clamp01((hue - 0.62f) / 0.01999998f) *
                               (1.0f - clamp01((hue - 0.665f) / 0.01999998f));
          if (weight > 0.0f) {
            const float n = max_of(max_of(max_of(1.0f, colour[0]), colour[1]), colour[2]);
            // Continues from the first step's result, so both reductions add up on a pixel that
            // qualifies for each.
            Vec3 lab = oklab_from_linear_srgb(divided(colour, n));
            lab[1] *= 1.0f - weight * fix;
            lab[2] *= 1.0f - weight * fix;
            colour = scaled(linear_srgb_from_oklab(lab), n);
          }
        }
      }
      // Unchanged pixels are not written, which keeps their exact values free of rounding from the
      // matrix round trip.
      if (!(colour[0] == c[0] && colour[1] == c[1] && colour[2] == c[2])) {
        const Vec3 out = mul(srgb_to_prophoto, colour);
        pixel = {out[0], out[1], out[2]};
      }
    }
  });
}

}  // namespace trevanoke::engine
