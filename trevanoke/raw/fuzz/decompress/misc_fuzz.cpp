// Fuzz target: the Hasselblad, Canon CRW and packed-layout decoders. The first byte picks the
// decoder, the next ones its parameters; the rest is the data. The decoders that promise to write
// every sample (Hasselblad, CRW, the interlaced fields) are checked for it.
#include <cstddef>
#include <cstdint>

#include "trevanoke/raw/decompressors/crw.h"
#include "trevanoke/raw/decompressors/hasselblad.h"
#include "trevanoke/raw/decompressors/packed.h"
#include "trevanoke/raw/fuzz/decompress/unwritten.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::raw;
  using trevanoke::base::PlaneView;
  if (size < 4) return 0;
  const uint64_t w = 1 + data[1] % 64, h = 1 + data[2] % 64;
  trevanoke::base::ByteView rest(data + 4, size - 4);
  auto out = trevanoke::base::Plane<uint16_t>::filled(w, h, 0);
  if (!out) return 0;
  switch (data[0] % 5) {
    case 0:
      fuzz::expect_every_sample_written(w, h, "Hasselblad", [&](PlaneView<uint16_t> o) {
        return hasselblad_decode(rest, o, nullptr).has_value();
      });
      break;
    case 1: {
      const uint64_t half = rest.size() / 2;
      CrwInput in{trevanoke::base::ByteView(rest.data(), half), data[3] % 4u,
                  data[3] & 4 ? trevanoke::base::ByteView(rest.data() + half, rest.size() - half)
                              : trevanoke::base::ByteView()};
      fuzz::expect_every_sample_written(w, h, "CRW", [&](PlaneView<uint16_t> o) {
        return crw_decode(in, o, nullptr).has_value();
      });
      break;
    }
    case 2: {
      PackedLayout l{static_cast<uint64_t>(data[3] & 7), static_cast<uint32_t>(data[3] >> 3),
                     static_cast<uint8_t>(data[3] & 1), static_cast<uint8_t>(data[1] & 3)};
      (void)packed_decode(rest, l, (w * l.bits + 7) / 8 + (data[2] & 3), out->view(), nullptr);
      break;
    }
    case 3: {
      PackedLayout l{1, static_cast<uint32_t>(data[3] % 17), 0, 0};
      fuzz::expect_every_sample_written(w, h, "interlaced fields", [&](PlaneView<uint16_t> o) {
        return decode_packed_interlaced(rest, l, (w * l.bits + 7) / 8, o, nullptr).has_value();
      });
      break;
    }
    default:
      (void)word_decode(rest, data[3] & 1, data[3] >> 1, out->view(), nullptr);
      (void)words_shift4_parallel(rest, out->view(), 1 + data[3] % 8, nullptr);
      break;
  }
  return 0;
}
