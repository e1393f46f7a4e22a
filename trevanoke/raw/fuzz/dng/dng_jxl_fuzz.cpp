// Fuzz target: one JPEG XL tile through decode_dng_jxl_tile. The first 3 bytes choose the tile
// size and the samples per pixel; the rest is the codestream or container.
#include <cstddef>
#include <cstdint>

#include "trevanoke/raw/decompressors/dng_jxl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::raw;
  if (size < 3) return 0;
  const uint32_t w = 1 + data[0], h = 1 + data[1], spp = (data[2] & 1) ? 3 : 1;
  (void)decode_dng_jxl_tile(trevanoke::base::ByteView(data + 3, size - 3), w, h, spp);
  return 0;
}
