// The PNG writer of SDR exports: 8-bit RGB, no interlace, adaptive row filters and deflate at
// level 9, with pHYs, the ICC profile (iCCP), the EXIF block (eXIf) and the XMP packet (iTXt),
// in the chunk order IHDR, pHYs, iCCP, eXIf, iTXt, IDAT, IEND.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/export/export_exif.h"
#include "trevanoke/export/export_sink.h"

namespace trevanoke::exports {

// ppi (0 taken as 1, above 10000 as 10000) in pixels per metre, rounded half away from zero.
uint32_t png_pixels_per_metre(uint32_t resolution);

// `rgb` holds width × height × 3 bytes.
base::Status write_png(ExportSink& out, uint32_t width, uint32_t height,
                       std::span<const uint8_t> rgb, std::span<const uint8_t> icc, ExportExif exif,
                       const std::optional<std::string>& xmp, uint32_t resolution);

}  // namespace trevanoke::exports
