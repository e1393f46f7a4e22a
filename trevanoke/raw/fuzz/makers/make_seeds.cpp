// Writes the seed corpora of the RAF and Fujifilm compressed fuzz targets, all made by our own
// test writers (no bytes of camera files). Build and run from the repository root:
//   g++ -std=c++23 -O1 -I. trevanoke/raw/fuzz/makers/make_seeds.cpp \
//       trevanoke/raw/tests/makers/fuji_encoder.cpp \
//       trevanoke/raw/tests/makers/panasonic_encoder.cpp \
//       trevanoke/raw/tests/makers/olympus_encoder.cpp \
//       trevanoke/raw/tests/makers/pentax_encoder.cpp -o /tmp/maker_seeds && /tmp/maker_seeds
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "trevanoke/raw/tests/makers/fuji_encoder.h"
#include "trevanoke/raw/tests/makers/olympus_encoder.h"
#include "trevanoke/raw/tests/makers/orf_builder.h"
#include "trevanoke/raw/tests/makers/panasonic_encoder.h"
#include "trevanoke/raw/tests/makers/pentax_encoder.h"
#include "trevanoke/raw/tests/makers/raf_builder.h"

namespace {

using namespace trevanoke::raw::testing;

// The path is relative, so the writes land in the corpus only when the program runs from the
// repository root. std::ofstream creates files but not directories, so the subdirectories must
// exist beforehand.
const std::string kDir = "trevanoke/raw/fuzz/makers/corpus/";

// Binary mode keeps every byte as it is on platforms that translate line ends. The temporary
// stream is closed at the end of the statement, so a file is complete before the next one is made.
void write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The generator is seeded from the size alone, so a given size and depth yields the same picture
// on every run and the corpus stays reproducible.
std::vector<uint16_t> picture(uint32_t w, uint32_t h, uint32_t bits) {
  std::mt19937 rng(w * 31 + h);
  std::vector<uint16_t> v(uint64_t{w} * h);
  const uint32_t max = (1u << bits) - 1;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A ramp that restarts every 97 samples, plus noise: smooth steps of 11, then a drop of 1056.
    // The largest value is 500 + 96 * 11 + 63 = 1619, so at 12 bits or more the cap never applies.
    v[i] = static_cast<uint16_t>(std::min<uint32_t>(max, 500 + (i % 97) * 11 + rng() % 64));
  }
  return v;
}

// The decoder seed: four parameter bytes, then the block.
std::vector<uint8_t> fuji_seed(uint32_t w, uint32_t h, uint32_t bits, bool xtrans, uint8_t version,
                               std::vector<uint8_t> q) {
  // Version and quantisers have no place in the four parameter bytes, so the target can learn of
  // them only from the block.
  const auto enc = fuji_encode(picture(w, h, bits), {.width = w,
                                                     .height = h,
                                                     .bits = bits,
                                                     .xtrans = xtrans,
                                                     .version = version,
                                                     .group_quantisers = std::move(q)});
  const uint32_t wi = w - 1;
  // This inverts the arithmetic of fuji_fuzz.cpp. Width 800 is stored as 799, high byte first
  // (0x03, 0x1F), and read back as 1 + 799 % 2400. Height 12 is stored as 1 and read as 6 * (1 +
  // 1), so only multiples of 6 up to 48 survive. The low two bits of the last byte index the
  // target's depth table and bit 2 selects X-Trans.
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

  // This builder only makes directory entries for the RAF files below; its own data is never
  // written out.
  TiffBuilder t(true);
  {
    RafFile f;
    f.compression = 3;
    const auto enc = fuji_encode(picture(64, 12, 14), {.width = 64, .height = 12, .bits = 14});
    // The entries 64, 12 and 14 repeat the width, height and bits the block was encoded with, so
    // they must change together with the call above.
    f.raw = tiff_part({t.longs(0xF001, {64}), t.longs(0xF002, {12}), t.longs(0xF003, {14}),
                       t.longs(0xF00A, {64, 64, 64, 64}), t.longs(0xF00E, {300, 600, 450})},
                      enc.block);
    write(kDir + "raf/compressed", f.build());
  }
  {
    RafFile f;
    // 16 × 4 samples of 12 bits are 768 bits, exactly the 96 bytes given here.
    f.raw = tiff_part({t.longs(0xF001, {16}), t.longs(0xF002, {4}), t.longs(0xF003, {12})},
                      std::vector<uint8_t>(96, 0x5A));
    write(kDir + "raf/packed", f.build());
  }
  {
    RafFile f;
    // 128 bytes are two for each of the 16 × 4 samples; tightly packed 14-bit samples would take
    // only 112.
    f.raw = tiff_part({t.longs(0xF001, {16}), t.longs(0xF002, {4}), t.longs(0xF003, {14}),
                       t.longs(0xF005, {8}), t.longs(0xF006, {1})},
                      std::vector<uint8_t>(128, 0x3C));
    write(kDir + "raf/packed_words", f.build());
  }
  {
    RafFile f;
    f.row_field = 2 * 8;
    // As big-endian 16-bit numbers these bytes are 4 and 16, the same size that the 2 * 16 * 4 raw
    // bytes below are computed from.
    std::vector<uint8_t> size{0, 4, 0, 16};
    std::vector<uint8_t> layout{0x01, 0x02, 0x01, 0x00};
    std::vector<uint8_t> wb{0x01, 0x80, 0x02, 0x59, 0x01, 0x80, 0x02, 0x03};
    f.directory = {{0x0100, size}, {0x0130, layout}, {0x2FF0, wb}, {0x2100, wb}};
    f.raw.assign(2 * 16 * 4, 0x11);
    write(kDir + "raf/directory_tiles", f.build());
  }
  // Panasonic decoders: four parameter bytes (width, height, kind, bits and rotation), then data.
  auto pana_seed = [&](uint32_t w, uint32_t h, uint8_t kind, uint8_t bits_code, bool rotated) {
    // The codes are indices into the depth table of panasonic_fuzz.cpp. Its fourth entry, 10 bits,
    // has no seed here: any code above 1 gives 16 bits.
    const uint32_t bits = bits_code == 0 ? 12 : bits_code == 1 ? 14 : 16;
    const auto pic = picture(w, h, bits);
    // The target reads the width as 2 + byte % 200 and the height as 1 + byte % 64, so width 60 is
    // stored as 58. Widths of 2 to 201 and heights of 1 to 64 come back unchanged.
    std::vector<uint8_t> seed{static_cast<uint8_t>(w - 2), static_cast<uint8_t>(h - 1), kind,
                              static_cast<uint8_t>(bits_code | (rotated ? 4 : 0))};
    if (kind < 3) {
      // The order of the kinds must match the number the target casts to its block kind. The
      // target also drops data shorter than the stream size it computes for the image, so the
      // whole encoded stream has to follow.
      const auto enc = panasonic_encode_blocks(pic,
                                               kind == 0   ? PanaKind::kPacked
                                               : kind == 1 ? PanaKind::kDelta
                                                           : PanaKind::kSeeded,
                                               bits, rotated);
      seed.insert(seed.end(), enc.stream.begin(), enc.stream.end());
    } else {
      // The columns are split as the target splits them, at w / 2: for width 41 the first strip
      // has 20 columns and the second starts at column 20 with 21.
      const auto a = panasonic_encode_strip(pic, w, h, 0, w / 2);
      auto b = panasonic_encode_strip(pic, w, h, w / 2, w - w / 2);
      auto first = a.bytes;
      // The target splits the data in half: pad the shorter strip.
      const std::size_t n = std::max(first.size(), b.bytes.size());
      // With both strips n bytes long the target's midpoint is exactly n, so the second strip
      // begins at its first real byte.
      first.resize(n, 0);
      b.bytes.resize(n, 0);
      seed.insert(seed.end(), first.begin(), first.end());
      seed.insert(seed.end(), b.bytes.begin(), b.bytes.end());
    }
    return seed;
  };
  write(kDir + "panasonic/packed_12", pana_seed(60, 8, 0, 0, false));
  write(kDir + "panasonic/delta_12_rotated", pana_seed(70, 6, 1, 0, true));
  write(kDir + "panasonic/seeded_14", pana_seed(66, 5, 2, 1, false));
  // For strips the target ignores depth and rotation; the bits code here only sets the picture's
  // cap.
  write(kDir + "panasonic/strips_14", pana_seed(41, 9, 3, 1, false));

  // RW2 files: the "IIU" header and IFD0's Panasonic tags, delta-coded rotated blocks.
  {
    const uint32_t w = 48, h = 8;
    const auto enc = panasonic_encode_blocks(picture(w, h, 12), PanaKind::kDelta, 12, true);
    for (uint16_t raw_format : {4, 5, 6}) {
      TiffBuilder b(true);
      // The stream goes in before the directory because tag 0x118 stores the offset that append
      // returns. The three files differ only in the value of tag 0x2D.
      const uint32_t at = b.append(enc.stream);
      b.set_first(b.add_ifd(
          {b.shorts(0x02, {static_cast<uint16_t>(w)}), b.shorts(0x03, {static_cast<uint16_t>(h)}),
           b.shorts(0x04, {1}), b.shorts(0x05, {2}), b.shorts(0x06, {7}), b.shorts(0x07, {46}),
           b.shorts(0x09, {4}), b.shorts(0x0A, {12}), b.shorts(0x0B, {34316}),
           b.shorts(0x17, {100}), b.shorts(0x1C, {3}), b.shorts(0x24, {500}), b.shorts(0x25, {250}),
           b.shorts(0x26, {375}),
           b.bytes(0x27, 7, {2, 0, 1, 0, 0x3D, 2, 0, 1, 0xA0, 1, 2, 0, 0x50, 2, 0, 1, 0x90, 1}),
           b.shorts(0x2D, {raw_format}), b.ascii(271, "Panasonic"), b.ascii(272, "DC-SEED"),
           b.longs(0x118, {at})}));
      // Patching a copy of the finished file turns the TIFF magic number after "II" into 'U', 0.
      // The directory offset in bytes 4 to 7 is left alone.
      auto f = b.data();
      f[2] = 'U';
      f[3] = 0;
      write(kDir + "rw2/raw_format_" + std::to_string(raw_format), f);
    }
  }
  // The Olympus codec: width, height and skip bytes, then the data.
  for (uint32_t bits : {12u, 14u}) {
    const uint32_t w = 40, h = 12, skip = bits < 13 ? 7 : 8;
    const auto data = olympus_encode(picture(w, h, bits), w, h, skip);
    // The target turns a set low bit into skip 8 and a clear one into 7, so this byte must agree
    // with the skip passed to the encoder.
    std::vector<uint8_t> seed{static_cast<uint8_t>(w - 1), static_cast<uint8_t>(h - 1),
                              static_cast<uint8_t>(skip == 8 ? 1 : 0)};
    seed.insert(seed.end(), data.begin(), data.end());
    write(kDir + "olympus/bits_" + std::to_string(bits), seed);
  }
  // ORF files: compressed data with a maker note of every part the parser reads, and words.
  {
    TiffBuilder n(true);
    OrfFile f;
    f.width = 32;
    f.height = 8;
    f.data = olympus_encode(picture(32, 8, 12), 32, 8, 7);
    // This is one per pixel, 256, and not the length of the encoded data; plain packed 12-bit
    // samples would need 384 bytes.
    f.strip_bytes = 32 * 8;
    f.note = olympus_note(
        {n.shorts(0x1017, {480}), n.shorts(0x1018, {400}), n.shorts(0x1012, {64, 64, 64, 64}),
         n.shorts(0x102C, {12})},
        {n.shorts(0x010A, {300, 500}), n.shorts(0x010C, {450, 350}),
         n.shorts(0x0200, {256, 0, 0, 0, 256, 0, 0, 0, 256}), n.longs(0x0612, {1}),
         n.longs(0x0613, {1}), n.longs(0x0614, {30}), n.longs(0x0615, {6}), n.shorts(0x1112, {2})},
        {n.shorts(0x0507, {1}), n.shorts(0x0520, {5})});
    write(kDir + "orf/compressed_with_note", f.build());
    OrfFile words;
    words.width = 8;
    words.height = 4;
    words.big_endian = true;
    // 64 bytes hold one 16-bit word for each of the 8 × 4 samples.
    words.data.assign(64, 0x21);
    write(kDir + "orf/words", words.build());
  }
  // The Pentax codec: width, height, byte order, the table's length, the table, the stream.
  for (bool big : {false, true}) {
    const uint32_t w = 48, h = 10;
    const auto table = pentax_test_table(big);
    const auto stream = pentax_encode(picture(w, h, 12), w, h);
    // The table's length is stored low byte first for both byte orders, since the target reads it
    // that way; only the table itself follows `big`. The stream is the same in both seeds.
    std::vector<uint8_t> seed{static_cast<uint8_t>(w - 1), static_cast<uint8_t>(h - 1),
                              static_cast<uint8_t>(big ? 1 : 0), static_cast<uint8_t>(table.size()),
                              static_cast<uint8_t>(table.size() >> 8)};
    seed.insert(seed.end(), table.begin(), table.end());
    seed.insert(seed.end(), stream.begin(), stream.end());
    write(kDir + std::string("pentax/") + (big ? "big_endian" : "little_endian"), seed);
  }
  // A PEF file: the Huffman stream, and an "AOC" maker note with its table and other fields.
  {
    TiffBuilder b(true);
    const uint32_t w = 32, h = 8;
    const auto stream = pentax_encode(picture(w, h, 12), w, h);
    const uint32_t at = b.append(stream);
    // The offset of the note's first byte is kept, as the maker note entry needs both its position
    // and its length.
    const uint32_t head = b.append({'A', 'O', 'C', 0, 'I', 'I'});
    b.add_ifd({b.shorts(0x0038, {2, 2}), b.shorts(0x0039, {28, 6}), b.shorts(0x003F, {3, 4}),
               b.shorts(0x004F, {1}), b.shorts(0x007E, {4000}), b.shorts(0x0200, {64, 64, 64, 64}),
               b.shorts(0x0201, {500, 256, 256, 400}),
               b.bytes(0x0220, 7, pentax_test_table(false))});
    // The entry is built by hand because its data is already in the file. Its count is everything
    // from `head` to the current end, so it must be computed right after the note's directory is
    // added; anything appended in between would be counted as part of the note.
    trevanoke::tiff::testing::Entry maker{
        37500, 7, static_cast<uint32_t>(b.data().size() - head), {0, 0, 0, 0}};
    // The four value bytes become the note's offset, little-endian like the "II" data around them.
    trevanoke::base::store<uint32_t>(maker.value.data(), head, trevanoke::base::ByteOrder::kLittle);
    // Directories are added from the inside out: the EXIF directory refers to the note, and IFD0
    // below needs the EXIF offset for tag 34665.
    const uint32_t exif = b.add_ifd({b.shorts(34855, {100}), maker});
    b.set_first(b.add_ifd(
        {b.longs(256, {w}), b.longs(257, {h}), b.shorts(258, {12}), b.shorts(259, {65535}),
         b.ascii(271, "PENTAX"), b.ascii(272, "PENTAX K-SEED"), b.longs(273, {at}),
         b.longs(279, {static_cast<uint32_t>(stream.size())}), b.longs(34665, {exif})}));
    write(kDir + "pef/huffman_with_note", b.data());
  }
  return 0;
}
