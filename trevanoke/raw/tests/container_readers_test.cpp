// The shared container readers (JPEG EXIF block, text numbers, X3F sections, CIFF capture time,
// u32 tables, IFD value ranges) on real files beside exiftool and on small cut-down cases, and
// the Raspberry Pi BRCM block on a JPEG with raw data written by tests/data/brcm from the
// format's description, with the EOS 30D samples as its sensor rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>

#include "trevanoke/raw/containers/brcm.h"
#include "trevanoke/raw/containers/canon_maker_note.h"
#include "trevanoke/raw/containers/nef.h"
#include "trevanoke/raw/containers/shared_readers.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/dng_fixtures.h"
#include "trevanoke/raw/tests/sensor_ranges.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {
namespace {

using testing::real_sample;
using testing::view_of;
std::optional<std::string> exiftool(const std::string& args) {
  if (!std::filesystem::exists("/usr/bin/exiftool")) return std::nullopt;
  FILE* pipe = popen(("TZ=UTC /usr/bin/exiftool " + args + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof(buffer), pipe)) text.append(buffer, n);
  pclose(pipe);
  return text;
}

void put16be(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
void put16le(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32le(std::vector<uint8_t>& v, uint32_t x) {
  put16le(v, x & 0xFFFF);
  put16le(v, x >> 16);
}
// A JPEG marker segment with its payload.
void segment(std::vector<uint8_t>& v, uint8_t marker, const std::string& payload) {
  v.push_back(0xFF);
  v.push_back(marker);
  put16be(v, static_cast<uint32_t>(payload.size() + 2));
  v.insert(v.end(), payload.begin(), payload.end());
}

// ---------------------------------------------------------------------------------------------
// JPEG EXIF block

TEST(JpegExifBlock, FoundPastOtherSegmentsAndNotPastTheScan) {
  const std::string exif = std::string("Exif\0\0", 6) + "II*\0" + std::string(20, 'x');
  std::vector<uint8_t> j = {0xFF, 0xD8};
  segment(j, 0xE0, std::string("JFIF\0", 5) + std::string(11, '\0'));
  const uint64_t xmp_at = j.size();
  segment(j, 0xE1, "http://ns.adobe.com/xap/1.0/" + std::string(1, '\0') + "<x/>");
  const uint64_t app1 = j.size();
  segment(j, 0xE1, exif);
  const uint64_t scan = j.size();
  segment(j, 0xDA, std::string(10, '\0'));
  j.insert(j.end(), {0x12, 0x34, 0xFF, 0xD9});
  auto r = find_jpeg_exif_block(view_of(j), 0, j.size());
  ASSERT_TRUE(r.has_value());
  EXPECT_GT(app1, xmp_at);  // the XMP APP1 came first and was passed over
  EXPECT_EQ(r->first, app1 + 10);
  EXPECT_EQ(r->second, app1 + 2 + exif.size() + 2);

  // The same stream inside a larger file, at an offset.
  std::vector<uint8_t> inside(37, 0xAA);
  inside.insert(inside.end(), j.begin(), j.end());
  auto shifted = find_jpeg_exif_block(view_of(inside), 37, j.size());
  ASSERT_TRUE(shifted.has_value());
  EXPECT_EQ(shifted->first, r->first + 37);

  // A scan before the EXIF segment, a length below 2, no start-of-image, a stream too short.
  std::vector<uint8_t> scan_first = {0xFF, 0xD8};
  segment(scan_first, 0xDA, std::string(10, '\0'));
  segment(scan_first, 0xE1, exif);
  EXPECT_FALSE(find_jpeg_exif_block(view_of(scan_first), 0, scan_first.size()));
  std::vector<uint8_t> bad_length = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(find_jpeg_exif_block(view_of(bad_length), 0, bad_length.size()));
  EXPECT_FALSE(find_jpeg_exif_block(view_of(j), 1, j.size() - 1));
  EXPECT_FALSE(find_jpeg_exif_block(view_of(j), 0, 5));
  // A segment (the XMP one) whose end passes the stream's last 4 bytes.
  EXPECT_FALSE(find_jpeg_exif_block(view_of(j), 0, app1 - 2));
  EXPECT_TRUE(find_jpeg_exif_block(view_of(j), 0, scan - 2));  // the EXIF segment is seen first
}

// ---------------------------------------------------------------------------------------------
// Numbers written as text

TEST(TextNumbers, PiecesUpToTheFirstThatIsNoNumber) {
  auto numbers = [](const std::string& s, uint64_t offset = 0, uint64_t length = 1000) {
    std::vector<uint8_t> b(s.begin(), s.end());
    return read_text_numbers(view_of(b), offset, std::min<uint64_t>(length, b.size()));
  };
  EXPECT_EQ(numbers("1.0 2.5 abc 7"), (std::vector<double>{1.0, 2.5}));
  EXPECT_EQ(numbers(std::string("3\0\0-4.5e1\t\n+.5 1.", 18)),
            (std::vector<double>{3, -45, 0.5, 1}));
  const auto special = numbers("inf -INFINITY NaN 1e400");
  ASSERT_EQ(special.size(), 4u);
  EXPECT_TRUE(std::isinf(special[0]) && special[0] > 0);
  EXPECT_TRUE(std::isinf(special[1]) && special[1] < 0);
  EXPECT_TRUE(std::isnan(special[2]));
  EXPECT_TRUE(std::isinf(special[3]));
  // Unicode spaces split; other characters, a doubled sign and hex stop the list.
  EXPECT_EQ(numbers("1\u20032\u00a03 +-4 5"), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(numbers("1 0x10 2"), (std::vector<double>{1}));
  EXPECT_EQ(numbers("1 \xff 2"), (std::vector<double>{1}));
  EXPECT_EQ(numbers("1 nan(7) 2"), (std::vector<double>{1}));
  // At most 256 bytes are read; a range outside the slice is an empty text.
  std::string long_text(255, ' ');
  long_text += "12";
  EXPECT_EQ(numbers(long_text), (std::vector<double>{1}));
  EXPECT_TRUE(numbers("1 2", 2, 5).empty());
  EXPECT_EQ(numbers("1 2", 2, 1), (std::vector<double>{2}));
}

// ---------------------------------------------------------------------------------------------
// X3F sections

TEST(X3fSections, TheDirectoryExiftoolListsAndItsLimits) {
  auto file = real_sample("metadata-only/exiftool_Sigma.x3f");
  if (file) {
    tiff::BufferSource source(view_of(*file));
    auto sections = x3f_sections(source, file->size());
    ASSERT_TRUE(sections.has_value());
    if (auto listing = exiftool("-v3 " + std::string(testing::kRawSamples) +
                                "/metadata-only/exiftool_Sigma.x3f")) {
      static const std::regex line(R"((\d+)\) (\w{4}) Subsection \((\d+) bytes\))");
      std::vector<std::pair<std::string, uint64_t>> theirs;
      for (auto it = std::sregex_iterator(listing->begin(), listing->end(), line);
           it != std::sregex_iterator(); ++it) {
        theirs.push_back({(*it)[2], std::stoull((*it)[3])});
      }
      ASSERT_FALSE(theirs.empty());
      ASSERT_GE(sections->size(), theirs.size());
      for (std::size_t i = 0; i < theirs.size(); ++i) {
        EXPECT_EQ(std::string(sections->at(i).type.data(), 4), theirs[i].first) << i;
        EXPECT_EQ(sections->at(i).length, theirs[i].second) << i;
      }
    }
  }
  // A directory announcing 100 entries and holding them gives 64; one cut short gives the
  // whole entries before the cut; a directory without "SECd", or one past the file, nothing.
  auto x3f = [](uint32_t announced, uint32_t present, const char* magic = "SECd") {
    std::vector<uint8_t> f;
    f.reserve(64 + 12 * present);
    f.resize(40, 0);
    const uint32_t d = static_cast<uint32_t>(f.size());
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(magic[i]));
    put32le(f, 0x20000);
    put32le(f, announced);
    for (uint32_t i = 0; i < present; ++i) {
      put32le(f, 100 + i);
      put32le(f, 8 * i);
      for (char c : {'P', 'R', 'O', 'P'}) f.push_back(static_cast<uint8_t>(c));
    }
    f.insert(f.end(), {1, 2});  // a partial entry
    put32le(f, d);
    return f;
  };
  auto run = [](const std::vector<uint8_t>& f) {
    tiff::BufferSource source(view_of(f));
    return x3f_sections(source, f.size());
  };
  auto many = x3f(100, 100);
  ASSERT_TRUE(run(many).has_value());
  EXPECT_EQ(run(many)->size(), 64u);
  EXPECT_EQ(run(many)->at(63), (X3fSection{163, 8 * 63, {'P', 'R', 'O', 'P'}}));
  // The file's last 4 bytes (the pointer) end the table too: 3 whole entries fit before them.
  auto cut = x3f(10, 3);
  ASSERT_TRUE(run(cut).has_value());
  EXPECT_EQ(run(cut)->size(), 3u);
  EXPECT_FALSE(run(x3f(3, 3, "SECx")));
  std::vector<uint8_t> pointer_past = {1, 2, 3, 0xFF, 0xFF, 0, 0};
  EXPECT_FALSE(run(pointer_past));
  EXPECT_FALSE(run(std::vector<uint8_t>{1, 2, 3}));
}

// ---------------------------------------------------------------------------------------------
// CIFF capture time

// A CIFF heap of entries (tag, data) with the data first, then the table, then its offset.
std::vector<uint8_t> ciff_heap(
    const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& entries) {
  std::vector<uint8_t> heap;
  std::vector<std::pair<uint32_t, uint32_t>> where;
  for (const auto& [tag, data] : entries) {
    where.push_back({static_cast<uint32_t>(heap.size()), static_cast<uint32_t>(data.size())});
    heap.insert(heap.end(), data.begin(), data.end());
  }
  const uint32_t table = static_cast<uint32_t>(heap.size());
  put16le(heap, static_cast<uint32_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    put16le(heap, entries[i].first);
    put32le(heap, where[i].second);
    put32le(heap, where[i].first);
  }
  put32le(heap, table);
  return heap;
}

std::vector<uint8_t> time_data(uint32_t t) {
  std::vector<uint8_t> d;
  put32le(d, t);
  put32le(d, 0);
  put32le(d, 0);
  return d;
}

TEST(CiffCaptureTime, TheTimeStampOfARealCrwAndTheWalkLimits) {
  if (auto crw = real_sample("Canon_EOS-D30.CRW")) {
    tiff::BufferSource source(view_of(*crw));
    const uint32_t start = base::load<uint32_t>(crw->data() + 2, base::ByteOrder::kLittle);
    uint32_t budget = CiffWalkLimits::kEntryBudget;
    auto t = ciff_capture_time(source, start, crw->size(), 0, budget);
    ASSERT_TRUE(t.has_value());
    if (auto theirs = exiftool("-s3 -d %s -DateTimeOriginal " + std::string(testing::kRawSamples) +
                               "/Canon_EOS-D30.CRW")) {
      EXPECT_EQ(std::to_string(*t), theirs->substr(0, theirs->find('\n')));
    }
  }
  // Nested sub-heaps (type 0x30): found at depth 8, not below it.
  auto nested = [](int levels) {
    auto heap = ciff_heap({{0x0032, {1, 2, 3, 4}}, {0x180E, time_data(1234567)}});
    for (int i = 0; i < levels; ++i) heap = ciff_heap({{0x300A, heap}});
    return heap;
  };
  for (int levels : {0, 8, 9}) {
    SCOPED_TRACE(levels);
    const auto heap = nested(levels);
    tiff::BufferSource source(view_of(heap));
    uint32_t budget = CiffWalkLimits::kEntryBudget;
    auto t = ciff_capture_time(source, 0, heap.size(), 0, budget);
    if (levels <= 8) {
      EXPECT_EQ(t, 1234567u);
    } else {
      EXPECT_FALSE(t.has_value());
    }
  }
  // The entry budget is shared across the walk: with 2 entries only the first heap's are seen.
  {
    const auto heap = ciff_heap({{0x300A, ciff_heap({{0x180E, time_data(7)}})}});
    tiff::BufferSource source(view_of(heap));
    uint32_t budget = 1;
    EXPECT_FALSE(ciff_capture_time(source, 0, heap.size(), 0, budget).has_value());
    EXPECT_EQ(budget, 0u);
    budget = 2;
    EXPECT_EQ(ciff_capture_time(source, 0, heap.size(), 0, budget), 7u);
  }
  // Entries with their data inside (bit 14) are skipped; data past the table is skipped; a
  // short time stamp is passed over.
  {
    const auto heap = ciff_heap(
        {{0x580E, time_data(1)}, {0x180E, std::vector<uint8_t>{1, 2}}, {0x180E, time_data(99)}});
    tiff::BufferSource source(view_of(heap));
    uint32_t budget = 100;
    EXPECT_EQ(ciff_capture_time(source, 0, heap.size(), 0, budget), 99u);
  }
  {
    auto heap = ciff_heap({{0x180E, time_data(5)}});
    heap[heap.size() - 4] = 0xF0;  // the table's offset past the heap
    tiff::BufferSource source(view_of(heap));
    uint32_t budget = 100;
    EXPECT_FALSE(ciff_capture_time(source, 0, heap.size(), 0, budget).has_value());
  }
}

// ---------------------------------------------------------------------------------------------
// u32 tables and IFD value ranges

TEST(U32Table, ValuesInTheBlockOrderAndTheFirstOutside) {
  const std::vector<uint8_t> block = {1, 0, 0, 0, 0, 0, 0, 2, 0xAA, 0xBB, 0xCC};
  EXPECT_EQ(read_u32_table(view_of(block), base::ByteOrder::kLittle, 0, 1).value(),
            std::vector<uint32_t>{1});
  EXPECT_EQ(read_u32_table(view_of(block), base::ByteOrder::kBig, 4, 1).value(),
            std::vector<uint32_t>{2});
  EXPECT_TRUE(read_u32_table(view_of(block), base::ByteOrder::kBig, 4, 0).value().empty());
  EXPECT_EQ(read_u32_table(view_of(block), base::ByteOrder::kLittle, 0, 3).error(),
            RawError::corrupt("4 bytes at 8 past the end of the file"));
  // A count no block could hold fails at its first value outside, allocating nothing more.
  EXPECT_EQ(read_u32_table(view_of(block), base::ByteOrder::kLittle, 4, UINT64_MAX / 8).error(),
            RawError::corrupt("4 bytes at 8 past the end of the file"));
}

TEST(IfdValueRanges, OutOfLineValuesInTagOrder) {
  auto file = testing::dng_fixture("crop_opcodes.dng");
  if (!file) GTEST_SKIP() << "fixture tools absent";
  auto reader = tiff::open_tiff_block(view_of(*file), 0);
  ASSERT_TRUE(reader.has_value());
  const tiff::TiffIfd& ifd = reader->ifd0();
  const auto ranges = ifd_value_ranges(ifd, reader->order, 0);
  std::vector<tiff::ByteRange> want;
  for (const auto& [tag, e] : ifd.entries) {
    if (e.byte_size() > 4) want.push_back({e.offset(reader->order), e.byte_size()});
  }
  EXPECT_EQ(ranges, want);
  EXPECT_GE(ranges.size(), 4u);  // strips, counts, the colour matrix, the opcode list, ...
  // The base moves every range; an offset whose sum overflows saturates.
  const auto moved = ifd_value_ranges(ifd, reader->order, 1000);
  ASSERT_EQ(moved.size(), ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i)
    EXPECT_EQ(moved[i].offset, ranges[i].offset + 1000);
  EXPECT_EQ(ifd_value_ranges(ifd, reader->order, UINT64_MAX).front().offset, UINT64_MAX);
  // Values of 4 bytes or less, and unknown field types, have no range.
  tiff::TiffEntry small{4, 1, {1, 2, 3, 4}};
  EXPECT_FALSE(tiff_entry_value_range(small, base::ByteOrder::kLittle, 0));
  tiff::TiffEntry unknown{14, 100, {1, 0, 0, 0}};
  EXPECT_FALSE(tiff_entry_value_range(unknown, base::ByteOrder::kLittle, 0));
  tiff::TiffEntry two_longs{4, 2, {8, 0, 0, 0}};
  EXPECT_EQ(tiff_entry_value_range(two_longs, base::ByteOrder::kLittle, 16),
            (tiff::ByteRange{24, 8}));
}

// ---------------------------------------------------------------------------------------------
// Raspberry Pi BRCM raw data

struct BrcmFixture {
  std::vector<uint8_t> file;
  uint64_t jpeg_length = 0;
  testing::NpyArray samples;
};

std::optional<BrcmFixture> brcm_fixture() {
  static const std::string dir = testing::make_fixture_dir(
      "trevanoke/raw/tests/data/brcm/make_brcm_fixture.py", {}, "brcm.json");
  if (dir.empty()) return std::nullopt;
  BrcmFixture f;
  f.file = testing::read_file(dir + "/brcm.jpg");
  const auto json = testing::read_file(dir + "/brcm.json");
  const std::string text(json.begin(), json.end());
  const auto at = text.find("\"jpeg_length\": ");
  if (at == std::string::npos) return std::nullopt;
  f.jpeg_length = std::stoull(text.substr(at + 15));
  auto npy = testing::read_npy(testing::read_file(dir + "/brcm_samples.npy"));
  if (!npy) return std::nullopt;
  f.samples = std::move(*npy);
  return f;
}

TEST(Brcm, TheBlockBehindTheJpegAndItsSensorRows) {
  auto f = brcm_fixture();
  if (!f) GTEST_SKIP() << "fixture tools absent";
  const base::ByteView file = view_of(f->file);
  // cjpeg's scan holds restart markers and stuffed bytes; the stream ends where cjpeg's did.
  EXPECT_EQ(jpeg_end_offset(file), f->jpeg_length);
  auto raw = find_brcm_raw(file);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, (BrcmRaw{f->jpeg_length, 800, 640, 480, 10}));
  // The rows after the header are the samples: four in five bytes, the low bits last.
  const uint8_t* rows = f->file.data() + raw->offset + BrcmHeader::kSize;
  uint64_t differ = 0;
  for (uint64_t y = 0; y < raw->height; ++y) {
    for (uint64_t x = 0; x < raw->width; ++x) {
      const uint8_t* g = rows + y * raw->stride + x / 4 * 5;
      const uint16_t v = static_cast<uint16_t>(g[x % 4] << 2 | ((g[4] >> (2 * (x % 4))) & 3));
      differ += v != f->samples.values[y * raw->width + x];
    }
  }
  EXPECT_EQ(differ, 0u);
  EXPECT_EQ(f->file.size(), raw->offset + BrcmHeader::kSize + 800u * 480u);
}

TEST(Brcm, WhereTheBlockMayStandAndHeadersThatDoNotFit) {
  auto f = brcm_fixture();
  if (!f) GTEST_SKIP() << "fixture tools absent";
  const uint64_t s = f->jpeg_length;
  auto with_gap = [&](std::size_t gap) {
    std::vector<uint8_t> v(f->file.begin(), f->file.begin() + static_cast<std::ptrdiff_t>(s));
    v.insert(v.end(), gap, 0x5A);
    v.insert(v.end(), f->file.begin() + static_cast<std::ptrdiff_t>(s), f->file.end());
    return v;
  };
  auto sixteen = with_gap(16);
  auto found = find_brcm_raw(view_of(sixteen));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->offset, s + 16);
  EXPECT_FALSE(find_brcm_raw(view_of(with_gap(17))));

  auto patched = [&](uint64_t at, uint16_t value) {
    std::vector<uint8_t> v = f->file;
    v[s + at] = static_cast<uint8_t>(value);
    v[s + at + 1] = static_cast<uint8_t>(value >> 8);
    return find_brcm_raw(view_of(v));
  };
  EXPECT_FALSE(patched(BrcmHeader::kWidth, 0));
  EXPECT_FALSE(patched(BrcmHeader::kWidth, 801));  // wider than the stride
  EXPECT_TRUE(patched(BrcmHeader::kWidth, 800));
  EXPECT_FALSE(patched(BrcmHeader::kHeight, 0));
  EXPECT_FALSE(patched(BrcmHeader::kHeight, 481));  // rows past the file
  std::vector<uint8_t> short_by_one(f->file.begin(), f->file.end() - 1);
  EXPECT_FALSE(find_brcm_raw(view_of(short_by_one)));
  // A header cut inside its fields; a JPEG without its end; no JPEG at all.
  std::vector<uint8_t> cut(f->file.begin(), f->file.begin() + static_cast<std::ptrdiff_t>(s + 200));
  EXPECT_FALSE(find_brcm_raw(view_of(cut)));
  std::vector<uint8_t> no_eoi(f->file.begin(),
                              f->file.begin() + static_cast<std::ptrdiff_t>(s - 2));
  EXPECT_FALSE(jpeg_end_offset(view_of(no_eoi)));
  EXPECT_FALSE(find_brcm_raw(view_of(no_eoi)));
  EXPECT_FALSE(find_brcm_raw(base::ByteView(f->file.data() + 1, f->file.size() - 1)));
}

TEST(Brcm, JpegEndsInCutDownStreams) {
  auto end = [](std::vector<uint8_t> v) { return jpeg_end_offset(view_of(v)); };
  // Scan data with a stuffed FF 00 and a restart marker FF D3, then FF D9.
  EXPECT_EQ(end({0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x11, 0xFF, 0x00, 0x22, 0xFF, 0xD3, 0x33, 0xFF,
                 0xD9, 0x99}),
            15u);
  // Fill bytes and markers without length before the end.
  EXPECT_EQ(end({0xFF, 0xD8, 0xFF, 0xFF, 0xD0, 0xFF, 0x01, 0xFF, 0xD9}), 9u);
  EXPECT_FALSE(end({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0xFF, 0xD9}));  // a length of 1
  EXPECT_FALSE(end({0xFF, 0xD8, 0x00, 0xFF, 0xD9}));                    // no marker where due
  EXPECT_FALSE(end({0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x11, 0x22}));  // the scan runs out
  EXPECT_FALSE(end({0xFF, 0xD8, 0xFF}));
  EXPECT_FALSE(end({0xFF}));
}

TEST(Brcm, GainsFromTheMakerNoteText) {
  // The fixture's note, read through its EXIF block as a container path reads it.
  if (auto f = brcm_fixture()) {
    auto block = find_jpeg_exif_block(view_of(f->file), 0, f->jpeg_length);
    ASSERT_TRUE(block.has_value());
    const base::ByteView tiff_block(f->file.data() + block->first, block->second - block->first);
    const std::string text(reinterpret_cast<const char*>(tiff_block.data()), tiff_block.size());
    const auto note = text.find("ev=-1");
    ASSERT_NE(note, std::string::npos);
    const std::string maker_note = text.substr(note);
    EXPECT_EQ(brcm_gain(maker_note, "gain_r"), 1.496f);
    EXPECT_EQ(brcm_gain(maker_note, "gain_b"), 1.875f);
  }
  EXPECT_EQ(brcm_gain("ev=0 gain_r=1.75 gain_b=2.1", "gain_r"), 1.75f);
  EXPECT_EQ(brcm_gain("ev=0 gain_r=1.75 gain_b=2.1", "gain_b"), 2.1f);
  EXPECT_EQ(brcm_gain("gain_r=abc gain_r=1.5", "gain_r"), std::nullopt);  // the first one counts
  EXPECT_EQ(brcm_gain("gain_r=0", "gain_r"), std::nullopt);
  EXPECT_EQ(brcm_gain("gain_r=-2 gain_r=2", "gain_r"), std::nullopt);
  EXPECT_EQ(brcm_gain("gain_r=inf", "gain_r"), std::nullopt);
  EXPECT_EQ(brcm_gain("gain_r= 1.5", "gain_r"), std::nullopt);
  EXPECT_EQ(brcm_gain("xgain_r=1.5\u2003gain_r=1.25", "gain_r"), 1.25f);
  EXPECT_EQ(brcm_gain("gain_rr=1.5", "gain_r"), std::nullopt);
  EXPECT_EQ(brcm_gain("", "gain_r"), std::nullopt);
}

TEST(Brcm, AJpegWithTheBlockReadsAsRawAndDecodesToItsSamples) {
  auto f = brcm_fixture();
  if (!f) GTEST_SKIP() << "fixture tools absent";
  const base::ByteView file = view_of(f->file);
  auto info = read_raw_info(file);
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(info->layout.kind(), ContainerKind::kBrcm);
  EXPECT_EQ(info->plan, DecodePlan::kBrcmPacked);
  EXPECT_EQ(info->make, "Broadcom");
  EXPECT_EQ(info->model, "RPi OV5647");
  EXPECT_EQ(info->make_as_written, "RaspberryPi");
  EXPECT_EQ(info->model_as_written, "RP_OV5647");
  EXPECT_EQ(info->sensor_width, 640u);
  EXPECT_EQ(info->sensor_height, 480u);
  EXPECT_EQ(info->visible_width, 640u);
  EXPECT_EQ(info->visible_height, 480u);
  EXPECT_EQ(info->bits, 10u);
  EXPECT_EQ(info->white, 1023u);
  EXPECT_EQ(info->black, (std::array<uint32_t, 4>{}));
  ASSERT_TRUE(info->cfa.has_value());
  EXPECT_EQ(info->cfa->pattern, (std::vector<uint8_t>{2, 3, 1, 0}));
  EXPECT_EQ(info->as_shot_wb, (std::array<float, 4>{1.496f, 1.0f, 1.875f, 1.0f}));
  ASSERT_FALSE(info->previews.empty());
  EXPECT_EQ(info->previews[0], (EmbeddedPreview{0, f->jpeg_length, 640}));

  auto image = decode_raw_pixels(file, *info, nullptr);
  ASSERT_TRUE(image.has_value()) << image.error().message;
  testing::expect_decodes_from_sensor_ranges(file, *info);
  ASSERT_EQ(image->width, 640u);
  ASSERT_EQ(image->height, 480u);
  uint64_t differ = 0;
  for (uint32_t y = 0; y < image->height; ++y) {
    for (uint32_t x = 0; x < image->width; ++x) {
      differ += image->samples.row(y)[x] != f->samples.values[uint64_t{y} * 640 + x];
    }
  }
  EXPECT_EQ(differ, 0u);

  // A sensor the camera facts know takes its filter and levels from them.
  std::vector<uint8_t> imx219 = f->file;
  std::memcpy(imx219.data() + f->jpeg_length + BrcmHeader::kSensorName, "imx219", 6);
  auto known = read_raw_info(view_of(imx219));
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(known->model, "RPi IMX219");
  EXPECT_EQ(known->black, (std::array<uint32_t, 4>{66, 66, 66, 66}));
  EXPECT_EQ(known->white, 1023u);
  EXPECT_EQ(known->matrix_origin, 2);
}

TEST(Brcm, FilesTheRawPathRefuses) {
  auto f = brcm_fixture();
  if (!f) GTEST_SKIP() << "fixture tools absent";
  const uint64_t s = f->jpeg_length;
  // The JPEG alone is no raw file.
  std::vector<uint8_t> jpeg(f->file.begin(), f->file.begin() + static_cast<std::ptrdiff_t>(s));
  auto plain = parse_raw_container(view_of(jpeg));
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().kind, RawErrorKind::kNotRaw);

  struct Case {
    const char* what;
    uint64_t at;
    uint16_t value;
    bool two_bytes;
    RawErrorKind kind;
  };
  for (const Case& c : {
           Case{"12 bits per sample", BrcmHeader::kBits, 12, false, RawErrorKind::kUnsupported},
           Case{"a row longer than its stride", BrcmHeader::kWidth, 641, true,
                RawErrorKind::kCorrupt},
       }) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> v = f->file;
    v[s + c.at] = static_cast<uint8_t>(c.value);
    if (c.two_bytes) v[s + c.at + 1] = static_cast<uint8_t>(c.value >> 8);
    auto info = parse_raw_container(view_of(v));
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().kind, c.kind);
  }

  // A layout whose rows lie past the end of the file is refused by the decoder too.
  auto info = read_raw_info(view_of(f->file));
  ASSERT_TRUE(info.has_value());
  std::vector<uint8_t> cut(f->file.begin(), f->file.end() - 1);
  auto image = decode_raw_pixels(view_of(cut), *info, nullptr);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().kind, RawErrorKind::kCorrupt);
}

// The focus distance and crop mode the makers record, on real files beside exiftool: Canon's
// upper and lower focus distances (the D30's shot information, the M50's file information; the
// 30D records none), Nikon's crop record (the D7100's is off).
TEST(ShotFacts, FocusDistanceAndCropModeAsExiftoolReadsThem) {
  const char* files[] = {"Canon_EOS-D30.CRW", "metadata-only/exiftool_CanonRaw.cr3",
                         "metadata-only/imagemeta_Nikon-D7100_NEF.exif.nef"};
  int compared = 0;
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const auto bytes = real_sample(name);
    if (!bytes) continue;
    auto info = read_raw_info(view_of(*bytes));
    ASSERT_TRUE(info) << info.error().message;
    const auto theirs = exiftool("-n -s3 -f -FocusDistanceUpper -FocusDistanceLower -CropHiSpeed " +
                                 std::string(testing::kRawSamples) + "/" + name);
    if (!theirs) continue;
    std::istringstream lines(*theirs);
    std::string upper, lower, crop;
    std::getline(lines, upper);
    std::getline(lines, lower);
    std::getline(lines, crop);
    if (upper == "-") {
      EXPECT_EQ(info->focus_distance, 0.0f);
    } else {
      EXPECT_NEAR(info->focus_distance, (std::stof(upper) + std::stof(lower)) / 2, 1e-5f);
    }
    // A crop record whose mode is 0 is no crop mode.
    if (crop == "-" || crop.starts_with("0 ")) {
      EXPECT_FALSE(info->crop_multiplier) << crop;
    }
    ++compared;
  }
  if (const auto cr2 = testing::read_file("/usr/share/doc/rawtran/IMG_5952.CR2"); !cr2.empty()) {
    auto info = read_raw_info(view_of(cr2));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->focus_distance, 0.0f);  // exiftool: FocusDistanceUpper 0, none recorded
  }
  if (compared == 0) GTEST_SKIP() << "no sample or no exiftool";
}

TEST(ShotFacts, FocusDistanceAndCropMultiplierRules) {
  // Centimetres to metres: the mean, the upper alone without a lower, none at 0 or infinity.
  EXPECT_FLOAT_EQ(canon_focus_distance(119, 157), 1.38f);
  EXPECT_FLOAT_EQ(canon_focus_distance(250, 0), 2.5f);
  EXPECT_FLOAT_EQ(canon_focus_distance(250, 65535), 2.5f);
  EXPECT_EQ(canon_focus_distance(0, 157), 0.0f);
  EXPECT_EQ(canon_focus_distance(65535, 300), 0.0f);
  // Nikon's crop record: mode, full size, cropped size, origin.
  struct Case {
    std::vector<uint32_t> record;
    std::optional<float> want;
  };
  const Case cases[] = {
      {{0, 6036, 4020, 6036, 4020, 0, 0}, std::nullopt},           // off
      {{2, 6048, 4032, 4032, 2688, 1008, 672}, 1.5f},              // DX crop of FX
      {{1, 4800, 3200, 3936, 2624, 432, 288}, 4800.0f / 3936.0f},  // 1.3x crop
      {{3, 6048, 4032, 5040, 4032, 504, 0}, std::nullopt},         // 5:4 keeps the height
      {{6, 6048, 4032, 6048, 3402, 0, 315}, std::nullopt},         // 16:9 keeps the width
      {{2, 6048, 4032, 0, 2688, 0, 0}, std::nullopt},              // no cropped width
      {{2, 6048}, std::nullopt},                                   // short
  };
  for (const Case& c : cases) {
    const std::optional<float> m = nikon_crop_multiplier(c.record);
    ASSERT_EQ(m.has_value(), c.want.has_value()) << c.record[0];
    if (m) {
      EXPECT_FLOAT_EQ(*m, *c.want);
    }
  }
}

}  // namespace
}  // namespace trevanoke::raw
