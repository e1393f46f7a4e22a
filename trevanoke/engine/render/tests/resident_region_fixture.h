// What the preview device's tests share: mate-backgrounds' Garden (decoded by djpeg, 200 × 150)
// made resident on a preview device and sampled at 180 × 120 through a quarter-degree rotation,
// and the samples of a region read back to stand for the same region sampled on the CPU.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/geometry/sampling_header.h"
#include "trevanoke/engine/gpu/tests/develop_test_support.h"
#include "trevanoke/engine/gpu/tests/gpu_test_device.h"
#include "trevanoke/engine/gpu/tests/photo_fixtures.h"
#include "trevanoke/engine/render/vulkan_preview_device.h"

namespace trevanoke::engine::testing {

struct ResidentGarden {
  std::shared_ptr<base::Image3F> pixels;
  SharedPhoto shared;         // the tone photo holding the pixels
  StageInput key;             // the photo and the 180 × 120 region
  std::vector<float> header;  // the sampling header of the rotation
};

// Garden's pixels as a tone photo; none when the photo or djpeg is missing. The caller samples
// with `key`, `shared` and `header` (the device makes the photo resident as it samples).
inline std::optional<ResidentGarden> resident_garden() {
  std::optional<RgbImage> photo = gpu::testing::centre_crop(
      gpu::testing::decode_with_djpeg(gpu::testing::kMatePhotos[1]), 200, 150);
  if (!photo) return std::nullopt;
  ResidentGarden g;
  g.pixels =
      std::make_shared<base::Image3F>(base::Image3F::create(photo->width, photo->height).value());
  for (std::uint32_t y = 0; y < photo->height; ++y)
    for (std::uint32_t x = 0; x < photo->width; ++x)
      for (int c = 0; c < 3; ++c)
        g.pixels->row(c, y)[x] = photo->pixels[std::size_t{y} * photo->width + x][c];
  auto tone = std::make_shared<TonePhoto>();
  tone->pixels = g.pixels;
  g.shared = tone;
  Geometry geometry;
  geometry.width = photo->width;
  geometry.height = photo->height;
  geometry.out = {180, 120};
  geometry.oriented = {static_cast<float>(geometry.width), static_cast<float>(geometry.height)};
  geometry.angle = 0.004f;
  g.header.assign(sampling::kHeaderLen, 0.0f);
  write_geometry_header(geometry, g.header);
  g.header[0] = static_cast<float>(photo->width);
  g.header[1] = static_cast<float>(photo->height);
  g.header[6] = 180.0f;
  g.header[7] = 120.0f;
  g.key.photo = g.shared;
  g.key.region = {0, 0, 180, 120};
  return g;
}

// A preview device on the test device with Garden to sample: `skip` says why a test skips (no
// device, no photo or djpeg), `failure` why the preview device could not be made.
struct GardenPreview {
  std::shared_ptr<PreviewGpuDevice> made;
  ResidentGarden garden;
  std::string skip, failure;

  VulkanPreviewDevice& preview() const { return static_cast<VulkanPreviewDevice&>(*made); }
};
inline GardenPreview garden_preview() {
  GardenPreview g;
  auto device = gpu::testing::open_test_device();
  if (!device) {
    g.skip = "no Vulkan device on this machine: " + device.error().message;
    return g;
  }
  std::optional<ResidentGarden> garden = resident_garden();
  if (!garden) {
    g.skip = "mate-backgrounds or djpeg missing";
    return g;
  }
  g.garden = std::move(*garden);
  auto made = make_vulkan_preview_device(*device);
  if (made) {
    g.made = std::move(*made);
  } else {
    g.failure = made.error().message;
  }
  return g;
}

// The samples and positions of a region sampled on the device, read back as a CPU region.
inline std::optional<OwnedRegion> handed_over(gpu::Device& device, const SampledRegion& sampled) {
  const std::size_t n = std::size_t{sampled.width} * sampled.height;
  auto samples = device.read_back_floats(sampled.samples, 0, 3 * n, nullptr, true);
  auto positions = device.read_back_floats(sampled.positions, 0, 2 * n, nullptr, true);
  if (!samples || !positions) return std::nullopt;
  OwnedRegion same;
  same.width = sampled.width;
  same.height = sampled.height;
  *same.samples = std::move(*samples);
  same.positions = std::move(*positions);
  return same;
}

}  // namespace trevanoke::engine::testing
