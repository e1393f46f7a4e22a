// The metadata and containers of gain-map exports: the gain map's hdrgm XMP, the ISO 21496-1
// binary block and its APP2 segments, the primary image's XMP with the gain-map version and the
// container directory, the Multi-Picture index joining primary and gain map into one JPEG, and
// the gain-map bundle of a JPEG XL "jhgm" box.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/base/error.h"

namespace trevanoke::exports {

// The parameters of one gain map, all in log2 units.
struct GainMapParams {
  float gain_map_min = 0.0f;      // the log2 ratio gain byte 0 stands for
  float gain_map_max = 0.0f;      // the log2 ratio gain byte 255 stands for
  float hdr_capacity_min = 0.0f;  // headroom from which the map starts to apply
  float hdr_capacity_max = 0.0f;  // headroom at which it applies fully
};

inline constexpr std::string_view kHdrgmNamespace = "http://ns.adobe.com/hdr-gain-map/1.0/";
inline constexpr std::string_view kContainerNamespace =
    "http://ns.google.com/photos/1.0/container/";
inline constexpr std::string_view kContainerItemNamespace =
    "http://ns.google.com/photos/1.0/container/item/";
// The signature of ISO 21496-1 APP2 payloads (28 bytes with its zero byte).
inline constexpr std::string_view kIso21496Signature = "urn:iso:std:iso:ts:21496:-1";
inline constexpr std::size_t kIso21496BlockSize = 61;
inline constexpr std::size_t kMpfPayloadSize = 86;

// v × 65536 rounded half away from zero, saturated to 32 bits (NaN gives 0): the numerator every
// form writes over the denominator 65536.
int32_t gain_map_fixed(float v);
// The fraction n / 65536 in the shortest decimal that reads back as the same double, without
// exponent or trailing zeros.
std::string gain_map_decimal(int32_t n);

// The gain map JPEG's XMP packet.
std::string hdrgm_description(const GainMapParams& params);
// The 61-byte ISO 21496-1 metadata block.
std::array<uint8_t, kIso21496BlockSize> iso21496_metadata_block(const GainMapParams& params);
// The encoded gain map with its APP1 hdrgm XMP and APP2 ISO 21496-1 segments.
base::Result<std::vector<uint8_t>> gain_map_jpeg_segments(std::span<const uint8_t> gain_map_jpeg,
                                                          const GainMapParams& params);
// The primary image's XMP: the export packet (or a new one) with the gain-map version and the
// container directory naming a gain map of `gain_map_length` bytes.
base::Result<std::string> primary_gain_map_xmp(const std::optional<std::string>& xmp,
                                               uint64_t gain_map_length);
// The Multi-Picture index payload; the gain map's offset counts from the index's byte-order mark.
std::array<uint8_t, kMpfPayloadSize> mpf_segment(uint32_t primary_size, uint32_t gain_map_size,
                                                 uint32_t gain_map_offset);
// The primary with its ISO 21496-1 version segment and Multi-Picture index, the gain map after it.
base::Result<std::vector<uint8_t>> join_gain_map_jpeg(std::span<const uint8_t> primary,
                                                      std::span<const uint8_t> gain_map);
// The payload of a JPEG XL "jhgm" box.
base::Result<std::vector<uint8_t>> jxl_gain_map_bundle(std::span<const uint8_t> metadata,
                                                       std::span<const uint8_t> codestream);

}  // namespace trevanoke::exports
