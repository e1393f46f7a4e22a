// Panasonic RW2: the TIFF variant with the "IIU" header whose IFD0 holds Panasonic's own sensor
// tags; the parser fills the RW2 layout, and the decoder picks the block, word or strip decoder
// by the layout's format number.
#pragma once

#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/decompressors/panasonic.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// The strips of a strip-format layout, each with its bytes (ceil(coded bits / 8) from its data
// offset), x offset and width; the first strip whose bytes pass the end of the file ends the
// walk with Corrupt "{} bytes at {} past the end of the file".
RawResult<std::vector<PanasonicStrip>> rw2_strip_records(base::ByteView file,
                                                         const Rw2Layout& layout);

// The sensor samples of an RW2 layout (the list checks of the strip formats are made first by
// the dispatcher).
RawResult<RawImage> decode_rw2(base::ByteView file, const RawInfo& info, const Rw2Layout& layout,
                               const CancelFlag* cancel);

// The bytes decode_rw2 reads: the whole blocks of the block formats, the words of format 3, or
// the strips' coded bytes within the coded data's reach.
std::vector<StripRange> rw2_sensor_data(const Rw2Layout& layout);

}  // namespace trevanoke::raw
