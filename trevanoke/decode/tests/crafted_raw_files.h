// Crafted raw files for the tests of bounded reads: sparse files (the length set by truncation,
// so they cost no disk) behind a small header of real or made-up metadata.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/base/bytes.h"
#include "trevanoke/tiff/tests/tiff_builder.h"

namespace trevanoke::decode::testing {

// Where IMG_5952.CR2 (the Canon EOS 30D sample) keeps its IFD0 JPEG: the offset of its
// StripByteCounts value and the JPEG's start.
inline constexpr uint64_t kCr2PreviewLengthAt = 0x7A;
inline constexpr uint64_t kCr2PreviewStart = 83'355;

inline std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Writes the bytes and sets the file's length (a sparse tail of zeros).
inline bool write_sparse(const std::filesystem::path& path, const std::vector<uint8_t>& head,
                         uint64_t length) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(head.data()),
              static_cast<std::streamsize>(head.size()));
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::resize_file(path, length, ec);
  return !ec;
}

// A copy of the CR2 whose IFD0 JPEG is declared to run to the end of the file, `length` long.
inline bool write_cr2_with_long_preview(const std::filesystem::path& cr2,
                                        const std::filesystem::path& path, uint64_t length) {
  std::vector<uint8_t> bytes = file_bytes(cr2);
  if (bytes.size() < kCr2PreviewStart || length - kCr2PreviewStart > UINT32_MAX) return false;
  base::store<uint32_t>(bytes.data() + kCr2PreviewLengthAt,
                        static_cast<uint32_t>(length - kCr2PreviewStart), base::ByteOrder::kLittle);
  return write_sparse(path, bytes, length);
}

// A DNG of one 16-bit CFA image (uncompressed unless `compression` says otherwise, with an
// as-shot balance unless `daylight`) whose strips, or tiles of `tile` × `tile`, lie where
// `offsets` say with the `lengths` given; its default crop `crop` (left, top, width, height)
// where that has a width.
struct CraftedDng {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> offsets, lengths;
  uint32_t rows_per_strip = 1;
  uint32_t tile = 0;  // 0: strips
  bool daylight = false;
  uint16_t compression = 1;
  std::array<uint32_t, 4> crop{};
};

inline std::vector<uint8_t> crafted_dng_header(const CraftedDng& d) {
  tiff::testing::TiffBuilder b;
  auto longs = [&](uint16_t tag, const std::vector<uint32_t>& v) {
    std::vector<uint8_t> bytes(v.size() * 4);
    for (std::size_t i = 0; i < v.size(); ++i) {
      base::store<uint32_t>(bytes.data() + 4 * i, v[i], base::ByteOrder::kLittle);
    }
    return tiff::testing::Entry{tag, 4, static_cast<uint32_t>(v.size()), std::move(bytes)};
  };
  auto srationals = [&](uint16_t tag, const std::vector<int32_t>& v) {
    std::vector<uint8_t> bytes(v.size() * 8);
    for (std::size_t i = 0; i < v.size(); ++i) {
      base::store<uint32_t>(bytes.data() + 8 * i, static_cast<uint32_t>(v[i]),
                            base::ByteOrder::kLittle);
      base::store<uint32_t>(bytes.data() + 8 * i + 4, 1, base::ByteOrder::kLittle);
    }
    return tiff::testing::Entry{tag, 10, static_cast<uint32_t>(v.size()), std::move(bytes)};
  };
  std::vector<tiff::testing::Entry> e = {
      b.longs(254, {0}),     b.longs(256, {d.width}),        b.longs(257, {d.height}),
      b.shorts(258, {16}),   b.shorts(259, {d.compression}), b.shorts(262, {32803}),
      b.ascii(271, "Canon"), b.ascii(272, "Crafted"),
  };
  if (d.tile == 0) {
    e.push_back(longs(273, d.offsets));
    e.push_back(b.shorts(277, {1}));
    e.push_back(b.longs(278, {d.rows_per_strip}));
    e.push_back(longs(279, d.lengths));
  } else {
    e.push_back(b.shorts(277, {1}));
    e.push_back(b.longs(322, {d.tile}));
    e.push_back(b.longs(323, {d.tile}));
    e.push_back(longs(324, d.offsets));
    e.push_back(longs(325, d.lengths));
  }
  e.push_back(b.shorts(33421, {2, 2}));
  e.push_back(b.bytes(33422, 1, {0, 1, 1, 2}));
  e.push_back(b.bytes(50706, 1, {1, 4, 0, 0}));
  if (d.crop[2] != 0) {
    e.push_back(b.longs(50719, {d.crop[0], d.crop[1]}));
    e.push_back(b.longs(50720, {d.crop[2], d.crop[3]}));
  }
  e.push_back(srationals(50721, {1, 0, 0, 0, 1, 0, 0, 0, 1}));
  if (!d.daylight) {
    std::vector<uint8_t> neutral = b.u32s({1, 2, 1, 1, 1, 2});
    e.push_back(tiff::testing::Entry{50728, 5, 3, std::move(neutral)});
  }
  e.push_back(b.shorts(50778, {21}));
  b.set_first(b.add_ifd(e));
  return b.data();
}

inline bool write_crafted_dng(const std::filesystem::path& path, const CraftedDng& d,
                              uint64_t length) {
  return write_sparse(path, crafted_dng_header(d), length);
}

// A TIFF-based raw of one uncompressed sensor of 16-bit words, of the family its make names
// (Olympus ORF, Pentax PEF or Samsung SRW), with no white balance recorded: IFD0 declares
// `width` × `height` samples from kCraftedDataAt, and its strip count runs to the end of a file
// `length` long. No image data is written.
enum class CraftedFamily : uint8_t { kOrf, kPef, kSrw };
inline constexpr uint32_t kCraftedDataAt = 4096;

inline std::vector<uint8_t> crafted_tiff_raw_header(CraftedFamily family, uint32_t width,
                                                    uint32_t height, uint64_t length) {
  tiff::testing::TiffBuilder b;
  const char* make = family == CraftedFamily::kOrf   ? "OLYMPUS IMAGING CORP."
                     : family == CraftedFamily::kPef ? "PENTAX"
                                                     : "SAMSUNG";
  const uint16_t compression = family == CraftedFamily::kSrw ? 32769 : 1;
  const uint16_t bits = family == CraftedFamily::kOrf ? 16 : 12;
  const auto count = static_cast<uint32_t>(length - kCraftedDataAt);
  b.set_first(b.add_ifd({
      b.longs(254, {0}),
      b.longs(256, {width}),
      b.longs(257, {height}),
      b.shorts(258, {bits}),
      b.shorts(259, {compression}),
      b.shorts(262, {32803}),
      b.ascii(271, make),
      b.ascii(272, "Crafted"),
      b.longs(273, {kCraftedDataAt}),
      b.shorts(277, {1}),
      b.longs(278, {height}),
      b.longs(279, {count}),
      b.shorts(33421, {2, 2}),
      b.bytes(33422, 1, {0, 1, 1, 2}),
  }));
  std::vector<uint8_t> out = b.data();
  if (out.size() < kCraftedDataAt) out.resize(kCraftedDataAt, 0);
  return out;
}

inline bool write_crafted_tiff_raw(const std::filesystem::path& path, CraftedFamily family,
                                   uint32_t width, uint32_t height, uint64_t length) {
  if (length <= kCraftedDataAt || length - kCraftedDataAt > UINT32_MAX) return false;
  return write_sparse(path, crafted_tiff_raw_header(family, width, height, length), length);
}

// A real file's bytes followed by zeros to `length` (its directories unchanged).
inline bool write_padded_copy(const std::filesystem::path& from, const std::filesystem::path& path,
                              uint64_t length) {
  return write_sparse(path, file_bytes(from), length);
}

// The real NEF and ARW heads of ../shared/rawsamples/metadata-only (the Nikon D7100's and the
// Sony A55's), with the offsets of their raw image directories (both little-endian TIFF).
struct RawHead {
  const char* name;
  uint64_t raw_ifd;
};
inline constexpr RawHead kD7100Head{"imagemeta_Nikon-D7100_NEF.exif.nef", 183928};
inline constexpr RawHead kA55Head{"imagemeta_Sony-SLT-A55_ARW.exif.arw", 119956};

// The head whose raw directory declares a width × height sensor in one strip of `strip` bytes at
// its strip offset, the strip `data` then zeros (sparse past the head) (zeros the NEF's Huffman
// and the ARW's curve codings both decode, and any bytes the ARW's curve coding does).
inline bool write_head_with_sensor(const std::filesystem::path& head, uint64_t raw_ifd,
                                   const std::filesystem::path& path, uint32_t width,
                                   uint32_t height, uint64_t strip,
                                   const std::vector<uint8_t>& data = {}) {
  std::vector<uint8_t> bytes = file_bytes(head);
  if (raw_ifd + 2 > bytes.size() || strip > UINT32_MAX) return false;
  const uint16_t n = base::load_le<uint16_t>(bytes.data() + raw_ifd);
  uint64_t offset = 0;
  for (uint16_t i = 0; i < n && raw_ifd + 14 + 12 * i <= bytes.size(); ++i) {
    uint8_t* e = bytes.data() + raw_ifd + 2 + 12 * i;
    const uint16_t tag = base::load_le<uint16_t>(e);
    const uint32_t value = tag == 0x100   ? width
                           : tag == 0x101 ? height
                           : tag == 0x116 ? height
                           : tag == 0x117 ? static_cast<uint32_t>(strip)
                                          : 0;
    if (tag == 0x111) offset = base::load_le<uint32_t>(e + 8);
    if (value == 0) continue;
    // A SHORT's value takes the first two bytes of the field, the rest zero.
    if (base::load_le<uint16_t>(e + 2) == 3 && value > 65535) return false;
    base::store<uint32_t>(e + 8, value, base::ByteOrder::kLittle);
  }
  if (offset == 0) return false;
  // The head's own bytes inside the strip are zeroed too.
  if (offset < bytes.size()) {
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
              bytes.begin() +
                  static_cast<std::ptrdiff_t>(std::min<uint64_t>(bytes.size(), offset + strip)),
              uint8_t{0});
  }
  if (data.size() > strip) return false;
  if (!data.empty()) {
    bytes.resize(std::max<uint64_t>(bytes.size(), offset + data.size()), 0);
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  return write_sparse(path, bytes, std::max<uint64_t>(bytes.size(), offset + strip));
}

// `count` offsets from `first`, `step` apart.
inline std::vector<uint32_t> spaced(uint64_t count, uint32_t first, uint32_t step) {
  std::vector<uint32_t> out(count);
  for (uint64_t i = 0; i < count; ++i) out[i] = static_cast<uint32_t>(first + i * step);
  return out;
}

// A valid CRW of `length` bytes: the heap's data as in the source file, then zeros, then the
// root directory at the end (its offset in the heap's last 4 bytes moved by the zeros).
inline bool write_extended_crw(const std::filesystem::path& crw, const std::filesystem::path& path,
                               uint64_t length) {
  const std::vector<uint8_t> d = file_bytes(crw);
  if (d.size() < 30) return false;
  const uint32_t header = base::load<uint32_t>(d.data() + 2, base::ByteOrder::kLittle);
  const uint32_t at = base::load<uint32_t>(d.data() + d.size() - 4, base::ByteOrder::kLittle);
  if (uint64_t{header} + at > d.size() - 4 || length < d.size()) return false;
  const std::vector<uint8_t> directory(d.begin() + header + at, d.end() - 4);
  std::vector<uint8_t> tail = directory;
  tail.resize(directory.size() + 4);
  const uint64_t moved = length - tail.size() - header;
  if (moved > UINT32_MAX) return false;
  base::store<uint32_t>(tail.data() + directory.size(), static_cast<uint32_t>(moved),
                        base::ByteOrder::kLittle);
  if (!write_sparse(path, std::vector<uint8_t>(d.begin(), d.begin() + header + at),
                    length - tail.size())) {
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
  return static_cast<bool>(out);
}

// Bytes this process (or the one of that id) has read through the system's read calls so far
// (rchar of /proc/self/io).
inline uint64_t bytes_read_so_far(const std::string& process = "self") {
  std::ifstream io("/proc/" + process + "/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

}  // namespace trevanoke::decode::testing
