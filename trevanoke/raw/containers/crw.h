// Canon CRW: a CIFF heap ("HEAPCCDR" at byte 6) whose entries give the camera's names, the
// sensor's size and borders, the decoder's table set, the capture time, the embedded JPEG and
// the raw data: 64-sample blocks coded like JPEG blocks, with an optional array of two low bits a
// sample before them.
#pragma once

#include <cstdint>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

struct CrwLayout {
  uint64_t data_offset = 0;  // the raw data entry
  uint64_t data_size = 0;
  uint64_t compressed_offset = 0;  // from the data's start, after the low bits when there are any
  bool low_bits = false;           // W × H / 4 bytes at the data's start
  uint32_t width = 0, height = 0;
  uint32_t table_set = 0;
};

RawResult<RawInfo> parse_crw(base::ByteView file);

RawResult<RawImage> decode_crw(base::ByteView file, const RawInfo& info, const CrwLayout& layout,
                               const CancelFlag* cancel);

}  // namespace trevanoke::raw
