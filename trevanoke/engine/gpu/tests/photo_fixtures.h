// Real photographs for the GPU checks: JPEGs of mate-backgrounds decoded by libjpeg-turbo's
// djpeg (an independent decoder) into packed RGB in 0..1, and the 8-bit comparison the GPU
// steps are held to against their CPU counterparts.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/engine/gpu/preview_finishing.h"

namespace trevanoke::engine::gpu::testing {

inline const char* const kMatePhotos[] = {"/usr/share/backgrounds/mate/nature/Aqua.jpg",
                                          "/usr/share/backgrounds/mate/nature/Garden.jpg"};

// The photo decoded by djpeg, or nothing when the file or the tool is missing.
inline std::optional<RgbImage> decode_with_djpeg(const std::string& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  const std::string command = "djpeg -pnm '" + path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::vector<unsigned char> bytes;
  unsigned char chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  pclose(pipe);
  // P6 header: magic, width, height, maximum, each after white space.
  std::size_t at = 0;
  auto token = [&]() -> std::optional<std::string> {
    while (at < bytes.size() && std::isspace(bytes[at])) ++at;
    std::string t;
    while (at < bytes.size() && !std::isspace(bytes[at]))
      t.push_back(static_cast<char>(bytes[at++]));
    return t.empty() ? std::nullopt : std::optional(t);
  };
  const auto magic = token(), w = token(), h = token(), max = token();
  if (!magic || *magic != "P6" || !w || !h || !max || *max != "255") return std::nullopt;
  ++at;
  RgbImage image;
  image.width = static_cast<std::uint32_t>(std::stoul(*w));
  image.height = static_cast<std::uint32_t>(std::stoul(*h));
  const std::size_t n = std::size_t{image.width} * image.height;
  if (bytes.size() < at + 3 * n) return std::nullopt;
  image.pixels.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < 3; ++c)
      image.pixels[i][c] = static_cast<float>(bytes[at + 3 * i + c]) / 255.0f;
  return image;
}

// The centre of a photo, at most w x h (keeps the checks quick; the content stays real).
inline std::optional<RgbImage> centre_crop(std::optional<RgbImage> photo, std::uint32_t w,
                                           std::uint32_t h) {
  if (!photo || (photo->width <= w && photo->height <= h)) return photo;
  w = std::min(w, photo->width);
  h = std::min(h, photo->height);
  const std::uint32_t x0 = (photo->width - w) / 2, y0 = (photo->height - h) / 2;
  RgbImage out{std::vector<RgbF>(std::size_t{w} * h), w, h};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      out.pixels[std::size_t{y} * w + x] =
          photo->pixels[std::size_t{y0 + y} * photo->width + x0 + x];
  return out;
}

// How far two images of 0..1 values lie apart as 8-bit codes, and in float.
struct Difference {
  double share_over_one = 0;  // of samples more than 1 code apart
  int worst_code = 0;
  float worst_float = 0;
};
inline Difference compare(const RgbImage& a, const RgbImage& b) {
  Difference d;
  std::size_t over = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      const float x = a.pixels[i][c], y = b.pixels[i][c];
      const int code = std::abs(static_cast<int>(std::lround(x * 255.0f)) -
                                static_cast<int>(std::lround(y * 255.0f)));
      d.worst_code = std::max(d.worst_code, code);
      over += code > 1;
      d.worst_float = std::max(d.worst_float, std::fabs(x - y));
    }
  }
  d.share_over_one = a.pixels.empty() ? 0 : static_cast<double>(over) / (3.0 * a.pixels.size());
  return d;
}

}  // namespace trevanoke::engine::gpu::testing
