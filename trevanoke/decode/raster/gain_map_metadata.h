// The parameters of an HDR gain map and their two readers: ISO 21496-1 binary metadata and
// Adobe's `hdrgm` XMP (with extended XMP joined from its chunks). A reader gives the record or a
// short refusal label ("damaged gain-map", "version {} gain-map", "HDR-base gain-map").
#pragma once

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/base/byte_reader.h"

namespace trevanoke::decode {

// A result or a gain-map refusal label.
template <class T>
using GainMapResult = std::expected<T, std::string>;

inline const std::string kDamagedGainMap = "damaged gain-map";

struct GainMapChannel {
  float gain_map_min = 0;
  float gain_map_max = 0;
  float gamma = 1;
  float offset_sdr = 0;
  float offset_hdr = 0;
  friend bool operator==(const GainMapChannel&, const GainMapChannel&) = default;
};

struct GainMapMetadata {
  std::array<GainMapChannel, 3> channels{};
  bool use_base_colour_space = true;
  friend bool operator==(const GainMapMetadata&, const GainMapMetadata&) = default;
};

using HdrgmProperties = std::map<std::string, std::vector<std::string>>;

GainMapResult<GainMapMetadata> gain_map_metadata_from_iso(base::ByteView bytes);
std::optional<HdrgmProperties> read_hdrgm_properties(base::ByteView bytes);
GainMapResult<GainMapMetadata> gain_map_metadata_from_xmp(const HdrgmProperties& properties);
GainMapResult<std::vector<std::uint8_t>> assemble_extended_xmp(
    const std::vector<base::ByteView>& chunks, base::ByteView guid);

}  // namespace trevanoke::decode
