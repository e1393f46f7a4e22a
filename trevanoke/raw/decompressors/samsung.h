// Samsung SRW compressed data: rows of 16-sample groups with per-row start offsets
// (srw-blocks) and rows of 16-sample tiles with adaptive prediction and a quantisation step
// (srw-tiles). Neither detects damage: bits past the data read as 0.
#pragma once

#include <cstdint>
#include <span>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/image.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// `row_offsets` holds one start offset per row, relative to the data start; rows past its end
// read as empty data. `image` must be zero-filled; every decoded sample is written.
RawStatus samsung_blocks_decode(base::ByteView data, std::span<const uint32_t> row_offsets,
                                base::PlaneView<uint16_t> image, const CancelFlag* cancel);

// `bits` is the layout's sample bits (the clamp's top is 2^min(bits, 16) − 1). Columns past the
// last full tile of 16 stay as the caller filled them.
RawStatus samsung_tiles_decode(base::ByteView data, uint32_t bits, base::PlaneView<uint16_t> image,
                               const CancelFlag* cancel);

}  // namespace trevanoke::raw
