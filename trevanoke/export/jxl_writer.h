// JPEG XL exports: codestreams from libjxl (lossless at 8 or 16 bits, lossy 8-bit sRGB, lossy
// 16-bit PQ or HLG for HDR), the image header written bit by bit and swapped in where the encoder's
// own header is the expected one, and the box container with the Exif, XMP and level boxes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "trevanoke/base/error.h"

namespace trevanoke::exports {

struct JxlCodestream {
  std::vector<uint8_t> bytes;
  uint8_t level = 5;
};

// Bit 0: an HDR colour encoding with tone mapping; bits 8-15 primaries (1 sRGB/Rec. 709,
// 9 Rec. 2020, 11 Display P3); bits 16-23 transfer (13 sRGB, 16 PQ, 18 HLG); bits 32-63 the
// intensity target in nits as a float. 0 is SDR sRGB.
using JxlColour = uint64_t;
JxlColour jxl_hdr_colour(uint8_t primaries, uint8_t transfer, float intensity_target);

// The reference encoder's mapping from quality (0 counts as 1) to Butteraugli distance.
float jxl_distance_from_quality(uint8_t quality);
// A positive finite value as half-precision bits, rounded up.
uint16_t jxl_half_bits_up(float value);

// Header variants: 0 the encoder's lossless header (explicit sRGB), 1 the program's, 2 a lossy
// (XYB) codestream's.
std::vector<uint8_t> write_jxl_header(uint32_t width, uint32_t height, uint32_t bits,
                                      JxlColour colour, uint8_t variant);
inline constexpr std::string_view kJxlHeaderMismatch =
    "The JPEG XL encoder's header is not the one Trevanoke replaces";
base::Result<std::vector<uint8_t>> replace_jxl_header(std::span<const uint8_t> codestream,
                                                      std::span<const uint8_t> expected,
                                                      std::span<const uint8_t> replacement);

using JxlSamples = std::variant<std::span<const uint8_t>, std::span<const uint16_t>>;

// The codestream of RGB samples (three a pixel). Lossless: the encoder is told the wanted colour
// and its header is swapped for the program's when it is the expected variant-0 header; any
// other header the encoder wrote is kept as it is (it declares the same colour). Lossy: 8-bit
// SDR only.
base::Result<JxlCodestream> encode_jxl_codestream(uint32_t width, uint32_t height,
                                                  const JxlSamples& samples, JxlColour colour,
                                                  bool lossy, float distance);

// The codestream of 8-bit grey samples (one a pixel), lossless or lossy at `distance`: a gain map.
base::Result<JxlCodestream> encode_jxl_grey_codestream(uint32_t width, uint32_t height,
                                                       std::span<const uint8_t> samples, bool lossy,
                                                       float distance);

// The lossy HDR road: 16-bit signal samples of `transfer` (PQ 16 or HLG 18), encoded from that
// transfer, whose codestream header declares it (the encoder writes it).
base::Result<JxlCodestream> lossy_hdr_codestream(uint32_t width, uint32_t height,
                                                 std::span<const uint16_t> signal,
                                                 uint8_t primaries, uint8_t transfer,
                                                 float intensity_target, float distance);

// Signature, ftyp, jxll (level 10), Exif (always), xml (with XMP), jhgm (with a gain map), jxlc.
base::Result<std::vector<uint8_t>> write_jxl_container(
    const JxlCodestream& codestream, std::span<const uint8_t> exif,
    std::optional<std::string_view> xmp, std::optional<std::span<const uint8_t>> gain_map);

base::Status append_jxl_box(std::vector<uint8_t>& file, std::string_view type,
                            std::initializer_list<std::span<const uint8_t>> parts);

}  // namespace trevanoke::exports
