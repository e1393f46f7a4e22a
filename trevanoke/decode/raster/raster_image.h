// A non-raw photo opened for reading: the decoder, and everything that decides how its pixels
// are to be read (ICC profile, colour description and peak of scene-referred images, gain map,
// a film scanner's linear HDR marker, orientation, and a note on a feature shown only in part).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "trevanoke/decode/raster/colour_management.h"
#include "trevanoke/decode/raster/gain_map.h"
#include "trevanoke/decode/raster/pixel_decoder.h"
#include "trevanoke/decode/raster/raster_colour.h"
#include "trevanoke/decode/raster/sniff.h"
#include "trevanoke/tiff/ifd_reader.h"

namespace trevanoke::decode {

struct RasterImage {
  std::optional<IccProfile> icc_profile;
  std::optional<std::string> unsupported_feature;
  bool scene_referred = false;
  float peak = 1.0f;
  std::optional<GainMapLocation> gain_map;
  std::unique_ptr<PixelDecoder> decoder;
  RasterColour colour;
  bool linear_hdr_scan = false;
  RasterContainer container = RasterContainer::kGeneral;
  std::uint8_t orientation = 0;
  std::uint8_t coded_orientation = 1;
  FileBytes bytes;  // the file, for the gain map and the infrared page
  // A TIFF's or PNG's open file, which its decoder (and a TIFF's infrared page's reader) read
  // where they lie: `bytes` then holds only the file's first part (a PNG's chunks before its
  // image data).
  std::shared_ptr<const base::RegularFile> file;
};

// The sentence a development refused for the feature `note` (RasterImage::unsupported_feature)
// fails with: what could not be done and why, the note named in it.
std::string unsupported_feature_error(const std::string& note);

// The grey that transparent pixels show over, in the image's own encoding (half of full scale):
// neither the dark page nor white, so dark and light artwork with transparency both stay visible.
inline constexpr float kTransparencyBackground = 0.5f;
// The decoder as it is, or, for a colour type with an alpha channel, one whose rows come out
// composited over kTransparencyBackground (and opaque).
std::unique_ptr<PixelDecoder> with_alpha_composited(std::unique_ptr<PixelDecoder> decoder);

// A TIFF or PNG is read where it lies in the file (open_tiff_file, open_png_file), never
// whole; any other file is read whole (at most RasterLimits::kMaxFileBytes, as those are too).
Result<RasterImage> decode_raster(const std::string& path, bool preview,
                                  std::uint32_t preview_size);
// As decode_raster over bytes already read.
Result<RasterImage> decode_raster_bytes(FileBytes bytes, const std::string& path, bool preview,
                                        std::uint32_t preview_size);

// The bytes of a file that decode_raster's facts (not its pixels) come from: of a JPEG whose
// primary image names no gain map, a first part that holds its markers up to its first scan
// header whole (the frame, EXIF, XMP, ICC and Multi-Picture segments); of a PNG, a first part
// that holds its chunks up to its first image data chunk; of an AVIF or HEIF file, its top-level
// boxes other than the media data, read where they lie (ftyp and meta) and joined; the whole
// file otherwise (another format, a gain map to find, a HEIF grid described in the media data,
// metadata past 32 MiB, or a walk that meets anything but well-formed segments, chunks or boxes
// before what it looks for). decode_raster_bytes over them, without a preview, gives what
// decode_raster gives, except that its decoder has no pixel data to read. Errors as
// read_whole_file's.
Result<FileBytes> read_raster_header(const std::string& path);
// What decode_raster gives without a preview, read from the file's header alone: a TIFF's
// directories and the tags asked of them are read where they lie in the file (before or after
// its image data, through libtiff over the file and the directory reader); of a JPEG whose
// primary image names a gain map, that image's header and the markers of each Multi-Picture
// image its search looks at, up to their scans, each read where it lies (the file is read whole
// only when those markers pass 32 MiB or a read of them falls short); any other file's header as
// read_raster_header gives it. Its decoder has no pixel data to read. Errors as decode_raster's;
// damage in the image data is not seen.
Result<RasterImage> describe_raster(const std::string& path);

// A photo file opened from its first bytes alone, to weigh its decode before the file is read:
// the decoder gives the image's size, colour type and what a read holds
// (PixelDecoder::reduced_read_bytes); its pixels are not for reading.
struct RasterHead {
  std::unique_ptr<PixelDecoder> decoder;
  RasterContainer container = RasterContainer::kGeneral;
  std::uint64_t file_bytes = 0;  // the file's length: a decode reads it whole but a TIFF or PNG
  bool gain_map = false;         // a JPEG whose head names a gain map
  bool read_in_place = false;    // a TIFF or PNG, whose decode reads it where it lies
};
// What open_raster_head reads first, and the largest file it reads whole when that first part
// does not hold what the decoder's opening needs (a PNG whose chunks before its image data run
// past it, an ISO media file whose metadata follows its image data).
inline constexpr std::uint64_t kRasterHeadBytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxWholeHeadBytes = std::uint64_t{64} << 20;
// The decoder opened over the first kRasterHeadBytes of the file (a TIFF's over its directory
// where it lies in the file). Errors as decode_raster's (a file above the
// whole-file cap is refused, as its decode would be).
Result<RasterHead> open_raster_head(const std::string& path);

// A decode of the file for a long side, weighed from its head (open_raster_head) before anything
// else is read: `width` and `height` are the image's own size (as coded), `factor` the reduction
// for the long side (reduction_for_long_side), and `bytes` what the decode holds at its height,
// the file's bytes (but a TIFF's or PNG's, read where they lie) and the decoder's read at the
// reduction (PixelDecoder::reduced_read_bytes);
// for a JPEG whose head names a gain map (`gain_map`), also its HDR light and the map made at the
// reduced size (at most that size as well, in floats).
struct RasterReadCost {
  std::uint32_t width = 0, height = 0;
  std::uint32_t factor = 1;
  std::uint64_t bytes = 0;
  bool gain_map = false;
};
Result<RasterReadCost> raster_read_cost(const std::string& path, std::uint32_t long_side);

// The matrix from sRGB's primaries to the working space, or "sRGB's primaries don't convert to
// ProPhoto".
Result<Matrix3> srgb_to_prophoto_matrix();

// The film scanner test: a TIFF from "SilverFast" whose XMP marks a linear HDR scan (of its IFD0:
// a file in memory, or the directory reader's file where its directory lies).
bool is_linear_hdr_scan(ByteView file);
bool is_linear_hdr_scan(tiff::IfdReader& reader);

// The seven parameters g, a, b, c, d, e, f of a parametric or one-entry-table curve.
std::optional<std::array<float, 7>> parametric_curve(const ToneCurve& curve);

}  // namespace trevanoke::decode
