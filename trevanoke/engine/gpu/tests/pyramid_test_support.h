// What the pyramid tests share: a context on the test device (lavapipe, allowed by the test
// setting; the tests skip without a device), the real photos they run on, and the comparison of
// a GPU result with its CPU reference that reports the worst case.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/decode/photo_open.h"
#include "trevanoke/engine/gpu/pyramid_context.h"
#include "trevanoke/engine/gpu/tests/gpu_test_device.h"
#include "trevanoke/engine/pixel/photo_reduction.h"

namespace trevanoke::engine::gpu::testing {

// A pyramid context on the test device, or the reason there is none.
inline std::optional<GpuContext> test_context(std::string& why) {
  auto device = open_test_device();
  if (!device) {
    why = device.error().message;
    return std::nullopt;
  }
  std::optional<GpuContext> context;
  context.emplace(*device, true);
  return context;
}

#define PYRAMID_TEST_CONTEXT(name)                                         \
  std::string name##_why;                                                  \
  std::optional<::trevanoke::engine::GpuContext> name##_opt =              \
      ::trevanoke::engine::gpu::testing::test_context(name##_why);         \
  if (!name##_opt) GTEST_SKIP() << "No GPU device (" << name##_why << ")"; \
  ::trevanoke::engine::GpuContext& name = *name##_opt

inline constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";
inline constexpr const char* kLadyBird = "/usr/share/backgrounds/mate/nature/LadyBird.jpg";
inline constexpr const char* kDune = "/usr/share/backgrounds/mate/nature/Dune.jpg";

// A photo of `pixels` that stands at full size (or at `fast` reduction of `full_long` pixels).
inline std::shared_ptr<const decode::DevelopedPhoto> photo_of(const decode::DevelopedPhoto& like,
                                                              base::Image3F pixels,
                                                              std::uint32_t full_long = 0) {
  auto p = std::make_shared<decode::DevelopedPhoto>();
  p->description = decode::photo_description_copy(like.description);
  const auto w = static_cast<std::uint32_t>(pixels.width());
  const auto h = static_cast<std::uint32_t>(pixels.height());
  p->image.width = w;
  p->image.height = h;
  if (full_long == 0) {
    p->description.image_size = {w, h};
  } else {
    const std::uint32_t l = std::max(w, h);
    p->description.image_size = {full_long * w / l, full_long * h / l};
    p->image.fast = true;
  }
  p->image.pixels = decode::PixelStore(std::move(pixels));
  return p;
}

// A real file's developed pixels reduced to `long_edge`: the Canon raw of rawtran-doc, or a
// mate-backgrounds JPEG. None when the file is missing.
inline std::shared_ptr<const decode::DevelopedPhoto> real_photo(const char* path,
                                                                std::uint32_t long_edge,
                                                                std::uint32_t full_long = 0) {
  if (!std::filesystem::exists(path)) return nullptr;
  std::optional<decode::DevelopedPhoto> developed;
  if (std::string_view(path).ends_with(".CR2")) {
    auto opened = decode::open_raw_photo(path);
    if (!opened) return nullptr;
    auto d = decode::develop_raw_photo(std::move(*opened), false, nullptr);
    if (!d) return nullptr;
    developed = std::move(*d);
  } else {
    auto opened = decode::open_photo_file(path, decode::PhotoOpenServices{}, nullptr);
    if (!opened || opened->is_raw()) return nullptr;
    developed = std::get<decode::DevelopedPhoto>(std::move(opened->photo));
  }
  auto reduced = reduce_camera_image(developed->image.pixels.base_view(), long_edge);
  if (!reduced) return nullptr;
  return photo_of(*developed, std::move(*reduced), full_long);
}

// How far a GPU result lies from its CPU reference: the worst relative difference (against
// max(|cpu|, floor)) and where.
struct Comparison {
  double worst = 0.0;
  std::size_t at = 0;
  float gpu = 0.0f, cpu = 0.0f;
  std::size_t count = 0;
};
inline Comparison compare(std::span<const float> gpu, std::span<const float> cpu,
                          float floor = 1.0f) {
  Comparison c;
  c.count = std::min(gpu.size(), cpu.size());
  for (std::size_t i = 0; i < c.count; ++i) {
    const double d = std::fabs(static_cast<double>(gpu[i]) - cpu[i]) /
                     std::max<double>(std::fabs(cpu[i]), floor);
    if (!(d <= c.worst)) {
      c.worst = d;
      c.at = i;
      c.gpu = gpu[i];
      c.cpu = cpu[i];
    }
  }
  return c;
}
inline std::ostream& operator<<(std::ostream& os, const Comparison& c) {
  return os << "worst relative difference " << c.worst << " at " << c.at << " (GPU " << c.gpu
            << ", CPU " << c.cpu << ") over " << c.count << " values";
}

// Packed RGB of a planar image, and a planar image's channel-interleaved copy.
inline std::vector<float> packed(base::ImageView3<const float> image) {
  std::vector<float> out;
  out.reserve(3 * image.width() * image.height());
  for (std::size_t y = 0; y < image.height(); ++y)
    for (std::size_t x = 0; x < image.width(); ++x)
      for (std::size_t c = 0; c < 3; ++c) out.push_back(image.row(c, y)[x]);
  return out;
}
inline std::vector<float> flat(base::PlaneView<const float> plane) {
  std::vector<float> out;
  for (std::size_t y = 0; y < plane.height(); ++y)
    out.insert(out.end(), plane.row(y), plane.row(y) + plane.width());
  return out;
}

}  // namespace trevanoke::engine::gpu::testing
