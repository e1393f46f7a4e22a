#include "trevanoke/raw/containers/jpeg_exif.h"

#include "trevanoke/raw/decompressors/jpeg_segments.h"

namespace trevanoke::raw {

std::optional<std::pair<uint64_t, uint64_t>> find_jpeg_exif_block(base::ByteView file,
                                                                  uint64_t offset,
                                                                  uint64_t length) {
  if (length < 6 || !file.contains(offset, 2) || file[offset] != 0xFF || file[offset + 1] != 0xD8) {
    return std::nullopt;
  }
  const uint64_t end = offset + length;
  uint64_t p = offset + 2;
  while (file.contains(p, 4)) {
    const uint8_t first = file[p], marker = file[p + 1];
    const uint32_t l = static_cast<uint32_t>(file[p + 2]) << 8 | file[p + 3];
    if (first == 0xFF && marker == 0xE1 && file.contains(p + 4, 6) &&
        file.sub(p + 4, 6)->starts_with(std::string_view("Exif\0\0", 6))) {
      return std::pair{p + 10, std::max(p + 10, p + 2 + l)};
    }
    if (first != 0xFF || marker == 0xDA) return std::nullopt;
    if (l < 2 || end < 4 || p + 2 + l > end - 4) return std::nullopt;
    p += 2 + l;
  }
  return std::nullopt;
}

std::optional<EmbeddedPreview> jpeg_preview(base::ByteView file, uint64_t offset, uint64_t length) {
  auto jpeg = file.sub(offset, length);
  if (!jpeg || jpeg->size() < 4 || (*jpeg)[0] != 0xFF || (*jpeg)[1] != 0xD8) return std::nullopt;
  uint64_t width = 0;
  JpegSegmentReader segments(*jpeg);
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

void keep_previews_inside(std::vector<EmbeddedPreview>& previews, uint64_t file_size) {
  std::erase_if(previews, [&](const EmbeddedPreview& p) {
    return p.offset > file_size || p.length > file_size - p.offset;
  });
}

}  // namespace trevanoke::raw
