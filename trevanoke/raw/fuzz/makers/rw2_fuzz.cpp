// Fuzz target: Panasonic RW2 identification (IFD0's sensor tags, levels, white balance and the
// preview's EXIF block) and, for small images, the decode of its sensor data.
#include <cstddef>
#include <cstdint>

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
    if (p.offset > size || p.length > size - p.offset) __builtin_trap();
  }
  if (uint64_t{info->sensor_width} * info->sensor_height <= (1u << 20)) {
    (void)decode_raw_pixels(file, *info, nullptr);
  }
  return 0;
}
