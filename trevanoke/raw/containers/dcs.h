// Kodak DCS: the raw IFD's strip of Kodak-coded, 8-bit or lossless JPEG samples.
#pragma once

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// The samples of a DCS layout (the strip cut at the end of the file), through the layout's
// linearisation curve when it has one.
RawResult<RawImage> decode_dcs(base::ByteView file, const RawInfo& info, const CancelFlag* cancel);

}  // namespace trevanoke::raw
