/*
 * Exercises the TIFF reader that works on a whole block in memory, from the header signature to
 * single values. Tests lay out directories with TiffBuilder, link them through set_first and
 * set_next, and hand a view of the bytes to scan_tiff_block, which reports what the walk met, or
 * to open_tiff_block, which gives the reader that the value accessors need. A directory has to be
 * linked before the walk can find it, except where tiff_read_ifd_at is given its offset directly.
 * Files made by other tools then check the same path on bytes that TiffBuilder did not write.
 */
#include "trevanoke/tiff/tiff_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "trevanoke/tiff/tests/tiff_builder.h"

namespace trevanoke::tiff {
namespace {

using testing::Entry;
using testing::TiffBuilder;

// The view borrows the vector, so take a new one after anything that grows or shrinks the bytes.
ByteView view(const std::vector<uint8_t>& v) {
  return ByteView(v.data(), v.size());
}

// The path is relative, so the tests must run from the directory that holds trevanoke. A file that
// cannot be opened gives an empty vector and no error.
std::vector<uint8_t> fixture(const std::string& name) {
  std::ifstream in("trevanoke/tiff/tests/data/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TiffHeader, RecognisesTheSixSignaturesOnly) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<ByteOrder> order;
  };
  // The last four are near misses: a wrong number, a wrong letter, the big-endian mark with its
  // number bytes swapped, and a signature one byte short.
  const Case cases[] = {
      {{'I', 'I', 0x2A, 0}, ByteOrder::kLittle},  {{'I', 'I', 0x55, 0}, ByteOrder::kLittle},
      {{'I', 'I', 'R', 'O'}, ByteOrder::kLittle}, {{'I', 'I', 'R', 'S'}, ByteOrder::kLittle},
      {{'M', 'M', 0, 0x2A}, ByteOrder::kBig},     {{'M', 'M', 'O', 'R'}, ByteOrder::kBig},
      {{'I', 'I', 0x2B, 0}, std::nullopt},        {{'I', 'I', 'R', 'X'}, std::nullopt},
      {{'M', 'M', 0x2A, 0}, std::nullopt},        {{'I', 'I', 0x2A}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tiff_header_order(view(c.bytes)), c.order);
}

TEST(ScanTiffBlock, NoBlockWithoutEightBytesOrPastTheData) {
  std::vector<uint8_t> seven{'I', 'I', 0x2A, 0, 8, 0, 0};
  EXPECT_FALSE(scan_tiff_block(view(seven), 0));
  TiffBuilder b;
  b.add_ifd({b.shorts(256, {1})});
  // The first directory a builder writes lands at 8, straight after the header.
  b.set_first(8);
  EXPECT_FALSE(scan_tiff_block(view(b.data()), b.data().size() + 1));
  EXPECT_TRUE(scan_tiff_block(view(b.data()), 0));
}

TEST(ScanTiffBlock, FirstIfdOffsetZeroGivesAnEmptyScanAndNoReader) {
  std::vector<uint8_t> bytes{'I', 'I', 0x2A, 0, 0, 0, 0, 0};
  auto scan = scan_tiff_block(view(bytes), 0);
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->ifds.empty());
  EXPECT_FALSE(scan->exif);
  EXPECT_TRUE(scan->visited.empty());
  // A scan may come back empty, but a reader promises a first directory through ifd0(), so opening
  // has to fail on the same bytes.
  EXPECT_FALSE(open_tiff_block(view(bytes), 0));
}

// Identification branches on these kinds: only kNotThisFormat lets a caller try another format.
TEST(OpenTiffBlock, TellsNotTiffFromTruncatedFromCorrupt) {
  using base::ErrorKind;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ErrorKind kind;
  };
  std::vector<uint8_t> zero_count{'I', 'I', 0x2A, 0, 8, 0, 0, 0, 0, 0};
  // The count is 0x03E9, which is 1001, and the data ends right after it. The expected kind is
  // kCorrupt and not kTruncated, so the limit on the count has to be checked before the room for
  // the entries.
  std::vector<uint8_t> huge_count{'M', 'M', 0, 0x2A, 0, 0, 0, 8, 0x03, 0xE9};
  // In the case with entries cut short, a count of 2 needs 2 + 24 bytes from offset 8, and only 6
  // are there.
  const Case cases[] = {
      {"a JPEG", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F'}, ErrorKind::kNotThisFormat},
      {"seven bytes of TIFF header", {'I', 'I', 0x2A, 0, 8, 0, 0}, ErrorKind::kNotThisFormat},
      {"first IFD past the end", {'I', 'I', 0x2A, 0, 0xFF, 0xFF, 0, 0}, ErrorKind::kTruncated},
      {"entries cut short",
       {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 2, 0, 1, 1, 3, 0},
       ErrorKind::kTruncated},
      {"first IFD offset 0", {'I', 'I', 0x2A, 0, 0, 0, 0, 0}, ErrorKind::kCorrupt},
      {"an empty first IFD", zero_count, ErrorKind::kCorrupt},
      {"1001 entries", huge_count, ErrorKind::kCorrupt},
  };
  for (const Case& c : cases) {
    auto reader = open_tiff_block(view(c.bytes), 0);
    ASSERT_FALSE(reader) << c.name;
    EXPECT_EQ(reader.error().kind, c.kind) << c.name << ": " << reader.error().message;
  }
  // The message names the directory's offset, the claimed count and the limit, behind a prefix for
  // the block.
  EXPECT_EQ(open_tiff_block(view(huge_count), 0).error().message,
            "TIFF block: TIFF directory at 8 claims 1001 entries, more than 1000");
  // From position 3 only 7 of the 10 bytes are left, too few for a header.
  EXPECT_EQ(open_tiff_block(view(zero_count), 3).error().kind, ErrorKind::kNotThisFormat);
}

TEST(ScanTiffBlock, ADamagedLaterIfdEndsTheChainAndIsRecorded) {
  TiffBuilder b;
  const uint32_t a = b.add_ifd({b.shorts(256, {1})});
  // The next pointer leads far past the end of the data, while the first directory stays readable.
  b.set_next(a, 0xFFFF0);
  b.set_first(a);
  auto scan = scan_tiff_block(view(b.data()), 0);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->ifds.size(), 1u);
  ASSERT_TRUE(scan->damage);
  // Damage after the first directory is reported beside the results and does not fail the scan.
  EXPECT_EQ(scan->damage->kind, base::ErrorKind::kTruncated);
  // The reader keeps what was read before the damage.
  EXPECT_TRUE(open_tiff_block(view(b.data()), 0));
}

TEST(ScanTiffBlock, ChainLoopingBackListsEachIfdOnce) {
  for (bool little : {true, false}) {
    TiffBuilder b(little);
    const uint32_t a = b.add_ifd({b.shorts(256, {1})});
    const uint32_t c = b.add_ifd({b.shorts(256, {2})}, a);  // points back to IFD0
    // The loop is closed afterwards, because the offset of c is not known when a is written.
    b.set_next(a, c);
    b.set_first(a);
    auto scan = scan_tiff_block(view(b.data()), 0);
    ASSERT_TRUE(scan);
    ASSERT_EQ(scan->ifds.size(), 2u);
    // Each offset is visited once, in chain order; without that record the walk would go round a
    // and c until some other limit stopped it.
    EXPECT_EQ(scan->visited, (std::vector<uint64_t>{a, c}));
  }
}

TEST(ScanTiffBlock, NextPointerPastTheDataEndsTheChain) {
  TiffBuilder b;
  const uint32_t a = b.add_ifd({b.shorts(256, {1})});
  b.set_first(a);
  // The one SHORT is inline, so the pointer is the last thing in the block: 8 + 2 + 12 + 4 = 26
  // bytes, cut to 24. Half a pointer counts as the end of the chain, and the directory before it
  // is kept.
  b.data().resize(b.data().size() - 2);  // cut the next-IFD pointer
  auto scan = scan_tiff_block(view(b.data()), 0);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->ifds.size(), 1u);
}

TEST(ScanTiffBlock, SubIfdsAreListedToDepthThree) {
  TiffBuilder b;
  // Children are written before their parents, since a parent's entry needs the child's offset.
  // This one sits at level 4, below the depth that is followed, so its width 4 must not appear in
  // the result.
  const uint32_t d4 = b.add_ifd({b.shorts(256, {4})});
  const uint32_t d3 = b.add_ifd({b.shorts(256, {3}), b.longs(kTagSubIfds, {d4})});
  const uint32_t d2 = b.add_ifd({b.shorts(256, {2}), b.longs(kTagSubIfds, {d3})});
  const uint32_t d1 = b.add_ifd({b.shorts(256, {1}), b.longs(kTagSubIfds, {d2})});
  const uint32_t next = b.add_ifd({b.shorts(256, {9})});
  const uint32_t ifd0 = b.add_ifd({b.shorts(256, {0}), b.longs(kTagSubIfds, {d1})}, next);
  b.set_first(ifd0);
  auto scan = scan_tiff_block(view(b.data()), 0);
  ASSERT_TRUE(scan);
  std::vector<uint32_t> widths;
  // The files are little-endian and the widths are below 256, so the first value byte is the whole
  // width.
  for (const TiffIfd& ifd : scan->ifds) widths.push_back(ifd.find(256)->value[0]);
  // Main chain IFD, its SubIFDs depth first (levels 1 to 3), then the next chain IFD.
  EXPECT_EQ(widths, (std::vector<uint32_t>{0, 1, 2, 3, 9}));
}

TEST(ScanTiffBlock, SeventyChainedIfdsListSixtyFourAndStillFollowExif) {
  TiffBuilder b;
  const uint32_t exif = b.add_ifd({b.rational(kTagExposureTime, 1, 100)});
  std::vector<uint32_t> offsets;
  // The width numbers the directories, and the EXIF directory written before them stays outside
  // the chain.
  for (int i = 0; i < 70; ++i) offsets.push_back(b.add_ifd({b.shorts(256, {uint16_t(i)})}));
  for (std::size_t i = 0; i + 1 < 70; ++i) b.set_next(offsets[i], offsets[i + 1]);
  // IFD0 carries the EXIF pointer.
  const uint32_t ifd0 = b.add_ifd({b.shorts(256, {100}), b.longs(kTagExifIfd, {exif})}, offsets[0]);
  b.set_first(ifd0);
  auto scan = scan_tiff_block(view(b.data()), 0);
  ASSERT_TRUE(scan);
  // The chain holds 71 directories with IFD0 in front, and the list stops at 64. The EXIF pointer
  // must still be followed when the list is full.
  EXPECT_EQ(scan->ifds.size(), 64u);
  ASSERT_TRUE(scan->exif);
  EXPECT_TRUE(scan->exif->has(kTagExposureTime));
}

TEST(ScanTiffBlock, ExifPointerOfTypeShortIsIgnoredAndAnUnreadableOneStillVisited) {
  TiffBuilder b;
  const uint32_t exif = b.add_ifd({b.rational(kTagExposureTime, 1, 100)});
  // The offset is that of a real EXIF directory and fits a SHORT, so the type alone makes the scan
  // ignore it.
  const uint32_t ifd0 = b.add_ifd({b.shorts(kTagExifIfd, {uint16_t(exif)})});
  b.set_first(ifd0);
  auto scan = scan_tiff_block(view(b.data()), 0);
  ASSERT_TRUE(scan);
  EXPECT_FALSE(scan->exif);

  TiffBuilder c;
  const uint32_t i0 = c.add_ifd({c.longs(kTagExifIfd, {60000})});
  c.set_first(i0);
  scan = scan_tiff_block(view(c.data()), 0);
  ASSERT_TRUE(scan);
  EXPECT_FALSE(scan->exif);
  // The pointer is of type LONG and so it is followed; the offset is recorded as visited although
  // no directory can be read there.
  EXPECT_EQ(scan->visited, (std::vector<uint64_t>{i0, 60000}));
  auto ranges = tiff_metadata_ranges(view(c.data()), 0, 65536);
  ASSERT_EQ(ranges.size(), 2u);
  // One entry makes 2 + 12 + 4 = 18 bytes: the count, the entry and the next pointer.
  EXPECT_EQ(ranges[0], (ByteRange{i0, 18}));
  // With no directory to measure, the range takes the full limit passed in. It lies past the end
  // of the block, so a caller must not index the data with a range before checking it.
  EXPECT_EQ(ranges[1], (ByteRange{60000, 65536}));
}

TEST(TiffMetadataRanges, IfdsAndOutOfLineValuesUpToTheLimit) {
  TiffBuilder b;
  const uint32_t at = b.add_ifd({b.ascii(kTagMake, "Canon EOS"),  // 10 bytes: listed
                                 b.shorts(256, {1, 2}),           // inline: not listed
                                 b.bytes(700, kTypeUndefined, std::vector<uint8_t>(300, 7)),
                                 Entry{701, 99, 50, b.u32s({40})}});  // unknown type
  b.set_first(at);
  auto ranges = tiff_metadata_ranges(view(b.data()), 0, 100);
  // The 300-byte value is over the limit of 100, which leaves the directory and the 10-byte make.
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], (ByteRange{at, 12 * 4 + 6}));
  EXPECT_EQ(ranges[1].length, 10u);
  EXPECT_EQ(b.data()[ranges[1].offset], 'C');
  // The limit is inclusive, so a value of exactly 300 bytes is now listed. The entry of unknown
  // type is still left out, as its size cannot be worked out.
  EXPECT_EQ(tiff_metadata_ranges(view(b.data()), 0, 300).size(), 3u);
  EXPECT_TRUE(tiff_metadata_ranges(view(b.data()), 4, 300).empty());  // no header there
}

TEST(TiffReadIfd, CountsAndDuplicates) {
  for (int n : {1, 1000}) {
    TiffBuilder b;
    std::vector<Entry> entries;
    for (int i = 0; i < n; ++i) entries.push_back(b.shorts(uint16_t(1000 + i), {1}));
    const uint32_t at = b.add_ifd(entries);
    // This call takes the byte order and the offset directly and needs no header, so the builder's
    // first-IFD field can stay 0.
    auto ifd = tiff_read_ifd_at(view(b.data()), b.order(), at);
    ASSERT_TRUE(ifd) << n;
    EXPECT_EQ(ifd->entries.size(), std::size_t(n));
  }
  std::vector<uint8_t> zero{0, 0};
  EXPECT_FALSE(tiff_read_ifd_at(view(zero), ByteOrder::kLittle, 0));
  // All 1001 entries are present here, so the refusal can only come from the count.
  std::vector<uint8_t> many(2 + 12 * 1001, 0);
  many[0] = 1001 & 0xFF;
  many[1] = 1001 >> 8;
  EXPECT_FALSE(tiff_read_ifd_at(view(many), ByteOrder::kLittle, 0));
  // Entries cut by the end of the data.
  std::vector<uint8_t> cut{2, 0, 1, 1, 3, 0, 1, 0, 0, 0, 5, 0};
  EXPECT_FALSE(tiff_read_ifd_at(view(cut), ByteOrder::kLittle, 0));

  TiffBuilder b;
  const uint32_t at =
      b.add_ifd({b.ascii(kTagMake, "Second"), b.shorts(256, {1}), b.ascii(kTagMake, "Third")});
  b.set_first(at);
  auto reader = open_tiff_block(view(b.data()), 0);
  ASSERT_TRUE(reader);
  // Of two entries with one tag the later one is kept.
  EXPECT_EQ(tiff_read_ascii(*reader, reader->ifd0(), kTagMake, 64), "Third");
  // Entries are held in tag order and not in file order, so 256 comes first although the make was
  // written before it.
  EXPECT_EQ(reader->ifd0().entries.begin()->first, 256);
}

TEST(TiffAccessors, ReadValuesOfEachType) {
  TiffBuilder b;
  // Type 0 on tag 300 has no known size. Tag 301 claims four LONGs, 16 bytes, but its value field
  // holds only the offset 60000, which is past the data. The bits 0x3FC00000 are the float 1.5.
  const uint32_t at = b.add_ifd({
      b.shorts(256, {7, 9, 11}), b.longs(257, {0xFFFFFFFFu}),
      b.bytes(258, kTypeUndefined, {1, 2, 3, 4, 5, 6}), b.rational(282, 3, 2),
      Entry{283, kTypeSRational, 1, b.u32s({uint32_t(-3), 2})},
      Entry{284, kTypeFloat, 1, b.u32s({0x3FC00000})}, b.ascii(kTagModel, "AB\0CD"),
      Entry{300, 0, 1, {1, 2, 3, 4}},
      Entry{301, kTypeLong, 4, b.u32s({60000})},  // out-of-line bytes past the data
  });
  b.set_first(at);
  auto reader = open_tiff_block(view(b.data()), 0);
  ASSERT_TRUE(reader);
  const TiffIfd& ifd = reader->ifd0();
  // The last argument caps the answer here: the first 2 of 3 values are returned.
  EXPECT_EQ(tiff_read_uints(*reader, ifd, 256, 2), (std::vector<uint32_t>{7, 9}));
  EXPECT_EQ(tiff_read_uint_tag(*reader, ifd, 257), 0xFFFFFFFFu);
  // UNDEFINED bytes are read as one integer each, and a cap above the count returns just what is
  // there.
  EXPECT_EQ(tiff_read_uints(*reader, ifd, 258, 100), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  // With this accessor the number is a condition and not a cap: 3 values against a maximum of 2
  // give nothing, where tiff_read_uints gave the first two.
  EXPECT_FALSE(tiff_read_uints_max(*reader, ifd, 256, 2));
  EXPECT_FALSE(tiff_read_uints(*reader, ifd, 282, 1));  // RATIONAL is not an integer type
  EXPECT_EQ(tiff_read_f64_tag(*reader, ifd, 282), 1.5);
  EXPECT_EQ(tiff_read_f64_tag(*reader, ifd, 283), -1.5);
  EXPECT_EQ(tiff_read_f64_tag(*reader, ifd, 284), 1.5);
  EXPECT_FALSE(tiff_read_f64_tag(*reader, ifd, 258));  // UNDEFINED
  EXPECT_EQ(tiff_read_ascii(*reader, ifd, kTagModel, 64), "AB");
  EXPECT_FALSE(tiff_tag_bytes(*reader, ifd, 300));
  EXPECT_FALSE(tiff_read_uints(*reader, ifd, 301, 4));
  EXPECT_FALSE(tiff_read_uints(*reader, ifd, 999, 4));
  EXPECT_EQ(tiff_entry_type_count(ifd, 256), (std::pair<uint16_t, uint32_t>{3, 3}));
  EXPECT_TRUE(tiff_has_tag(*reader, 258));
  // The copy is cut to the limit, giving 2 of the 6 bytes.
  EXPECT_EQ(tiff_tag_bytes_owned(*reader, ifd, 258, 2), (std::vector<uint8_t>{1, 2}));
  EXPECT_TRUE(tiff_read_f64s_capped(*reader, ifd, 256, 2).empty());
}

TEST(TiffAccessors, StripListsAreBoundedByTheImage) {
  TiffBuilder b;
  const uint32_t at =
      b.add_ifd({b.shorts(kTagImageWidth, {64}), b.shorts(kTagImageLength, {2}),
                 b.longs(kTagStripOffsets, {10, 20}), b.longs(kTagStripByteCounts, {1, 2, 3})});
  b.set_first(at);
  auto reader = open_tiff_block(view(b.data()), 0);
  ASSERT_TRUE(reader);
  EXPECT_EQ(tiff_read_strip_list(*reader, reader->ifd0(), kTagStripOffsets),
            (std::vector<uint32_t>{10, 20}));
  EXPECT_FALSE(tiff_read_strip_list(*reader, reader->ifd0(), kTagStripByteCounts));
}

TEST(TiffFixtures, ReadsFilesMadeByLibtiffAndExiftool) {
  for (const char* name : {"exif_le.tif", "exif_be.tif"}) {
    auto bytes = fixture(name);
    ASSERT_FALSE(bytes.empty()) << name;
    auto reader = open_tiff_block(view(bytes), 0);
    ASSERT_TRUE(reader) << name;
    // The character at index 5 is the l of "le" or the b of "be".
    EXPECT_EQ(reader->order, name[5] == 'l' ? ByteOrder::kLittle : ByteOrder::kBig);
    EXPECT_EQ(tiff_read_uint_tag(*reader, reader->ifd0(), kTagImageWidth), 8u);
    EXPECT_EQ(tiff_read_uint_tag(*reader, reader->ifd0(), kTagImageLength), 4u);
    EXPECT_EQ(tiff_read_ascii(*reader, reader->ifd0(), kTagModel, 64), "NIKON D3");
    ASSERT_TRUE(reader->exif) << name;
    // Exact comparison works because one double division is correctly rounded, so any stored
    // fraction equal to 1/250 gives the same bits.
    EXPECT_EQ(tiff_read_f64_tag(*reader, *reader->exif, kTagExposureTime), 1.0 / 250.0);
    EXPECT_EQ(tiff_read_uint_tag(*reader, *reader->exif, kTagIsoSpeedRatings), 200u);
    auto strips = tiff_read_strip_list(*reader, reader->ifd0(), kTagStripOffsets);
    ASSERT_TRUE(strips);
    EXPECT_EQ(strips->size(), 1u);
    auto ranges = tiff_metadata_ranges(view(bytes), 0, 65536);
    EXPECT_FALSE(ranges.empty());
    // In these files the pointers and values lie inside the data, so the ranges must too.
    for (const ByteRange& r : ranges) EXPECT_LE(r.offset + r.length, bytes.size()) << name;
  }
  auto pages = fixture("two_pages.tif");
  auto reader = open_tiff_block(view(pages), 0);
  ASSERT_TRUE(reader);
  // The two pages are two directories on the main chain.
  EXPECT_EQ(reader->ifds.size(), 2u);
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  // C3 A9 is a valid character and stays. FF gives one replacement. E2 82 is the start of a
  // three-byte sequence that C breaks off, and gives one for both bytes. ED A0 80 would be a
  // surrogate: A0 cannot follow ED, so each of the three bytes gets its own.
  const std::vector<uint8_t> bytes{'A', 0xC3, 0xA9, 0xFF, 'B', 0xE2, 0x82, 'C', 0xED, 0xA0, 0x80};
  // The literal is split before B and C because both are hex digits and would be taken into the
  // escape in front of them.
  EXPECT_EQ(utf8_lossy(view(bytes)),
            "A\xC3\xA9\xEF\xBF\xBD"
            "B\xEF\xBF\xBD"
            "C\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace trevanoke::tiff
