// Fuzz target: the NEF and ARW parsers (raw IFD choice, maker notes, Sony's encrypted directory,
// previews) through read_raw_info, and the decode of small images of every NEF and ARW plan.
#include <cstddef>
#include <cstdint>

#include "trevanoke/raw/containers/nef.h"
#include "trevanoke/raw/dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::raw;
  const trevanoke::base::ByteView file(data, size);
  auto info = read_raw_info(file);
  if (!info) {
    (void)info.error().display();
    return 0;
  }
  for (const EmbeddedPreview& p : info->previews) {
    (void)nef_jpeg_pixel_count(file, p.offset, p.length);
  }
  if (uint64_t{info->sensor_width} * info->sensor_height <= (1u << 20)) {
    (void)decode_raw_pixels(file, *info, nullptr);
  }
  return 0;
}
