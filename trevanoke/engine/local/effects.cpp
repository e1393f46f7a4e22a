/*
 * Lays a vignette and then grain on each pixel of an image, in place. Both finishing functions
 * turn image coordinates into whole-output coordinates by adding the origin, so a region gets the
 * same mask and noise as it has inside the full render. PostCropVignette::from_recipe and
 * GrainField::from_recipe turn recipe settings into plain numbers once, and the per-pixel work
 * then only reads those numbers, so rows can run in parallel without sharing changing state. The
 * SDR path works through the fixed curve of tone and tone_ev, the HDR path through the caller's
 * table wrapped in MasterTone. In both, the luminance that sets the grain gain is taken before the
 * vignette changes the pixel.
 */
#include "trevanoke/engine/local/effects.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/local/sharpening.h"
#include "trevanoke/engine/pixel/pixel_colour.h"

namespace trevanoke::engine::effects {
namespace {

// Log2 of the output at half-stop steps: entry i belongs to EV i / 2 - 8, so entry 0 is EV -8,
// entry 16 is EV 0 and entry 24 is EV 4, where the output reaches 1. The values must keep rising
// strictly, because tone_ev bisects them and divides by the difference of neighbours.
constexpr std::array<float, 25> TONE_LOG2 = {
    -11.9591f, -11.3786f, -10.7315f, -10.1103f, -9.4927f, -8.9118f, -8.3715f, -7.863f,  -7.2939f,
    -6.6531f,  -5.9415f,  -5.1927f,  -4.445f,   -3.7255f, -3.03f,   -2.3507f, -1.7167f, -1.1963f,
    -0.7893f,  -0.4904f,  -0.2758f,  -0.1308f,  -0.0448f, -0.0049f, 0.0f};
// Equals 2^3.5, a linear scene value at EV 3.5, just under the top of TONE_LOG2; tone gives about
// 0.997 there.
constexpr float SCENE_WHITE = 11.3137083f;

constexpr std::array<float, 3> kRoughnessKnots = {0.0f, 0.5f, 1.0f};
constexpr std::array<float, 3> kCellFactor = {1.1487f, 1.0f, 1.4675f};
constexpr std::array<float, 3> kCoarseWeight = {0.1546f, 0.1132f, 0.2058f};
constexpr std::array<float, 3> kFineFactor = {1.8644f, 1.0f, 1.0f};
constexpr std::array<float, 9> GRAIN_L = {0.0f, 0.023f, 0.156f, 0.41f, 0.62f,
                                          0.8f, 0.91f,  0.964f, 1.0f};
// Paired with GRAIN_L index by index. The gain is 0 at black, so pure black gets no noise, peaks
// at 1.14 in the shadows and falls to 0.3 at white.
constexpr std::array<float, 9> GRAIN_GAIN = {0.0f,  0.5f,  1.14f, 1.08f, 1.0f,
                                             0.94f, 0.86f, 0.61f, 0.3f};
constexpr std::array<float, 11> kHdrGrainL = {0.0f, 0.023f, 0.156f, 0.41f, 0.62f, 0.73f,
                                              1.0f, 1.35f,  1.83f,  2.46f, 3.3f};
// Matches the SDR gains up to luminance 0.62, then carries on past 1 and fades to 0 at 3.3, so the
// brightest highlights carry no grain.
constexpr std::array<float, 11> kHdrGrainGain = {0.0f,  0.5f,  1.14f, 1.08f, 1.0f, 0.97f,
                                                 0.92f, 0.87f, 0.82f, 0.45f, 0.0f};

float lookup(float x, std::span<const float> knots, std::span<const float> values) {
  return sharpening::sharpening_table_lookup(x, knots, values);
}

// Encoded value to linear, by output space. In the default curve the two pieces meet: 0.03125 *
// 0.0625 and 0.03125^1.8 are both 2^-9. That is also the threshold in encode, so the two functions
// must change together.
float decode(float v, std::uint8_t space) {
  switch (space) {
    case 0:
      return srgb_decode(v);
    case 1:
      return std::pow(std::max(v, 0.0f), 2.1992188f);
    default:
      return v < 0.03125f ? v * 0.0625f : std::pow(v, 1.8f);
  }
}
float encode(float v, std::uint8_t space) {
  switch (space) {
    case 0:
      return srgb_encode(v);
    case 1:
      return std::pow(v, 0.45470694f);
    default:
      return v < 0.001953125f ? 16.0f * v : std::pow(v, 0.5555556f);
  }
}

// A float to a signed 32-bit cell index, saturating, NaN as 0, taken as unsigned bits.
std::uint32_t cell_bits(float v) {
  if (std::isnan(v)) return 0;
  // The upper bound is the largest float below 2^31; converting 2^31 itself to int32 would be
  // undefined. NaN has to be caught first, since clamp would let it through. A cell of -1 becomes
  // 0xFFFFFFFF, and adding 1 wraps to 0, so neighbouring cells still join up across zero.
  const float held = std::clamp(v, -2147483648.0f, 2147483520.0f);
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(held));
}

// Smoothstep for t in 0..1, with zero slope at both ends so that noise cells join without creases;
// 0.25 gives 2.5 * 0.0625 = 0.15625.
float smooth(float t) {
  return (3.0f - 2.0f * t) * t * t;
}

// The paint darkening factor of a negative Paint Overlay.
float paint_darkening(float x, float u) {
  // x is the strength and u the mask. Either one at 0 gives a factor of 1, and both at 1 give 0,
  // which is full black.
  return 1.0f - (1.0f - srgb_decode(1.0f - u)) * (1.0f - srgb_decode(1.0f - x));
}

// Linear gain of a darkening vignette at strength x and mask u. With u = 0 it is 1. With x = u = 1
// it is 1 - 0.97 = 0.03, so for inputs in 0..1 it stays above zero and apply can take its log2.
float negative_gain(float x, float u) {
  const float shape = x * 0.6875f * x + 1.7625f;
  return (1.0f - srgb_decode(1.0f - x)) * -0.97f * (1.0f - std::pow(1.0f - u, shape)) + 1.0f;
}

// Maps a pixel centre of a reduced render onto the full-size pixel grid. At scale 0.5, pixel 0
// lands on (0 + 0.5) / 0.5 - 0.5 = 0.5, midway between full-size pixels 0 and 1.
std::array<float, 2> grain_position(std::uint32_t x, std::uint32_t y, float scale) {
  const auto fx = static_cast<float>(x), fy = static_cast<float>(y);
  if (scale == 1.0f) return {fx, fy};
  return {(fx + 0.5f) / scale - 0.5f, (fy + 0.5f) / scale - 0.5f};
}

// The master tone table's forward map (scene value to output) and its inverse.
struct MasterTone {
  std::span<const float> t;
  // Interpolates in log2 on both axes; v = 1 gives p = 320. Holding the segment index, but not p,
  // inside the table extends the first and last segments in a straight line beyond its ends. The
  // table needs at least two entries, or size() - 2 wraps around.
  float fwd(float v) const {
    if (!(v > 0.0f)) return 0.0f;
    const float p = (std::log2(v) + 20.0f) * 16.0f;
    const float fk = std::min(std::max(std::floor(p), 0.0f), static_cast<float>(t.size() - 2));
    const auto k = static_cast<std::size_t>(fk);
    return std::exp2(t[k] + (t[k + 1] - t[k]) * (p - fk));
  }
  // Needs a table that never falls, because lower_bound searches it. The index is held to 1..n-1
  // so that a segment always lies to its left, and a flat segment yields its start instead of
  // dividing by zero.
  float inv(float y) const {
    if (!(y > 0.0f)) return 0.0f;
    const float l = std::log2(y);
    const auto a = static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), l) - t.begin());
    const std::size_t n = t.size();
    const std::size_t i = a == 0 ? 1 : std::min(a, n - 1);
    const float f = t[i - 1] < t[i] ? (l - t[i - 1]) / (t[i] - t[i - 1]) : 0.0f;
    return std::exp2((static_cast<float>(i - 1) + f) * 0.0625f - 20.0f);
  }
};

}  // namespace

// Below EV -8 the log2 output follows EV one for one, so output is proportional to scene light;
// from EV 4 up it is 1. In between it interpolates: EV 0 gives a = 16 and 2^-1.7167, about 0.304.
float tone(float ev) {
  const float a = (ev + 8.0f) * 2.0f;
  float log2v;
  if (a <= 0.0f) {
    log2v = -11.9591f + ev + 8.0f;
  } else if (a >= 24.0f) {
    log2v = 0.0f;
  } else {
    const auto i = static_cast<std::size_t>(a);
    log2v = TONE_LOG2[i] + (TONE_LOG2[i + 1] - TONE_LOG2[i]) * (a - static_cast<float>(i));
  }
  return std::exp2(log2v);
}

float tone_ev(float y) {
  const float l = std::log2(y);
  if (l <= -11.9591f) return l - 8.0f + 11.9591f;
  if (l >= 0.0f) return 4.0f;
  std::size_t lo = 0, hi = 24;
  // Keeps TONE_LOG2[lo] <= l < TONE_LOG2[hi] throughout; the two returns above make that true at
  // the start. For l = -1.7167 it ends at lo = 16, which is EV 0 again.
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    if (TONE_LOG2[mid] <= l) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return (static_cast<float>(lo) + (l - TONE_LOG2[lo]) / (TONE_LOG2[hi] - TONE_LOG2[lo])) * 0.5f -
         8.0f;
}

// Depends only on the cell and seed, so regions and threads agree on every value. Unsigned
// wraparound is part of the mixing. The division is done in double because a float cannot hold
// 4294967295 exactly; 0 maps to -1 and the largest value to 1.
float grain_hash(std::uint32_t ix, std::uint32_t iy, std::uint32_t s) {
  std::uint32_t v = (ix * 0x9e3779b9u) ^ (iy * 0x85ebca6bu) ^ s;
  v ^= v >> 16;
  v *= 0x7feb352du;
  v ^= v >> 15;
  v *= 0x846ca68bu;
  v ^= v >> 16;
  return static_cast<float>(static_cast<double>(v) / 4294967295.0 * 2.0 - 1.0);
}

std::optional<PostCropVignette> PostCropVignette::from_recipe(const model::Recipe& recipe,
                                                              std::uint32_t w, std::uint32_t h) {
  const model::Effects& e = recipe.effects;
  if (e.vignette == 0.0f) return std::nullopt;
  PostCropVignette v;
  v.amount = e.vignette;
  const float r = e.vignette_roundness;
  if (r >= 0.0f) {
    // Roundness 0 gives o = 1 and an ellipse that fits the frame; higher values approach a circle.
    // The squares of scale_x and scale_y always add up to 2, so a corner keeps the same sum in
    // mask whatever the roundness. At 3:2 and roundness 1 the scales are about 1.165 and 0.802.
    const float o = std::pow(
        static_cast<float>(w) / static_cast<float>(std::max<std::uint32_t>(h, 1)), r * 0.92f);
    v.scale_x = std::sqrt(2.0f * o * o / (o * o + 1.0f));
    v.scale_y = v.scale_x / o;
    v.power = 2.0f;
  } else {
    v.scale_x = v.scale_y = 1.0f;
    // Negative roundness raises the exponent to square off the shape: 2 near roundness 0, 40 at
    // -1. The corner sum is still 2.
    v.power = 2.0f / (r * 0.95f + 1.0f);
  }
  const float t = std::exp((e.vignette_midpoint - 0.5f) * 1.27f) * 0.5f;
  v.midpoint = std::log(t / (1.0f - t));
  // mask divides by the feather, so it must not reach 0.
  v.feather = std::max(e.vignette_feather, 0.005f);
  v.style = static_cast<std::uint8_t>(e.vignette_style);
  v.highlights = (v.style != 2 && v.amount < 0.0f) ? e.vignette_highlights : 0.0f;
  return v;
}

float PostCropVignette::mask(float x, float y, std::uint32_t w, std::uint32_t h) const {
  const float nx = ((x + 0.5f) / static_cast<float>(w) - 0.5f) * 2.0f;
  const float ny = ((y + 0.5f) / static_cast<float>(h) - 0.5f) * 2.0f;
  const float ax = std::fabs(nx * scale_x), ay = std::fabs(ny * scale_y);
  // The usual power of 2 squares directly (the same value as the power function).
  const float sum = power == 2.0f ? ax * ax + ay * ay : std::pow(ax, power) + std::pow(ay, power);
  // Half the sum is about 0 at the centre and 1 at a corner. Clamping it short of both keeps the
  // logit finite. Halfway up an edge with unit scales, q is 0.5, so with midpoint 0 the mask is
  // 0.5.
  const float q = std::clamp(sum * 0.5f, 0.000001f, 0.999999f);
  // A small feather can push z far beyond what exp can take in a float; the limits at -40 and 40
  // stop the overflow where the result is already 0 or 1 for practical purposes.
  const float z = std::max((std::log(q / (1.0f - q)) - midpoint) / feather, -40.0f);
  return z > 40.0f ? 1.0f : 1.0f / (std::exp(-z) + 1.0f);
}

std::array<float, 3> PostCropVignette::apply(const std::array<float, 3>& rgb, float u,
                                             std::uint8_t space) const {
  const float x = std::fabs(amount);
  std::array<float, 3> b;
  for (std::size_t c = 0; c < 3; ++c) b[c] = decode(std::clamp(rgb[c], 0.0f, 1.0f), space);
  std::array<float, 3> out = b;
  if (style == 2) {
    for (std::size_t c = 0; c < 3; ++c) {
      out[c] = amount > 0.0f ? b[c] + (1.0f - b[c]) * (srgb_decode(x) * srgb_decode(u))
                             : b[c] * paint_darkening(x, u);
    }
  } else if (amount > 0.0f) {
    // Brightening mixes linear scene values toward SCENE_WHITE rather than output values, so the
    // tone curve shapes the roll-off. The 1.1 lets style 0 go slightly past that white.
    const float opacity = srgb_decode(x) * (style == 0 ? 1.1f : 0.61f) * srgb_decode(u);
    for (std::size_t c = 0; c < 3; ++c) {
      const float e = std::exp2(tone_ev(std::max(b[c], 1e-12f)));
      out[c] = tone(std::log2(e + (SCENE_WHITE - e) * opacity));
    }
  } else {
    const float gain = negative_gain(x, u);
    const std::array<float, 3> k = sharpening::output_luminance_weights(space);
    const float lum = k[0] * b[0] + k[1] * b[1] + k[2] * b[2];
    float protect = 1.0f;
    if (highlights > 0.0f) {
      // Dark pixels, up to luminance 0.198, take the full shift. At 0.653, n is 0.5, and with
      // highlights at 1 only half the shift is applied. As highlights nears 0 the exponent does
      // too, and the protection vanishes.
      const float n = std::clamp((lum - 0.198f) / 0.91f, 0.0f, 1.0f);
      protect = std::pow(1.0f - smooth(n), std::pow(highlights, 1.43f));
    }
    const float shift = std::log2(gain) * protect;
    // One shift in EV is shared by the three channels. Zero is kept apart because its log2 is
    // minus infinity.
    for (std::size_t c = 0; c < 3; ++c) out[c] = b[c] > 0.0f ? tone(tone_ev(b[c]) + shift) : 0.0f;
    if (style == 1) {
      const float w = 0.13f + 0.19f * x;
      const float darkening = paint_darkening(x, u);
      for (std::size_t c = 0; c < 3; ++c) {
        // A weighted geometric mean of the tone-shifted result and plain darkening; the weight of
        // the latter runs from 0.13 to 0.32 as x goes from 0 to 1.
        out[c] = std::pow(out[c], 1.0f - w) * std::pow(b[c] * darkening, w);
      }
    }
  }
  for (float& c : out) c = encode(std::clamp(c, 0.0f, 1.0f), space);
  return out;
}

GrainField GrainField::from_recipe(const model::Recipe& recipe, std::uint32_t w, std::uint32_t h,
                                   float scale) {
  const model::Effects& e = recipe.effects;
  GrainField g;
  const auto l = static_cast<float>(std::max(w, h));
  const float k = e.grain_roughness;
  // l / scale is the long edge at full size, so a 3000-pixel output at scale 0.5 gets the same
  // cell as a 6000-pixel one at scale 1. The 0.1555 keeps the cell above zero at size 0, and raw
  // divides by it.
  const float c = lookup(k, kRoughnessKnots, kCellFactor) *
                  ((e.grain_size * 3.627f + 0.1555f) * (l / scale) / 6000.0f);
  g.cell = 2.0f * c;
  g.coarse = lookup(k, kRoughnessKnots, kCoarseWeight);
  // Per-pixel noise fades as cells grow, by a factor of e for each 0.7055 added to c.
  g.fine = lookup(k, kRoughnessKnots, kFineFactor) * (std::exp(c / -0.7055f) * 0.3538f);
  g.seed = e.grain_seed;
  g.amount = e.grain;
  return g;
}

float GrainField::raw(float gx, float gy, float scale) const {
  if (amount == 0.0f) return 0.0f;
  const float fx = gx / cell, fy = gy / cell;
  const std::uint32_t ix = cell_bits(std::floor(fx)), iy = cell_bits(std::floor(fy));
  const float ta = fx - std::floor(fx), tb = fy - std::floor(fy);
  const float sa = smooth(ta), sb = smooth(tb);
  // Coarse noise blends the hashes of the cell's four corners. Neighbouring cells hash the same
  // shared corners, which is what makes the field continuous.
  const float top = grain_hash(ix, iy, seed) * (1.0f - sa) + grain_hash(ix + 1, iy, seed) * sa;
  const float bottom =
      grain_hash(ix, iy + 1, seed) * (1.0f - sa) + grain_hash(ix + 1, iy + 1, seed) * sa;
  const float v = top * (1.0f - sb) + bottom * sb;
  // The altered seed keeps the per-pixel noise from repeating the cell noise.
  const float f = grain_hash(cell_bits(std::round(gx)), cell_bits(std::round(gy)), seed ^ 0x21f09u);
  // Reduced copies weaken detail finer than an output pixel. scale * cell is the cell's width in
  // output pixels: at scale 0.25 a cell of 2 covers half a pixel, so its noise is halved.
  return amount * (f * std::min(scale, 1.0f) * fine + v * std::min(scale * cell, 1.0f) * coarse);
}

float GrainField::strength(float luminance) {
  return lookup(luminance, GRAIN_L, GRAIN_GAIN);
}

void spatial_finish_scaled(base::ImageView3<float> image, const model::Recipe& recipe,
                           std::uint32_t origin_x, std::uint32_t origin_y, std::uint32_t w,
                           std::uint32_t h, float scale, std::uint8_t space) {
  if (recipe.effects.grain == 0.0f && recipe.effects.vignette == 0.0f) return;
  if (image.empty() || w == 0 || h == 0) return;
  const std::optional<PostCropVignette> vignette = PostCropVignette::from_recipe(recipe, w, h);
  const GrainField grain = GrainField::from_recipe(recipe, w, h, scale);
  const std::array<float, 3> k = sharpening::output_luminance_weights(space);
  (void)base::parallel_for(image.height(), [&](std::size_t j) {
    float* r = image.row(0, j);
    float* g = image.row(1, j);
    float* b = image.row(2, j);
    const auto oy = static_cast<std::uint32_t>(j) + origin_y;
    for (std::size_t i = 0; i < image.width(); ++i) {
      const auto ox = static_cast<std::uint32_t>(i) + origin_x;
      std::array<float, 3> px = {r[i], g[i], b[i]};
      // Read before the vignette, so darkened corners keep the grain gain of their original
      // brightness.
      const float lum = k[0] * px[0] + k[1] * px[1] + k[2] * px[2];
      if (vignette) {
        const float u = vignette->mask(static_cast<float>(ox), static_cast<float>(oy), w, h);
        px = vignette->apply(px, u, space);
      }
      const auto [gx, gy] = grain_position(ox, oy, scale);
      const float noise =
          grain.amount == 0.0f ? 0.0f : grain.raw(gx, gy, scale) * GrainField::strength(lum);
      // The same noise goes to all three channels, so the grain shifts brightness rather than
      // adding coloured specks.
      r[i] = std::clamp(px[0] + noise, 0.0f, 1.0f);
      g[i] = std::clamp(px[1] + noise, 0.0f, 1.0f);
      b[i] = std::clamp(px[2] + noise, 0.0f, 1.0f);
    }
  });
}

void hdr_master_finish(base::ImageView3<float> image, const model::Recipe& recipe,
                       std::uint32_t origin_x, std::uint32_t origin_y, std::uint32_t w,
                       std::uint32_t h, float scale,
                       const std::optional<PostCropVignette>& vignette, const GrainField& grain,
                       std::span<const float> master_tone) {
  (void)recipe;
  if (image.empty() || w == 0 || h == 0) return;
  const MasterTone tone_table{master_tone};
  // MasterTone needs two entries to form a segment; with fewer, the vignette is skipped and grain
  // still runs.
  const bool with_vignette = vignette.has_value() && master_tone.size() >= 2;
  (void)base::parallel_for(image.height(), [&](std::size_t j) {
    const auto oy = static_cast<std::uint32_t>(j) + origin_y;
    for (std::size_t i = 0; i < image.width(); ++i) {
      const auto ox = static_cast<std::uint32_t>(i) + origin_x;
      std::array<float, 3> c = {image.row(0, j)[i], image.row(1, j)[i], image.row(2, j)[i]};
      const float lum = 0.2880402f * srgb_encode(std::max(c[0], 0.0f)) +
                        0.7118741f * srgb_encode(std::max(c[1], 0.0f)) +
                        0.0000857f * srgb_encode(std::max(c[2], 0.0f));
      if (with_vignette) {
        const PostCropVignette& v = *vignette;
        const float x = std::fabs(v.amount);
        const float u = v.mask(static_cast<float>(ox), static_cast<float>(oy), w, h);
        for (float& ch : c) {
          // These cases work on the linear value directly, without the tone table. Brightening
          // mixes toward 1, so a channel above 1 comes down: 3 at opacity 0.5 becomes 2.
          if (v.style == 2 || (v.style == 1 && v.amount > 0.0f)) {
            ch = v.amount > 0.0f ? ch + (1.0f - ch) * (srgb_decode(x) * srgb_decode(u))
                                 : ch * paint_darkening(x, u);
          } else if (v.style == 1) {
            ch = ch * negative_gain(x, u);
          } else if (v.amount > 0.0f) {
            const float gain = srgb_decode(x) * 1.1f * srgb_decode(u);
            const float hh = tone_table.inv(ch);
            // Adds the change in tone instead of replacing ch with the table's output, because
            // fwd(inv(ch)) need not return ch exactly, for example on a flat part of the table.
            ch = ch + tone_table.fwd(gain * (14.4f - hh) + hh) - tone_table.fwd(hh);
          } else {
            const float gain = negative_gain(x, u);
            const float hh = tone_table.inv(ch);
            const float at = tone_table.fwd(hh);
            // Applies the darkening as a ratio of table outputs for the same reason. Where the
            // ratio would divide by zero, the plain gain is used.
            ch = (hh <= 0.0f || at <= 0.0f) ? ch * gain : ch * tone_table.fwd(hh * gain) / at;
          }
          ch = std::max(ch, 0.0f);
        }
      }
      if (grain.amount != 0.0f) {
        const auto [gx, gy] = grain_position(ox, oy, scale);
        // Noise is added to the sRGB-encoded value and decoded again, floored at 0 but with no
        // upper limit, so highlights above 1 survive.
        const float noise = grain.raw(gx, gy, scale) * lookup(lum, kHdrGrainL, kHdrGrainGain);
        for (float& ch : c)
          ch = srgb_decode(std::max(srgb_encode(std::max(ch, 0.0f)) + noise, 0.0f));
      }
      for (std::size_t k = 0; k < 3; ++k) image.row(k, j)[i] = c[k];
    }
  });
}

}  // namespace trevanoke::engine::effects
