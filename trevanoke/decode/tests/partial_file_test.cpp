// Partial raw reads: the loaded-range bookkeeping, the planner passes (merging, the pass and
// size limits), the planner's ranges for lossless JPEG headers, and the EOS 30D read partly, its
// preview compared with exiftool's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <numeric>

#include "trevanoke/decode/metadata_ranges.h"
#include "trevanoke/decode/partial_file.h"
#include "trevanoke/decode/previews.h"
#include "trevanoke/decode/tests/peer_tools.h"
#include "trevanoke/raw/decompressors/ljpeg_header.h"

namespace trevanoke::decode {
namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// A file of n bytes, byte i holding i mod 251, open for reading for the test's life.
class PartialFixture : public ::testing::Test {
 protected:
  void make(std::size_t n) {
    dir_ = testing::scratch_folder("partial");
    std::vector<uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i % 251);
    std::ofstream(dir_ / "f.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(n));
    fd_ = ::open((dir_ / "f.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    file_ = PartialRawFile::create(fd_, n);
    ASSERT_TRUE(file_.has_value());
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool holds_file_bytes(uint64_t a, uint64_t b) const {
    for (uint64_t i = a; i < b; ++i) {
      if (file_->bytes()[i] != i % 251) return false;
    }
    return true;
  }
  std::filesystem::path dir_;
  int fd_ = -1;
  std::optional<PartialRawFile> file_;
};

TEST_F(PartialFixture, LoadedRangesMergeWhenTheyTouchAndClampAtTheEnd) {
  make(1000);
  ASSERT_TRUE(file_->read_missing_ranges(100, 100));
  ASSERT_TRUE(file_->read_missing_ranges(200, 100));
  EXPECT_EQ(file_->loaded(), (Ranges{{100, 300}}));
  ASSERT_TRUE(file_->read_missing_ranges(0, 50));
  EXPECT_EQ(file_->loaded(), (Ranges{{0, 50}, {100, 300}}));
  EXPECT_EQ(file_->missing_byte_ranges(0, 400), (Ranges{{50, 100}, {300, 400}}));
  // Past the end: clamped; starting past the end: nothing loaded, success.
  ASSERT_TRUE(file_->read_missing_ranges(900, UINT64_MAX));
  ASSERT_TRUE(file_->read_missing_ranges(5000, 10));
  EXPECT_EQ(file_->loaded(), (Ranges{{0, 50}, {100, 300}, {900, 1000}}));
  EXPECT_EQ(file_->bytes_read(), 50u + 200u + 100u);
  EXPECT_TRUE(holds_file_bytes(0, 50) && holds_file_bytes(100, 300) && holds_file_bytes(900, 1000));
  EXPECT_EQ(file_->bytes()[60], 0);  // never read
}

TEST_F(PartialFixture, PlannerPassesMergeNearRangesAndStopAtTheirLimits) {
  make(400'000);
  // Ranges 59 KB apart are read as one; 70 KiB apart, separately.
  ASSERT_TRUE(file_->load_metadata_ranges([](base::ByteView) -> DecodeResult<Ranges> {
    return Ranges{{60000, 10}, {1000, 10}, {200'000, 10}, {200'000 + 70 * 1024 + 10, 10}};
  }));
  EXPECT_EQ(file_->loaded(), (Ranges{{1000, 60010}, {200'000, 200'010}, {271'690, 271'700}}));
  EXPECT_TRUE(holds_file_bytes(1000, 60010));

  // A planner that always asks for something new gives up after 8 passes.
  int passes = 0;
  EXPECT_FALSE(file_->load_metadata_ranges([&](base::ByteView) -> DecodeResult<Ranges> {
    ++passes;
    return Ranges{{300'000 + 1000 * uint64_t(passes), 1}};
  }));
  EXPECT_EQ(passes, 8);
  // A range above 1 MiB, or a failing planner, ends the loads.
  make(3 << 20);
  EXPECT_FALSE(file_->load_metadata_ranges([](base::ByteView) -> DecodeResult<Ranges> {
    return Ranges{{0, (1 << 20) + 1}};
  }));
  EXPECT_TRUE(file_->loaded().empty());
  EXPECT_FALSE(file_->load_metadata_ranges([](base::ByteView) -> DecodeResult<Ranges> {
    return decode_fail(DecodeErrorKind::kCorrupt, "Corrupt RAW data: planner");
  }));
  // Asked ranges that are all loaded already satisfy the planner.
  ASSERT_TRUE(file_->read_missing_ranges(0, 100));
  EXPECT_TRUE(file_->load_metadata_ranges([](base::ByteView) -> DecodeResult<Ranges> {
    return Ranges{{10, 20}, {0, 100}};
  }));
}

// A lossless JPEG header: SOI, a table segment, the frame and the scan.
std::vector<uint8_t> ljpeg_header() {
  std::vector<uint8_t> h = {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x14, 0x00, 0, 1, 0, 0, 0,
                            0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0};
  h.insert(h.end(), {0xFF, 0xC3, 0x00, 0x0B, 12, 0x00, 0x10, 0x00, 0x20, 1, 1, 0x11, 0});
  h.insert(h.end(), {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 1, 0, 0});
  return h;
}

TEST(MetadataRanges, LjpegHeaderRangesFollowTheSegmentsThatAreThere) {
  const auto header = ljpeg_header();
  // Nothing loaded at the stream: a first step there.
  std::vector<uint8_t> file(20000, 0);
  EXPECT_EQ(ljpeg_header_ranges(base::ByteView(file.data(), file.size()), 10000),
            (Ranges{{10000, kPlanStep}}));
  // SOI and the table segment loaded, the rest not: the table with the next marker's head, then
  // a step where the next marker should be.
  std::copy(header.begin(), header.begin() + 24, file.begin() + 10000);
  EXPECT_EQ(ljpeg_header_ranges(base::ByteView(file.data(), file.size()), 10000),
            (Ranges{{10002, 26}, {10024, kPlanStep}}));
  // The whole header loaded: it parses, and nothing more is needed.
  std::copy(header.begin(), header.end(), file.begin() + 10000);
  ASSERT_TRUE(raw::parse_ljpeg_header(base::ByteView(header.data(), header.size())).has_value());
  EXPECT_TRUE(ljpeg_header_ranges(base::ByteView(file.data(), file.size()), 10000).empty());
  // A damaged header that is all there: its segments, all loaded already, so the reader stops
  // asking and the parse reports the damage.
  file[10000 + 37 + 4] = 0;  // a scan of no components
  EXPECT_EQ(ljpeg_header_ranges(base::ByteView(file.data(), file.size()), 10000),
            (Ranges{{10002, 26}, {10024, 17}, {10037, 14}}));
  // Beyond the file: nothing.
  EXPECT_TRUE(ljpeg_header_ranges(base::ByteView(file.data(), file.size()), 30000).empty());
}

TEST(MetadataRanges, FilesWithoutATiffHeaderAskForNothing) {
  std::vector<uint8_t> file(4096, 0x55);
  auto r = metadata_byte_ranges(base::ByteView(file.data(), file.size()));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

TEST(PartialRead, TheEos30dPreviewComesFromAPartOfTheFileAndMatchesExiftool) {
  const char* path = testing::kCanon30dCr2;
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "the EOS 30D raw (rawtran-doc) is absent";
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const uint64_t length = std::filesystem::file_size(path);
  auto file = PartialRawFile::create(fd, length);
  ASSERT_TRUE(file.has_value());
  auto info = partial_raw_metadata(*file);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->plan, raw::DecodePlan::kCr2Ljpeg);
  EXPECT_EQ(info->model, "EOS 30D");
  // The same facts as the parse of the whole file.
  auto whole = open_raw_photo(path);
  ASSERT_TRUE(whole.has_value());
  const raw::RawInfo& full = whole->sensor.file.info;
  EXPECT_EQ(info->visible_width, full.visible_width);
  EXPECT_EQ(info->visible_left, full.visible_left);
  EXPECT_EQ(info->iso, full.iso);
  ASSERT_EQ(info->previews.size(), full.previews.size());
  // The head, the tail, the raw stream's header and the previews' heads: far below the whole file
  // (the sensor data alone is 6.7 MB).
  EXPECT_LT(file->bytes_read(), uint64_t{1} << 20);

  auto span = pick_largest_preview(info->previews, file->bytes());
  ASSERT_TRUE(span.has_value());
  ASSERT_TRUE(file->read_missing_ranges(span->offset, span->length));
  auto ours = embedded_preview_bytes(file->bytes(), span->offset, span->length);
  ASSERT_TRUE(ours.has_value());
  ::close(fd);
  if (!testing::tool_exists("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  const auto dir = testing::scratch_folder("partial-30d");
  const auto out = dir / "preview.jpg";
  ASSERT_EQ(testing::run_tool({"exiftool", "-b", "-PreviewImage", path}, out.string()), 0);
  EXPECT_EQ(*ours, testing::read_file(out));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace trevanoke::decode
