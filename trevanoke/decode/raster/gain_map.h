// HDR gain maps: finding one in a JPEG (ISO 21496-1 or `hdrgm` XMP in the primary image, the map
// as a Multi-Picture Format secondary image) or a JPEG XL file (a `jhgm` box), decoding the map,
// and applying it at full weight to the SDR base.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/image.h"
#include "trevanoke/base/jpeg_segments.h"
#include "trevanoke/decode/raster/gain_map_metadata.h"
#include "trevanoke/decode/raster/pixel_decoder.h"

namespace trevanoke::decode {

enum class GainMapCodec : std::uint8_t { kJpeg = 0, kJpegXl = 1 };

struct GainMapLocation {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::uint32_t width = 0, height = 0;
  GainMapMetadata metadata;
  GainMapCodec codec = GainMapCodec::kJpeg;
};

inline const std::string kTableProfileGainMap = "table-profile gain-map";
inline const std::string kGreyGainMap = "grey gain-map";

// The gain map of a file: its location, nothing (no gain map), or a refusal label.
GainMapResult<std::optional<GainMapLocation>> read_gain_map(ByteView file, std::uint32_t base_width,
                                                            std::uint32_t base_height);

// The first bytes of the JPEG stream that lies at `position` of the file and runs `length` bytes
// (within the file): at least what list_jpeg_segments walks of it (jpeg_segments_want_more says
// no more is needed), or the whole stream; or a refusal label.
using JpegStreamHeads =
    std::function<GainMapResult<ByteView>(std::uint64_t position, std::uint64_t length)>;

// read_gain_map for a JPEG read in part: `primary` the first bytes of the file, holding its
// primary image's segments up to its scan whole, `file_size` the file's length, and each
// Multi-Picture image the map may be in as `streams` gives it. Gives what read_gain_map over
// the whole file gives.
GainMapResult<std::optional<GainMapLocation>> read_jpeg_gain_map(ByteView primary,
                                                                 std::uint64_t file_size,
                                                                 const JpegStreamHeads& streams,
                                                                 std::uint32_t base_width,
                                                                 std::uint32_t base_height);

// Whether the segments of a JPEG's primary image, up to its scan, name a gain map (an ISO
// 21496-1 segment, or an hdrgm version in its XMP): only such a file has read_gain_map look past
// its scan, for the Multi-Picture Format image that holds the map; for any other JPEG it finds
// none from those segments alone.
bool jpeg_names_gain_map(ByteView file);

struct MpfEntry {
  std::uint32_t offset = 0, size = 0;
};
GainMapResult<std::vector<MpfEntry>> read_mpf_index(ByteView mpf);

// How far into a stream list_jpeg_segments looks for a marker.
inline constexpr std::uint64_t kJpegSegmentSearchBytes = 16'777'217;
// The segments of the JPEG stream at start up to its scan, each whole before end; damaged when
// the walk meets no scan or end of image before end (or none in its first
// kJpegSegmentSearchBytes).
GainMapResult<std::vector<base::JpegSegment>> list_jpeg_segments(ByteView file, std::uint64_t start,
                                                                 std::uint64_t end);
// Whether list_jpeg_segments over the first bytes of a stream ends for want of what follows them
// (a segment cut at their end, or no marker left in them): only more of the stream decides.
bool jpeg_segments_want_more(ByteView first_bytes);

// A decoded map: `channels` (1 or 3) interleaved float samples per pixel, 0 the map's minimum
// gain and 1 its maximum.
struct DecodedGainMap {
  base::Plane<float> samples;  // rows of width × channels samples
  std::uint32_t channels = 1;
  std::uint32_t width = 0, height = 0;
};

// Reads and decodes the located map, turned by `orientation` (a code of decoded_image.h) like the
// base. Maps whose decoded size passes 512 MiB are refused. With the size of a reduced read of
// the base (as stored, before it is turned), a JPEG map is read reduced as well, by the largest
// factor that keeps it at least that size: a map as large as its photo is read at the photo's
// reduced size, a smaller one as it is until the photo's reduction passes its own.
GainMapResult<DecodedGainMap> decode_gain_map(const GainMapLocation& location, ByteView file,
                                              std::uint8_t orientation,
                                              std::uint32_t base_width = 0,
                                              std::uint32_t base_height = 0);

// The HDR rendition: 2^e × (base + OffsetSDR) − OffsetHDR per channel, e from the map.
Result<base::Image3F> apply_gain_map(const base::Image3F& base, const DecodedGainMap& map,
                                     const GainMapMetadata& metadata,
                                     const base::CancelFlag* cancel);
// apply_gain_map written over the base itself, so that no second image of its size is held.
base::Status apply_gain_map_in_place(base::Image3F& image, const DecodedGainMap& map,
                                     const GainMapMetadata& metadata,
                                     const base::CancelFlag* cancel);

}  // namespace trevanoke::decode
