// Olympus ORF: the TIFF-based raw of Olympus and OM Digital. The parser reads IFD0 and the
// Olympus maker note (white balance, colour matrix, black levels, valid bits, crop, lens, picture
// style, previews) and fills the ORF layout, whose packing tells the decoder how the samples are
// stored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/decompressors/packed.h"
#include "trevanoke/raw/raw_types.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

enum class OrfPacking : uint8_t {
  kCompressed = 0,  // the Olympus codec
  kPacked = 1,      // packed rows
  kFields = 2,      // packed rows stored as two interlaced fields
  kWords = 3,       // one 16-bit word per sample
};

struct OrfLayout {
  OrfPacking packing = OrfPacking::kCompressed;
  bool big_endian = false;
  PackedLayout packed;  // packings 1 and 2
  uint64_t data_offset = 0;
  std::array<uint32_t, 4> black{};
  uint32_t bits = 12;  // valid bits per sample
  uint32_t width = 0, height = 0;
  uint32_t white = 0;
};

// The Olympus maker note: a reader over it, its main IFD and the sub-IFDs of tags 0x2020,
// 0x2010 and the processing one (0x2040, else 0x3000).
struct OlympusNote {
  tiff::TiffReader reader;
  std::optional<tiff::TiffIfd> camera_settings;  // 0x2020
  std::optional<tiff::TiffIfd> equipment;        // 0x2010
  std::optional<tiff::TiffIfd> processing;       // 0x2040 or 0x3000
  bool processing_is_2040 = false;
};
std::optional<OlympusNote> olympus_maker_note(const tiff::TiffReader& reader);

// The crop of aspect num : den inside (x, y, w, h), centred; nothing for 4:3 or a zero term.
std::optional<Rect> aspect_crop(const Rect& crop, uint32_t num, uint32_t den);

// XYZ to camera from the maker note's camera-to-sRGB matrix and the white-balance multipliers,
// or nothing when a row sum is zero, an inversion fails or a value is not finite.
std::optional<std::array<float, 9>> olympus_camera_matrix(const std::array<double, 9>& matrix,
                                                          const std::array<double, 3>& wb);

// The JPEG some cameras store after two-field data: (offset within the block, length to its
// end), or nothing.
std::optional<std::pair<uint64_t, uint64_t>> find_jpeg_after_fields(base::ByteView data,
                                                                    uint64_t offset, uint32_t bits,
                                                                    bool filler, uint32_t width,
                                                                    uint32_t height);

RawResult<RawInfo> parse_orf(const tiff::TiffReader& reader);

RawResult<RawImage> decode_orf(base::ByteView file, const OrfLayout& layout,
                               const CancelFlag* cancel);

// The bytes decode_orf reads: the rows its packing stores, or the coded data's reach.
std::vector<StripRange> orf_sensor_data(const OrfLayout& layout);

}  // namespace trevanoke::raw
