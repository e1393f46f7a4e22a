// The DNG container: the probe, the parser that reads a DNG's metadata into a RawInfo with its
// DngLayout (levels, strips or tiles, linearisation, opcode lists, transparency mask), the
// decoder branch that turns the layout into samples, and the helpers of partial reads and of
// the reduced decode (data ranges, the linear-raw preview IFD, white per sample).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/decompressors/dng_tiles.h"
#include "trevanoke/raw/dng_opcodes.h"
#include "trevanoke/raw/raw_types.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

// The DNG kind of ContainerLayout.
struct DngLayout {
  std::vector<double> black_level;    // BlackLevel, repeat rows × columns × samples
  std::vector<double> black_delta_h;  // one value per column
  std::vector<double> black_delta_v;  // one value per row
  std::vector<uint32_t> white_level;  // one value per sample (may be shorter or empty)
  std::vector<DngTileRange> tiles;    // strips or tiles in file order, absolute offsets
  std::vector<uint16_t> linearization;
  std::vector<DngOpcode> opcodes1;
  std::vector<DngOpcode> opcodes2;
  uint32_t tile_width = 0;                // strips: the image width
  uint32_t tile_height = 0;               // strips: the rows per strip
  std::shared_ptr<const DngLayout> mask;  // the transparency mask image
  uint32_t repeat_present = 0;
  uint32_t repeat_rows = 1, repeat_cols = 1;
  uint32_t samples_per_pixel = 1;
  uint32_t width = 0, height = 0;
  uint32_t bits_per_sample = 1;
  uint32_t compression = 1;
  uint32_t sample_format = 1;
  uint32_t predictor = 1;
  uint8_t little_endian = 1;
};

// The black level of each colour (index 0 to 3) at the visible area's first 2 × 2 cells, as the
// decode sets it: BlackLevel through its repeat pattern, rounded; zeros when the file has none.
std::array<uint32_t, 4> dng_black_per_colour(const RawInfo& info, const DngLayout& layout);

// The tile decoders' parameter record of a layout (it borrows the layout's tile list).
DngImageParams dng_image_params(const DngLayout& layout);

// IFD0 holds DNGVersion (50706).
bool is_dng_file(const tiff::TiffReader& reader);

// Reads a DNG (the whole file's bytes; the reader over its TIFF block at offset 0).
RawResult<RawInfo> parse_dng(base::ByteView file, const tiff::TiffReader& reader);

// The strip or tile grid of one IFD.
struct DngTileGrid {
  uint32_t tile_width = 0;
  uint32_t tile_height = 0;
  std::vector<DngTileRange> tiles;
};
RawResult<DngTileGrid> dng_strips_or_tiles(const tiff::TiffReader& reader, const tiff::TiffIfd& ifd,
                                           uint32_t width, uint32_t height,
                                           uint32_t samples_per_pixel);

// The colour filter layout of a CFA IFD.
RawResult<CfaLayout> dng_cfa_layout(const tiff::TiffReader& reader, const tiff::TiffIfd& ifd);

// The full-resolution transparency mask that accompanies a raw image of this size, if any.
std::optional<DngLayout> find_dng_transparency_mask(const tiff::TiffReader& reader, uint32_t width,
                                                    uint32_t height);

// The data of the block with a 4-byte tag in DNGPrivateData written by a DNG converter
// ("Adobe", NUL, then blocks of tag, big-endian length and data).
std::optional<base::ByteView> dng_private_block(base::ByteView data, std::string_view tag);

// The first value of a SHORT tag of a Fujifilm maker note ("FUJIFILM", its IFD at the
// little-endian offset at byte 8), or nothing.
std::optional<uint32_t> fuji_maker_note_header(base::ByteView note, uint16_t tag);

// The film simulation a Fujifilm maker note records (a monochrome one from tag 0x1003, the
// colour ones from tag 0x1401), by the cameras' menu names, or nothing.
std::optional<std::string> fuji_film_simulation_name(base::ByteView note);

// The exposure bias that a DNG converter keeps of a Fujifilm RAF header (the "RAF " private
// block: "MM", a big-endian offset o, the directory's length at o + 6 and the directory at
// o + 10, whose tag 0x9650 holds a signed numerator and an unsigned denominator), or nothing.
std::optional<float> raf_header_exposure_bias(base::ByteView data);

// The DNG branch of decode_raw_pixels: the samples of every compression a DNG carries, with
// the linearisation table applied and the black and white levels set (VC-5 is refused).
RawResult<RawImage> decode_dng(base::ByteView file, const RawInfo& info, const CancelFlag* cancel);

// decode_dng with its rows handed to `sink` in bands (decode_dng_image_in_bands) and the
// RawImage's geometry and levels returned with empty sample planes; each tile's bytes are read
// through `reader` when one is given. Float images are refused (Unsupported): they decode whole.
RawResult<RawImage> decode_dng_in_bands(base::ByteView file, const RawInfo& info,
                                        uint32_t band_rows, const SampleBandSink& sink,
                                        const CancelFlag* cancel,
                                        const SensorDataReader* reader = nullptr);
// The geometry and levels decode_dng_in_bands gives the file, known from its layout before the
// decode; nothing when it does not take the file (a float image, VC-5 data).
std::optional<RawImage> dng_banded_levels(const RawInfo& info);

// Partial reads: the out-of-line values of the strip and tile arrays, linearisation tables and
// opcode lists of every IFD (5 to 4 MiB each), absolute.
std::vector<tiff::ByteRange> dng_data_ranges(const tiff::TiffReader& reader);

// The reduced-resolution linear-raw preview best suited to a requested size, with the visible
// rectangle of its ActiveArea; nothing when none fits.
struct DngPreviewLayout {
  DngLayout layout;
  Rect visible;
};
std::optional<DngPreviewLayout> dng_metadata(const tiff::TiffReader& reader, const RawInfo& info,
                                             uint32_t requested_size);

// The white level of each sample of a pixel (the last WhiteLevel value repeats; without one,
// 1 for floats and 2^bits − 1 for integers).
std::vector<uint32_t> dng_white_per_sample(const DngLayout& layout);

}  // namespace trevanoke::raw
