// Canon CRW sensor data: 64-sample blocks coded like JPEG blocks with one of three fixed table
// pairs, differences from the same colour two columns to the left, optional two low bits.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

struct CrwInput {
  base::ByteView compressed;  // entropy-coded bytes, JPEG byte stuffing applies
  uint64_t width = 0;
  uint64_t height = 0;
  uint32_t table_set = 0;     // 0, 1 or 2
  base::ByteView low_bits;    // empty: none; else 2 bits per sample, 4 samples per byte
};

// Fills output (width * height samples) in raster order.
std::expected<void, RawError> crw_decode(const CrwInput& input, std::span<uint16_t> output, const CancelFlag* cancel);

}  // namespace trevanoke::raw
