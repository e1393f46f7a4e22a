// Nikon NEF (and NRW) files: the parser, the Nikon maker note reader and the pieces the
// partial-read planner and the tests use (strip list, colour filter layout, levels, the pixel
// count of an embedded JPEG).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/decompressors/nef.h"
#include "trevanoke/raw/raw_error.h"
#include "trevanoke/raw/raw_types.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

// How the maker note's colour-balance block (note tag 20) is stored, which tells a few bodies'
// plain row orders apart.
enum class NikonBalanceForm : uint8_t { kNone, kLong, kNrw };

// What the Nikon maker note gives the NEF parser. Every item is optional; a note that is
// missing or cannot be read gives this record at its defaults.
struct NikonMakerNote {
  std::vector<EmbeddedPreview> previews;
  std::optional<std::string> look_name;
  std::optional<NefCompression> compression;
  std::optional<std::array<uint32_t, 4>> black_14bit;  // red, green, blue, second green
  std::optional<std::array<uint32_t, 3>> black_16bit;  // first, second, third
  std::optional<uint32_t> black_single;
  std::optional<uint32_t> nef_compression;  // note tag 147
  NikonBalanceForm balance = NikonBalanceForm::kNone;
  std::optional<float> iso;
  std::optional<std::array<float, 4>> as_shot;  // red, green, blue, second green
  // Daylight, shade, cloudy, tungsten (red, green, blue as recorded); zeros where none.
  std::array<std::array<float, 3>, 4> wb_presets{};
  std::optional<std::array<float, 4>> lens_range;
  uint32_t maker_value = 0;
  std::array<uint8_t, 20> maker_group{};
  uint8_t color_space = 2;
  std::optional<Rect> crop;  // left, top, width, height
  // The crop mode's scale on the sensor's frame (nikon_crop_multiplier); none when off.
  std::optional<float> crop_multiplier;
};

// The maker note's crop record (tag 0x001B: mode, full width and height, cropped width and
// height, left and top) as a crop multiplier: for a crop mode (mode not 0) the smaller of the
// full-to-cropped width and height ratios, when it is above 1. A crop that keeps one side whole
// (5:4, 1:1, 16:9) gives none: what it changes is the aspect ratio, which the crop-factor rules
// read from the photo's frame.
std::optional<float> nikon_crop_multiplier(std::span<const uint32_t> crop);

// The Nikon maker note of the EXIF IFD (the "Nikon" note with its own TIFF block, or the older
// forms without one), read for the cleaned model name. Never fails.
NikonMakerNote nikon_nef_maker_note(base::ByteView file, const tiff::TiffReader& reader,
                                    std::string_view cleaned_model);

// The raw IFD's strips as absolute (offset, byte count) pairs, or Corrupt "NEF strip offsets",
// "NEF strip counts" or "NEF strips".
RawResult<std::vector<StripRange>> nef_strip_layout(const tiff::TiffReader& reader,
                                                    const tiff::TiffIfd& ifd);

// The raw IFD's 2 × 2 colour filter layout (red, green, green, blue without a CFAPattern), or
// Unsupported "NEF with a four-color CFA".
RawResult<CfaLayout> nef_cfa(const tiff::TiffReader& reader, const tiff::TiffIfd& ifd);

// The black and white levels the camera facts give for the file (make and model as written,
// sensor size, ISO) at that bit depth.
struct NefFactsLevels {
  std::optional<uint32_t> black;
  std::optional<uint32_t> white;
};
NefFactsLevels nef_facts_levels(const RawInfo& info, uint32_t bits);

// Four black levels (by colour index) and the white level: the maker note's blacks in the first
// form it gives (scaled to the data's bits), else the facts'; the facts' white, else full scale.
struct NefLevels {
  std::array<uint32_t, 4> black{};
  uint32_t white = 0;
};
NefLevels nef_levels(const RawInfo& info, const NikonMakerNote& note, uint32_t bits,
                     uint32_t scale_bits);

// Height × width of the first frame header of the JPEG at [offset, offset + length) of the file,
// 0 when it cannot be found within those bytes.
uint64_t nef_jpeg_pixel_count(base::ByteView file, uint64_t offset, uint64_t length);

// The whole parse: names, geometry, plan, packing, colour filter layout, white balance, crop,
// shot information, previews and levels.
RawResult<RawInfo> parse_nef(base::ByteView file, const tiff::TiffReader& reader);

}  // namespace trevanoke::raw
