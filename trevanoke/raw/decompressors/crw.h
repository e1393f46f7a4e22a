// Canon CRW sensor data: 64-sample blocks coded like JPEG blocks with one of three fixed table
// pairs, differences from the same colour two columns to the left, optional two low bits.
#pragma once

#include <cstdint>
#include <expected>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/image.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

struct CrwInput {
  base::ByteView compressed;  // entropy-coded bytes, JPEG byte stuffing applies
  uint32_t table_set = 0;     // 0, 1 or 2
  base::ByteView low_bits;    // empty: none; else 2 bits per sample, 4 samples per byte
};

// Writes every sample of output (at least 2 wide), the 64-sample blocks in raster order.
std::expected<void, RawError> crw_decode(const CrwInput& input, base::PlaneView<uint16_t> output,
                                         const CancelFlag* cancel);

}  // namespace trevanoke::raw
