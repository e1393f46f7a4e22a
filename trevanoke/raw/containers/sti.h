// Sinar STI: a TIFF whose raw IFD holds one uncompressed 16-bit colour filter image; the as-shot
// balance is a "Neutral" line of a text the camera writes into a private IFD0 tag.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "trevanoke/raw/raw_types.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

struct StiLayout {
  uint64_t data_offset = 0;
  uint64_t data_size = 0;
  uint32_t width = 0, height = 0;
  bool big_endian = false;
};

// The first IFD whose PhotometricInterpretation is 32803 and which holds ImageWidth.
const tiff::TiffIfd* sti_raw_ifd(const tiff::TiffReader& reader);
// Sinar's make with such an IFD.
bool is_sti_file(const tiff::TiffReader& reader);
// The three positive finite numbers of the first "Neutral " line of tag 0xC517, else of 0xC516.
std::optional<std::array<float, 3>> sti_neutral(const tiff::TiffReader& reader);

RawResult<RawInfo> parse_sti(const tiff::TiffReader& reader);

RawResult<RawImage> decode_sti(base::ByteView file, const StiLayout& layout,
                               const CancelFlag* cancel);

// The bytes decode_sti reads: its rows of 16-bit words.
std::vector<StripRange> sti_sensor_data(const StiLayout& layout);

}  // namespace trevanoke::raw
