// Panasonic RW2 sensor data: the 0x4000-byte block streams of 16-byte units (bit-packed,
// delta-coded and seeded kinds, optionally stored rotated), and the vertical strips coded with a
// 17-symbol prefix code, with the code table built from its (length, code) pairs.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/image.h"
#include "trevanoke/raw/decompressors/huffman.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

enum class PanasonicBlockKind : uint8_t { kPacked, kDelta, kSeeded };

struct PanasonicBlockParams {
  PanasonicBlockKind kind = PanasonicBlockKind::kPacked;
  uint32_t bits = 12;
  bool rotated = false;  // each block stored with its halves exchanged at 0x1FF8 / 0x2008
};

inline constexpr uint64_t kPanasonicBlockBytes = 0x4000;
inline constexpr uint64_t kPanasonicUnitBytes = 16;

// Samples in one 16-byte unit: 128 / bits (packed), 14 (delta), 11 for 14-bit data else 14
// (seeded).
uint32_t panasonic_unit_samples(const PanasonicBlockParams& params);

// The bytes a stream of `samples` samples needs: 16 × ceil(samples / unit samples).
uint64_t panasonic_stream_bytes(const PanasonicBlockParams& params, uint64_t samples);

// Decodes the block stream into `output` in raster order, the blocks in parallel. Bytes past the
// data read as 0; the only error is Cancelled.
RawStatus panasonic_decode_blocks(base::ByteView stream, const PanasonicBlockParams& params,
                                  base::PlaneView<uint16_t> output, const CancelFlag* cancel);

// The 65,536-entry lookup table of the strip code: entry s of `codes` is (length, code) of the
// symbol s (s further bits follow). Corrupt "Panasonic code table size" or "Panasonic prefix
// code".
RawResult<HuffmanTable> build_panasonic_code_table(std::span<const std::array<uint32_t, 2>> codes);

struct PanasonicStrip {
  base::ByteView data;
  uint32_t x = 0;
  uint32_t width = 0;
};

// Checks that the strips cover the image side by side and that none is longer than its samples
// can need, before anything is allocated.
RawStatus check_panasonic_strips(std::span<const PanasonicStrip> strips, uint32_t width,
                                 uint32_t height);

// Decodes the checked strips into `output` (width × height), the strips in parallel.
RawStatus panasonic_decode_strips(std::span<const PanasonicStrip> strips, const HuffmanTable& table,
                                  base::PlaneView<uint16_t> output, const CancelFlag* cancel);

}  // namespace trevanoke::raw
