// Fuzz target: the full-size and the reduced DCT JPEG decoders and the frame-header look-ups.
// Sanitizer builds mark unset samples with a value no DCT sample can take (samples have at most
// 12 bits), so a sample the decoder leaves unwritten is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "trevanoke/raw/decompressors/dct_jpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::raw;
  trevanoke::base::ByteView stream(data, size);
  auto info = jpeg_frame_info(stream);
  if (info && info->width * info->height > (1u << 20)) return 0;
  // Every sample of a decoded image is written: none may keep the unset mark (DCT samples are at
  // most 12 bits, so the mark is never a decoded value).
  trevanoke::base::Plane<uint16_t> out;
  auto full = dct_jpeg_decode(stream, nullptr, out);
  if (full) {
    if (out.width() != full->width * full->components || out.height() != full->height) std::abort();
    for (std::size_t y = 0; y < out.height(); ++y) {
      for (std::size_t x = 0; x < out.width(); ++x) {
        if (out(x, y) == trevanoke::raw::kUnsetSample) std::abort();
      }
    }
  }
  (void)dct_jpeg_decode_dc(stream, nullptr, out);
  return 0;
}
