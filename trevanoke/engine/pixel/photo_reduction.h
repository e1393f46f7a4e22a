// Small copies of a developed photo for previews and measurements (box reduction to a long
// edge, with the sample cleaning of negative channels) and the default crop in the pixels of
// such a copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "trevanoke/base/image.h"
#include "trevanoke/base/pool.h"
#include "trevanoke/engine/pixel/pixel_colour.h"

namespace trevanoke::engine {

struct ReducedSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ReducedSize&, const ReducedSize&) = default;
};

// The size of a copy whose long edge is at most `long_edge`. Each reduced side is at least one
// pixel (a long edge of 0, or a very narrow photo, would otherwise give an empty copy).
ReducedSize reduced_size(std::uint32_t width, std::uint32_t height, std::uint32_t long_edge);

// Source span [begin, end) of output index i when `from` samples reduce to `to`.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};
Span reduction_span(std::size_t i, std::size_t from, std::size_t to);

// Box averages of pixel(x, y) over a w × h source into a new image of `size`: output rows are
// tasks on the data-parallel pool; within a box, source rows top to bottom and columns left to
// right are summed in single precision, then divided by the box's sample count.
template <class PixelFn>
base::Result<base::Image3F> box_reduce_pixels(std::size_t w, std::size_t h, ReducedSize size,
                                              PixelFn&& pixel, std::size_t threads);

// A sample with a negative channel pulled toward its luma until the lowest channel is 0, then
// scaled to the luma of the clipped sample; other samples unchanged.
Vec3 clean_camera_sample(const Vec3& s);

// A box reduction of a linear camera image to a long edge. At full size only the samples are
// cleaned. Row tasks on the data-parallel pool; the result does not depend on the thread count.
base::Result<base::Image3F> reduce_camera_image(base::ImageView3<const float> photo,
                                                std::uint32_t long_edge, std::size_t threads = 0);

// A photo with its optional HDR light image (same size as the photo to be paired).
struct PhotoWithLight {
  std::shared_ptr<const base::Image3F> pixels;
  std::shared_ptr<const base::Image3F> light;
};
// The reduction of the photo and, when its light has the photo's size, of the light with the
// same spans (plain averages, no cleaning); otherwise the result has no light.
base::Result<PhotoWithLight> reduce_camera_image_with_light(const PhotoWithLight& photo,
                                                            std::uint32_t long_edge,
                                                            std::size_t threads = 0);
// The same shared photo (uncleaned) when no reduction happens, else a new reduced one.
base::Result<std::shared_ptr<const base::Image3F>> reduced_shared_image(
    const std::shared_ptr<const base::Image3F>& photo, std::uint32_t long_edge,
    std::size_t threads = 0);

// The default-crop fields of a photo: current pixel size, full-size grid and the crop in it.
struct DefaultCropFacts {
  std::uint32_t width = 0, height = 0;
  std::uint32_t full_width = 0, full_height = 0;
  std::uint32_t crop_width = 0, crop_height = 0;
  std::uint32_t crop_x = 0, crop_y = 0;
};
struct PixelRect {
  std::uint64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};
// The default crop in current pixels, rounded inward or outward; none when nothing is cropped.
std::optional<PixelRect> default_crop_pixel_rect(const DefaultCropFacts& photo, bool inward);

template <class PixelFn>
base::Result<base::Image3F> box_reduce_pixels(std::size_t w, std::size_t h, ReducedSize size,
                                              PixelFn&& pixel, std::size_t threads) {
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F out, base::Image3F::create(size.width, size.height));
  std::vector<Span> columns(size.width);
  for (std::size_t i = 0; i < size.width; ++i) columns[i] = reduction_span(i, w, size.width);
  base::ImageView3<float> dst = out.view();
  base::PoolOptions<base::Error> options;
  options.threads = threads;
  TREVANOKE_TRY(base::parallel_for(
      size.height,
      [&](std::size_t oy) {
        const Span rows = reduction_span(oy, h, size.height);
        float* o[3] = {dst.row(0, oy), dst.row(1, oy), dst.row(2, oy)};
        for (int c = 0; c < 3; ++c) std::fill_n(o[c], size.width, 0.0f);
        for (std::size_t y = rows.begin; y < rows.end; ++y) {
          for (std::size_t ox = 0; ox < size.width; ++ox) {
            for (std::size_t x = columns[ox].begin; x < columns[ox].end; ++x) {
              const Vec3 v = pixel(x, y);
              for (int c = 0; c < 3; ++c) o[c][ox] += v[c];
            }
          }
        }
        for (std::size_t ox = 0; ox < size.width; ++ox) {
          const float n =
              static_cast<float>((rows.end - rows.begin) * (columns[ox].end - columns[ox].begin));
          for (int c = 0; c < 3; ++c) o[c][ox] /= n;
        }
      },
      options));
  return out;
}

}  // namespace trevanoke::engine
