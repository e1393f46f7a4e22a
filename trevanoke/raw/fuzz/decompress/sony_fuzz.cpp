// Fuzz target: the Sony decoders. Byte 0 picks the decoder (curve-coded rows, ARW v1 columns,
// ARW6 tiles, one LLVC line), bytes 1 and 2 the width (× 4) and height (× 2), byte 3 is spare;
// the rest is the strip. ARW v1 visits every sample of an even height and is checked for it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "trevanoke/raw/decompressors/arw6.h"
#include "trevanoke/raw/decompressors/llvc.h"
#include "trevanoke/raw/decompressors/sony.h"
#include "trevanoke/raw/fuzz/decompress/unwritten.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::raw;
  using trevanoke::base::PlaneView;
  if (size < 4) return 0;
  const uint32_t width = data[1] * 4u, height = data[2] * 2u;
  const trevanoke::base::ByteView strip(data + 4, size - 4);
  auto plane = trevanoke::base::Plane<uint16_t>::filled(width, height, 0);
  if (!plane) return 0;
  switch (data[0] % 4) {
    case 0:
      (void)sony_curve_decode(strip, plane->view(), nullptr);
      break;
    case 1:
      fuzz::expect_every_sample_written(width, height, "ARW v1", [&](PlaneView<uint16_t> o) {
        return arw_v1_decode(strip, o, nullptr).has_value();
      });
      break;
    case 2:
      (void)arw6_decode(strip, plane->view(), nullptr);
      break;
    default: {
      // Lines of data[1] values (at least one) until the data ends or a line fails.
      LineSource source(strip.data(), strip.size());
      std::vector<int32_t> line;
      const uint64_t n = data[1] == 0 ? 1 : data[1];
      while (source.remaining() >= 8 && llvc_decode_line(source, n, line)) {
      }
      break;
    }
  }
  return 0;
}
