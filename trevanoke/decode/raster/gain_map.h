// HDR gain maps: finding one in a JPEG (ISO 21496-1 or `hdrgm` XMP in the primary image, the map
// as a Multi-Picture Format secondary image) or a JPEG XL file (a `jhgm` box), decoding the map,
// and applying it at full weight to the SDR base.
#pragma once

#include <cstdint>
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

// Whether the segments of a JPEG's primary image, up to its scan, name a gain map (an ISO
// 21496-1 segment, or an hdrgm version in its XMP): only such a file has read_gain_map look past
// its scan, for the Multi-Picture Format image that holds the map; for any other JPEG it finds
// none from those segments alone.
bool jpeg_names_gain_map(ByteView file);

struct MpfEntry {
  std::uint32_t offset = 0, size = 0;
};
GainMapResult<std::vector<MpfEntry>> read_mpf_index(ByteView mpf);

// The segments of the JPEG stream at start up to its scan, each whole before end; damaged when
// the walk meets no scan or end of image before end.
GainMapResult<std::vector<base::JpegSegment>> list_jpeg_segments(ByteView file, std::uint64_t start,
                                                                 std::uint64_t end);

// A decoded map: `channels` (1 or 3) interleaved float samples per pixel, 0 the map's minimum
// gain and 1 its maximum.
struct DecodedGainMap {
  base::Plane<float> samples;  // rows of width × channels samples
  std::uint32_t channels = 1;
  std::uint32_t width = 0, height = 0;
};

// Reads and decodes the located map, turned by `orientation` (a code of decoded_image.h) like the
// base. Maps whose decoded size passes 512 MiB are refused.
GainMapResult<DecodedGainMap> decode_gain_map(const GainMapLocation& location, ByteView file,
                                              std::uint8_t orientation);

// The HDR rendition: 2^e × (base + OffsetSDR) − OffsetHDR per channel, e from the map.
Result<base::Image3F> apply_gain_map(const base::Image3F& base, const DecodedGainMap& map,
                                     const GainMapMetadata& metadata,
                                     const base::CancelFlag* cancel);

}  // namespace trevanoke::decode
