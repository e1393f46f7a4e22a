// Small probes over TIFF directories and JPEG segments that the container parsers ask: tag
// pairs, the kinds of image a file's directories hold, preview lists and colour filter
// patterns. None fails: a missing or unreadable tag makes a value absent or the answer no.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "trevanoke/raw/raw_types.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

using tiff::TiffIfd;
using tiff::TiffReader;

// First values of tags 1007 and 1008 (Kodak DCS black levels).
std::pair<std::optional<uint32_t>, std::optional<uint32_t>> read_dcs_level_tags(
    const TiffReader& reader, const TiffIfd& ifd);
// First values of tags 523 and 524 (Epson maker note).
std::pair<std::optional<uint32_t>, std::optional<uint32_t>> read_epson_tag_pair(
    const TiffReader& reader, const TiffIfd& ifd);

// Some IFD with Compression 65000 and PhotometricInterpretation 2 or 6.
bool has_kodak_compressed_rgb_ifd(const TiffReader& reader, std::span<const TiffIfd> ifds);
// Some IFD with NewSubFileType bit 0 set, Compression 7, PhotometricInterpretation 2 or 6 and
// a non-zero strip byte count.
bool has_reduced_jpeg_ifd(const TiffReader& reader, std::span<const TiffIfd> ifds);
// The same test for lossless JPEG RGB previews.
bool has_ljpeg_rgb_preview(const TiffReader& reader, std::span<const TiffIfd> ifds);
// Some IFD holds an uncompressed 8-bit RGB or YCbCr image.
bool has_uncompressed_rgb_preview(const TiffReader& reader);

// Whether every frame component's id (byte 0 of each 3-byte record) is among the scan's
// component selectors (bytes 1, 3, 5 ... of the SOS payload, as many as its byte 0 says).
bool scan_covers_frame_components(std::span<const uint8_t> frame_components,
                                  std::span<const uint8_t> sos_payload);

// CFAPattern (33422) when exactly 4 bytes, the first three at most 2 and the fourth below 3;
// else red, green, green, blue; with the second greens relabelled.
CfaLayout tiff_cfa_pattern(const TiffReader& reader, const TiffIfd& ifd);

// The previews the IFDs' strips and JPEG interchange tags point at (absolute offsets).
std::vector<EmbeddedPreview> collect_tiff_previews(const TiffReader& reader);

// The fixed Huffman table of Samsung srw-huffman files: 4096 entries (code length, difference
// size) indexed by the next 12 bits.
struct HuffmanTable12 {
  std::array<std::array<uint8_t, 2>, 4096> entries{};
};
const HuffmanTable12& samsung_huffman_table();

}  // namespace trevanoke::raw
