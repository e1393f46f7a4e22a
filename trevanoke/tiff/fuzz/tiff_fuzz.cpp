// Fuzz target: the TIFF block walk, every accessor over every tag it finds, the metadata
// ranges, the on-demand directory reader and the file layout over the same bytes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "trevanoke/tiff/ifd_reader.h"
#include "trevanoke/tiff/tiff_layout.h"
#include "trevanoke/tiff/tiff_reader.h"

// The results are thrown away: a run looks for crashes and sanitizer reports, not for right
// answers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::tiff;
  const ByteView file(data, size);
  if (auto reader = open_tiff_block(file, 0)) {
    // Each accessor gets each tag whatever its field type, so the paths that refuse a mismatched
    // type run as well. The small limits bound the work per tag.
    auto visit = [&](const TiffIfd& ifd) {
      for (const auto& [tag, entry] : ifd.entries) {
        (void)tiff_read_uints(*reader, ifd, tag, 64);
        (void)tiff_read_f64s(*reader, ifd, tag, 64);
        (void)tiff_read_ascii(*reader, ifd, tag, 256);
        (void)tiff_read_strip_list(*reader, ifd, tag);
        (void)tiff_tag_bytes_owned(*reader, ifd, tag, 4096);
        (void)tiff_read_f64s_capped(*reader, ifd, tag, 16);
      }
    };
    for (const TiffIfd& ifd : reader->ifds) visit(ifd);
    if (reader->exif) visit(*reader->exif);
  }
  (void)tiff_metadata_ranges(file, 0, 65536);
  // The second reader parses the same bytes on its own, through a ByteSource, so it runs even when
  // open_tiff_block has refused the input.
  if (auto r = open_tiff_header(std::make_unique<BufferSource>(file), 0)) {
    if (auto ifd = read_ifd(*r, r->first_ifd_offset)) {
      for (const auto& [tag, entry] : *ifd) {
        (void)entry_data_bytes(*r, entry);
        (void)entry_as_floats(*r, entry);
      }
    }
  }
  BufferSource source(file);
  // The layout is compared with itself, which needs no second input.
  if (auto layout = read_tiff_layout(source, size)) {
    (void)tiff_layout_outside(*layout, 700);
    (void)tiff_layout_shares(*layout, {size / 2, 64}, 700);
    (void)tiff_layout_difference(*layout, *layout, 700);
  }
  return 0;
}
