// Test helpers of the export writer: independent tools run on written files (their exit status
// and output), PPM images read back from their decoders, a scratch folder, and small images.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "trevanoke/engine/pixel/rendered.h"

namespace trevanoke::exports::testing {

struct ToolRun {
  int status = -1;
  std::string output;  // standard output and standard error
};

inline ToolRun run_tool(const std::string& command) {
  ToolRun r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
  r.status = ::pclose(p);
  return r;
}

inline bool have_tool(const std::string& name) {
  return run_tool("command -v " + name).status == 0;
}

inline std::string quoted(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

// A folder of its own for one test, removed at its end.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name)
      : path_(std::filesystem::temp_directory_path() /
              ("trevanoke-export-" + std::to_string(::getpid()) + "-" + name)) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    if (std::getenv("TREVANOKE_KEEP_TEST_FILES")) return;  // for looking at what a test wrote
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // The names in the folder that look like our temporary files.
  std::vector<std::string> partial_files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with("trevanoke-") && n.ends_with(".partial")) out.push_back(n);
    }
    return out;
  }

 private:
  std::filesystem::path path_;
};

// A binary PPM (P6, 8 or 16 bits) as samples widened to 16 bits.
struct Ppm {
  uint32_t width = 0, height = 0, maxval = 0;
  std::vector<uint16_t> samples;
};
inline std::optional<Ppm> parse_ppm(const std::string& bytes) {
  std::istringstream in(bytes);
  std::string magic;
  Ppm p;
  in >> magic >> p.width >> p.height >> p.maxval;
  if (magic != "P6" || !in || p.maxval == 0 || p.maxval > 65535) return std::nullopt;
  in.get();
  const std::size_t n = std::size_t{p.width} * p.height * 3;
  p.samples.resize(n);
  const std::size_t at = static_cast<std::size_t>(in.tellg());
  const std::size_t width = p.maxval < 256 ? 1 : 2;
  if (bytes.size() < at + n * width) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at + i * width);
    p.samples[i] = width == 1 ? b[0] : static_cast<uint16_t>((b[0] << 8) | b[1]);
  }
  return p;
}
// A decoder's PPM output on standard output.
inline std::optional<Ppm> decode_to_ppm(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) bytes.append(buffer, n);
  if (::pclose(p) != 0) return std::nullopt;
  return parse_ppm(bytes);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A smooth 8-bit test image with some detail.
inline engine::Rendered gradient_image(uint32_t width, uint32_t height,
                                       engine::OutputSpace space = engine::OutputSpace::kSrgb) {
  std::vector<uint8_t> s(std::size_t{width} * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = s.data() + (std::size_t{y} * width + x) * 3;
      p[0] = static_cast<uint8_t>(x * 255 / std::max(1u, width - 1));
      p[1] = static_cast<uint8_t>(y * 255 / std::max(1u, height - 1));
      p[2] = static_cast<uint8_t>(((x / 8 + y / 8) % 2) * 200 + 20);
    }
  }
  engine::Rendered r;
  r.samples = std::move(s);
  r.width = width;
  r.height = height;
  r.space = space;
  return r;
}

}  // namespace trevanoke::exports::testing
