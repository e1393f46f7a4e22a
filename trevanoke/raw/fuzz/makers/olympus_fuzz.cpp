// Fuzz target: the Olympus codec without a container. The first three bytes choose the image
// (width, height) and the header skip; the rest is the data. Every sample must be written.
#include <cstddef>
#include <cstdint>

#include "trevanoke/raw/decompressors/olympus.h"
#include "trevanoke/raw/fuzz/decompress/unwritten.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::raw;
  if (size < 3) return 0;
  const uint32_t width = 1 + data[0] % 128, height = 1 + data[1] % 64;
  const OlympusParams params{(data[2] & 1) ? 8u : 7u};
  const trevanoke::base::ByteView rest(data + 3, size - 3);
  fuzz::expect_every_sample_written(width, height, "Olympus decoding",
                                    [&](trevanoke::base::PlaneView<uint16_t> out) {
                                      return olympus_decode(rest, params, out, nullptr).has_value();
                                    });
  return 0;
}
