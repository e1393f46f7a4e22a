// JPEG XL through libjxl: the incremental header reader (64 KiB chunks, at most 256) with the
// facts the raster paths need, and the pixel decoder over the whole file.
#pragma once

#include <cstdint>
#include <memory>

#include "trevanoke/decode/raster/pixel_decoder.h"
#include "trevanoke/decode/raster/raster_colour.h"

namespace trevanoke::decode {

struct JxlHeaderFacts {
  std::uint32_t width = 0;  // as displayed (swapped for orientations 5 to 8)
  std::uint32_t height = 0;
  RasterColour colour;
  std::uint8_t orientation = 1;
  bool hdr = false;
  bool animated = false;
  bool turned = false;
};

// The header of the JPEG XL image held by `bytes` (a file, or the part of one that holds the
// image). Errors: "The JPEG XL file ends before its header", "Could not read the JPEG XL
// header: …", "The JPEG XL header is too large".
Result<JxlHeaderFacts> read_jpeg_xl_header(ByteView bytes);

// The pixel decoder of a JPEG XL file (the first frame; orientation applied by the decoder).
// Images above RasterLimits::kMaxPixels are refused, as every raster kind's are (the decoder's own
// float frame is weighed in its read's cost, reduced_read_bytes).
Result<std::unique_ptr<PixelDecoder>> open_jxl_decoder(FileBytes bytes);

// Decodes a JPEG XL codestream held in memory (a gain map), at most `max_bytes` decoded.
Result<DecodedImage> decode_jxl_bytes(ByteView bytes, std::uint64_t max_bytes);

}  // namespace trevanoke::decode
