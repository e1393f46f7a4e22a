// Fuzz target: the Fujifilm compressed decoder without a container. The first four bytes choose
// the image (width, height, bits, X-Trans); the rest is the compressed block. A decode that
// succeeds must have written every sample.
#include <cstddef>
#include <cstdint>

#include "trevanoke/raw/decompressors/fuji_compressed.h"
#include "trevanoke/raw/fuzz/decompress/unwritten.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::raw;
  if (size < 4) return 0;
  FujiCompressedParams p;
  p.width = 1 + ((uint32_t{data[0]} << 8 | data[1]) % 2400);
  p.height = 6 * (1 + data[2] % 8);
  static constexpr uint32_t kBits[4] = {12, 14, 16, 14};
  p.bits = kBits[data[3] & 3];
  p.xtrans = (data[3] & 4) != 0;
  const trevanoke::base::ByteView block(data + 4, size - 4);
  auto opened = open_fuji_compressed(block, p);
  if (!opened) return 0;
  fuzz::expect_every_sample_written(
      p.width, p.height, "Fujifilm compressed decoding",
      [&](trevanoke::base::PlaneView<uint16_t> out) {
        return fuji_compressed_decode(*opened, out, nullptr).has_value();
      });
  return 0;
}
