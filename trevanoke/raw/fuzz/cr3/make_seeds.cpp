// Writes the seed corpora of the CR3 and CRX fuzz targets from the test encoder. The CR3 seeds
// are made from a camera file that is not ours and stay out of the repository (only the CRX
// seeds and a minimal box tree of our own are committed). Build and run
// from the repository root:
//   g++ -std=c++23 -O1 -I. trevanoke/raw/fuzz/cr3/make_seeds.cpp \
//       trevanoke/raw/tests/decompress/crx_encoder.cpp -o /tmp/cr3_seeds && /tmp/cr3_seeds
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "trevanoke/raw/tests/decompress/crx_encoder.h"

namespace {

using trevanoke::raw::testing::CrxEncodeOptions;

// The crx and cr3 subdirectories must exist before a run, since opening an ofstream creates the
// file but no directory.
const std::string kDir = "trevanoke/raw/fuzz/cr3/corpus/";

void write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Samples are a ramp of 37 per column and 11 per row plus noise of 0 to 63, wrapped below 2^bits.
// With w = 32, i = 33 is column 1 of row 1 and gives 48 to 111. The generator is seeded from the
// size alone, so every run yields the same image.
std::vector<uint16_t> image(uint32_t w, uint32_t h, uint8_t bits) {
  std::mt19937 rng(w * 131 + h);
  std::vector<uint16_t> v(uint64_t{w} * h);
  for (uint32_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<uint16_t>(((i % w) * 37 + (i / w) * 11 + rng() % 64) % (1u << bits));
  }
  return v;
}

// Stores the low bytes of v, most significant first, over what is already there: 300 in 2 bytes
// becomes 1, 44. The vector is never grown, so at + bytes must lie within it.
void put_be(std::vector<uint8_t>& f, std::size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

using Bytes = std::vector<uint8_t>;

// The size field counts its own 8-byte header, so an empty payload gives 8. It is taken from the
// finished payload, which is why nested boxes are built from the inside out.
Bytes box(const char* type, const Bytes& payload) {
  Bytes b(8);
  put_be(b, 0, payload.size() + 8, 4);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(type[i]);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes slice(const Bytes& f, std::size_t at, std::size_t n) {
  return Bytes(f.begin() + static_cast<std::ptrdiff_t>(at),
               f.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// A CR3 of a few kilobytes (the mutator's length): the M50's CMT1 and THMB, one raw track whose
// CRAW entry, CMP1 and IAD1 describe the encoded data, and a media data box holding it.
Bytes small_cr3(const Bytes& m50, const CrxEncodeOptions& o, const Bytes& crx,
                uint32_t header_size) {
  // The camera's record serves as a template: only the fields that describe the image are
  // replaced. The field offsets here and in IAD1 are the ones main patches in place, so both must
  // change together.
  Bytes cmp1 = slice(m50, 10323, 52);
  put_be(cmp1, 8, o.width, 4);
  put_be(cmp1, 12, o.height, 4);
  put_be(cmp1, 16, o.tile_width, 4);
  put_be(cmp1, 20, o.tile_height, 4);
  cmp1[24] = o.bits;
  cmp1[26] = o.levels;
  put_be(cmp1, 28, header_size, 4);
  Bytes iad1 = slice(m50, 10395, 48);
  const uint32_t area[8] = {2, 2, o.width - 1, o.height - 1, 0, 0, 1, o.height - 1};
  // Each value takes 2 bytes. A 32 x 16 image gives 2, 2, 31, 15, 0, 0, 1, 15.
  for (int i = 0; i < 8; ++i) put_be(iad1, 16 + 2 * i, area[i], 2);
  const Bytes craw = cat({slice(m50, 10233, 82), box("CMP1", cmp1),
                          box("CDI1", cat({Bytes(4, 0), box("IAD1", iad1)}))});
  const Bytes stsd = cat({Bytes{0, 0, 0, 0, 0, 0, 0, 1}, box("CRAW", craw)});
  Bytes stsz(12, 0), co64(16, 0);
  // A non-zero size here applies to all samples, so no per-sample table has to follow the count of
  // 1.
  put_be(stsz, 4, crx.size(), 4);
  put_be(stsz, 8, 1, 4);
  put_be(co64, 4, 1, 4);
  const Bytes ftyp =
      box("ftyp", Bytes{'c', 'r', 'x', ' ', 0, 0, 0, 1, 'c', 'r', 'x', ' ', 'i', 's', 'o', 'm'});
  Bytes canon(m50.begin() + 40, m50.begin() + 56);  // the uuid
  canon = cat({canon, slice(m50, 288, 392), slice(m50, 8736, 52)});
  Bytes uuid = box("uuid", canon);
  auto build = [&](const Bytes& chunk_table) {
    const Bytes stbl =
        box("stbl", cat({box("stsd", stsd), box("stsz", stsz), box("co64", chunk_table)}));
    const Bytes trak = box("trak", box("mdia", box("minf", stbl)));
    return cat({ftyp, box("moov", cat({uuid, trak}))});
  };
  // The chunk offset depends on the length of the boxes before the data, and those boxes contain
  // the offset. A first build with offset zero measures them; the field has a fixed width, so the
  // second build has the same length. The added 8 skips the mdat header.
  const Bytes head = build(co64);
  put_be(co64, 8, head.size() + 8, 8);
  return cat({build(co64), box("mdat", crx)});
}

}  // namespace

int main() {
  struct Seed {
    const char* name;
    CrxEncodeOptions o;
  };
  // Values run from 124 to 143 along the diagonals; the first argument is ignored.
  auto map = [](uint32_t, uint32_t x, uint32_t y) {
    return static_cast<int32_t>(124 + (x + y) % 20);
  };
  const Seed seeds[] = {
      {"lossless", {.width = 32, .height = 16, .tile_width = 16, .tile_height = 16}},
      {"lossless_v2",
       {.width = 24,
        .height = 20,
        .tile_width = 24,
        .tile_height = 10,
        .bits = 12,
        .version = 0x200,
        .multiplier = 3,
        .map_value = map}},
      {"craw",
       {.width = 64, .height = 24, .tile_width = 32, .tile_height = 24, .levels = 3, .q = 20}},
      {"craw_v2",
       {.width = 48,
        .height = 32,
        .tile_width = 48,
        .tile_height = 32,
        .levels = 3,
        .version = 0x200,
        .base_quantizer = 2,
        .multiplier = 7,
        .map_value = map}},
  };
  std::vector<uint8_t> m50;
  {
    std::ifstream in("../shared/rawsamples/metadata-only/exiftool_CanonRaw.cr3", std::ios::binary);
    m50.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (const Seed& s : seeds) {
    auto enc = trevanoke::raw::testing::crx_encode(image(s.o.width, s.o.height, s.o.bits), s.o);
    if (!enc) return 1;
    // The seven leading bytes invert the arithmetic of the CRX fuzz target: width 32 is stored as
    // 15, which it reads back as 2 * (1 + 15). In the fifth byte, version 0x200, no levels and 12
    // bits give 1 | 0 | 4 << 2 = 17. Sizes must be even and at most 96 to survive its modulo 48.
    std::vector<uint8_t> crx{static_cast<uint8_t>(s.o.width / 2 - 1),
                             static_cast<uint8_t>(s.o.height / 2 - 1),
                             static_cast<uint8_t>(s.o.tile_width / 2 - 1),
                             static_cast<uint8_t>(s.o.tile_height / 2 - 1),
                             static_cast<uint8_t>((s.o.version == 0x200 ? 1 : 0) |
                                                  (s.o.levels == 3 ? 2 : 0) | (s.o.bits - 8) << 2),
                             static_cast<uint8_t>(enc->header_size >> 8),
                             static_cast<uint8_t>(enc->header_size)};
    crx.insert(crx.end(), enc->data.begin(), enc->data.end());
    write(kDir + "crx/" + s.name, crx);
    // A camera file that cannot be opened leaves m50 empty, and then only the CRX seeds are
    // written.
    if (m50.empty() || s.o.version != 0x100) continue;
    // The M50 file with its raw track on this data (see the CR3 tests for the offsets).
    std::vector<uint8_t> f = m50;
    put_be(f, 9739 + 8, 16, 4);
    put_be(f, 9739 + 12, 16, 4);
    put_be(f, 10323 + 8, s.o.width, 4);
    put_be(f, 10323 + 12, s.o.height, 4);
    put_be(f, 10323 + 16, s.o.tile_width, 4);
    put_be(f, 10323 + 20, s.o.tile_height, 4);
    f[10323 + 24] = s.o.bits;
    f[10323 + 26] = s.o.levels;
    put_be(f, 10323 + 28, enc->header_size, 4);
    const uint32_t area[8] = {2, 2, s.o.width - 1, s.o.height - 1, 0, 0, 1, s.o.height - 1};
    for (int i = 0; i < 8; ++i) put_be(f, 10395 + 16 + 2 * i, area[i], 2);
    put_be(f, 10513 + 4, enc->data.size(), 4);
    // The new media data box goes at the current end of the file, so its data starts 8 bytes
    // further on. This must run before the resize below changes f.size(). The other edits
    // overwrite fields in place, so no existing box moves or changes size.
    put_be(f, 10548 + 8, f.size() + 8, 8);
    const std::size_t box = f.size();
    f.resize(box + 8);
    put_be(f, box, enc->data.size() + 8, 4);
    f[box + 4] = 'm', f[box + 5] = 'd', f[box + 6] = 'a', f[box + 7] = 't';
    f.insert(f.end(), enc->data.begin(), enc->data.end());
    write(kDir + "cr3/m50_" + s.name, f);
    write(kDir + "cr3/small_" + s.name, small_cr3(m50, s.o, enc->data, enc->header_size));
  }
  return 0;
}
