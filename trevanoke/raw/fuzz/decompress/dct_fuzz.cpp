// Fuzz target: the full-size and the reduced DCT JPEG decoders and the frame-header look-ups.
#include <cstddef>
#include <cstdint>

#include "trevanoke/raw/decompressors/dct_jpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::raw;
  trevanoke::base::ByteView stream(data, size);
  auto info = jpeg_frame_info(stream);
  if (info && info->width * info->height > (1u << 20)) return 0;
  trevanoke::base::Plane<uint16_t> out;
  (void)dct_jpeg_decode(stream, nullptr, out);
  (void)dct_jpeg_decode_dc(stream, nullptr, out);
  return 0;
}
