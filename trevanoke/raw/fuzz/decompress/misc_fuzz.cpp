// Fuzz target: the Hasselblad, Canon CRW and packed-layout decoders. The first byte picks the
// decoder, the next ones its parameters; the rest is the data.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "trevanoke/raw/decompressors/crw.h"
#include "trevanoke/raw/decompressors/hasselblad.h"
#include "trevanoke/raw/decompressors/packed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::raw;
  if (size < 4) return 0;
  const uint64_t w = 1 + data[1] % 64, h = 1 + data[2] % 64;
  trevanoke::base::ByteView rest(data + 4, size - 4);
  std::vector<uint16_t> out(w * h, 0);
  switch (data[0] % 5) {
    case 0:
      (void)hasselblad_decode(rest, w, out, nullptr);
      break;
    case 1: {
      const uint64_t half = rest.size() / 2;
      CrwInput in{trevanoke::base::ByteView(rest.data(), half), w, h, data[3] % 4u,
                  data[3] & 4 ? trevanoke::base::ByteView(rest.data() + half, rest.size() - half)
                              : trevanoke::base::ByteView()};
      (void)crw_decode(in, out, nullptr);
      break;
    }
    case 2: {
      PackedLayout l{static_cast<uint64_t>(data[3] & 7), static_cast<uint32_t>(data[3] >> 3), static_cast<uint8_t>(data[3] & 1),
                     static_cast<uint8_t>(data[1] & 3)};
      (void)packed_decode(rest, l, w, (w * l.bits + 7) / 8 + (data[2] & 3), out, nullptr);
      break;
    }
    case 3: {
      PackedLayout l{1, static_cast<uint32_t>(data[3] % 17), 0, 0};
      (void)decode_packed_interlaced(rest, l, w, (w * l.bits + 7) / 8, out, nullptr);
      break;
    }
    default:
      (void)word_decode(rest, data[3] & 1, data[3] >> 1, out, nullptr);
      (void)words_shift4_parallel(rest, out, 1 + data[3], nullptr);
      break;
  }
  return 0;
}
