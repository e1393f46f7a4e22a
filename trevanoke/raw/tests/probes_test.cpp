/*
 * Runs the raw probes on tiny inputs built in memory, so each expected answer follows from a
 * handful of tags or bytes. The TIFF cases make entries with a TiffBuilder, get an open reader
 * from reader_of, then probe its first directory or its whole list. The scan check takes plain
 * byte vectors instead, and the Huffman check reads a ready table.
 */
#include <gtest/gtest.h>

#include "trevanoke/raw/probes.h"
#include "trevanoke/tiff/tests/tiff_builder.h"

namespace trevanoke::raw {
namespace {

using tiff::testing::TiffBuilder;

// The reader is opened over a view of the builder's bytes, so each test keeps the builder alive
// beside it.
tiff::TiffReader reader_of(TiffBuilder& b, std::vector<tiff::testing::Entry> ifd0) {
  const uint32_t at = b.add_ifd(ifd0);
  b.set_first(at);
  auto r = tiff::open_tiff_block(base::ByteView(b.data().data(), b.data().size()), 0);
  EXPECT_TRUE(r);
  return std::move(*r);
}

TEST(TagPairs, EachTagOnItsOwn) {
  TiffBuilder b;
  auto r = reader_of(b, {b.longs(1008, {77})});
  auto [a, c] = read_dcs_level_tags(r, r.ifd0());
  EXPECT_FALSE(a);
  EXPECT_EQ(c, 77u);
  TiffBuilder e;
  auto er = reader_of(e, {e.shorts(523, {3000}), e.shorts(524, {2000}), e.bytes(1007, 4, {})});
  auto [x, y] = read_epson_tag_pair(er, er.ifd0());
  EXPECT_EQ(x, 3000u);
  EXPECT_EQ(y, 2000u);
  EXPECT_FALSE(read_dcs_level_tags(er, er.ifd0()).first);  // empty tag: absent
}

TEST(ImageKindProbes, KodakAndReducedJpeg) {
  struct Case {
    uint32_t subfile;
    uint16_t compression;
    uint16_t photometric;
    std::vector<uint32_t> counts;
    bool reduced;
    bool kodak;
  };
  // The first two rows differ only in their counts: {0, 0} is no preview, while one nonzero count
  // in {0, 5} is enough. Photometric 32803 marks sensor data and rules out a match under either
  // compression.
  const Case cases[] = {
      {1, 7, 6, {0, 0}, false, false}, {1, 7, 6, {0, 5}, true, false},
      {0, 7, 2, {100}, false, false},  {1, 7, 32803, {100}, false, false},
      {1, 65000, 2, {1}, false, true}, {1, 65000, 32803, {1}, false, false},
  };
  for (const Case& c : cases) {
    TiffBuilder b;
    std::vector<tiff::testing::Entry> e = {
        b.longs(254, {c.subfile}), b.shorts(259, {c.compression}), b.shorts(262, {c.photometric})};
    std::vector<uint8_t> counts = b.u32s({});
    for (uint32_t v : c.counts) {
      auto one = b.u32s({v});
      counts.insert(counts.end(), one.begin(), one.end());
    }
    // The count is in values, not bytes: {0, 5} gives 2 over eight bytes.
    e.push_back({279, 4, static_cast<uint32_t>(c.counts.size()), counts});
    auto r = reader_of(b, e);
    EXPECT_EQ(has_reduced_jpeg_ifd(r, r.ifds), c.reduced) << c.compression << " " << c.photometric;
    EXPECT_EQ(has_ljpeg_rgb_preview(r, r.ifds), c.reduced);
    EXPECT_EQ(has_kodak_compressed_rgb_ifd(r, r.ifds), c.kodak);
  }
  TiffBuilder b;
  auto r = reader_of(b, {b.shorts(259, {7}), b.shorts(262, {6}), b.longs(279, {5})});
  EXPECT_FALSE(has_reduced_jpeg_ifd(r, r.ifds));  // no NewSubFileType
}

TEST(ImageKindProbes, UncompressedRgbPreview) {
  TiffBuilder b;
  auto r = reader_of(b, {b.shorts(258, {8, 8, 8}), b.shorts(259, {1}), b.shorts(262, {2})});
  EXPECT_TRUE(has_uncompressed_rgb_preview(r));
  TiffBuilder c;
  auto s = reader_of(c, {c.shorts(258, {16, 16, 16}), c.shorts(259, {1}), c.shorts(262, {2})});
  EXPECT_FALSE(has_uncompressed_rgb_preview(s));
}

TEST(ScanCoversFrameComponents, PairsBySelectorOrByPosition) {
  // Three bytes for each component, starting with its id: 1, then 2. The scan with selectors 0 and
  // 1 leaves component 2 unnamed and is refused.
  const std::vector<uint8_t> frame{1, 0x11, 0, 2, 0x11, 0};
  EXPECT_TRUE(scan_covers_frame_components(frame, std::vector<uint8_t>{2, 1, 0, 2, 0, 0, 0x3F, 0}));
  EXPECT_FALSE(
      scan_covers_frame_components(frame, std::vector<uint8_t>{2, 0, 0, 1, 0, 0, 0x3F, 0}));
  EXPECT_TRUE(scan_covers_frame_components({}, std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_FALSE(scan_covers_frame_components(frame, std::vector<uint8_t>{0, 0, 0, 0}));
}

// In both expected patterns the green in red's row is 1 and the green in blue's row is 3, so {1,
// 2, 0, 1} becomes {3, 2, 0, 1}. The input holding a 3 gets the default.
TEST(TiffCfaPattern, ValidatedOrDefault) {
  TiffBuilder b;
  auto r = reader_of(b, {b.bytes(33422, 1, {1, 2, 0, 1})});
  EXPECT_EQ(tiff_cfa_pattern(r, r.ifd0()).pattern, (std::vector<uint8_t>{3, 2, 0, 1}));
  TiffBuilder c;
  auto s = reader_of(c, {c.bytes(33422, 1, {0, 1, 1, 3})});
  EXPECT_EQ(tiff_cfa_pattern(s, s.ifd0()).pattern, (std::vector<uint8_t>{0, 1, 3, 2}));
}

TEST(SamsungHuffmanTable, FourteenCodesFillTwelveBits) {
  const HuffmanTable12& t = samsung_huffman_table();
  // The first code is 3 bits long: the first 512 entries; the last of all is (4, 2).
  EXPECT_EQ(t.entries[0], (std::array<uint8_t, 2>{3, 4}));
  EXPECT_EQ(t.entries[511], (std::array<uint8_t, 2>{3, 4}));
  EXPECT_EQ(t.entries[512], (std::array<uint8_t, 2>{3, 7}));
  EXPECT_EQ(t.entries[4095], (std::array<uint8_t, 2>{4, 2}));
  // Each entry is a code length and a value; a length of 0, meaning no code, would fail here.
  for (const auto& e : t.entries) {
    EXPECT_GE(e[0], 2);
    EXPECT_LE(e[0], 10);
    EXPECT_LE(e[1], 13);
  }
}

}  // namespace
}  // namespace trevanoke::raw
