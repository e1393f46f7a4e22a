// Sony ARW files: the parser, the reader of Sony's encrypted private directory (levels and white
// balance), and the test that tells ARW6 tiles from the older codings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/raw_error.h"
#include "trevanoke/raw/raw_types.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

// The levels and white balance of Sony's private directory (the SR2 sub-IFD, stored encrypted
// behind IFD0's DNGPrivateData), and the lens type, creative style, aspect ratio and colour
// space of the EXIF maker note.
// Each item optional; a directory or note that cannot be read gives none.
struct SonyMakerNote {
  std::optional<std::array<uint32_t, 4>> black;  // by colour index
  std::optional<uint32_t> white;
  std::optional<std::array<float, 4>> as_shot;  // red, green, blue, second green
  std::optional<uint32_t> lens_type;            // note tag 0xB027, the lens code
  std::optional<std::string> creative_style;    // note tag 0xB020, the look name
  // The camera settings (note tag 0x0114) record a 16:9 picture; the native 3:2 gives no crop.
  bool wide_aspect = false;
  std::optional<uint8_t> color_space;  // the camera settings' 0 sRGB or 1 Adobe RGB
};
SonyMakerNote sony_maker_note(base::ByteView file, const tiff::TiffReader& reader);

// Sony's private-directory cipher: XORs `data` (a whole number of 32-bit words) in place with the
// key stream of `key`. Applying it twice restores the bytes.
void sony_decrypt(std::span<uint8_t> data, uint32_t key);

// Whether the strip begins with an ARW6 tile table whose first tile header carries the ARW6
// picture word.
bool looks_like_arw6(base::ByteView strip);

RawResult<RawInfo> parse_arw(base::ByteView file, const tiff::TiffReader& reader);

// Decodes the samples of a parsed ARW file (its layout's first strip, cut at the end of the
// file, or for arw-ljpeg every strip as one lossless JPEG tile) by its plan, with the curves
// applied and the file's levels; the visible area is left to the caller. The caller has checked the
// image size and that the strip starts inside the file.
RawResult<RawImage> decode_arw(base::ByteView file, const RawInfo& info, const ArwLayout& layout,
                               const CancelFlag* cancel);

struct BandRequest;

// decode_arw with the samples handed in bands of rows (row_bands.h) instead of kept: the image
// returned has no samples. Curve-coded, plain and packed rows decode only the band's rows (the
// curve-coded ones in parallel runs), lossless JPEG data a band of whole tile rows at a time (its
// tiles in parallel); the first coding (down whole columns) and ARW6 (tiles anywhere) are
// Unsupported here.
RawResult<RawImage> decode_arw_in_bands(base::ByteView file, const RawInfo& info,
                                        const ArwLayout& layout, const BandRequest& bands,
                                        const CancelFlag* cancel);

// The bytes decode_arw reads for the plan: the first strip's rows of plain samples or its coded
// data, or the lossless JPEG tiles together, within what the sensor can need.
std::vector<StripRange> arw_sensor_data(const ArwLayout& layout, DecodePlan plan);

}  // namespace trevanoke::raw
