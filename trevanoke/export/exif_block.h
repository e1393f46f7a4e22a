// The EXIF block an exported JPEG, PNG or JPEG XL embeds: a little-endian TIFF structure of
// IFD0, the Exif, Interoperability and GPS IFDs with their pointers set and no image data.
#pragma once

#include <cstdint>
#include <vector>

#include "trevanoke/export/export_exif.h"

namespace trevanoke::exports {

// One IFD as it stands at block offset `base`: count, entries sorted by tag (stably, equal tags
// all kept), next offset 0, then the values longer than 4 bytes, each at an even offset.
std::vector<uint8_t> write_ifd_block(std::vector<TiffField> list, uint32_t base);

// The whole block; 14 bytes when every list is empty.
std::vector<uint8_t> build_exif_block(ExportExif exif);

}  // namespace trevanoke::exports
