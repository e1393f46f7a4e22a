// Test helpers for the Canon EOS 30D raw of the rawtran-doc package: loading it, finding its
// raw strip and slice layout with the TIFF reader, and undoing Canon's vertical slices.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "trevanoke/raw/decompressors/ljpeg_decoder.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

inline constexpr const char* kEos30dPath = "/usr/share/doc/rawtran/IMG_5952.CR2";

inline std::optional<std::vector<uint8_t>> load_eos30d() {
  std::ifstream in(kEos30dPath, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct Cr2Strip {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t slice_count = 0, slice_width = 0, last_slice_width = 0;
  uint32_t sensor_width = 0;
};

// The raw IFD of a CR2 is the fourth one; its strip is one lossless JPEG stream.
inline std::optional<Cr2Strip> locate_cr2_strip(const std::vector<uint8_t>& file) {
  auto reader = tiff::open_tiff_block(base::ByteView(file.data(), file.size()), 0);
  if (!reader) return std::nullopt;
  for (const auto& ifd : reader->ifds) {
    auto slices = tiff::tiff_read_uints(*reader, ifd, 0xC640, 3);
    auto off = tiff::tiff_read_uint_tag(*reader, ifd, 273);
    auto len = tiff::tiff_read_uint_tag(*reader, ifd, 279);
    if (!slices || slices->size() != 3 || !off || !len) continue;
    Cr2Strip s;
    s.offset = *off;
    s.length = *len;
    s.slice_count = (*slices)[0];
    s.slice_width = (*slices)[1];
    s.last_slice_width = (*slices)[2];
    s.sensor_width = s.slice_count * s.slice_width + s.last_slice_width;
    if (s.offset > file.size() || s.length > file.size() - s.offset) return std::nullopt;
    return s;
  }
  return std::nullopt;
}

// Canon fills vertical slices top to bottom, one after the other, in stream order.
inline std::vector<uint16_t> unslice_cr2(const LjpegHeader& h, const std::vector<uint16_t>& mcu,
                                         const Cr2Strip& s) {
  const uint64_t width = s.sensor_width;
  const uint64_t height = mcu.size() / width;
  std::vector<uint16_t> out(width * height, 0);
  uint64_t i = 0;
  for (uint32_t k = 0; k <= s.slice_count; ++k) {
    const uint64_t w = k < s.slice_count ? s.slice_width : s.last_slice_width;
    const uint64_t x0 = uint64_t{k} * s.slice_width;
    for (uint64_t y = 0; y < height; ++y) {
      for (uint64_t x = 0; x < w; ++x) {
        if (i < mcu.size()) out[y * width + x0 + x] = mcu[i++];
      }
    }
  }
  return out;
}

}  // namespace trevanoke::raw
