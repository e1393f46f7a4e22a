// The JPEG previews that raw containers embed (where RAF and RW2 files keep their names and shot
// information, in the stream's EXIF block) as preview entries.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/containers/shared_readers.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// find_jpeg_exif_block, the EXIF block of such a stream, is one of the shared container readers.

// The stream as a preview, its width from its first frame header (0 when there is none), or
// nothing when the range is not in the file or does not begin with an SOI marker.
std::optional<EmbeddedPreview> jpeg_preview(base::ByteView file, uint64_t offset, uint64_t length);

}  // namespace trevanoke::raw
