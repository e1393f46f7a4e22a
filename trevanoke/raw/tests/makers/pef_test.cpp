// Pentax PEF: the Huffman codec's round trips through the test encoder (sequential and
// speculative decodes alike, random pictures and the real CR2's samples), its table rules, and
// files made here for the parser's plan choice, maker note, levels, crops and errors. There is
// no real PEF file here.
#include <gtest/gtest.h>

#include <random>

#include "trevanoke/raw/containers/pef.h"
#include "trevanoke/raw/decompressors/pentax.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/decompress/cr2_fixture.h"
#include "trevanoke/raw/tests/makers/pentax_encoder.h"
#include "trevanoke/raw/tests/sensor_ranges.h"
#include "trevanoke/tiff/tests/tiff_builder.h"

namespace trevanoke::raw {
namespace {

using tiff::testing::Entry;
using tiff::testing::TiffBuilder;

base::ByteView view(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

// Builds a repeatable test image: the same seed gives the same samples. Blocks of 11 × 3 pixels
// cycle through four levels, 0, 819, 1638 and 2457 at 12 bits, with noise of 0 to 89 on top. About
// one sample in 25 is replaced by a value from the full range, so that large differences and their
// long codes occur beside the small ones.
std::vector<uint16_t> picture(uint32_t w, uint32_t h, uint32_t bits, uint32_t seed) {
  std::mt19937 rng(seed);
  const int max = (1 << bits) - 1;
  std::vector<uint16_t> v(uint64_t{w} * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      int s = ((x / 11 + y / 3) % 4) * max / 5 + static_cast<int>(rng() % 90);
      if (rng() % 25 == 0) s = static_cast<int>(rng() % (max + 1));
      v[uint64_t{y} * w + x] = static_cast<uint16_t>(std::clamp(s, 0, max));
    }
  }
  return v;
}

// Runs the decoder and copies the plane row by row, so the result holds the w × h samples without
// any row padding. A refused stream is reported by EXPECT_TRUE and the plane is still returned,
// because a fatal assertion cannot be used in a function that returns a value.
std::vector<uint16_t> decode(const std::vector<uint8_t>& data, const HuffmanTable12& table,
                             uint32_t w, uint32_t h, PentaxDecodeOptions options = {}) {
  auto plane = allocate_samples(w, h);
  EXPECT_TRUE(pentax_decode(view(data), table, plane->view(), options, nullptr));
  std::vector<uint16_t> out;
  for (uint32_t y = 0; y < h; ++y) out.insert(out.end(), plane->row(y), plane->row(y) + w);
  return out;
}

TEST(PentaxCodec, RoundTripsSequentialAndSpeculative) {
  // The big-endian form of the table is read here; the real-sample test below reads the
  // little-endian one.
  auto table = pentax_huffman_table(view(testing::pentax_test_table(true)), true);
  ASSERT_TRUE(table) << table.error().display();
  // Widths 1 and 2 have only columns predicted from two rows above, so the horizontal predictor is
  // never used; width 37 uses both and ends on an odd column.
  for (auto [w, h] : {std::pair{1u, 7u}, std::pair{2u, 5u}, std::pair{37u, 11u}}) {
    const auto samples = picture(w, h, 14, w + h);
    EXPECT_EQ(decode(testing::pentax_encode(samples, w, h), *table, w, h), samples);
  }
  // Above 524,288 bytes several threads decode speculatively: the same samples as one thread.
  const uint32_t w = 1600, h = 900;
  const auto samples = picture(w, h, 14, 3);
  const auto data = testing::pentax_encode(samples, w, h);
  // Guards the point of the test: a smaller stream would not reach the threaded path, and the
  // comparisons below would pass without exercising it. For 1,440,000 samples the limit needs
  // about 2.9 bits per sample.
  ASSERT_GE(data.size(), 524288u);
  EXPECT_EQ(decode(data, *table, w, h, {.threads = 1}), samples);
  EXPECT_EQ(decode(data, *table, w, h, {.threads = 4}), samples);
  // The length is stated explicitly here, with an odd thread count, and must not change the
  // samples.
  EXPECT_EQ(decode(data, *table, w, h, {.declared_length = data.size(), .threads = 3}), samples);
}

TEST(PentaxCodec, RoundTripsTheRealCr2Samples) {
  auto file = load_eos30d();
  if (!file) GTEST_SKIP() << kEos30dPath << " is not installed";
  const base::ByteView bytes(file->data(), file->size());
  auto info = read_raw_info(bytes);
  ASSERT_TRUE(info) << info.error().display();
  auto image = decode_raw_pixels(bytes, *info, nullptr);
  ASSERT_TRUE(image) << image.error().display();
  const uint32_t w = image->width, h = image->height;
  // The encoder takes contiguous rows, so the plane is flattened first.
  std::vector<uint16_t> all;
  for (uint32_t y = 0; y < h; ++y)
    all.insert(all.end(), image->samples.row(y), image->samples.row(y) + w);
  auto table = pentax_huffman_table(view(testing::pentax_test_table(false)), false);
  // The encoder has codes for sizes 0 to 14 only, so neighbouring samples may differ by at most
  // 16383.
  const auto data = testing::pentax_encode(all, w, h);
  EXPECT_EQ(decode(data, *table, w, h, {.threads = 4}), all);
}

TEST(PentaxCodec, TableRules) {
  // W = 4: depth 0, an all-zero table, an all-zero image.
  std::vector<uint8_t> empty{4, 0};
  auto zero = pentax_huffman_table(view(empty), false);
  ASSERT_TRUE(zero);
  // The stream is all ones, so the zeros expected below can only come from the table, not from the
  // data.
  std::vector<uint8_t> ones(64, 0xFF);
  EXPECT_EQ(decode(ones, *zero, 8, 4), std::vector<uint16_t>(32, 0));
  // One code of length 1 at 0xC00 (left-aligned): 2048 entries from 3072, wrapping to 0.
  std::vector<uint8_t> one{static_cast<uint8_t>((1 + 4) & 15), 0};
  // The codes start at byte 14, after the depth word and twelve unused bytes. The depth word is 5,
  // and (5 + 12) & 15 gives one code.
  one.resize(14, 0);
  one.insert(one.end(), {0x00, 0x0C, 1});
  auto wrap = pentax_huffman_table(view(one), false);
  ASSERT_TRUE(wrap);
  // A code of length 1 fills 2^(12 − 1) = 2048 entries: 3072 to 4095, then 0 to 1023 after the
  // wrap. The four checks sit on the edges of that range, and 1024 is the first entry left empty.
  EXPECT_EQ(wrap->entries[3072][0], 1);
  EXPECT_EQ(wrap->entries[4095][0], 1);
  EXPECT_EQ(wrap->entries[1023][0], 1);
  EXPECT_EQ(wrap->entries[1024][0], 0);
  // The table is indexed by 12 bits, so 12 is the longest usable length and 13 the first refused.
  one.back() = 13;
  EXPECT_EQ(pentax_huffman_table(view(one), false).error().display(),
            "Corrupt RAW data: Pentax Huffman code length");
  // Without its length byte the table has 16 bytes, one less than the 14 + 2 + 1 that one code
  // needs.
  one.pop_back();
  EXPECT_EQ(pentax_huffman_table(view(one), false).error().display(),
            "Corrupt RAW data: Pentax Huffman table");
  // A single byte cannot hold even the depth word.
  EXPECT_EQ(pentax_huffman_table(view(std::vector<uint8_t>{1}), false).error().display(),
            "Corrupt RAW data: Pentax Huffman table");
}

// Describes a small PEF and writes it with build(). A test changes the fields it cares about and
// may call build() again on the same object, since build() does not modify them.
struct PefFile {
  std::string make = "PENTAX", model = "PENTAX K-5";
  uint32_t width = 40, height = 30, compression = 1;
  // When unset, tag 258 is left out of IFD0 altogether, which differs from writing a value of 0.
  std::optional<uint32_t> bits;
  std::vector<uint8_t> data;
  // Replaces the real data size in tag 279, so a file can declare a long strip and carry only a
  // few bytes.
  std::optional<uint32_t> strip_bytes;
  std::vector<Entry> note;  // empty: no maker note
  bool with_note = false;

  // Works from the inside out, because each directory needs the offsets of what it points to: the
  // samples first, then the maker note, the EXIF IFD, and IFD0 last.
  std::vector<uint8_t> build() const {
    TiffBuilder b(true);
    const uint32_t at = b.append(data);
    std::vector<Entry> exif_entries{b.shorts(34855, {100})};
    uint32_t exif = 0;
    if (with_note) {
      // The AOC form's offsets are relative to the TIFF block: place the note's IFD first and
      // point an UNDEFINED MakerNote at bytes "AOC\0II" followed by that IFD.
      TiffBuilder& m = b;
      // Sorted by tag as TIFF directories require, so tests can list the note's entries in any
      // order.
      std::vector<Entry> sorted = note;
      std::sort(sorted.begin(), sorted.end(),
                [](const Entry& x, const Entry& y) { return x.tag < y.tag; });
      const uint32_t head = m.append({'A', 'O', 'C', 0, 'I', 'I'});
      const uint32_t ifd = m.add_ifd(sorted);
      // The note is read as one run of bytes, so its IFD must follow the 6-byte head directly. Any
      // gap put in by the builder would break the file, and this check shows it.
      EXPECT_EQ(ifd, head + 6);
      // The count covers everything from the head to the current end of the data, including values
      // stored outside the IFD. The value is the 4-byte offset of the head, written by hand, so
      // the note stays where it is and its offsets remain relative to the TIFF block.
      Entry maker{37500, 7, static_cast<uint32_t>(m.data().size() - head), {}};
      maker.value.resize(4);
      base::store<uint32_t>(maker.value.data(), head, base::ByteOrder::kLittle);
      exif_entries.push_back(maker);
    }
    exif = b.add_ifd(exif_entries);
    std::vector<Entry> e{b.longs(256, {width}),
                         b.longs(257, {height}),
                         b.shorts(259, {static_cast<uint16_t>(compression)}),
                         b.ascii(271, make),
                         b.ascii(272, model),
                         b.longs(273, {at}),
                         b.longs(279, {strip_bytes.value_or(static_cast<uint32_t>(data.size()))}),
                         b.longs(34665, {exif})};
    if (bits) e.push_back(b.shorts(258, {static_cast<uint16_t>(*bits)}));
    // The optional tag 258 was added at the end, so the entries are sorted again before they are
    // written.
    std::sort(e.begin(), e.end(), [](const Entry& x, const Entry& y) { return x.tag < y.tag; });
    b.set_first(b.add_ifd(e));
    return b.data();
  }
};

TEST(PefContainer, HuffmanFilesDecodeThroughTheDispatcherWithTheNotesFields) {
  TiffBuilder t(true);
  const uint32_t w = 40, h = 30;
  const auto samples = picture(w, h, 12, 8);
  PefFile f;
  f.compression = 65535;
  f.data = testing::pentax_encode(samples, w, h);
  f.with_note = true;
  // Little-endian, the byte order of the file built around it.
  const auto table = testing::pentax_test_table(false);
  f.note = {t.bytes(0x0220, 7, table),          t.shorts(0x0201, {500, 256, 256, 400}),
            t.shorts(0x0200, {64, 65, 66, 67}), t.shorts(0x007E, {5000}),
            t.shorts(0x0038, {3, 4}),           t.shorts(0x0039, {30, 20}),
            t.shorts(0x003F, {0x107, 0x2A}),    t.shorts(0x004F, {3})};
  const auto file = f.build();
  auto info = read_raw_info(view(file));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->plan, DecodePlan::kPefHuffman);
  EXPECT_EQ(info->cfa->pattern, (std::vector<uint8_t>{2, 3, 1, 0}));  // blue first by default
  // The note stores the second green before blue, and the parser swaps the last two: 500, 256,
  // 256, 400 becomes 500, 256, 400, 256. The black levels 64, 65, 66, 67 are reordered in the same
  // way.
  EXPECT_EQ(info->as_shot_wb, (std::array<float, 4>{500, 256, 400, 256}));
  EXPECT_EQ(info->black, (std::array<uint32_t, 4>{64, 65, 67, 66}));
  EXPECT_EQ(info->white, 4095u);  // the note's 5000, capped at 2^12 − 1
  // The note asks for 30 × 20 at (3, 4). The odd left edge moves up to 4 and the width drops to
  // 29, so the right edge stays at 33.
  EXPECT_EQ(info->default_crop, (Rect{4, 4, 29, 20}));
  // Of the first value, 0x107, only the 7 is kept, giving 7 × 256 + 42 = 1834.
  EXPECT_EQ(info->lens_code, 7u * 256 + 0x2A);
  EXPECT_EQ(info->look_name, "Landscape");
  auto image = decode_raw_pixels(view(file), *info, nullptr);
  ASSERT_TRUE(image) << image.error().display();
  testing::expect_decodes_from_sensor_ranges(view(file), *info);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(image->samples(x, y), samples[y * w + x]);
  }
  // Without the table the parser refuses compression 65535.
  f.note = {t.shorts(0x0201, {500, 256, 256, 400})};
  EXPECT_EQ(read_raw_info(view(f.build())).error().display(),
            "Corrupt RAW data: PEF without its Huffman table");
}

TEST(PefContainer, PlanChoiceAndRefusals) {
  struct Case {
    std::optional<uint32_t> bits;
    uint32_t compression;
    uint32_t strip_bytes;
    const char* plan_or_error;
  };
  // 1200 pixels: 12-bit packed data takes 1800 bytes and 16-bit words take 2400, which is how the
  // first two cases differ.
  const uint32_t px = 40 * 30;
  const Case cases[] = {
      {12, 1, px * 3 / 2, "pef-packed"},
      {12, 1, px * 2, "pef-unpacked"},
      {std::nullopt, 32773, px, "pef-packed"},
      {14, 1, px * 3 / 2, "Unsupported RAW variant: PEF compression 1 of 14 bits"},
      {7, 1, px, "Unsupported RAW variant: PEF of 7 bits"},
      {12, 7, px, "Unsupported RAW variant: PEF compression 7 of 12 bits"},
  };
  for (const Case& c : cases) {
    PefFile f;
    f.bits = c.bits;
    f.compression = c.compression;
    // Sixteen bytes are enough, since the plan is chosen from the declared strip length and not
    // from the bytes present.
    f.data.assign(16, 0);
    f.strip_bytes = c.strip_bytes;
    auto info = read_raw_info(view(f.build()));
    // A plan name and an error text share one string, so a single table covers accepted and
    // refused files.
    const std::string got =
        info ? std::string(decode_plan_name(info->plan)) : info.error().display();
    EXPECT_EQ(got, c.plan_or_error);
  }
  // A RICOH make counts as a PEF only with a Pentax-style note; the note's crop needs the
  // Pentax brand, which a Model "PENTAX " with the space gives.
  TiffBuilder t(true);
  PefFile ricoh;
  ricoh.make = "RICOH IMAGING COMPANY, LTD.";
  ricoh.model = "PENTAX K-3 Mark III";
  ricoh.data.assign(px * 2, 0);
  ricoh.with_note = true;
  ricoh.note = {t.shorts(0x0038, {2, 2}), t.shorts(0x0039, {30, 20})};
  auto info = read_raw_info(view(ricoh.build()));
  ASSERT_TRUE(info) << info.error().display();
  // An even left edge is taken as it stands, unlike the 3 in the earlier test.
  EXPECT_EQ(info->default_crop, (Rect{2, 2, 30, 20}));
  ricoh.model = "PENTAXK-3";
  info = read_raw_info(view(ricoh.build()));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->default_crop, kNoCrop);
  ricoh.with_note = false;
  // Either a refusal or another container kind passes; value_or supplies an empty RawInfo for the
  // refusal.
  EXPECT_NE(read_raw_info(view(ricoh.build())).value_or(RawInfo{}).layout.kind(),
            ContainerKind::kPef);
  // Packed data too short for its image is refused before the image is allocated.
  PefFile big;
  big.width = 6000;
  big.height = 4000;
  big.bits = 12;
  big.data.assign(64, 0);
  // 6000 × 4000 × 12 / 8 = 36,000,000, exactly the packed size, so the parser picks the packed
  // plan although only 64 bytes follow.
  big.strip_bytes = 36000000;
  const auto big_file = big.build();
  auto big_info = read_raw_info(view(big_file));
  ASSERT_TRUE(big_info) << big_info.error().display();
  EXPECT_EQ(big_info->plan, DecodePlan::kPefPacked);
  EXPECT_EQ(decode_raw_pixels(view(big_file), *big_info, nullptr).error().display(),
            "Corrupt RAW data: PEF data ends early");
}

}  // namespace
}  // namespace trevanoke::raw
