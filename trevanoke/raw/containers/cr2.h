// Canon CR2: the TIFF-based raw of Canon's DSLRs. IFD3 holds the sensor data as one lossless
// JPEG strip that Canon cuts into vertical slices (tag 0xC640); the parser reads the names,
// shot information, previews and geometry, and the decoder puts the slices back in place.
#pragma once

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/raw_types.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

// Bytes 8 to 10 of a CR2 file: "CR", major version 2.
bool is_cr2_file(base::ByteView file, const tiff::TiffReader& reader);

RawResult<RawInfo> parse_cr2(base::ByteView file, const tiff::TiffReader& reader);

// Decodes the lossless JPEG strip of a CR2 layout into sensor rows.
RawResult<RawImage> decode_cr2(base::ByteView file, const RawInfo& info, const Cr2Layout& layout,
                               const CancelFlag* cancel);

}  // namespace trevanoke::raw
