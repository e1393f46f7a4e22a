// Pentax PEF (with the Samsung and Ricoh bodies whose maker note is Pentax-style): the parser of
// IFD0 and the Pentax maker note, the PEF layout, and the decoding of its Huffman-coded, packed
// and unpacked sensor data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/raw_types.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

struct PefLayout {
  std::optional<std::vector<uint8_t>> huffman_table;  // the maker note's tag 0x0220
  bool table_big_endian = false;
  uint64_t data_offset = 0;
  uint64_t data_size = 0;
  std::array<uint32_t, 4> black{};
  uint32_t width = 0, height = 0, bits = 12;
  uint32_t white = 0;
  bool big_endian = false;
};

// What the parser takes from a Pentax-style maker note.
struct PentaxNote {
  std::optional<std::vector<uint8_t>> huffman_table;
  bool big_endian = false;
  std::optional<std::string> style;
  std::optional<uint32_t> white;
  std::optional<float> iso;
  std::array<float, 4> as_shot{};
  std::array<std::array<float, 3>, 4> presets{};
  std::optional<std::array<uint32_t, 4>> black;
  std::optional<Rect> crop;
  uint32_t lens_code = 0;
};
std::optional<PentaxNote> pentax_maker_note(const tiff::TiffReader& reader);

// The Make starts with PENTAX, or with SAMSUNG or RICOH and the maker note is Pentax-style.
bool is_pef_file(const tiff::TiffReader& reader);

RawResult<RawInfo> parse_pef(const tiff::TiffReader& reader);

// The bytes decode_pef reads for the plan: the rows of plain samples, or the coded data's reach.
std::vector<StripRange> pef_sensor_data(const PefLayout& layout, DecodePlan plan);

RawResult<RawImage> decode_pef(base::ByteView file, const RawInfo& info, const PefLayout& layout,
                               const CancelFlag* cancel);

}  // namespace trevanoke::raw
