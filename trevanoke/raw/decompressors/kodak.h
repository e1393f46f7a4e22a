// Kodak DCS compressed sensor data: rows cut into blocks of up to 256 samples, each coded (4-bit
// lengths, then differences summed separately for even and odd positions) or stored as packed
// 12-bit values.
#pragma once

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/image.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// Writes every sample of `output`; bytes past the data read as 0. Cancelled is the only error.
RawStatus kodak_decode(base::ByteView data, bool big_endian, base::PlaneView<uint16_t> output,
                       const CancelFlag* cancel);

}  // namespace trevanoke::raw
