// Fixtures of the EXIF and embedded-XMP tests: small images made by Debian's encoders (cjpeg,
// cwebp, pnmtotiff, heif-enc, avifenc, cjxl) with metadata written by exiftool, exiftool's own
// reading of a tag, and hand-made byte blocks for the structural edge cases.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/decode/tests/peer_tools.h"

namespace trevanoke::interop::testing {

namespace fs = std::filesystem;
using decode::testing::read_file;
using decode::testing::run_tool;
using decode::testing::tool_exists;

inline void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline base::ByteView view(const std::vector<uint8_t>& bytes) {
  return base::ByteView(bytes.data(), bytes.size());
}

inline void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) {
  out.insert(out.end(), more.begin(), more.end());
}
inline void append(std::vector<uint8_t>& out, std::string_view more) {
  out.insert(out.end(), more.begin(), more.end());
}
inline std::vector<uint8_t> be32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
inline std::vector<uint8_t> be16(uint16_t v) {
  return {uint8_t(v >> 8), uint8_t(v)};
}
inline std::vector<uint8_t> le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
// An ISO base media box: 32-bit size, type, payload.
inline std::vector<uint8_t> box(std::string_view type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out = be32(uint32_t(8 + payload.size()));
  append(out, type);
  append(out, payload);
  return out;
}
inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) append(out, p);
  return out;
}
// A JPEG marker segment with its length.
inline std::vector<uint8_t> jpeg_segment(uint8_t marker, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out{0xFF, marker};
  append(out, be16(uint16_t(payload.size() + 2)));
  append(out, payload);
  return out;
}

// A folder of fixtures made by the Debian tools, removed at the end of the test.
class ToolFixtures : public ::testing::Test {
 public:
  void SetUp() override {
    for (const char* tool : {"exiftool", "cjpeg"}) {
      if (!tool_exists(tool)) GTEST_SKIP() << "no " << tool;
    }
    dir_ = decode::testing::scratch_folder(
        std::string("interop-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A 16 × 12 RGB gradient: the picture under every fixture.
    std::vector<uint8_t> ppm;
    append(ppm, std::string_view("P6 16 12 255\n"));
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 16; ++x)
        for (int c = 0; c < 3; ++c) ppm.push_back(uint8_t((x * 16 + y * 7 + c * 40) % 256));
    write_file(dir_ / "base.ppm", ppm);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // An image of the kind, made from the gradient by an independent encoder; empty when the
  // encoder is missing or fails.
  fs::path make_image(const std::string& kind) {
    const fs::path ppm = dir_ / "base.ppm";
    const fs::path jpg = dir_ / "base.jpg";
    const fs::path png = dir_ / "base.png";
    if (!fs::exists(jpg) && run_tool({"cjpeg", "-outfile", jpg.string(), ppm.string()}) != 0) {
      return {};
    }
    if (!fs::exists(png) && tool_exists("pnmtopng")) {
      run_tool({"pnmtopng", ppm.string()}, png.string());
    }
    const fs::path out = dir_ / ("image." + kind);
    int rc = -1;
    if (kind == "jpg") {
      fs::copy_file(jpg, out, fs::copy_options::overwrite_existing);
      rc = 0;
    } else if (kind == "png") {
      rc =
          fs::exists(png) ? (fs::copy_file(png, out, fs::copy_options::overwrite_existing), 0) : -1;
    } else if (kind == "tif") {
      rc = tool_exists("pnmtotiff") ? run_tool({"pnmtotiff", ppm.string()}, out.string()) : -1;
    } else if (kind == "webp") {
      rc = tool_exists("cwebp") ? run_tool({"cwebp", "-quiet", png.string(), "-o", out.string()})
                                : -1;
    } else if (kind == "heic") {
      rc = tool_exists("heif-enc") ? run_tool({"heif-enc", jpg.string(), "-o", out.string()}) : -1;
    } else if (kind == "avif") {
      rc = tool_exists("avifenc") ? run_tool({"avifenc", "-s", "10", png.string(), out.string()})
                                  : -1;
    } else if (kind == "jxl") {
      rc = tool_exists("cjxl") ? run_tool({"cjxl", png.string(), out.string()}) : -1;
    }
    if (rc != 0 || !fs::exists(out)) return {};
    return out;
  }

  // exiftool writing tags (arguments such as "-Make=Acme") into a file in place.
  bool exiftool_write(const fs::path& file, std::vector<std::string> args) {
    std::vector<std::string> argv{"exiftool", "-m", "-q", "-overwrite_original"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(file.string());
    return run_tool(argv) == 0;
  }

  // exiftool's reading of one tag with -n (numbers as stored), "" when it has none.
  std::string exiftool_read(const fs::path& file, const std::string& tag,
                            const std::vector<std::string>& options = {"-n"}) {
    const fs::path out = dir_ / "exiftool.out";
    std::vector<std::string> argv{"exiftool", "-s3"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("-" + tag);
    argv.push_back(file.string());
    run_tool(argv, out.string());
    const std::vector<uint8_t> bytes = read_file(out);
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  // exiftool's readings of several tags at once with -n, in the order asked, "" for a tag it
  // does not find.
  std::map<std::string, std::string> exiftool_values(const fs::path& file,
                                                     const std::vector<std::string>& tags) {
    const fs::path out = dir_ / "exiftool.out";
    std::vector<std::string> argv{"exiftool", "-s3", "-n", "-f"};
    for (const auto& tag : tags) argv.push_back("-" + tag);
    argv.push_back(file.string());
    run_tool(argv, out.string());
    std::ifstream in(out);
    std::map<std::string, std::string> values;
    std::string line;
    for (const auto& tag : tags) {
      if (!std::getline(in, line)) break;
      values[tag] = line == "-" ? "" : line;
    }
    return values;
  }

  // exiftool's bytes of a block (-b), for instance the XMP packet.
  std::vector<uint8_t> exiftool_block(const fs::path& file, const std::string& tag) {
    const fs::path out = dir_ / "exiftool.bin";
    run_tool({"exiftool", "-b", "-" + tag, file.string()}, out.string());
    return read_file(out);
  }

  fs::path dir_;
};

}  // namespace trevanoke::interop::testing
