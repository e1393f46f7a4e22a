// Epson ERF and Mamiya MEF: TIFF files of Seiko Epson or Mamiya whose colour filter array IFD
// holds 12-bit packed sensor data (with a filler byte after every 15 bytes in Epson's form).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "trevanoke/raw/decompressors/packed.h"
#include "trevanoke/raw/raw_types.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

struct ErfLayout {
  PackedLayout packed;  // group 1, 12 bits, filler 1 (ERF) or 0 (MEF)
  uint64_t data_offset = 0;
  std::array<uint32_t, 4> black{};  // by 2 × 2 filter position
  uint32_t width = 0, height = 0;
  uint32_t white = 0;
};

// What the Epson maker note gives the parser.
struct EpsonNote {
  std::optional<EmbeddedPreview> preview;  // block offset and length
  std::array<float, 4> as_shot{};          // zeros when absent
  std::optional<std::array<uint32_t, 4>> black;
  std::optional<std::pair<uint32_t, uint32_t>> crop_size;
};
// MakerNote of the EXIF IFD beginning "EPSON" and a NUL, its IFD 8 bytes after that start.
std::optional<EpsonNote> epson_maker_note(const tiff::TiffReader& reader);

RawResult<RawInfo> parse_erf(const tiff::TiffReader& reader);

RawResult<RawImage> decode_erf(base::ByteView file, const ErfLayout& layout,
                               const CancelFlag* cancel);

// The bytes decode_erf reads: its rows.
std::vector<StripRange> erf_sensor_data(const ErfLayout& layout);

}  // namespace trevanoke::raw
