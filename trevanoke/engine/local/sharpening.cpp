/*
 * Sharpens a finished image in place by unsharp masking, and smooths the pixels that masks mark
 * for noise work. Sharpening turns the recipe's sliders into gains through knot tables, reduces
 * the image to one luminance plane, blurs that plane across and then down with a Gaussian, and
 * adds a function of luminance minus blur to all three channels. Both operations take their
 * luminance before the first pixel is written, so a finished row does not disturb the rows still
 * to come.
 */
#include "trevanoke/engine/local/sharpening.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/local/sharpening_lanes.h"

namespace trevanoke::engine::sharpening {
namespace {

constexpr std::array<float, 6> kRadiusKnots = {0.5f, 0.8f, 1.0f, 1.5f, 2.0f, 3.0f};
constexpr std::array<float, 6> kRadiusSigma = {0.705f, 0.793f, 1.0f, 1.101f, 1.342f, 1.806f};
constexpr std::array<float, 6> kRadiusGain = {1.115f, 1.214f, 1.0f, 1.111f, 0.906f, 0.608f};
constexpr std::array<float, 5> kDetailKnots = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f};
constexpr std::array<float, 5> kDetailGain = {0.3179f, 1.0f, 1.538f, 1.848f, 2.084f};
constexpr std::array<float, 5> kDetailHalo = {1.578f, 1.0f, 0.99f, 0.986f, 0.979f};
constexpr std::array<float, 5> kMaskingThreshold = {0.0f, 0.012f, 0.09f, 0.138f, 0.2f};

}  // namespace

// Finds the segment around x by binary search and interpolates in it. Neighbouring knots must
// differ, because their distance is the divisor. A NaN x fails every comparison, lands in the
// first segment and comes back as NaN.
float sharpening_table_lookup(float x, std::span<const float> k, std::span<const float> v) {
  const std::size_t n = k.size();
  if (n == 0 || v.size() < n) return 0.0f;
  if (n == 1) return v[0];
  std::size_t a = 0;
  std::size_t span = n;
  // Halves the span until a is the last knot not above x, or 0 when x lies below them all. For x =
  // 1.2 in the radius knots, a goes 0, 1, 2.
  while (span > 1) {
    const std::size_t half = span / 2;
    if (x >= k[a + half]) a += half;
    span -= half;
  }
  // Now a counts the knots at or below x, and i is the upper end of the segment, held to 1..n - 1.
  // For x = 1.2, i = 3 and t = (1.2 - 1.0) / 0.5 = 0.4, so the sigma table gives 1 + 0.101 · 0.4 =
  // 1.0404.
  if (x >= k[a]) ++a;
  const std::size_t i = a == 0 ? 1 : std::min(a, n - 1);
  const float t = std::clamp((x - k[i - 1]) / (k[i] - k[i - 1]), 0.0f, 1.0f);
  return v[i - 1] + (v[i] - v[i - 1]) * t;
}

// Each triple adds up to 1 within rounding, so a grey pixel's luminance equals its channel value.
std::array<float, 3> output_luminance_weights(std::uint8_t output_space) {
  switch (output_space) {
    case 0:
      return {0.2126f, 0.7152f, 0.0722f};
    case 1:
      return {0.29734498f, 0.62736356f, 0.07529146f};
    default:
      return {0.28807113f, 0.7118432f, 0.000085654f};
  }
}

GaussianKernel gaussian_kernel(float sigma) {
  GaussianKernel g;
  // Written as a negation so that NaN also comes here; NaN gives s = 0, a kernel that changes
  // nothing. The three taps have variance 2s = sigma²: sigma 0.4 gives 0.08, 0.84, 0.08.
  if (!(sigma >= 0.5f)) {
    const float s = std::isfinite(sigma) ? sigma * sigma * 0.5f : 0.0f;
    g.radius = 1;
    g.weights = {s, 1.0f - 2.0f * s, s};
    return g;
  }
  // A sigma past any real blur is held so a bad value cannot ask for a huge kernel.
  const float held = std::min(sigma, 256.0f);
  // Three sigmas to each side: sigma 1 gives radius 3 and 7 taps, and the held maximum of 256
  // gives radius 768.
  g.radius = static_cast<int>(std::ceil(3.0f * held));
  g.weights.resize(static_cast<std::size_t>(2 * g.radius + 1));
  float sum = 0.0f;
  for (int i = -g.radius; i <= g.radius; ++i) {
    const float q = static_cast<float>(i) / held;
    const float w = std::exp(-0.5f * q * q);
    g.weights[static_cast<std::size_t>(i + g.radius)] = w;
    sum += w;
  }
  // With weights that add to 1 a flat area blurs to itself, so it has no detail to sharpen.
  for (float& w : g.weights) w /= sum;
  return g;
}

Sharpener Sharpener::from_recipe(const model::Recipe& r) {
  Sharpener s;
  s.sigma = sharpening_table_lookup(r.sharpening_radius, kRadiusKnots, kRadiusSigma);
  s.amount = sharpening_table_lookup(r.sharpening_detail, kDetailKnots, kDetailGain) *
             (sharpening_table_lookup(r.sharpening_radius, kRadiusKnots, kRadiusGain) * 4.872f);
  s.threshold = sharpening_table_lookup(r.sharpening_masking, kDetailKnots, kMaskingThreshold);
  s.halo = sharpening_table_lookup(r.sharpening_detail, kDetailKnots, kDetailHalo) * 0.0863f;
  s.dark = 0.574f;
  return s;
}

}  // namespace trevanoke::engine::sharpening

namespace trevanoke::engine::quality {
namespace {

base::Status superseded() {
  return base::fail(base::ErrorKind::kCancelled, "Render superseded");
}

bool is_set(const std::optional<base::CancelFlag>& cancel) {
  return cancel.has_value() && cancel->is_cancelled();
}

base::Status sharpen(base::ImageView3<float> image, const model::Recipe& recipe, float sigma,
                     const LocalMasks* masks, std::uint8_t output_space, bool bounded,
                     const std::optional<base::CancelFlag>& cancel) {
  if (is_set(cancel)) return superseded();
  // A recipe strength of 0 ends the work only when no mask sets a local sharpness, since masks can
  // sharpen by themselves.
  const bool masked = any_mask_sets(masks, kLocalSharpness);
  if (!masked && recipe.sharpening == 0.0f) return {};
  if (image.empty()) return {};
  const sharpening::Sharpener sharpener = sharpening::Sharpener::from_recipe(recipe);
  // The blur uses the sigma argument, which carries the render's scale, and not sharpener.sigma.
  const sharpening::GaussianKernel kernel = sharpening::gaussian_kernel(sigma);
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF lum, detail_rows_reduce(image, output_space));
  const std::size_t w = image.width(), h = image.height();
  // Unfilled: the pass across writes every sample of every row, in parallel.
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF across, base::PlaneF::create(w, h));
  const auto last_x = static_cast<std::ptrdiff_t>(w) - 1;
  const auto last_y = static_cast<std::ptrdiff_t>(h) - 1;
  const int r = kernel.radius;

  // Both passes add the taps of every pixel in the same order (tap 0 first) on the vector unit;
  // the edge pixels clamp their taps.
  (void)base::parallel_for(h, [&](std::size_t y) {
    // Leaving early keeps this row of across unwritten, which is why the second pass tests the
    // flag again before it reads any row.
    if (is_set(cancel)) return;
    const float* l = lum.row(y);
    float* out = across.row(y);
    const auto taps_at = [&](std::size_t x) {
      float sum = 0.0f;
      for (int j = 0; j <= 2 * r; ++j) {
        const std::ptrdiff_t sx =
            std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(x) - r + j, 0, last_x);
        sum += l[sx] * kernel.weights[static_cast<std::size_t>(j)];
      }
      return sum;
    };
    const auto ur = static_cast<std::size_t>(r);
    // In a row this narrow every pixel has a tap at or past an edge, and w - ur could wrap below
    // zero. Otherwise, with r = 3 and w = 10, pixels 0..2 and 7..9 clamp and 3..6 go to the vector
    // code.
    if (w <= 2 * ur) {
      for (std::size_t x = 0; x < w; ++x) out[x] = taps_at(x);
      return;
    }
    for (std::size_t x = 0; x < ur; ++x) out[x] = taps_at(x);
    for (std::size_t x = w - ur; x < w; ++x) out[x] = taps_at(x);
    // The inner pixels, whose taps all fall inside the row.
    sharpening::blur_across_row(l, out, ur, w - ur, kernel.weights.data(), r);
  });
  (void)base::parallel_for(h, [&](std::size_t y) {
    if (is_set(cancel)) return;
    std::vector<const float*> rows(kernel.weights.size());
    // Rows past the top or bottom repeat the edge row: with r = 3, row 1 reads rows 0, 0, 0, 1, 2,
    // 3, 4. The taps reach r rows away, so the pass across has to be complete before this one
    // starts.
    for (int j = 0; j <= 2 * r; ++j) {
      const std::ptrdiff_t sy =
          std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(y) - r + j, 0, last_y);
      rows[static_cast<std::size_t>(j)] = across.row(static_cast<std::size_t>(sy));
    }
    std::vector<float> strengths;
    if (masked) {
      // Each pixel's strength: the recipe's plus the masks' local Sharpness where they reach.
      strengths.assign(w, recipe.sharpening);
      for (std::size_t x = 0; x < w; ++x) {
        // Masks are indexed row by row at the image's own size. The sum may fall below 0, and
        // delta then moves the pixel towards the blur instead of sharpening it.
        if (const std::optional<float> local = masks->local_entry(y * w + x, kLocalSharpness)) {
          strengths[x] += *local;
        }
      }
    }
    sharpening::RowDown row;
    row.rows = rows.data();
    row.weights = kernel.weights.data();
    row.radius = r;
    row.lum = lum.row(y);
    row.strengths = masked ? strengths.data() : nullptr;
    row.strength = recipe.sharpening;
    row.channels = {image.row(0, y), image.row(1, y), image.row(2, y)};
    row.width = w;
    row.bounded = bounded;
    sharpening::sharpen_row_down(row, sharpener);
  });
  if (is_set(cancel)) return superseded();
  return {};
}

}  // namespace

base::Result<base::PlaneF> detail_rows_reduce(base::ImageView3<const float> image,
                                              std::uint8_t output_space) {
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF lum, base::PlaneF::create(image.width(), image.height()));
  const std::array<float, 3> k = sharpening::output_luminance_weights(output_space);
  (void)base::parallel_for(image.height(), [&](std::size_t y) {
    const float* r = image.row(0, y);
    const float* g = image.row(1, y);
    const float* b = image.row(2, y);
    sharpening::luminance_row(r, g, b, lum.row(y), image.width(), k);
  });
  return lum;
}

base::Status sharpen_with_radius(base::ImageView3<float> image, const model::Recipe& recipe,
                                 float sigma, const LocalMasks* masks, std::uint8_t output_space,
                                 const std::optional<base::CancelFlag>& cancel) {
  return sharpen(image, recipe, sigma, masks, output_space, true, cancel);
}

base::Status sharpen_unbounded(base::ImageView3<float> image, const model::Recipe& recipe,
                               float sigma, const LocalMasks* masks,
                               const std::optional<base::CancelFlag>& cancel) {
  // Code 2 selects the default weights, and false leaves only the lower limit of 0 on the
  // channels.
  return sharpen(image, recipe, sigma, masks, 2, false, cancel);
}

base::Status smooth_mask_noise(base::ImageView3<float> image, const LocalMasks* masks,
                               std::uint8_t output_space) {
  if (!any_mask_sets(masks, kLocalNoise) || image.empty()) return {};
  const std::size_t w = image.width(), h = image.height();
  base::Image3F copy;
  // The filter reads this copy because the image is overwritten while neighbouring pixels still
  // need the old values.
  TREVANOKE_ASSIGN_OR_RETURN(copy, base::Image3F::create(w, h));
  for (std::size_t c = 0; c < 3; ++c)
    base::copy_samples<float>(image.plane(c), copy.view().plane(c));
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF lum, detail_rows_reduce(copy.view(), output_space));
  (void)base::parallel_for(h, [&](std::size_t y) {
    LocalVector local{};
    for (std::size_t x = 0; x < w; ++x) {
      if (!masks->local(y * w + x, local)) continue;
      const float m = std::clamp(local[kLocalNoise], 0.0f, 1.0f);
      // The negated test also skips a NaN amount, which std::clamp passes through.
      if (!(m > 0.0f)) continue;
      const float y0 = lum(x, y);
      float weight_sum = 0.0f;
      std::array<float, 3> colour{};
      for (int dy = -2; dy <= 2; ++dy) {
        const auto sy = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(
            static_cast<std::ptrdiff_t>(y) + dy, 0, static_cast<std::ptrdiff_t>(h) - 1));
        for (int dx = -2; dx <= 2; ++dx) {
          const auto sx = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(
              static_cast<std::ptrdiff_t>(x) + dx, 0, static_cast<std::ptrdiff_t>(w) - 1));
          const float dl = lum(sx, sy) - y0;
          // The weight falls with the luminance difference, so edges survive: 0 gives 1, 0.02
          // gives 0.5 and 0.1 gives 1/26. The centre pixel has weight 1, which keeps weight_sum
          // above zero for finite input.
          const float wt = 1.0f / (dl * dl / 0.0004f + 1.0f);
          weight_sum += wt;
          for (std::size_t c = 0; c < 3; ++c) colour[c] += wt * copy.row(c, sy)[sx];
        }
      }
      for (std::size_t c = 0; c < 3; ++c) {
        float& v = image.row(c, y)[x];
        const float filtered = colour[c] / weight_sum;
        // m blends from the old value at 0 to the filtered one at 1, with the same weights for all
        // channels.
        v = v + (filtered - v) * m;
      }
    }
  });
  return {};
}

}  // namespace trevanoke::engine::quality
