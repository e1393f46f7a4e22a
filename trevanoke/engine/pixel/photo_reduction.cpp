/*
 * Shrinks camera images to a long-edge limit by box averages and pulls pixels with a negative
 * channel toward grey until none is below 0. reduced_size picks the target, and box_reduce reads
 * the source through a callback that can clean each sample before it is averaged. A light image
 * travels with its photo and is averaged without cleaning. Separately, default_crop_pixel_rect
 * maps a crop given in full-frame units onto the pixels of an image, one axis at a time.
 */
#include "trevanoke/engine/pixel/photo_reduction.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "trevanoke/base/pool.h"

namespace trevanoke::engine {
namespace {

std::uint32_t round_side(float v) {
  const float r = std::round(v);  // half away from zero
  // NaN fails this test too and gives 0. The float constant below is really 2^32, so whatever
  // passes it fits the cast, which would be undefined for larger values.
  if (!(r > 0.0f)) return 0;
  if (r >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

base::PoolOptions<base::Error> pool_options(std::size_t threads) {
  base::PoolOptions<base::Error> o;
  o.threads = threads;
  return o;
}

// Box averages of `src` into a new image of `size`, cleaning each sample when asked.
base::Result<base::Image3F> box_reduce(base::ImageView3<const float> src, ReducedSize size,
                                       bool clean, std::size_t threads) {
  return box_reduce_pixels(
      src.width(), src.height(), size,
      [&](std::size_t x, std::size_t y) {
        const Vec3 v = {src.row(0, y)[x], src.row(1, y)[x], src.row(2, y)[x]};
        return clean ? clean_camera_sample(v) : v;
      },
      threads);
}

bool has_negative_sample(base::ImageView3<const float> photo, std::size_t threads) {
  std::atomic<bool> found{false};
  (void)base::parallel_for(
      photo.height(),
      [&](std::size_t y) {
        // Rows not yet started are skipped once a negative sample is known.
        if (found.load(std::memory_order_relaxed)) return;
        for (int c = 0; c < 3; ++c) {
          const float* r = photo.row(c, y);
          for (std::size_t x = 0; x < photo.width(); ++x) {
            // NaN and negative zero are not below 0, so they do not force the cleaning path.
            if (r[x] < 0.0f) {
              found.store(true, std::memory_order_relaxed);
              return;
            }
          }
        }
      },
      pool_options(threads));
  return found.load();
}

base::Result<base::Image3F> copy_image(base::ImageView3<const float> photo) {
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F out,
                             base::Image3F::create(photo.width(), photo.height()));
  for (int c = 0; c < 3; ++c) base::copy_samples<float>(photo.plane(c), out.view().plane(c));
  return out;
}

}  // namespace

ReducedSize reduced_size(std::uint32_t width, std::uint32_t height, std::uint32_t long_edge) {
  const std::uint32_t longest = std::max(width, height);
  // Never enlarges: a limit at or above the longer side returns the size as it is.
  if (!(long_edge < longest)) return {width, height};
  const float s = static_cast<float>(long_edge) / static_cast<float>(longest);
  const std::uint32_t w = round_side(static_cast<float>(width) * s);
  const std::uint32_t h = round_side(static_cast<float>(height) * s);
  // The lower bound keeps thin images alive: 10000 x 3 at a limit of 100 has a height of 0.03,
  // which rounds to 0 and becomes 1.
  return {std::clamp<std::uint32_t>(w, 1, width), std::clamp<std::uint32_t>(h, 1, height)};
}

Span reduction_span(std::size_t i, std::size_t from, std::size_t to) {
  // Span i ends where span i + 1 begins, so the source is covered without gaps or overlap when
  // reducing. Going from 10 to 4 gives 0-2, 2-5, 5-7 and 7-10. The max below keeps at least one
  // sample in a span.
  const std::size_t begin = i * from / to;
  const std::size_t end = std::max(begin + 1, (i + 1) * from / to);
  return {begin, end};
}

Vec3 clean_camera_sample(const Vec3& s) {
  float m = std::numeric_limits<float>::infinity();
  for (float c : s) {
    if (!std::isnan(c)) m = std::min(m, c);
  }
  // m ignores NaN and stays infinite when all three channels are NaN, so such a pixel is returned
  // as it came.
  if (m >= 0.0f) return s;
  const float y = (2.0f * s[1] + s[0] + s[2]) * 0.25f;
  // Clipped channels: a NaN channel counts as 0.
  const auto clip = [](float v) { return v > 0.0f ? v : 0.0f; };
  const Vec3 p = {clip(s[0]), clip(s[1]), clip(s[2])};
  const float yc = (2.0f * p[1] + p[0] + p[2]) * 0.25f;
  // With no positive luma there is no grey to pull toward, so the result is the grey of the
  // clipped channels.
  if (y <= 0.0f) return {yc, yc, yc};
  // As m < 0 < y, k lies between 0 and 1 and brings the lowest channel to exactly 0; yc / y then
  // restores the luma of the clipped pixel. For (-1, 2, 1), y = 1, k = 0.5 and yc = 1.25: the pull
  // gives (0, 1.5, 1) and the scale (0, 1.875, 1.25).
  const float k = y / (y - m);
  Vec3 out;
  for (int c = 0; c < 3; ++c) {
    const float v = ((s[c] - y) * k + y) * (yc / y);
    // A NaN channel beside a negative one, or an overflow, ends up here and falls back to plain
    // clipping.
    if (!std::isfinite(v)) return p;
    out[c] = std::max(v, 0.0f);
  }
  return out;
}

base::Result<base::Image3F> reduce_camera_image(base::ImageView3<const float> photo,
                                                std::uint32_t long_edge, std::size_t threads) {
  const auto w = static_cast<std::uint32_t>(photo.width());
  const auto h = static_cast<std::uint32_t>(photo.height());
  const ReducedSize size = reduced_size(w, h, long_edge);
  if (size.width == w && size.height == h) {
    if (!has_negative_sample(photo, threads)) return copy_image(photo);
    // At full size the spans are single samples: the reduction is the cleaning map.
    return box_reduce(photo, size, true, threads);
  }
  return box_reduce(photo, size, true, threads);
}

base::Result<PhotoWithLight> reduce_camera_image_with_light(const PhotoWithLight& photo,
                                                            std::uint32_t long_edge,
                                                            std::size_t threads) {
  const base::Image3F& src = *photo.pixels;
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F reduced,
                             reduce_camera_image(src.view(), long_edge, threads));
  PhotoWithLight out;
  const bool same = reduced.width() == src.width() && reduced.height() == src.height();
  // Taken from the finished photo, so the light reduced below has exactly the same dimensions.
  const ReducedSize size{static_cast<std::uint32_t>(reduced.width()),
                         static_cast<std::uint32_t>(reduced.height())};
  out.pixels = std::make_shared<const base::Image3F>(std::move(reduced));
  // A light image is read pixel for pixel with its photo, so one of another size is left out and
  // not stretched to fit.
  if (!photo.light || photo.light->width() != src.width() ||
      photo.light->height() != src.height()) {
    return out;
  }
  if (same) {
    // The light is shared, not copied, when the size did not change.
    out.light = photo.light;
    return out;
  }
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F light,
                             box_reduce(photo.light->view(), size, false, threads));
  out.light = std::make_shared<const base::Image3F>(std::move(light));
  return out;
}

base::Result<std::shared_ptr<const base::Image3F>> reduced_shared_image(
    const std::shared_ptr<const base::Image3F>& photo, std::uint32_t long_edge,
    std::size_t threads) {
  const ReducedSize size = reduced_size(static_cast<std::uint32_t>(photo->width()),
                                        static_cast<std::uint32_t>(photo->height()), long_edge);
  // At full size the same pointer comes back, with neither a copy nor the cleaning that
  // reduce_camera_image does at that size.
  if (size.width == photo->width() && size.height == photo->height()) return photo;
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F reduced, box_reduce(photo->view(), size, true, threads));
  return std::make_shared<const base::Image3F>(std::move(reduced));
}

namespace {

struct Range {
  std::uint64_t lo, hi;
};

std::uint64_t div_round(std::uint64_t num, std::uint64_t den, bool up) {
  return up ? (num + den - 1) / den : num / den;
}

Range crop_range(std::uint32_t n, std::uint32_t full, std::uint32_t size, std::uint32_t origin,
                 bool inward) {
  // A crop that is empty, as long as the axis or longer counts as the whole axis.
  if (size == full || size == 0 || size > full) return {0, n};
  const std::uint64_t end64 = std::uint64_t{origin} + size;
  const std::uint64_t end_sat = std::min<std::uint64_t>(end64, 4294967295u);
  std::uint64_t start_num, end_num, div;
  // A crop that runs past the frame is centred instead, keeping its size. The doubled divisor
  // keeps the half units exact: size 60 at origin 50 on an axis of 100 becomes 40/200 to 160/200,
  // which is 20 to 80 percent.
  if (end_sat > full) {
    start_num = full - size;
    end_num = std::uint64_t{full} + size;
    div = 2 * std::uint64_t{full};
  } else {
    start_num = origin;
    end_num = end64;
    div = full;
  }
  // Inward rounds the start up and the end down, outward the reverse. With n = 1000 and full =
  // 6000, a crop from 10 to 5911 maps to 1.67 and 985.17: 2 to 985 inward, 1 to 986 outward.
  const std::uint64_t lo = div_round(start_num * n, div, inward);
  const std::uint64_t hi = div_round(end_num * n, div, !inward);
  return {std::min<std::uint64_t>(lo, n), std::min<std::uint64_t>(hi, n)};
}

}  // namespace

std::optional<PixelRect> default_crop_pixel_rect(const DefaultCropFacts& p, bool inward) {
  if (p.width == 0 || p.height == 0 || p.full_width == 0 || p.full_height == 0) return std::nullopt;
  const Range x = crop_range(p.width, p.full_width, p.crop_width, p.crop_x, inward);
  const Range y = crop_range(p.height, p.full_height, p.crop_height, p.crop_y, inward);
  const PixelRect r{x.lo, y.lo, x.hi, y.hi};
  // Rounding inward can empty a narrow crop: 10 to 60 of 1000 on 10 pixels gives a start of 1 and
  // an end of 0. That and a rectangle covering the whole image both come back as no crop.
  if (!(x.lo < x.hi && y.lo < y.hi)) return std::nullopt;
  if (r == PixelRect{0, 0, p.width, p.height}) return std::nullopt;
  return r;
}

}  // namespace trevanoke::engine
