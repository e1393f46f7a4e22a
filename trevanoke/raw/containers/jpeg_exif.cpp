/*
 * Accepts a byte range as a JPEG preview by its first two bytes, then walks the marker segments
 * only far enough to learn the frame width.
 */
#include "trevanoke/raw/containers/jpeg_exif.h"

#include "trevanoke/raw/decompressors/jpeg_segments.h"

namespace trevanoke::raw {

std::optional<EmbeddedPreview> jpeg_preview(base::ByteView file, uint64_t offset, uint64_t length) {
  auto jpeg = file.sub(offset, length);
  if (!jpeg || jpeg->size() < 4 || (*jpeg)[0] != 0xFF || (*jpeg)[1] != 0xD8) return std::nullopt;
  uint64_t width = 0;
  JpegSegmentReader segments(*jpeg);
  // Stopping at 256 segments bounds the walk; a stream without a readable frame header still gives
  // a preview.
  for (int guard = 0; guard < 256 && width == 0; ++guard) {
    auto s = segments.next();
    if (!s || s->marker == 0xDA || s->marker == 0xD9) break;
    if (s->marker >= 0xC0 && s->marker <= 0xC3) {
      if (auto frame = read_jpeg_frame_header(s->payload)) width = frame->width;
    }
    segments.seek(s->end);
  }
  return EmbeddedPreview{offset, length, width};
}

}  // namespace trevanoke::raw
