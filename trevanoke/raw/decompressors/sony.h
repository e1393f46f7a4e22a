// Sony ARW sample coding: the curve-coded rows of 16-byte blocks with their knot curve, the
// column-wise Huffman coding of the first ARW files, and the fixed expansion curve of ARW6 data.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/image.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// Curve-coded rows: each row of output.width() bytes holds groups of 32 samples in two 16-byte
// blocks (even columns, then odd columns). Writes 11-bit values, before the curve; rows past the
// data and the last width mod 32 columns keep the caller's values.
std::expected<void, RawError> sony_curve_decode(base::ByteView strip,
                                                base::PlaneView<uint16_t> output,
                                                const CancelFlag* cancel);

// The tone curve of a curve-coded file from its four knots (knot k in bits 16k .. 16k + 15):
// 4096 entries whose step doubles past each knot.
std::vector<uint16_t> arw_curve_from_points(uint64_t knots);

// The first ARW coding: Huffman-coded differences added to one running sum, column by column
// from the last, even rows before odd rows. Writes final samples; short data reads as zero bits.
std::expected<void, RawError> arw_v1_decode(base::ByteView strip, base::PlaneView<uint16_t> output,
                                            const CancelFlag* cancel);

// The fixed expansion curve of 12-bit ARW6 samples (4096 entries; entry 4095 is 39002).
const std::vector<uint16_t>& arw_default_curve();

// Every sample v of the plane replaced by curve[min(index(v), curve.size() - 1)], where index is
// 2v for curve-coded data and v otherwise.
void apply_sony_curve(base::PlaneView<uint16_t> samples, const std::vector<uint16_t>& curve,
                      bool doubled_index);

}  // namespace trevanoke::raw
