// Raspberry Pi raw data behind a JPEG: where a JPEG stream ends, and the "BRCM" block of sensor
// rows that the camera modules write after it, found without decoding anything.
#pragma once

#include <cstdint>
#include <optional>

#include "trevanoke/base/byte_reader.h"

namespace trevanoke::decode {

// The offset just past the end-of-image marker of the JPEG stream that begins the bytes (its
// entropy-coded data stepped over), or nothing when the bytes hold no complete JPEG stream.
std::optional<uint64_t> jpeg_end_offset(base::ByteView bytes);

struct BrcmRaw {
  uint64_t offset = 0;  // of "BRCM"
  uint16_t stride = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t bits = 0;
  friend bool operator==(const BrcmRaw&, const BrcmRaw&) = default;
};

// The block that starts with "BRCM" within the 20 bytes after the JPEG's end, when its header is
// sane (1 ≤ width ≤ stride, a height) and the file holds its rows after the 32 KiB header.
std::optional<BrcmRaw> find_brcm_raw(base::ByteView file);

}  // namespace trevanoke::decode
