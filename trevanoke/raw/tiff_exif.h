// TIFF-level work shared by the TIFF-based container parsers: EXIF shot information, the EXIF
// colour filter pattern, the raw IFD and the recognition tests that pick a container parser.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "trevanoke/raw/raw_types.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

// Exposure time, f-number, ISO, focal lengths, lens model and EXIF pixel size from IFD0 and
// then the EXIF IFD (a later value wins), with the APEX fallbacks.
void read_exif_shot_info(const tiff::TiffReader& reader, RawInfo& info);

// The EXIF-form CFAPattern (41730): 2 × 2 dimensions and four indices 0 to 2.
std::optional<std::array<uint8_t, 4>> exif_cfa_pattern(const tiff::TiffReader& reader);

// The first IFD whose PhotometricInterpretation is 32803 and which holds ImageWidth and
// StripOffsets.
const tiff::TiffIfd* find_raw_ifd(const tiff::TiffReader& reader);

// ImageWidth and ImageLength of an IFD (first values): Corrupt "{family} width" or "{family}
// height" when absent, then the shared size limits.
RawResult<std::pair<uint32_t, uint32_t>> read_image_size(const tiff::TiffReader& reader,
                                                         const tiff::TiffIfd& ifd,
                                                         std::string_view family);
// IFD0's Make (at most 64 bytes) and Model (at most model_bytes) as written, and the flip code
// of its Orientation.
void read_ifd0_names(const tiff::TiffReader& reader, RawInfo& info, uint32_t model_bytes = 64);

// The offset and byte count of an IFD's only tile (TileOffsets and TileByteCounts when both are
// there) or else its only strip; nothing unless there is exactly one of each.
std::optional<std::pair<uint32_t, uint32_t>> single_tile_or_strip(const tiff::TiffReader& reader,
                                                                  const tiff::TiffIfd& ifd);

// IFD0's Make (at most 64 bytes), trimmed and upper-cased.
std::string tiff_make_upper(const tiff::TiffReader& reader);

bool is_erf_file(const tiff::TiffReader& reader);
bool is_fff_file(const tiff::TiffReader& reader);
bool is_nikon_make(const tiff::TiffReader& reader);
bool is_olympus_make(const tiff::TiffReader& reader, base::ByteView file);
// The make tests of the PEF, SRW and STI parsers; the parsers add their own further condition.
bool is_pentax_family_make(const tiff::TiffReader& reader);
bool is_samsung_make(const tiff::TiffReader& reader);
bool is_sinar_make(const tiff::TiffReader& reader);
bool is_kdc_file(const tiff::TiffReader& reader);
bool is_mos_file(const tiff::TiffReader& reader);
bool is_canon_make(const tiff::TiffReader& reader);
// Sony's make with a colour filter array IFD (ARW and SR2).
bool is_sony_raw_file(const tiff::TiffReader& reader);
// Kodak's make ("KODAK" or "EASTMAN KODAK") with a colour filter array IFD: the early KDC and
// the DCS files.
bool is_kodak_cfa_file(const tiff::TiffReader& reader);
// IFD0's Model names a DCS body ("DCS" anywhere in it, any case).
bool is_kodak_dcs_model(const tiff::TiffReader& reader);

}  // namespace trevanoke::raw
