// Opening and decoding real files: the Canon EOS 30D raw of rawtran-doc, a JPEG of
// libjxl-testdata, the file-changed check, the last decode, and a missing file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "trevanoke/core/opened_photo.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/view_render.h"
#include "trevanoke/decode/tests/peer_tools.h"

namespace trevanoke::core {
namespace {

namespace fs = std::filesystem;
constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";
constexpr const char* kJpeg = "/usr/share/libjxl-testdata/jxl/flower/flower.png.im_q85_420.jpg";

std::shared_ptr<const EngineContext> context() {
  static auto ctx = create_engine_context({}).value();
  return ctx;
}

// A copy of a sample in the temporary folder, named for the test and the process.
fs::path temp_copy(const char* sample, const std::string& name) {
  const fs::path copy =
      fs::temp_directory_path() / ("pelquora-core-" + name + "-" + std::to_string(::getpid()) +
                                   fs::path(sample).extension().string());
  fs::copy_file(sample, copy, fs::copy_options::overwrite_existing);
  return copy;
}

TEST(OpenedPhoto, MissingFileIsMissingFile) {
  auto r = open_photo(context(), "/nonexistent/folder/photo.cr2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::missing_item(MissingItem::kFile));
}

TEST(OpenedPhoto, RenderedFileIsDecodedOnceAndNoticesAChange) {
  if (!fs::exists(kJpeg)) GTEST_SKIP() << "libjxl-testdata is not installed";
  const fs::path copy = temp_copy(kJpeg, "rendered");
  auto photo = open_photo(context(), copy);
  ASSERT_TRUE(photo) << photo.error().alternate();
  EXPECT_TRUE((*photo)->is_rendered());
  auto a = decode_photo(**photo, false, false);
  auto b = decode_photo(**photo, true, false);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->photo.get(), (*b)->photo.get()) << "a rendered photo is decoded at opening only";

  // Only the modification time moves: unchanged. New content of the same length, with the
  // modified time it was opened with given back (only the change time moves): changed. Longer
  // content: changed.
  const auto time = fs::last_write_time(copy);
  fs::last_write_time(copy, time + std::chrono::seconds(5));
  EXPECT_TRUE(check_photo_unchanged(**photo));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a tick of the change time
  {
    const auto middle = static_cast<std::streamoff>(fs::file_size(copy) / 2);
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(middle);
    const char was = static_cast<char>(f.get());
    f.seekp(middle);
    f.put(static_cast<char>(was ^ 0x5A));
  }
  fs::last_write_time(copy, time);
  auto rewritten = decode_photo(**photo, false, false);
  ASSERT_FALSE(rewritten);
  EXPECT_EQ(rewritten.error().kind, ErrorKind::of(ErrorKind::kChanged));
  fs::copy_file(kJpeg, copy, fs::copy_options::overwrite_existing);
  fs::last_write_time(copy, time);
  EXPECT_TRUE(check_photo_unchanged(**photo)) << "the bytes it was opened with";
  { std::ofstream(copy, std::ios::app) << "more bytes"; }
  auto changed = decode_photo(**photo, false, false);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, ErrorKind::of(ErrorKind::kChanged));
  EXPECT_EQ(changed.error().display(), copy.string() + " changed since it was opened");
  fs::remove(copy);
}

// A raw rewritten in place past its first 64 KiB, keeping its length: changed, whether its
// modified time moves (the check reads it again) or is set back (the decode's own read of the
// bytes tells); the opening takes the fingerprint the raw read took, a digest of every byte.
TEST(OpenedPhoto, ARawRewrittenPastItsFirst64KibIsChanged) {
  if (!fs::exists(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";
  const fs::path copy = temp_copy(kRaw, "rewrite");
  auto photo = open_photo(context(), copy);
  ASSERT_TRUE(photo) << photo.error().alternate();
  const auto whole = decode::file_fingerprint(copy);
  ASSERT_TRUE(whole && (*photo)->fingerprint);
  EXPECT_EQ((*photo)->fingerprint->content_hash, whole->content_hash);
  EXPECT_EQ((*photo)->fingerprint->size, fs::file_size(copy));

  const auto rewrite = [&](std::streamoff at, char byte) {
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f.put(byte);
  };
  for (const bool keep_time : {false, true}) {
    SCOPED_TRACE(keep_time ? "modified time set back" : "modified time moved");
    const auto time = fs::last_write_time(copy);
    rewrite(3'000'000, 'x');
    if (keep_time)
      fs::last_write_time(copy, time);
    else
      fs::last_write_time(copy, time + std::chrono::seconds(5));
    auto changed = decode_photo(**photo, false, true);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, ErrorKind::of(ErrorKind::kChanged));
    // Back to the bytes it was opened with: unchanged again.
    fs::copy_file(kRaw, copy, fs::copy_options::overwrite_existing);
    EXPECT_TRUE(check_photo_unchanged(**photo));
  }
  fs::remove(copy);
}

// The bytes this process has read so far, by the kernel's count of its read calls.
uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// The first decode develops the bytes the opening read (their digest is the photo's fingerprint)
// rather than reading the file again; every later decode reads the file, and a rewrite that kept
// the length and the modified time is told (by the change time, and the read's digest).
TEST(OpenedPhoto, TheFirstDecodeTakesTheOpeningsReadAndLaterOnesReadTheFile) {
  if (!fs::exists(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";
  const fs::path copy = temp_copy(kRaw, "first");
  const uint64_t size = fs::file_size(copy);
  auto photo = open_photo(context(), copy);
  ASSERT_TRUE(photo) << photo.error().alternate();
  auto reference = open_photo(context(), kRaw);
  ASSERT_TRUE(reference) << reference.error().alternate();
  auto expected = decode_photo(**reference, false, true);
  ASSERT_TRUE(expected) << expected.error().alternate();

  uint64_t before = bytes_read_so_far();
  auto first = decode_photo(**photo, false, true);
  ASSERT_TRUE(first) << first.error().alternate();
  EXPECT_LT(bytes_read_so_far() - before, size / 4) << "the first decode read the file again";
  const auto a = (*first)->photo->image.pixels.base_view();
  const auto b = (*expected)->photo->image.pixels.base_view();
  ASSERT_EQ(a.width(), b.width());
  ASSERT_EQ(a.height(), b.height());
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < a.height(); y += 97) {
      ASSERT_EQ(0, std::memcmp(a.plane(c).row(y), b.plane(c).row(y), a.width() * sizeof(float)))
          << "the first decode developed the bytes as opened";
    }
  }
  before = bytes_read_so_far();
  ASSERT_TRUE(decode_photo(**photo, false, true));
  EXPECT_GE(bytes_read_so_far() - before, size) << "a later decode reads the file";

  const auto time = fs::last_write_time(copy);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a tick of the change time
  {
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3'000'000);
    f.put('x');
  }
  fs::last_write_time(copy, time);
  auto second = decode_photo(**photo, false, true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::of(ErrorKind::kChanged));
  fs::remove(copy);
}

// A raw of 1.5 GB (the 30D's file followed by zeros), read by its ranges: its opening and its
// decode never read it whole, nor does the file-changed check. The check reads again only the
// ranges the decode reads: a touch is no change, nor is a byte changed where the decode never
// reads; a byte of its sensor data rewritten with the modified time set back is.
TEST(OpenedPhoto, ALargeRawIsFingerprintedByTheRangesItsDecodeReads) {
  if (!fs::exists(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";
  const fs::path copy = temp_copy(kRaw, "large");
  constexpr uint64_t kLength = uint64_t{1536} << 20;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  fs::resize_file(copy, kLength);
  uint64_t before = bytes_read_so_far();
  auto photo = open_photo(context(), copy);
  ASSERT_TRUE(photo) << photo.error().alternate();
  ASSERT_TRUE(decode_photo(**photo, false, true));
  ASSERT_TRUE(decode_photo(**photo, false, true)) << "a later decode reads the file again";
  EXPECT_LT(bytes_read_so_far() - before, 64 * kMiB) << "the file was read whole";
  const auto& fingerprint = (*photo)->fingerprint;
  ASSERT_TRUE(fingerprint && fingerprint->ranges);
  EXPECT_EQ(fingerprint->size, kLength);
  constexpr uint64_t kSensorByte = 3'000'000, kTailByte = kLength / 2;
  const auto covered = [&](uint64_t at) {
    for (const auto& [start, end] : *fingerprint->ranges)
      if (at >= start && at < end) return true;
    return false;
  };
  ASSERT_TRUE(covered(kSensorByte));
  ASSERT_FALSE(covered(kTailByte));

  const auto rewrite = [&](uint64_t at, char byte) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a tick of the change time
    const auto time = fs::last_write_time(copy);
    {
      std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(at));
      f.put(byte);
    }
    fs::last_write_time(copy, time);
  };
  before = bytes_read_so_far();
  fs::last_write_time(copy, fs::last_write_time(copy) + std::chrono::seconds(5));
  EXPECT_TRUE(check_photo_unchanged(**photo)) << "touched";
  rewrite(kTailByte, 'x');
  EXPECT_TRUE(check_photo_unchanged(**photo)) << "a byte the decode never reads";
  EXPECT_LT(bytes_read_so_far() - before, 64 * kMiB) << "the check read the file whole";
  char was = 0;
  {
    std::ifstream f(copy, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(kSensorByte));
    was = static_cast<char>(f.get());
  }
  rewrite(kSensorByte, static_cast<char>(was ^ 0x5A));
  const Status changed = check_photo_unchanged(**photo);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, ErrorKind::of(ErrorKind::kChanged));
  auto decoded = decode_photo(**photo, false, true);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().kind, ErrorKind::of(ErrorKind::kChanged));
  rewrite(kSensorByte, was);
  EXPECT_TRUE(check_photo_unchanged(**photo)) << "the bytes it was opened with";
  fs::remove(copy);
}

TEST(OpenedPhoto, RawDecodesAndKeepsItsLastFullDecode) {
  if (!fs::exists(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";
  auto photo = open_photo(context(), kRaw);
  ASSERT_TRUE(photo) << photo.error().alternate();
  EXPECT_FALSE((*photo)->is_rendered());
  EXPECT_EQ((*photo)->summary.make, "Canon");

  base::CancelFlag cancel;
  cancel.cancel();
  auto refused = decode_photo(**photo, false, false, &cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::of(ErrorKind::kCancelled));

  auto full = decode_photo(**photo, true, false);
  ASSERT_TRUE(full) << full.error().alternate();
  auto again = decode_photo(**photo, true, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(full->get(), again->get()) << "the second full decode reuses the held one";
  auto quick = decode_photo(**photo, false, false);
  ASSERT_TRUE(quick);
  EXPECT_LT((*quick)->photo->image.pixels.width(), (*full)->photo->image.pixels.width());

  // The develop gives a real picture: neither black nor flat.
  auto recipe = default_recipe_for_photo(**photo, *set_raw_defaults(context(), {}));
  ASSERT_TRUE(recipe) << recipe.error().alternate();
  auto frame = render_view(*context(), **quick, recipe->recipe, ViewLongEdge{256});
  ASSERT_TRUE(frame) << frame.error().alternate();
  EXPECT_EQ(std::max(frame->width, frame->height), 256u);
  const auto& s = std::get<FloatRgbPixels>(frame->pixels).samples;
  double mean = 0, lo = 1, hi = 0;
  for (float v : s) {
    mean += v;
    lo = std::min<double>(lo, v);
    hi = std::max<double>(hi, v);
  }
  mean /= static_cast<double>(s.size());
  EXPECT_GT(mean, 0.1);
  EXPECT_LT(mean, 0.9);
  EXPECT_GT(hi - lo, 0.5);
}

}  // namespace
}  // namespace trevanoke::core

namespace trevanoke::core {
namespace {

std::size_t entries_in(const std::filesystem::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec))
    n += e.path().extension() == ".decoded";
  return n;
}

// A DNG's camera calibration reaches the photo's facts. The metadata-only sample's optics as
// read (exiftool: CameraCalibration1 and 2 diag(1.0069, 1, 1.0027), no signature); a copy of the
// Blackmagic sample given a calibration and its signature by exiftool, opened. The 30D's raw
// has none.
TEST(OpenedPhoto, ADngsCameraCalibrationReachesTheFacts) {
  constexpr const char* kMetadataOnly = "../shared/rawsamples/metadata-only/exiftool_DNG.dng";
  constexpr const char* kBlackmagic = "../shared/rawsamples/Blackmagic_PocketCinema4K_12bit.dng";
  if (!fs::exists(kMetadataOnly) || !fs::exists(kBlackmagic)) {
    GTEST_SKIP() << "the shared raw samples are not there";
  }
  {
    const int fd = ::open(kMetadataOnly, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto optics = photo_open_services().optics_from_metadata(fd);
    ::close(fd);
    ASSERT_TRUE(optics && optics->calibration);
    EXPECT_EQ(*optics->calibration, (model::CameraCalibration{{1.0069f, 1.0f, 1.0027f}, ""}));
  }
  if (!decode::testing::tool_exists("exiftool")) GTEST_SKIP() << "exiftool is absent";
  const fs::path copy =
      fs::temp_directory_path() / ("calibrated-" + std::to_string(::getpid()) + ".dng");
  fs::copy_file(kBlackmagic, copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add);
  ASSERT_EQ(decode::testing::run_tool({"exiftool", "-q", "-overwrite_original",
                                       "-CameraCalibration1=1.2 0 0 0 1 0 0 0 0.8",
                                       "-CameraCalibration2=1.2 0 0 0 1 0 0 0 0.8",
                                       "-CameraCalibrationSig=com.example.body", copy.string()}),
            0);
  auto dng = open_photo(context(), copy);
  ASSERT_TRUE(dng) << dng.error().alternate();
  const model::PhotoDetails facts = model_facts_of(**dng);
  fs::remove(copy);
  ASSERT_TRUE(facts.color.calibration);
  EXPECT_EQ(*facts.color.calibration,
            (model::CameraCalibration{{1.2f, 1.0f, 0.8f}, "com.example.body"}));
  auto raw = open_photo(context(), kRaw);
  ASSERT_TRUE(raw);
  EXPECT_FALSE(model_facts_of(**raw).color.calibration);
}

TEST(OpenedPhoto, OnlyFullQualityStoredDecodesWriteTheDecodeCache) {
  if (!std::filesystem::exists(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";
  const auto cache = std::filesystem::temp_directory_path() /
                     ("pelquora-core-cache-" + std::to_string(::getpid()));
  auto ctx = create_engine_context(set_engine_cache({}, cache, "test build")).value();
  auto photo = open_photo(ctx, kRaw).value();
  ASSERT_TRUE(decode_photo(*photo, false, false));
  EXPECT_EQ(entries_in(cache), 0u) << "a quick decode never writes";
  ASSERT_TRUE(decode_photo(*photo, true, true));
  EXPECT_EQ(entries_in(cache), 0u) << "a transient decode never writes";
  auto stored = decode_photo(*photo, true, false);
  ASSERT_TRUE(stored) << stored.error().alternate();
  EXPECT_EQ(entries_in(cache), 1u);
  // A new opening of the file reads the entry back: the same developed size, no new entry.
  auto again = open_photo(ctx, kRaw).value();
  auto hit = decode_photo(*again, true, false);
  ASSERT_TRUE(hit);
  EXPECT_NE(hit->get(), stored->get());
  EXPECT_EQ((*hit)->photo->image.pixels.width(), (*stored)->photo->image.pixels.width());
  EXPECT_EQ(entries_in(cache), 1u);
  std::filesystem::remove_all(cache);
}

}  // namespace
}  // namespace trevanoke::core
