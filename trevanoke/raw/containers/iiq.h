// Phase One IIQ: Phase One's own directory behind a stub TIFF header, and the raw data's rows.
#pragma once

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// The samples of an IIQ layout: Sv2 rows or 16-bit words; the L and S forms are refused.
RawResult<RawImage> decode_iiq(base::ByteView file, const RawInfo& info, const CancelFlag* cancel);

}  // namespace trevanoke::raw
