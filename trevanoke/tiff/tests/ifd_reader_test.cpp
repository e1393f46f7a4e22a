/*
 * Drives the on-demand directory reader with small TIFF images held in memory, and once through a
 * real file and a stdio stream. Most cases write directories with TiffBuilder, open a reader at
 * base 0, fetch a directory with read_ifd and pass its entries to the value functions. The
 * directory offsets come from add_ifd, so the header's first-IFD field matters only where a test
 * sets it and follows it. The refusal cases vary one limit at a time, to tell the span cap, the
 * known length and the end of the source apart.
 */
#include "trevanoke/tiff/ifd_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "trevanoke/tiff/tests/tiff_builder.h"

namespace trevanoke::tiff {
namespace {

using testing::Entry;
using testing::TiffBuilder;

// The source inside the returned reader only borrows the bytes, so the vector must outlive the
// reader and must not be resized while it is in use.
IfdReader reader_over(const std::vector<uint8_t>& bytes) {
  auto r =
      open_tiff_header(std::make_unique<BufferSource>(ByteView(bytes.data(), bytes.size())), 0);
  EXPECT_TRUE(r);
  return std::move(*r);
}

TEST(OpenTiffHeader, ByteOrderAndFirstIfd) {
  std::vector<uint8_t> le{0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00};
  std::vector<uint8_t> be{0x4D, 0x4D, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08};
  IfdReader a = reader_over(le);
  EXPECT_TRUE(a.little_endian);
  EXPECT_EQ(a.first_ifd_offset, 8u);
  IfdReader b = reader_over(be);
  EXPECT_FALSE(b.little_endian);
  EXPECT_EQ(b.first_ifd_offset, 8u);
  // These are the magic number 43 in place of 42, an II signature with one wrong letter, and a
  // header cut to three bytes.
  for (std::vector<uint8_t> bad : {std::vector<uint8_t>{0x49, 0x49, 0x2B, 0, 8, 0, 0, 0},
                                   std::vector<uint8_t>{0x49, 0x49, 0x52, 0x58, 8, 0, 0, 0},
                                   std::vector<uint8_t>{0x49, 0x49, 0x2A}}) {
    EXPECT_FALSE(
        open_tiff_header(std::make_unique<BufferSource>(ByteView(bad.data(), bad.size())), 0));
  }
}

TEST(ReadIfd, CountsAndDuplicateTags) {
  TiffBuilder b;
  std::vector<Entry> entries;
  for (int i = 0; i < 1000; ++i) entries.push_back(b.shorts(uint16_t(2000 + i), {1}));
  const uint32_t big = b.add_ifd(entries);
  const uint32_t dup = b.add_ifd({b.ascii(271, "A"), b.ascii(271, "BC")});
  IfdReader r = reader_over(b.data());
  auto ifd = read_ifd(r, big);
  ASSERT_TRUE(ifd);
  EXPECT_EQ(ifd->size(), 1000u);
  auto d = read_ifd(r, dup);
  ASSERT_TRUE(d);
  // The later duplicate wins: "A" with its NUL counts 2 and "BC" counts 3, so 3 can only come from
  // the second entry.
  EXPECT_EQ(d->at(271).count, 3u);
  std::vector<uint8_t> zero{'I', 'I', 0x2A, 0, 8, 0, 0, 0, 0, 0};
  IfdReader z = reader_over(zero);
  EXPECT_FALSE(read_ifd(z, 8));
  EXPECT_FALSE(read_ifd(z, 1u << 30));  // past the data
}

TEST(EntryValues, InlineAndOutOfLine) {
  TiffBuilder b;
  // Tag 1 takes 4 bytes and stays inline, while tag 2 takes 6 and goes out of line. The -3 is
  // stored as its two's complement bits.
  const uint32_t at = b.add_ifd(
      {b.shorts(1, {5, 6}), b.shorts(2, {7, 8, 9}), b.rational(3, 1, 0), b.rational(4, 3, 2),
       Entry{5, kTypeSRational, 1, b.u32s({uint32_t(-3), 2})}, b.longs(6, {4294967295u}),
       Entry{7, kTypeFloat, 1, b.u32s({0})}, Entry{8, 0, 1, {}}, Entry{9, 14, 1, {}}});
  IfdReader r = reader_over(b.data());
  auto ifd = read_ifd(r, at);
  ASSERT_TRUE(ifd);
  EXPECT_EQ(entry_data_bytes(r, ifd->at(1)), (std::vector<uint8_t>{5, 0, 6, 0}));
  EXPECT_EQ(entry_data_bytes(r, ifd->at(2)), (std::vector<uint8_t>{7, 0, 8, 0, 9, 0}));
  // 1/0 is not finite, which voids the whole list.
  EXPECT_FALSE(entry_as_floats(r, ifd->at(3)));
  EXPECT_EQ(entry_as_floats(r, ifd->at(4)), (std::vector<float>{1.5f}));
  EXPECT_EQ(entry_as_floats(r, ifd->at(5)), (std::vector<float>{-1.5f}));
  // A float has 24 significant bits, so 4294967295 rounds up to 2^32.
  EXPECT_EQ(entry_as_floats(r, ifd->at(6)), (std::vector<float>{4294967296.0f}));
  EXPECT_FALSE(entry_as_floats(r, ifd->at(7)));
  EXPECT_FALSE(entry_data_bytes(r, ifd->at(8)));
  EXPECT_FALSE(entry_data_bytes(r, ifd->at(9)));
}

TEST(ReadSpan, OneMebibyteAtMost) {
  // The 16 spare bytes let a span of 1 MiB + 1 from offset 8 still fit the buffer, so its refusal
  // comes from the cap and not from the end of the data.
  std::vector<uint8_t> bytes(8 + (1u << 20) + 16, 0);
  const uint8_t header[8] = {'I', 'I', 0x2A, 0, 8, 0, 0, 0};
  std::copy(header, header + 8, bytes.begin());
  IfdReader r = reader_over(bytes);
  EXPECT_TRUE(read_span(r, 8, 1u << 20));
  EXPECT_FALSE(read_span(r, 8, (1u << 20) + 1));
  // The sum wraps round to 1, so a plain comparison of offset + length with a limit would accept
  // it.
  EXPECT_FALSE(read_span(r, UINT64_MAX, 2));
  // The value field holds offset 8 in little-endian order, which puts the bytes right after the
  // header.
  IfdEntry e{kTypeUndefined, (1u << 20) + 1, {8, 0, 0, 0}};
  EXPECT_FALSE(entry_data_bytes(r, e));
  e.count = 1u << 20;
  EXPECT_TRUE(entry_data_bytes(r, e));
  // The buffer itself is far longer, so only the known length can refuse here: 90 + 20 passes 100,
  // while 80 + 20 ends exactly on it.
  r.known_length = 100;
  EXPECT_FALSE(read_span(r, 90, 20));
  EXPECT_TRUE(read_span(r, 80, 20));
}

TEST(ReadSpan, RefusalsSayWhy) {
  using base::ErrorKind;
  std::vector<uint8_t> bytes{'I', 'I', 0x2A, 0, 8, 0, 0, 0, 0, 0};
  IfdReader r = reader_over(bytes);
  EXPECT_EQ(read_span(r, 8, (1u << 20) + 1).error().kind, ErrorKind::kTooLarge);
  EXPECT_EQ(read_span(r, UINT64_MAX, 2).error().kind, ErrorKind::kTruncated);
  EXPECT_EQ(read_span(r, 4, 100).error().kind, ErrorKind::kIo);  // the source runs out
  r.known_length = 10;
  // The same request is now refused from the length alone, which changes the kind from kIo to
  // kTruncated.
  EXPECT_EQ(read_span(r, 4, 100).error().kind, ErrorKind::kTruncated);
  EXPECT_EQ(read_ifd(r, 8).error().kind, ErrorKind::kCorrupt);  // an entry count of 0
  std::vector<uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F'};
  EXPECT_EQ(open_tiff_header(std::make_unique<BufferSource>(ByteView(jpeg.data(), jpeg.size())), 0)
                .error()
                .kind,
            ErrorKind::kNotThisFormat);
  EXPECT_EQ(open_tiff_header_file("/nonexistent/file.tif", 0).error().kind, ErrorKind::kIo);
}

TEST(ReadSpan, FileAndStreamSources) {
  TiffBuilder b;
  const uint32_t at = b.add_ifd({b.ascii(271, "Canon"), b.shorts(256, {3})});
  b.set_first(at);
  const auto path = std::filesystem::temp_directory_path() / "trevanoke_ifd_reader_test.tif";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data().data()), std::streamsize(b.data().size()));
  }
  auto fr = open_tiff_header_file(path.string(), 0);
  ASSERT_TRUE(fr);
  auto ifd = read_ifd(*fr, fr->first_ifd_offset);
  ASSERT_TRUE(ifd);
  EXPECT_EQ(entry_data_bytes(*fr, ifd->at(271)),
            (std::vector<uint8_t>{'C', 'a', 'n', 'o', 'n', 0}));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  auto sr = open_tiff_header(std::make_unique<StreamSource>(f), 0);
  ASSERT_TRUE(sr);
  EXPECT_TRUE(read_ifd(*sr, sr->first_ifd_offset));
  // The stream source does not own the stream, so the test closes it, after the last read through
  // sr.
  std::fclose(f);
  std::filesystem::remove(path);
  EXPECT_FALSE(open_tiff_header_file("/nonexistent/file.tif", 0));
}

TEST(TiffFields, AsciiAndRationalBuilders) {
  TiffField f{{0x41, 0x42, 0x00, 0x00}, 4, 271, kTypeAscii};
  EXPECT_EQ(read_tiff_ascii_entry(f), "AB");
  // The NUL has to go before the trimming, as the space in front of it would otherwise not be at
  // the end.
  f.value = {0x20, 0x58, 0x20, 0x00};
  EXPECT_EQ(read_tiff_ascii_entry(f), "X");
  f.value = {'A', 0, ' ', 'B'};
  // The explicit length keeps the inner NUL, at which a plain literal would end.
  EXPECT_EQ(read_tiff_ascii_entry(f), std::string("A\0 B", 4));
  f.field_type = kTypeLong;
  EXPECT_FALSE(read_tiff_ascii_entry(f));
  TiffField a = tiff_ascii_entry(271, "Nick");
  EXPECT_EQ(a.value, (std::vector<uint8_t>{'N', 'i', 'c', 'k', 0}));
  EXPECT_EQ(a.count, 5u);
  EXPECT_EQ(a.field_type, kTypeAscii);
  TiffField r = tiff_rational_entry(33434, 1, 250);
  EXPECT_EQ(r.value, (std::vector<uint8_t>{1, 0, 0, 0, 0xFA, 0, 0, 0}));
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(r.field_type, kTypeRational);
  // The text is wrapped in U+3000 and a space in front and U+00A0 behind, so trimming ASCII space
  // alone would not be enough.
  EXPECT_EQ(trim_unicode_space("\xE3\x80\x80 text\xC2\xA0"), "text");
}

}  // namespace
}  // namespace trevanoke::tiff
