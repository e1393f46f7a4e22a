// Crafted raw files whose declarations reach far past their data (sparse files behind a small
// header): each is read, or refused, from its headers, with the bytes read counted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <thread>

#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/partial_file.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/decode/photo_open.h"
#include "trevanoke/decode/previews.h"
#include "trevanoke/decode/raw_access.h"
#include "trevanoke/decode/tests/crafted_raw_files.h"
#include "trevanoke/decode/tests/peer_tools.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::decode {
namespace {

namespace fs = std::filesystem;
using testing::bytes_read_so_far;
using testing::CraftedDng;
using testing::spaced;

constexpr uint64_t kGB = 1'000'000'000;
constexpr uint64_t kMiB = uint64_t{1} << 20;
// What a crafted file's open may read: its headers, the sample's own data and the heads of its
// previews, far below what its declarations ask.
constexpr uint64_t kMostRead = 64 * kMiB;

// What these reads may take at most on a loaded machine under the sanitizers: a guard against a
// hang or a plan whose cost grows with the square of its ranges (which took minutes here), not a
// speed target; the bytes read are the real measure.
constexpr double kHangGuardSeconds = 30.0;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The open of a crafted file, taken within the hang guard and reading no more than the file's
// headers.
DecodeResult<OpenedPhoto> open_reading_headers(const fs::path& path) {
  const uint64_t before = bytes_read_so_far();
  const auto start = std::chrono::steady_clock::now();
  auto opened = open_raw_photo(path);
  EXPECT_LT(seconds_since(start), kHangGuardSeconds);
  EXPECT_LT(bytes_read_so_far() - before, 16 * kMiB);
  return opened;
}

// A CR2 whose IFD0 JPEG is declared to run to the end of the file: every preview path passes the
// JPEG over (the file's 160 × 120 thumbnail is its largest preview within the cap) and reads no
// more than the file's headers; the ranged open still decodes the intact sensor data.
TEST(BoundedReads, AnEmbeddedPreviewAboveTheCapIsPassedOverOnEveryPath) {
  if (!fs::exists(testing::kCanon30dCr2)) GTEST_SKIP() << "rawtran-doc is not installed";
  const fs::path dir = testing::scratch_folder("long-preview");
  auto whole = open_raw_photo(testing::kCanon30dCr2);
  ASSERT_TRUE(whole.has_value());
  for (const uint64_t length : {12 * kGB / 10, 26 * kGB / 10, 35 * kGB / 10}) {
    SCOPED_TRACE(length);
    const fs::path path = dir / "long.CR2";
    ASSERT_TRUE(testing::write_cr2_with_long_preview(testing::kCanon30dCr2, path, length));

    uint64_t before = bytes_read_so_far();
    auto raw = open_partial_raw(path);
    ASSERT_NE(raw, nullptr);
    const auto longest =
        std::max_element(raw->info.previews.begin(), raw->info.previews.end(),
                         [](const auto& a, const auto& b) { return a.length < b.length; });
    ASSERT_NE(longest, raw->info.previews.end());
    EXPECT_EQ(longest->length, length - testing::kCr2PreviewStart);
    EXPECT_FALSE(preview_within_limits(*longest));
    const auto span = pick_largest_preview(raw->info.previews, raw->file->bytes());
    ASSERT_TRUE(span.has_value());
    EXPECT_LE(span->length, RawReadLimits::kMaxPreviewBytes);
    const auto for_size = pick_preview_for_size(raw->info.previews, raw->file->bytes(), 256);
    ASSERT_TRUE(for_size.has_value());
    EXPECT_NE(for_size->length, longest->length);
    const auto bytes = read_preview_bytes(*raw->file, *span);
    ASSERT_TRUE(bytes.has_value());
    // The bytes are the partial read's own, not a copy.
    EXPECT_EQ(bytes->view().data(), raw->file->bytes().data() + span->offset);
    EXPECT_FALSE(read_preview_bytes(*raw->file, {longest->offset, longest->length}).has_value());
    raw.reset();

    auto picture = largest_embedded_preview(path, true, 256);
    ASSERT_TRUE(picture.has_value()) << picture.error().message;
    EXPECT_EQ(picture->rgb.width(), 160u);
    EXPECT_FALSE(embedded_preview_for_size(path, 256).has_value());
    EXPECT_LT(bytes_read_so_far() - before, kMostRead);

    if (length > RawReadLimits::kPreferRangesAbove) {
      before = bytes_read_so_far();
      auto ranged = open_raw_photo(path);
      EXPECT_LT(bytes_read_so_far() - before, kMostRead);
      ASSERT_TRUE(ranged.has_value()) << ranged.error().message;
      auto preview = largest_embedded_preview_bytes(*ranged);
      ASSERT_TRUE(preview.has_value());
      const RawBytes& bytes_of_whole = *whole->sensor.file.contents;
      EXPECT_EQ(*preview,
                *embedded_preview_bytes(bytes_of_whole.view(), span->offset, span->length));
      auto samples = decode_raw_samples(ranged->sensor.file, nullptr);
      EXPECT_TRUE(samples.has_value());
    }
  }
  fs::remove_all(dir);
}

// Declared sensors their files cannot back: one larger than any camera or merged panorama is
// refused from its header, and one whose strips share their bytes is weighed by the distinct
// bytes they cover; neither reads its declared data.
TEST(BoundedReads, ADeclaredSensorItsDataCannotFillIsRefusedBeforeItsDataIsRead) {
  struct Case {
    std::string name;
    CraftedDng dng;
    std::string reason;
  };
  constexpr uint32_t kAt = 16 << 20;
  const std::vector<Case> cases = {
      {"contiguous",
       {32768, 32768, spaced(32768, kAt, 65536), std::vector<uint32_t>(32768, 65536)},
       "RAW too large: sensor of 32768 × 32768 pixels"},
      {"one block",
       {32768, 32768, spaced(32768, kAt, 0), std::vector<uint32_t>(32768, 65536)},
       "RAW too large: sensor of 32768 × 32768 pixels"},
      {"one block, 400 MP",
       {20000, 20000, spaced(20000, kAt, 0), std::vector<uint32_t>(20000, 40000)},
       "RAW too large: DNG image of 400000000 samples from 40000 bytes"},
  };
  const fs::path dir = testing::scratch_folder("sensors");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "crafted.dng";
    ASSERT_TRUE(testing::write_crafted_dng(path, c.dng, 3 * kGB));
    auto opened = open_reading_headers(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, DecodeErrorKind::kTooLarge);
    EXPECT_EQ(opened.error().message, c.reason);
  }
  fs::remove_all(dir);
}

TEST(BoundedReads, DistinctBytesCountOverlappingRangesOnce) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges = {{100, 1}, {5, 10}, {0, 10},
                                                       {5, 10},  {14, 0}, {UINT64_MAX - 2, 10}};
  EXPECT_EQ(raw::distinct_byte_count(ranges), 15u + 1 + 2);
  std::vector<std::pair<uint64_t, uint64_t>> same(32768, {4096, 65536});
  EXPECT_EQ(raw::distinct_byte_count(same), 65536u);
}

// A 20 GB DNG whose 2 GiB of strips lie over its first 4 GiB: the metadata read takes it from its
// headers whatever its length.
TEST(BoundedReads, TheMetadataReadTakesAFileOfAnyLength) {
  const fs::path dir = testing::scratch_folder("metadata");
  const fs::path path = dir / "spread.dng";
  const CraftedDng dng{16384, 16384, spaced(16384, 16 << 20, 260096),
                       std::vector<uint32_t>(16384, 131072)};
  ASSERT_TRUE(testing::write_crafted_dng(path, dng, 20 * kGB));
  const uint64_t before = bytes_read_so_far();
  auto photo = open_raw_photo_metadata(path, PhotoOpenServices{});
  EXPECT_LT(bytes_read_so_far() - before, 16 * kMiB);
  ASSERT_TRUE(photo.has_value());
  EXPECT_EQ(photo->description.sensor_size, (Size2{16384, 16384}));
  EXPECT_EQ(photo->description.white_balance_origin, WhiteBalanceOrigin::kAsShot);
  fs::remove_all(dir);
}

// 100 GB DNGs of 65,535 one-byte strips and of 262,144 one-byte tiles: refused from their headers
// in well under a second, their ranges never read one by one.
TEST(BoundedReads, ManyDeclaredRangesAreRefusedOrPlannedAtOnce) {
  const fs::path dir = testing::scratch_folder("ranges");
  const std::vector<std::pair<CraftedDng, std::string>> cases = {
      {{6000, 65535, spaced(65535, 16 << 20, 32768), std::vector<uint32_t>(65535, 1)},
       "RAW too large: DNG image of 393210000 samples from 65535 bytes"},
      {{8192, 8192, spaced(262144, 16 << 20, 8192), std::vector<uint32_t>(262144, 1), 1, 16},
       "RAW too large: DNG image of 67108864 samples from 262144 bytes"},
  };
  for (const auto& [dng, reason] : cases) {
    SCOPED_TRACE(reason);
    const fs::path path = dir / "many.dng";
    ASSERT_TRUE(testing::write_crafted_dng(path, dng, 100 * kGB));
    auto opened = open_reading_headers(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message, reason);
    EXPECT_TRUE(open_raw_photo_metadata(path, PhotoOpenServices{}).has_value());
  }
  fs::remove_all(dir);
}

// The range planner itself: 262,144 one-byte ranges in a random order, each asked twice, are
// read once each and kept as the merged list; ranges asked one by one in file order cost no more.
TEST(BoundedReads, ThePartialReadPlansItsRangesInOneSort) {
  const int fd = ::memfd_create("ranges", 0);
  ASSERT_GE(fd, 0);
  constexpr uint64_t kLength = 8 * kMiB;
  std::vector<uint8_t> content(kLength);
  std::iota(content.begin(), content.end(), uint8_t{1});
  ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(kLength));
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (uint64_t i = 0; i < 262'144; ++i) ranges.emplace_back(i * 32, 1);
  ranges.insert(ranges.end(), ranges.begin(), ranges.end());
  std::shuffle(ranges.begin(), ranges.end(), std::mt19937(7));
  {
    auto file = PartialRawFile::create(fd, kLength);
    ASSERT_TRUE(file.has_value());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(file->read_ranges(ranges));
    EXPECT_LT(seconds_since(start), kHangGuardSeconds);
    EXPECT_EQ(file->bytes_read(), 262'144u);
    ASSERT_EQ(file->loaded().size(), 262'144u);
    EXPECT_EQ(file->loaded()[5], (std::pair<uint64_t, uint64_t>{160, 161}));
    EXPECT_EQ(file->bytes()[160], content[160]);
    EXPECT_EQ(file->bytes()[161], 0);
    // Filling the gaps joins everything into one range.
    ASSERT_TRUE(file->read_missing_ranges(0, kLength));
    EXPECT_EQ(file->loaded(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, kLength}}));
    EXPECT_EQ(file->bytes_read(), kLength);
    EXPECT_EQ(std::memcmp(content.data(), file->bytes().data(), kLength), 0);
  }
  {
    auto file = PartialRawFile::create(fd, kLength);
    ASSERT_TRUE(file.has_value());
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < 262'144; ++i) ASSERT_TRUE(file->read_missing_ranges(i * 32, 1));
    EXPECT_LT(seconds_since(start), kHangGuardSeconds);
    EXPECT_EQ(file->loaded().size(), 262'144u);
  }
  {
    // A file that shrank since its length was taken: the read fails.
    auto file = PartialRawFile::create(fd, 2 * kLength);
    ASSERT_TRUE(file.has_value());
    EXPECT_FALSE(file->read_ranges({{kLength - 4, 8}}));
  }
  ::close(fd);
}

// A valid CRW extended past the whole-file cap (its root directory moved to its new end) is read
// from its heaps' directories and records, as the sample itself decodes.
TEST(BoundedReads, ACrwAboveTheWholeFileCapIsReadFromItsHeaps) {
  const fs::path sample = "../shared/rawsamples/Canon_EOS-D30.CRW";
  if (!fs::exists(sample)) GTEST_SKIP() << "no CRW sample";
  const fs::path dir = testing::scratch_folder("crw");
  const fs::path path = dir / "big.CRW";
  ASSERT_TRUE(testing::write_extended_crw(sample, path, 23 * kGB / 10));
  auto whole = open_raw_photo(sample);
  ASSERT_TRUE(whole.has_value());
  const uint64_t before = bytes_read_so_far();
  auto ranged = open_raw_photo(path);
  EXPECT_LT(bytes_read_so_far() - before, kMostRead);
  ASSERT_TRUE(ranged.has_value()) << ranged.error().message;
  EXPECT_EQ(ranged->description.sensor_size, whole->description.sensor_size);
  EXPECT_EQ(ranged->description.model, whole->description.model);
  auto a = decode_raw_samples(ranged->sensor.file, nullptr);
  auto b = decode_raw_samples(whole->sensor.file, nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->samples.height(), b->samples.height());
  for (std::size_t y = 0; y < a->samples.height(); y += 97) {
    EXPECT_TRUE(
        std::equal(a->samples.row(y), a->samples.row(y) + a->samples.width(), b->samples.row(y)));
  }
  fs::remove_all(dir);
}

// A file that shrinks while the ranged open reads it (a CR2 followed by zeros, cut to the CR2's
// own bytes at a random moment) opens, or is refused as changed, never as too large.
TEST(BoundedReads, AFileThatShrinksDuringItsReadIsNamedAsChanged) {
  if (!fs::exists(testing::kCanon30dCr2)) GTEST_SKIP() << "rawtran-doc is not installed";
  const fs::path dir = testing::scratch_folder("shrinks");
  const fs::path path = dir / "shrinks.CR2";
  std::mt19937 random(11);
  int changed = 0;
  for (int i = 0; i < 30; ++i) {
    fs::remove(path);
    fs::copy_file(testing::kCanon30dCr2, path);
    fs::resize_file(path, 3 * kGB);
    const auto wait = std::chrono::microseconds(random() % 3000);
    std::thread cut([&] {
      std::this_thread::sleep_for(wait);
      fs::resize_file(path, 10 * kMiB);
    });
    auto opened = open_raw_photo_ranges(path);
    cut.join();
    if (opened) continue;
    EXPECT_EQ(opened.error().message, "The file changed while it was read");
    EXPECT_EQ(opened.error().kind, DecodeErrorKind::kIo);
    ++changed;
  }
  RecordProperty("refused_as_changed", changed);
  fs::remove_all(dir);
}

// Raws of the families whose decoders read on from a data offset, above the size where declared
// ranges are preferred and within the whole-file cap: the real NEF, ARW, RW2, RAF, MRW and DNG
// heads followed by zeros to 1.5-1.9 GB, and ORF, PEF and SRW headers of 8000 × 6000 uncompressed
// sensors whose strip counts run to the ends of their 1.2-1.8 GB. Each is read no further than
// its sensor can need, whatever its strips declare; the real heads and the crafted sensors open
// and their samples decode (from zeros), and a DNG whose declarations the ranged read refuses is
// refused with its reason instead of being read whole.
TEST(BoundedReads, ARawIsReadNoFurtherThanItsSensorCanNeed) {
  using testing::CraftedFamily;
  struct Case {
    std::string name;
    std::string head;  // empty: a crafted header of `family`
    CraftedFamily family = CraftedFamily::kOrf;
    uint64_t length = 0;
    bool opens = true;
    // The S5Pro's raw directory declares less data than its rows take, so its samples are refused
    // as the whole file's are.
    bool decodes = true;
  };
  const std::string heads = "../shared/rawsamples/metadata-only/";
  const std::vector<Case> cases = {
      {"a.NEF", heads + "imagemeta_Nikon-D7100_NEF.exif.nef", {}, 19 * kGB / 10},
      {"a.ARW", heads + "imagemeta_Sony-SLT-A55_ARW.exif.arw", {}, 17 * kGB / 10},
      {"a.RW2", heads + "exiftool_Panasonic.rw2", {}, 15 * kGB / 10},
      {"a.RAF", heads + "exiftool_FujiFilm.raf", {}, 16 * kGB / 10, true, false},
      {"a.MRW", heads + "exiftool_Minolta.mrw", {}, 15 * kGB / 10},
      {"a.dng", heads + "filetype_fixture-Leica-M10.dng", {}, 19 * kGB / 10, false},
      {"b.dng", heads + "exiv2_iPhone_IMG_1361.dng", {}, 19 * kGB / 10, false},
      {"c.dng", heads + "exiftool_DNG.dng", {}, 19 * kGB / 10, false},
      {"a.ORF", "", CraftedFamily::kOrf, 18 * kGB / 10},
      {"a.PEF", "", CraftedFamily::kPef, 14 * kGB / 10},
      {"a.SRW", "", CraftedFamily::kSrw, 12 * kGB / 10},
  };
  constexpr uint32_t kWidth = 8000, kHeight = 6000;
  const fs::path dir = testing::scratch_folder("sensor-need");
  int checked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.head.empty() && !fs::exists(c.head)) continue;
    const fs::path path = dir / c.name;
    ASSERT_TRUE(c.head.empty()
                    ? testing::write_crafted_tiff_raw(path, c.family, kWidth, kHeight, c.length)
                    : testing::write_padded_copy(c.head, path, c.length));
    ASSERT_GT(c.length, RawReadLimits::kPreferRangesAbove);
    // The crafted sensors' words, and the real heads' own data (all below 32 MB) with their
    // previews and directories.
    const uint64_t need = c.head.empty() ? uint64_t{2} * kWidth * kHeight + 8 * kMiB : kMostRead;
    const uint64_t before = bytes_read_so_far();
    const auto start = std::chrono::steady_clock::now();
    auto opened = open_raw_photo(path);
    EXPECT_LT(seconds_since(start), kHangGuardSeconds);
    EXPECT_LT(bytes_read_so_far() - before, need);
    if (!c.opens) {
      if (!opened) {
        EXPECT_FALSE(opened.error().message.empty());
      }
      fs::remove(path);
      ++checked;
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    // Its fingerprint digests the ranges read, not the file.
    ASSERT_TRUE(opened->sensor.file.fingerprint && opened->sensor.file.fingerprint->ranges);
    EXPECT_EQ(opened->sensor.file.fingerprint->size, fs::file_size(path));
    if (c.head.empty()) {
      EXPECT_EQ(opened->description.sensor_size, (Size2{kWidth, kHeight}));
      EXPECT_EQ(opened->description.white_balance_origin, WhiteBalanceOrigin::kDaylight);
    }
    auto samples = decode_raw_samples(opened->sensor.file, nullptr);
    EXPECT_EQ(samples.has_value(), c.decodes) << (samples ? "" : samples.error().message);
    fs::remove(path);
    ++checked;
  }
  fs::remove_all(dir);
  EXPECT_GE(checked, 3);
}

// A file above the size where declared ranges are preferred, of a family whose decoder reads on
// from a data offset (a Kodak KDC followed by zeros), answers what the file itself answers, read
// where its header points.
TEST(BoundedReads, AFileReadByItsRangesAnswersAsTheFileItself) {
  const fs::path sample = "../shared/rawsamples/Kodak_DC50_DC0008L.KDC";
  if (!fs::exists(sample)) GTEST_SKIP() << "shared raw samples missing";
  const fs::path dir = testing::scratch_folder("whole");
  const fs::path path = dir / "long.KDC";
  fs::copy_file(sample, path);
  fs::resize_file(path, RawReadLimits::kPreferRangesAbove + kMiB);
  auto small = open_raw_photo(sample);
  const uint64_t before = bytes_read_so_far();
  auto large = open_raw_photo(path);
  EXPECT_LT(bytes_read_so_far() - before, 16 * kMiB);
  ASSERT_EQ(small.has_value(), large.has_value());
  if (!small) {
    EXPECT_EQ(large.error().kind, small.error().kind);
    EXPECT_EQ(large.error().message, small.error().message);
  } else {
    EXPECT_EQ(large->sensor.file.info.sensor_width, small->sensor.file.info.sensor_width);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace trevanoke::decode
