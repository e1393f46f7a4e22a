// Raspberry Pi raw data: the "BRCM" block that the camera writes after a JPEG stream (a 32 KiB
// header, then the packed sensor rows), the end of a JPEG stream, the white-balance gains the
// camera writes as text into the EXIF maker note, and the decoder of the rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/raw_error.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// The layout of the block's header, each field little-endian, offsets from "BRCM".
struct BrcmHeader {
  static constexpr uint64_t kSensorName = 16;  // up to 32 bytes, NUL-ended
  static constexpr uint64_t kStride = 160;     // u16, bytes per row
  static constexpr uint64_t kWidth = 208;      // u16, pixels
  static constexpr uint64_t kHeight = 210;     // u16, rows
  static constexpr uint64_t kBits = 246;       // u8, bits per sample
  static constexpr uint64_t kSize = 32768;     // the rows follow the header
  // "BRCM" may stand this many bytes after the JPEG stream's end at most.
  static constexpr uint64_t kSearch = 16;
};

// A BRCM block found in a file.
struct BrcmRaw {
  uint64_t offset = 0;  // of "BRCM" in the file
  uint16_t stride = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t bits = 0;
  friend bool operator==(const BrcmRaw&, const BrcmRaw&) = default;
};

// The offset just past the end-of-image marker of the JPEG stream at the start of `bytes`
// (segments skipped by their lengths, scans by their markers), or nothing.
std::optional<uint64_t> jpeg_end_offset(base::ByteView bytes);

// The BRCM block behind the file's JPEG stream, when its header is whole and its rows fit in
// the file; nothing otherwise.
std::optional<BrcmRaw> find_brcm_raw(base::ByteView file);

// The value of the first white-space separated piece "key=value" of the maker-note text whose
// key is `key` (six bytes, as "gain_r" and "gain_b"), when it is a positive finite float.
std::optional<float> brcm_gain(std::string_view text, std::string_view key);

// The sensor rows of a parsed file: 10-bit samples, four in five bytes (the high 8 bits of
// each, then one byte of their low 2 bits, the first sample's in the lowest bits), rows
// `stride` bytes apart from `rows_offset`.
struct BrcmLayout {
  uint64_t rows_offset = 0;
  uint32_t stride = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The samples of the rows (width × height), or Corrupt when a row does not fit its stride or
// the rows run past the end of the file.
RawResult<RawImage> decode_brcm(base::ByteView file, const BrcmLayout& layout,
                                const CancelFlag* cancel);

// The bytes decode_brcm reads: its rows, the last one without its stride's padding.
std::vector<StripRange> brcm_sensor_data(const BrcmLayout& layout);

}  // namespace trevanoke::raw
