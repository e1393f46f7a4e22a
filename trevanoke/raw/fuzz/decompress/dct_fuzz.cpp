// Fuzz target: the full-size and the reduced DCT JPEG decoders and the frame-header look-ups.
// The full-size output starts as a sentinel no sample can take (samples have at most 12 bits), so
// a sample the decoder leaves unwritten is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "trevanoke/raw/decompressors/dct_jpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::raw;
  trevanoke::base::ByteView stream(data, size);
  auto info = jpeg_frame_info(stream);
  if (info && info->width * info->height > (1u << 20)) return 0;
  constexpr uint16_t kSentinel = 0xFFFF;
  std::vector<uint16_t> out;
  if (info && info->components <= 3)
    out.assign(info->width * info->height * info->components, kSentinel);
  auto full = dct_jpeg_decode(stream, nullptr, out);
  if (full) {
    if (out.size() != full->width * full->height * full->components) std::abort();
    for (uint16_t v : out) {
      if (v == kSentinel) std::abort();
    }
  }
  (void)dct_jpeg_decode_dc(stream, nullptr, out);
  return 0;
}
