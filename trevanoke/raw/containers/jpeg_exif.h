// The JPEG previews that raw containers embed: the EXIF block of such a stream (where RAF and
// RW2 files keep their names and shot information) and the stream as a preview entry.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// The byte range [start, end) of the TIFF data of the EXIF segment of the JPEG stream of `length`
// bytes at `offset`, or nothing (no SOI, a malformed segment, or the scan reached first).
std::optional<std::pair<uint64_t, uint64_t>> find_jpeg_exif_block(base::ByteView file,
                                                                  uint64_t offset, uint64_t length);

// The stream as a preview, its width from its first frame header (0 when there is none), or
// nothing when the range is not in the file or does not begin with an SOI marker.
std::optional<EmbeddedPreview> jpeg_preview(base::ByteView file, uint64_t offset, uint64_t length);

// Drops the previews whose bytes do not lie inside a file of `file_size` bytes (a damaged
// directory's pointer would otherwise reach the preview reader).
void keep_previews_inside(std::vector<EmbeddedPreview>& previews, uint64_t file_size);

}  // namespace trevanoke::raw
