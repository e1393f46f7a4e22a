// Helpers of the raster tests: fixture paths, temporary folders, running the formats' own
// command-line tools, reading their PNM output, and comparing 8-bit images.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "trevanoke/decode/raster/decoded_image.h"

namespace trevanoke::decode::test {

inline std::string fixture(const std::string& name) {
  return "trevanoke/decode/raster/tests/data/" + name;
}

inline bool have_tool(const std::string& name) {
  return ::access(("/usr/bin/" + name).c_str(), X_OK) == 0;
}

inline bool have_file(const std::string& path) {
  return std::filesystem::exists(path);
}

// A folder removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/raster_test_XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a command line of fixed, quoted arguments; true on exit status 0.
inline bool run(const std::string& command) {
  return std::system((command + " > /dev/null 2>&1").c_str()) == 0;
}

inline std::string quote(const std::string& s) {
  return "'" + s + "'";
}

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A JPEG of seeded noise that cjpeg makes (with `options` such as "-icc FILE"): its pixel data
// is about as large as the image, far past its header. False when cjpeg is missing or fails.
inline bool write_noise_jpeg(const std::string& path, std::uint32_t width, std::uint32_t height,
                             const std::string& options = "") {
  if (!have_tool("cjpeg")) return false;
  const std::string ppm = path + ".ppm";
  {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < std::size_t{width} * height * 3; ++i) {
      state = state * 1664525u + 1013904223u;
      out.put(static_cast<char>(state >> 24));
    }
  }
  const bool made =
      run("cjpeg -quality 90 " + options + " -outfile " + quote(path) + " " + quote(ppm));
  std::filesystem::remove(ppm);
  return made;
}

// An interleaved 8-bit or 16-bit image read from a binary PNM (P5 or P6).
struct Pnm {
  std::uint32_t width = 0, height = 0, channels = 0, maxval = 0;
  std::vector<std::uint16_t> samples;
};

inline std::optional<Pnm> read_pnm(const std::string& path) {
  const std::vector<std::uint8_t> bytes = read_bytes(path);
  std::size_t pos = 0;
  const auto token = [&]() {
    std::string t;
    while (pos < bytes.size()) {
      const char c = static_cast<char>(bytes[pos]);
      if (c == '#') {
        while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        if (!t.empty()) break;
        ++pos;
      } else {
        t += c;
        ++pos;
      }
    }
    return t;
  };
  Pnm p;
  const std::string magic = token();
  if (magic != "P5" && magic != "P6") return std::nullopt;
  p.channels = magic == "P6" ? 3 : 1;
  p.width = static_cast<std::uint32_t>(std::stoul(token()));
  p.height = static_cast<std::uint32_t>(std::stoul(token()));
  p.maxval = static_cast<std::uint32_t>(std::stoul(token()));
  ++pos;
  const std::size_t count = std::size_t{p.width} * p.height * p.channels;
  const std::size_t size = p.maxval > 255 ? 2 : 1;
  if (bytes.size() < pos + count * size) return std::nullopt;
  p.samples.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    p.samples[i] =
        size == 2 ? static_cast<std::uint16_t>((bytes[pos + 2 * i] << 8) | bytes[pos + 2 * i + 1])
                  : bytes[pos + i];
  }
  return p;
}

struct Difference {
  int max = 0;
  double mean = 0;
};

// Compares interleaved 8-bit RGB rows (our image) with an 8-bit RGB PNM.
template <class RowAt>
Difference compare_rgb8(RowAt our_row, std::uint32_t width, std::uint32_t height, const Pnm& peer) {
  Difference d;
  double total = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = our_row(y);
    for (std::uint32_t i = 0; i < width * 3; ++i) {
      const int peer_value = peer.channels == 3 ? peer.samples[std::size_t{y} * width * 3 + i]
                                                : peer.samples[std::size_t{y} * width + i / 3];
      const int diff = std::abs(static_cast<int>(row[i]) - peer_value);
      d.max = std::max(d.max, diff);
      total += diff;
    }
  }
  d.mean = total / (double(width) * height * 3);
  return d;
}

}  // namespace trevanoke::decode::test
