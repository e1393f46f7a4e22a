// The single entry through which a non-raw photo file is opened: the 64-byte sniff that chooses
// the container (WebP, JPEG XL, AVIF, HEIF/HEIC or the general decoders), the container's checks
// of its primary image, and the opened decoder with the facts only the container knows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "trevanoke/decode/raster/pixel_decoder.h"
#include "trevanoke/decode/raster/raster_colour.h"

namespace trevanoke::decode {

enum class RasterContainer : std::uint8_t {
  kWebp = 0,
  kAnimatedWebp = 1,
  kAvif = 2,
  kHeif = 3,
  kJpegXl = 4,
  kGeneral = 6,
};

struct OpenedRaster {
  std::optional<std::string> unsupported_feature;
  std::unique_ptr<PixelDecoder> decoder;
  RasterColour colour;  // stated by JPEG XL only
  bool turned = false;
  RasterContainer container = RasterContainer::kGeneral;
  std::uint8_t coded_orientation = 1;
  // The file's bytes, shared with the decoder; the metadata readers look at them again.
  FileBytes bytes;
};

// The container a file's first bytes name (at most the first 64 are looked at).
RasterContainer sniff_container(ByteView head);

Result<OpenedRaster> open_raster_file(const std::string& path, bool preview,
                                      std::uint32_t preview_size);
// As open_raster_file over bytes already read; `path` names the file in messages.
Result<OpenedRaster> open_raster_bytes(FileBytes bytes, const std::string& path, bool preview,
                                       std::uint32_t preview_size);

}  // namespace trevanoke::decode
