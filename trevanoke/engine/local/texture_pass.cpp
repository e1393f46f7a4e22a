/*
 * Applies Texture by multiplying linear channel values by powers of two taken from a stored log2
 * detail. The global pass uses one strength for the photo and needs a detail of the same size. The
 * masked passes run on a rendered image, look up the detail by photo position and add just the
 * difference to the global strength, so g0 must match the global amount. Halving builds the next
 * preview level through the same clip at black.
 */
#include "trevanoke/engine/local/texture_pass.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/pixel/photo_reduction.h"

namespace trevanoke::engine::texture {
namespace {

// Amounts and strengths are paired by index, and the amounts must rise strictly because the
// segment width is a divisor.
constexpr std::array<float, 6> kAmountKnots = {-1.0f, -0.5f, 0.0f, 0.25f, 0.5f, 1.0f};
constexpr std::array<float, 6> kStrengthKnots = {-0.752f, -0.499f, 0.0f, 0.334f, 0.546f, 0.852f};

// The planes are separate vectors, so a matching width and height alone does not prove that
// indexing them stays in range.
bool detail_fits(const TextureDetail& d, std::size_t w, std::size_t h) {
  if (d.width != w || d.height != h) return false;
  for (const auto& p : d.planes) {
    if (p.size() != w * h) return false;
  }
  return true;
}

base::Status size_refusal() {
  return base::fail(base::ErrorKind::kInvalid,
                    "The texture detail does not have the size of the photo");
}

}  // namespace

float strength(float amount) {
  const float a = std::clamp(amount, -1.0f, 1.0f);
  std::size_t i = 0;  // the segment that starts at the last knot at or below a
  while (i + 2 < kAmountKnots.size() && a >= kAmountKnots[i + 1]) ++i;
  // The search stops at the second to last knot, so a = 1 uses the last segment with t = 1. For a
  // = 0.375 the segment starts at 0.25, t is 0.5 and the strength 0.44.
  const float t = (a - kAmountKnots[i]) / (kAmountKnots[i + 1] - kAmountKnots[i]);
  return kStrengthKnots[i] + (kStrengthKnots[i + 1] - kStrengthKnots[i]) * t;
}

Vec3 clip_at_black(const Vec3& rgb) {
  return clean_camera_sample(rgb);
}

base::Status apply(const TextureDetail& detail, base::ImageView3<float> photo, float k) {
  // Checked before the first write, so a refusal leaves the photo as it was.
  if (!detail_fits(detail, photo.width(), photo.height())) return size_refusal();
  const std::size_t w = photo.width();
  (void)base::parallel_for(photo.height(), [&](std::size_t y) {
    for (std::size_t c = 0; c < 3; ++c) {
      float* row = photo.row(c, y);
      const std::int16_t* d = detail.planes[c].data() + y * w;
      for (std::size_t x = 0; x < w; ++x) {
        // The comparison is false for NaN as well as for zero and negative values. With d = 8192
        // and k = 0.852 × DETAIL_STEP the factor is 2^0.852, about 1.8.
        if (row[x] > 0.0f) row[x] = row[x] * std::exp2(static_cast<float>(d[x]) * k);
      }
    }
  });
  return {};
}

namespace {

// The masked pass at one pixel whose summed local Texture delta is `delta` and whose photo
// position is (x, y): the change from the global amount to the clamped total, the detail read
// bilinearly from `planes` (width × height, in DETAIL_STEP units).
template <class Plane>
void texture_mask_pixel(const std::array<float*, 3>& v, float delta, float x, float y,
                        float global_amount, float g0, const std::array<Plane, 3>& planes,
                        std::size_t width, std::size_t height) {
  // The sum is clamped, not the delta: global 0.5 with delta 0.8 stops at 1, and q becomes 0.852 -
  // 0.546 = 0.306.
  const float m = std::clamp(global_amount + delta, -1.0f, 1.0f);
  const float q = strength(m) - g0;
  // Positions outside the photo read its border. The callers rule out a width or height of 0, for
  // which the unsigned width - 1 would wrap.
  const float px = std::clamp(x, 0.0f, static_cast<float>(width - 1));
  const float py = std::clamp(y, 0.0f, static_cast<float>(height - 1));
  const float fx0 = std::floor(px), fy0 = std::floor(py);
  const auto x0 = static_cast<std::size_t>(fx0);
  const auto y0 = static_cast<std::size_t>(fy0);
  // On the last column x1 falls back to x0; fx is 0 there, so the repeated cell carries no weight.
  const std::size_t x1 = std::min(x0 + 1, width - 1);
  const std::size_t y1 = std::min(y0 + 1, height - 1);
  const float fx = px - fx0, fy = py - fy0;
  for (std::size_t c = 0; c < 3; ++c) {
    const auto at = [&](std::size_t cx, std::size_t cy) {
      return static_cast<float>(planes[c][cx + cy * width]);
    };
    const float d = (at(x1, y1) * fx + at(x0, y1) * (1.0f - fx)) * fy +
                    (at(x1, y0) * fx + at(x0, y0) * (1.0f - fx)) * (1.0f - fy);
    float& value = *v[c];
    if (value > 0.0f) value = std::exp2(d * DETAIL_STEP * q) * value;
  }
}

}  // namespace

base::Status apply_texture_masks(base::ImageView3<float> rendered, const LocalMasks& masks,
                                 std::span<const float> xs, std::span<const float> ys,
                                 float global_amount, float g0, const TextureDetail& detail) {
  const std::size_t w = rendered.width();
  const std::size_t n = w * rendered.height();
  if (xs.size() != n || ys.size() != n) {
    return base::fail(base::ErrorKind::kInvalid,
                      "The photo positions do not cover the rendered image");
  }
  // The detail is compared with its own width and height, which checks just the plane lengths: it
  // has the photo's size, and the rendered image may be smaller or cropped.
  if (detail.width == 0 || detail.height == 0 ||
      !detail_fits(detail, detail.width, detail.height)) {
    return size_refusal();
  }
  (void)base::parallel_for(rendered.height(), [&](std::size_t y) {
    // Declared inside the row function so that rows running in parallel do not share it.
    LocalVector sum{};
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      if (!masks.local(i, sum)) continue;
      const float delta = sum[kLocalTexture];
      // A pixel without a Texture delta is skipped before any arithmetic and keeps its exact
      // value.
      if (delta == 0.0f) continue;
      if (std::isnan(xs[i])) continue;
      texture_mask_pixel({&rendered.row(0, y)[x], &rendered.row(1, y)[x], &rendered.row(2, y)[x]},
                         delta, xs[i], ys[i], global_amount, g0, detail.planes, detail.width,
                         detail.height);
    }
  });
  return {};
}

// Does the same work as apply_texture_masks for interleaved samples and float planes, but without
// a status to return: bad sizes simply end the call.
void texture_mask_rows_worker(std::span<float> samples, std::span<const float> positions,
                              std::size_t first_pixel, const LocalMasks& masks, float global_amount,
                              float g0, const std::array<std::span<const float>, 3>& planes,
                              std::size_t width, std::size_t height) {
  const std::size_t n = width * height;
  if (n == 0 || planes[0].size() != n || planes[1].size() != n || planes[2].size() != n) return;
  // The shorter of the two spans sets the pixel count, so a partial last pixel or missing
  // positions are never read.
  const std::size_t pixels = std::min(samples.size() / 3, positions.size() / 2);
  LocalVector sum{};
  for (std::size_t x = 0; x < pixels; ++x) {
    // Masks are indexed over the whole region, while samples and positions start at 0 for this
    // row.
    if (!masks.local(first_pixel + x, sum)) continue;
    const float delta = sum[kLocalTexture];
    if (delta == 0.0f) continue;
    const float px = positions[2 * x], py = positions[2 * x + 1];
    if (std::isnan(px)) continue;
    float* v = samples.data() + 3 * x;
    texture_mask_pixel({v, v + 1, v + 2}, delta, px, py, global_amount, g0, planes, width, height);
  }
}

base::Result<base::Image3F> halve(base::ImageView3<const float> photo) {
  const std::size_t w = photo.width(), h = photo.height();
  // w - w / 2 rounds up: 5 gives 3, and 1 stays 1.
  const std::size_t ow = w - w / 2, oh = h - h / 2;
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F out, base::Image3F::create(ow, oh));
  // Must come before the rows are read, since h - 1 and w - 1 would wrap for an empty photo.
  if (out.empty()) return out;
  const auto pixel = [&](std::size_t x, std::size_t y) {
    return clip_at_black({photo.row(0, y)[x], photo.row(1, y)[x], photo.row(2, y)[x]});
  };
  (void)base::parallel_for(oh, [&](std::size_t y) {
    const std::size_t y0 = 2 * y, y1 = std::min(2 * y + 1, h - 1);
    for (std::size_t x = 0; x < ow; ++x) {
      const std::size_t x0 = 2 * x, x1 = std::min(2 * x + 1, w - 1);
      // Each sample is clipped before averaging, so a negative channel in one pixel cannot darken
      // its neighbours' mean.
      const Vec3 a = pixel(x0, y0), b = pixel(x1, y0), c = pixel(x0, y1), d = pixel(x1, y1);
      for (std::size_t k = 0; k < 3; ++k)
        out.row(k, y)[x] = (((a[k] + b[k]) + c[k]) + d[k]) * 0.25f;
    }
  });
  return out;
}

}  // namespace trevanoke::engine::texture
