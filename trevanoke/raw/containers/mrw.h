// Minolta MRW: a header and a directory of named blocks (the sensor description PRD, the white
// balance WBG, the settings RIF and a TIFF block TTW with the EXIF data), the sensor data after
// the directory.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/raw_types.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

struct MrwBlocks {
  bool has_ttw = false;
  uint64_t ttw_offset = 0, ttw_length = 0;
  uint64_t data_offset = 0;
  std::optional<base::ByteView> prd;  // 24 bytes
  std::optional<base::ByteView> wbg;  // 12 bytes
  std::optional<base::ByteView> rif;  // 16 bytes
};

// The block directory; Corrupt only when a read passes the end of the file.
RawResult<MrwBlocks> mrw_blocks(base::ByteView file);

// The preview a maker note of the EXIF IFD points at, in the form MRW files use: tags 136 and
// 137 (offset and length), else the out-of-line value of tag 129. Absolute offset and length.
std::optional<std::pair<uint64_t, uint64_t>> makernote_preview_location(
    const tiff::TiffReader& reader);

struct MrwLayout {
  uint64_t data_offset = 0;
  uint32_t width = 0, height = 0;
  bool packed = true;  // 12-bit packed rows; else 16-bit big-endian words
  uint32_t white = 0;
};

RawResult<RawInfo> parse_mrw(base::ByteView file);

RawResult<RawImage> decode_mrw(base::ByteView file, const MrwLayout& layout,
                               const CancelFlag* cancel);

// The bytes decode_mrw reads: its rows.
std::vector<StripRange> mrw_sensor_data(const MrwLayout& layout);

}  // namespace trevanoke::raw
