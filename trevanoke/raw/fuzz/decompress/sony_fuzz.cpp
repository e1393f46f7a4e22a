// Fuzz target: the Sony decoders. Byte 0 picks the decoder (mod 8: 0 to 3 curve-coded rows, ARW
// v1 columns, ARW6 tiles, one LLVC line; 4 to 7 lossless JPEG tiles), bytes 1 and 2 the width
// (× 4) and height (× 2), byte 3 the number of lossless JPEG tiles (spare for the others); the
// rest is the strip, or the tiles in equal parts. ARW v1 visits every sample of an even height
// and the lossless JPEG tiles every sample of the image; both are checked for it.
#include <cstddef>
#include <cstdint>
#include <span>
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
  if (data[0] % 8 >= 4) {
    const std::size_t n = data[3] == 0 ? 1 : data[3];
    const std::size_t part = strip.size() / n;
    std::vector<trevanoke::base::ByteView> tiles;
    for (std::size_t i = 0; i < n; ++i) tiles.emplace_back(strip.data() + i * part, part);
    if (width == 0 || height == 0) return 0;
    fuzz::expect_every_sample_written(
        width, height, "ARW lossless JPEG",
        [&](PlaneView<uint16_t> o) { return sony_ljpeg_decode(tiles, o, nullptr).has_value(); });
    return 0;
  }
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
