// Test helpers of the engine bridge: JPEG bytes decoded by djpeg (an independent decoder),
// reference previews taken out by exiftool, and image comparisons at small size.
#pragma once

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/raw_engine/raw_engine.h"
#include "trevanoke/decode/tests/crafted_raw_files.h"

namespace pelquora::app::raw_engine::testing {

inline bool have_tool(const char* name) {
  return std::system((std::string("command -v ") + name + " > /dev/null 2>&1").c_str()) == 0;
}

inline std::filesystem::path temp_path(const std::string& name) {
  return std::filesystem::temp_directory_path() /
         ("pelquora-bridge-" + std::to_string(::getpid()) + "-" + name);
}

// An engine over data and cache folders of this test process, removed when the process ends.
inline RawEngine scratch_engine() {
  static const std::filesystem::path root = temp_path("engine");
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
  // Test engines live in function-local statics: a camera-look fit still running on the
  // context's worker at exit would use process-wide objects already destroyed before them.
  return init_raw_engine(root / "data", root / "cache", false).value();
}

// A binary PPM (P6) read into an RGB image.
inline std::optional<RgbImage> read_ppm(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  uint32_t w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  if (magic != "P6" || max != 255 || w == 0 || h == 0) return std::nullopt;
  in.get();
  RgbImage im{w, h, std::vector<uint8_t>(std::size_t{w} * h * 3)};
  in.read(reinterpret_cast<char*>(im.bytes.data()), static_cast<std::streamsize>(im.bytes.size()));
  if (!in) return std::nullopt;
  return im;
}

// The JPEG decoded by djpeg.
inline std::optional<RgbImage> djpeg(const std::vector<uint8_t>& jpeg) {
  const auto in = temp_path("in.jpg"), out = temp_path("out.ppm");
  {
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()),
               static_cast<std::streamsize>(jpeg.size()));
  }
  const std::string cmd = "djpeg -pnm -outfile '" + out.string() + "' '" + in.string() + "'";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  auto im = read_ppm(out);
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  return im;
}

// A raw file's largest embedded preview as exiftool takes it out, decoded by djpeg.
inline std::optional<RgbImage> exiftool_preview(const std::filesystem::path& raw) {
  const auto out = temp_path("preview.jpg");
  const std::string cmd =
      "exiftool -q -b -PreviewImage '" + raw.string() + "' > '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::ifstream in(out, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(out);
  if (bytes.size() < 100) return std::nullopt;
  return djpeg(bytes);
}

// Mean absolute difference of the two images' grey levels on a 24 × 16 grid of cell means.
inline double grid_difference(const RgbImage& a, const RgbImage& b) {
  constexpr int kCols = 24, kRows = 16;
  auto cells = [&](const RgbImage& im) {
    std::vector<double> sum(kCols * kRows, 0), n(kCols * kRows, 0);
    for (uint32_t y = 0; y < im.height; ++y)
      for (uint32_t x = 0; x < im.width; ++x) {
        const std::size_t i = (std::size_t{y} * im.width + x) * 3;
        const int c = static_cast<int>(x * kCols / im.width) +
                      kCols * static_cast<int>(y * kRows / im.height);
        sum[c] += (im.bytes[i] + im.bytes[i + 1] + im.bytes[i + 2]) / 3.0;
        n[c] += 1;
      }
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] /= std::max(1.0, n[i]);
    return sum;
  };
  const auto ca = cells(a), cb = cells(b);
  double d = 0;
  for (std::size_t i = 0; i < ca.size(); ++i) d += std::fabs(ca[i] - cb[i]);
  return d / static_cast<double>(ca.size());
}

inline double mean_level(const RgbImage& im) {
  double s = 0;
  for (uint8_t v : im.bytes) s += v;
  return s / static_cast<double>(std::max<std::size_t>(1, im.bytes.size()));
}

// A packet of one Description holding Camera Raw settings (process 11) as attributes, for example
// R"(crs:AutoTone="True")".
inline std::string crs_packet(std::string_view attributes) {
  return R"(<x:xmpmeta xmlns:x="adobe:ns:meta/">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about="" xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/"
    crs:Version="15.0" crs:ProcessVersion="11.0" )" +
         std::string(attributes) + R"(/>
 </rdf:RDF>
</x:xmpmeta>)";
}

inline bool tag_file(const std::filesystem::path& p, const std::string& args) {
  return std::system(
             ("exiftool -q -overwrite_original " + args + " '" + p.string() + "'").c_str()) == 0;
}

// Random levels in blocks of `block` × `block` pixels (a fixed seed), 0..`most`: detail that a
// reduction by at most half the block keeps and a coarser one averages away.
inline std::vector<uint16_t> random_blocks(uint32_t width, uint32_t height, uint32_t block,
                                           uint32_t least, uint32_t most) {
  const uint32_t across = (width + block - 1) / block;
  std::vector<uint16_t> levels(std::size_t{across} * ((height + block - 1) / block));
  uint32_t state = 12345;
  for (uint16_t& v : levels) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<uint16_t>(least + (state >> 8) % (most - least + 1));
  }
  std::vector<uint16_t> out(std::size_t{width} * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      out[std::size_t{y} * width + x] = levels[std::size_t{y / block} * across + x / block];
    }
  }
  return out;
}

// A DNG of a width × height sensor of 16-bit RGGB samples (one strip a row) with the default
// crop `crop` (left, top, width, height), its photosites random_blocks of `block` in every
// colour alike.
inline bool write_blocks_dng(const std::filesystem::path& path, uint32_t width, uint32_t height,
                             const std::array<uint32_t, 4>& crop, uint32_t block) {
  namespace crafted = trevanoke::decode::testing;
  constexpr uint32_t kAt = 1 << 16;
  crafted::CraftedDng d;
  d.width = width;
  d.height = height;
  d.offsets = crafted::spaced(height, kAt, width * 2);
  d.lengths = std::vector<uint32_t>(height, width * 2);
  d.crop = crop;
  std::vector<uint8_t> bytes = crafted::crafted_dng_header(d);
  if (bytes.size() > kAt) return false;
  bytes.resize(kAt + std::size_t{width} * height * 2);
  const std::vector<uint16_t> levels = random_blocks(width, height, block, 1500, 13500);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    bytes[kAt + 2 * i] = static_cast<uint8_t>(levels[i] & 0xFF);
    bytes[kAt + 2 * i + 1] = static_cast<uint8_t>(levels[i] >> 8);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// A binary PPM of random_blocks of `block` (grey), for cjpeg to make a JPEG of.
inline bool write_blocks_ppm(const std::filesystem::path& path, uint32_t width, uint32_t height,
                             uint32_t block) {
  const std::vector<uint16_t> levels = random_blocks(width, height, block, 20, 235);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "P6\n" << width << " " << height << "\n255\n";
  for (const uint16_t v : levels) {
    const char c = static_cast<char>(v);
    out.put(c).put(c).put(c);
  }
  return static_cast<bool>(out);
}

}  // namespace pelquora::app::raw_engine::testing
