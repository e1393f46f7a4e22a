// Phase One IIQ Sv2 sensor data: each row coded on its own, raw 14-bit samples at its ends and,
// between them, groups of 8 samples with adaptive code lengths and a coarse step.
#pragma once

#include <cstdint>
#include <span>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/image.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// `row_offsets` holds one offset per row, relative to the data start. Missing bits read as 0;
// Corrupt "IIQ row offsets", "IIQ row past the end of its data" and "IIQ Sv2 length".
RawStatus iiq_rows_decode(base::ByteView data, std::span<const uint32_t> row_offsets,
                          bool big_endian, base::PlaneView<uint16_t> image,
                          const CancelFlag* cancel);

}  // namespace trevanoke::raw
