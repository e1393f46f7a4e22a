// Small copies of a developed photo for previews and measurements (box reduction to a long
// edge, with the sample cleaning of negative channels) and the default crop in the pixels of
// such a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "trevanoke/base/image.h"
#include "trevanoke/engine/pixel_colour.h"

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

}  // namespace trevanoke::engine
