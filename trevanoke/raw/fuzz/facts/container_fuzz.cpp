// Fuzz target: raw identification and decoding of whole files (TIFF walk, CR2 parser, name
// resolution, facts lookups, the dispatchers).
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
  // Bounded work per input: decode only small images.
  if (uint64_t{info->sensor_width} * info->sensor_height <= (1u << 20)) {
    (void)decode_raw_pixels(file, *info, nullptr);
  }
  return 0;
}
