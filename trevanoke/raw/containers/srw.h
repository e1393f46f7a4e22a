// Samsung SRW: TIFF files of Samsung whose raw IFD holds unpacked, packed, block-coded,
// Huffman-coded or tile-coded sensor data; the Samsung maker note gives white balance and levels.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "trevanoke/raw/decompressors/packed.h"
#include "trevanoke/raw/raw_types.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

struct SrwLayout {
  PackedLayout packed;
  uint64_t data_offset = 0;
  uint64_t row_offsets = 0;  // srw-blocks: where the table of one u32 per row lies
  std::array<uint32_t, 4> black{};
  uint32_t width = 0, height = 0;
  uint32_t bits = 12;
  uint32_t white = 0;
};

struct SamsungNote {
  std::array<float, 4> as_shot{};
  std::array<std::array<float, 3>, 4> presets{};
  std::optional<std::array<uint32_t, 4>> black;
  std::optional<uint32_t> white;
};
// The IFD at the EXIF MakerNote's start (offsets relative to the note, the file's byte order).
std::optional<SamsungNote> samsung_maker_note(const tiff::TiffReader& reader);

// The first IFD with ImageWidth whose Compression lies within 32769..32773.
const tiff::TiffIfd* srw_raw_ifd(const tiff::TiffReader& reader);
bool is_srw_file(const tiff::TiffReader& reader);

RawResult<RawInfo> parse_srw(const tiff::TiffReader& reader);

// The bytes decode_srw reads for the plan: the rows of plain samples, or the coded data's reach
// (and the row table of srw-blocks).
std::vector<StripRange> srw_sensor_data(const SrwLayout& layout, DecodePlan plan);

RawResult<RawImage> decode_srw(base::ByteView file, const RawInfo& info, const SrwLayout& layout,
                               const CancelFlag* cancel);

}  // namespace trevanoke::raw
