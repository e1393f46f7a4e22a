// Writes the seed corpora of the RAF and Fujifilm compressed fuzz targets, all made by our own
// test writers (no bytes of camera files). Build and run from the repository root:
//   g++ -std=c++23 -O1 -I. trevanoke/raw/fuzz/makers/make_seeds.cpp \
//       trevanoke/raw/tests/makers/fuji_encoder.cpp -o /tmp/maker_seeds && /tmp/maker_seeds
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "trevanoke/raw/tests/makers/fuji_encoder.h"
#include "trevanoke/raw/tests/makers/raf_builder.h"

namespace {

using namespace trevanoke::raw::testing;

const std::string kDir = "trevanoke/raw/fuzz/makers/corpus/";

void write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint16_t> picture(uint32_t w, uint32_t h, uint32_t bits) {
  std::mt19937 rng(w * 31 + h);
  std::vector<uint16_t> v(uint64_t{w} * h);
  const uint32_t max = (1u << bits) - 1;
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<uint16_t>(std::min<uint32_t>(max, 500 + (i % 97) * 11 + rng() % 64));
  }
  return v;
}

// The decoder seed: four parameter bytes, then the block.
std::vector<uint8_t> fuji_seed(uint32_t w, uint32_t h, uint32_t bits, bool xtrans, uint8_t version,
                               std::vector<uint8_t> q) {
  const auto enc = fuji_encode(picture(w, h, bits), {.width = w,
                                                     .height = h,
                                                     .bits = bits,
                                                     .xtrans = xtrans,
                                                     .version = version,
                                                     .group_quantisers = std::move(q)});
  const uint32_t wi = w - 1;
  std::vector<uint8_t> seed{static_cast<uint8_t>(wi >> 8), static_cast<uint8_t>(wi),
                            static_cast<uint8_t>(h / 6 - 1),
                            static_cast<uint8_t>((bits == 12   ? 0
                                                  : bits == 14 ? 1
                                                               : 2) |
                                                 (xtrans ? 4 : 0))};
  seed.insert(seed.end(), enc.block.begin(), enc.block.end());
  return seed;
}

}  // namespace

int main() {
  write(kDir + "fuji/bayer_14", fuji_seed(800, 12, 14, false, 0, {}));
  write(kDir + "fuji/bayer_12_v1", fuji_seed(300, 6, 12, false, 1, {}));
  write(kDir + "fuji/xtrans_14_lossy", fuji_seed(900, 18, 14, true, 0, {0, 3, 1}));
  write(kDir + "fuji/bayer_16_lossy", fuji_seed(770, 12, 16, false, 0, {2}));

  TiffBuilder t(true);
  {
    RafFile f;
    f.compression = 3;
    const auto enc = fuji_encode(picture(64, 12, 14), {.width = 64, .height = 12, .bits = 14});
    f.raw = tiff_part({t.longs(0xF001, {64}), t.longs(0xF002, {12}), t.longs(0xF003, {14}),
                       t.longs(0xF00A, {64, 64, 64, 64}), t.longs(0xF00E, {300, 600, 450})},
                      enc.block);
    write(kDir + "raf/compressed", f.build());
  }
  {
    RafFile f;
    f.raw = tiff_part({t.longs(0xF001, {16}), t.longs(0xF002, {4}), t.longs(0xF003, {12})},
                      std::vector<uint8_t>(96, 0x5A));
    write(kDir + "raf/packed", f.build());
  }
  {
    RafFile f;
    f.raw = tiff_part({t.longs(0xF001, {16}), t.longs(0xF002, {4}), t.longs(0xF003, {14}),
                       t.longs(0xF005, {8}), t.longs(0xF006, {1})},
                      std::vector<uint8_t>(128, 0x3C));
    write(kDir + "raf/packed_words", f.build());
  }
  {
    RafFile f;
    f.row_field = 2 * 8;
    std::vector<uint8_t> size{0, 4, 0, 16};
    std::vector<uint8_t> layout{0x01, 0x02, 0x01, 0x00};
    std::vector<uint8_t> wb{0x01, 0x80, 0x02, 0x59, 0x01, 0x80, 0x02, 0x03};
    f.directory = {{0x0100, size}, {0x0130, layout}, {0x2FF0, wb}, {0x2100, wb}};
    f.raw.assign(2 * 16 * 4, 0x11);
    write(kDir + "raf/directory_tiles", f.build());
  }
  return 0;
}
