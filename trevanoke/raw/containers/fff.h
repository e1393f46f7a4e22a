// Hasselblad 3FR and FFF: TIFF files of Hasselblad whose colour filter array IFD holds one strip
// of 16-bit words or of Hasselblad's lossless-compressed data; the maker note's sensor and
// coating codes name the camera and its sensor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/raw/raw_types.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

struct FffLayout {
  uint64_t data_offset = 0;
  uint64_t data_size = 0;
  uint32_t width = 0, height = 0;
  uint32_t black = 0;
  uint32_t white = 0;  // 96 % of the file's WhiteLevel
  bool big_endian = false;
};

struct HasselbladNote {
  std::optional<uint32_t> sensor_code;   // tag 17
  std::optional<uint32_t> coating_code;  // tag 22
};
// The IFD at the EXIF MakerNote's offset (more than 4 bytes of value), same block and order.
std::optional<HasselbladNote> hasselblad_maker_note(const tiff::TiffReader& reader);

// Sensor megapixels of the known sensor codes.
std::optional<uint32_t> hasselblad_sensor_megapixels(std::optional<uint32_t> sensor_code);

// The sensor name "{megapixels}MP" (with "-{code}" for codes of 15 and above), the coating
// ("Uncoated", "Coated", "Coated5", "Coated6") and " II" for a model of that generation (its
// text ends in " II" or IFD0 holds tag 50457); nothing when a code is unknown.
std::optional<std::string> hasselblad_profile_name(std::optional<uint32_t> sensor_code,
                                                   std::optional<uint32_t> coating_code,
                                                   std::string_view model, bool has_tag_50457);

RawResult<RawInfo> parse_3fr(const tiff::TiffReader& reader);

RawResult<RawImage> decode_3fr(base::ByteView file, const RawInfo& info, const FffLayout& layout,
                               const CancelFlag* cancel);

// The bytes decode_3fr reads for the plan: its rows of 16-bit words, or the coded data's reach.
std::vector<StripRange> fff_sensor_data(const FffLayout& layout, DecodePlan plan);

}  // namespace trevanoke::raw
