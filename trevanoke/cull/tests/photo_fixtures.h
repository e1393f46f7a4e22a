// Real photographs for the cull's measures: mate-backgrounds JPEGs decoded by djpeg (libjpeg-turbo)
// and scaled by netpbm's pamscale to the analysis size, copies made by independent tools (cropped
// by pnmcut and recompressed by cjpeg, rotated by pnmrotate), and a Gaussian blur.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/faces/face_model.h"

namespace trevanoke::cull::testing {

inline const std::filesystem::path kMatePhotos = "/usr/share/backgrounds/mate/nature";

// The binary PPM (P6, maxval 255) a shell pipeline writes, or none.
inline std::optional<faces::RgbImage> read_ppm_from(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  faces::RgbImage image;
  unsigned w = 0, h = 0, maxval = 0;
  std::optional<faces::RgbImage> out;
  if (std::fscanf(pipe, "P6 %u %u %u", &w, &h, &maxval) == 3 && maxval == 255 && w > 0 && h > 0 &&
      std::fgetc(pipe) != EOF) {
    image.width = w;
    image.height = h;
    image.bytes.resize(std::size_t{w} * h * 3);
    if (std::fread(image.bytes.data(), 1, image.bytes.size(), pipe) == image.bytes.size()) {
      out = std::move(image);
    }
  }
  pclose(pipe);
  return out;
}

inline std::string quoted(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

// The photo decoded and scaled so that its long edge is `edge`; `filter` (a pipeline step on the
// full-size PPM, such as a crop and recompression) runs before the scaling.
inline std::optional<faces::RgbImage> analysis_photo(const std::filesystem::path& jpeg,
                                                     unsigned edge,
                                                     const std::string& filter = "") {
  std::string command = "djpeg -ppm " + quoted(jpeg);
  if (!filter.empty()) command += " | " + filter;
  command += " | pamscale -xyfit " + std::to_string(edge) + " " + std::to_string(edge) +
             " | pamtopnm 2>/dev/null";
  return read_ppm_from(command);
}

// A separable Gaussian blur of standard deviation sigma (edges held).
inline faces::RgbImage gaussian_blur(const faces::RgbImage& in, float sigma) {
  const int radius = static_cast<int>(std::ceil(3 * sigma));
  std::vector<float> kernel;
  float total = 0;
  for (int i = -radius; i <= radius; ++i) {
    kernel.push_back(std::exp(-0.5f * static_cast<float>(i * i) / (sigma * sigma)));
    total += kernel.back();
  }
  for (float& k : kernel) k /= total;
  const int w = static_cast<int>(in.width), h = static_cast<int>(in.height);
  std::vector<float> tmp(in.bytes.size());
  auto idx = [w](int x, int y, int c) {
    return (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
            static_cast<std::size_t>(x)) *
               3 +
           static_cast<std::size_t>(c);
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        float s = 0;
        for (int i = -radius; i <= radius; ++i) {
          s += kernel[static_cast<std::size_t>(i + radius)] *
               in.bytes[idx(std::clamp(x + i, 0, w - 1), y, c)];
        }
        tmp[idx(x, y, c)] = s;
      }
  faces::RgbImage out{in.width, in.height, std::vector<uint8_t>(in.bytes.size())};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        float s = 0;
        for (int i = -radius; i <= radius; ++i) {
          s += kernel[static_cast<std::size_t>(i + radius)] *
               tmp[idx(x, std::clamp(y + i, 0, h - 1), c)];
        }
        out.bytes[idx(x, y, c)] = static_cast<uint8_t>(std::clamp(std::round(s), 0.0f, 255.0f));
      }
  return out;
}

}  // namespace trevanoke::cull::testing

#define TREVANOKE_NEED_PHOTOS()                                                       \
  do {                                                                                \
    if (!std::filesystem::exists(::trevanoke::cull::testing::kMatePhotos))            \
      GTEST_SKIP() << "mate-backgrounds is not installed (run scripts/install-deps)"; \
  } while (0)
