// Sony ARW6 sensor data: tiles of a colour mosaic coded as three wavelet planes and one direct
// plane of LLVC lines, grouped in transmission units found through per-stream indexes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/image.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// One stream of a tile: its group, its index (part A) and its line data (part B), as byte
// offsets in the tile.
struct Arw6Stream {
  uint32_t group = 0;
  uint64_t index_start = 0, index_length = 0;
  uint64_t data_start = 0, data_end = 0;
};

// One index entry: the bytes of one transmission unit's lines, and three shifts.
struct Arw6IndexEntry {
  uint64_t start = 0, length = 0;
  std::array<uint32_t, 3> shifts{};
};

// `count` index entries of a stream, or Corrupt "ARW6 index entries" / "ARW6 half".
RawResult<std::vector<Arw6IndexEntry>> arw6_index_entries(base::ByteView tile,
                                                          const Arw6Stream& stream, uint64_t count);

// Decodes the strip into output (width W, height H): 12-bit samples inside the tiles, the rest
// keeps the caller's values. The first error ends the decode.
RawStatus arw6_decode(base::ByteView strip, base::PlaneView<uint16_t> output,
                      const CancelFlag* cancel);

}  // namespace trevanoke::raw
