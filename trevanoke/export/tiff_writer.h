// The TIFF writer of exports: a classic little-endian, uncompressed RGB TIFF of 16-bit or
// 32-bit float samples in strips of about 1,000,000 bytes, with the ICC profile, the EXIF lists
// as Exif, GPS and Interoperability IFDs, the XMP packet and the print resolution. Every value
// and directory starts on a word boundary.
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

inline constexpr std::string_view kTiffSizeLimit = "platform or format size limits exceeded";

// Rows per strip for a width and bytes per pixel (6 or 12).
uint32_t tiff_rows_per_strip(uint32_t width, uint32_t bytes_per_pixel);

base::Status write_tiff(ExportSink& out, uint32_t width, uint32_t height,
                        std::span<const uint16_t> samples, std::vector<uint8_t> icc,
                        const ExportExif& exif, const std::optional<std::string>& xmp,
                        uint32_t resolution);
base::Status write_tiff(ExportSink& out, uint32_t width, uint32_t height,
                        std::span<const float> samples, std::vector<uint8_t> icc,
                        const ExportExif& exif, const std::optional<std::string>& xmp,
                        uint32_t resolution);

}  // namespace trevanoke::exports
