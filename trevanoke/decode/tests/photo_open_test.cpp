// Photo file opening: raw or rendered by extension and content, the raw attempt and its fallback
// to the rendered decoder, the TIFF rules, Raspberry Pi raw data behind a JPEG, the file's
// optics applied to a photo, the lens name, and the partial open's refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "trevanoke/base/digest.h"
#include "trevanoke/base/file_read.h"
#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/file_fingerprint.h"
#include "trevanoke/decode/metadata.h"
#include "trevanoke/decode/partial_file.h"
#include "trevanoke/decode/photo_open.h"
#include "trevanoke/decode/previews.h"
#include "trevanoke/decode/raster/pixel_decoder.h"
#include "trevanoke/decode/raw_access.h"
#include "trevanoke/decode/tests/crafted_raw_files.h"
#include "trevanoke/decode/tests/peer_tools.h"
#include "trevanoke/raw/containers/brcm.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/dng_fixtures.h"
#include "trevanoke/tiff/ifd_reader.h"

namespace trevanoke::decode {
namespace {

namespace fs = std::filesystem;

base::ByteView view_of(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A BRCM block of stride × height rows after its 32 KiB header, `gap` bytes after the JPEG.
std::vector<uint8_t> with_brcm(std::vector<uint8_t> jpeg, std::size_t gap, uint16_t stride,
                               uint16_t width, uint16_t height, std::size_t short_by = 0) {
  jpeg.insert(jpeg.end(), gap, 0x11);
  const std::size_t s = jpeg.size();
  jpeg.resize(s + 32768 + std::size_t{stride} * height - short_by, 0);
  std::memcpy(jpeg.data() + s, "BRCM", 4);
  auto put16 = [&](std::size_t at, uint16_t v) {
    jpeg[s + at] = uint8_t(v);
    jpeg[s + at + 1] = uint8_t(v >> 8);
  };
  put16(160, stride);
  put16(208, width);
  put16(210, height);
  jpeg[s + 246] = 10;
  return jpeg;
}

// The smallest JPEG stream: SOI, a frame, a scan of entropy-coded bytes with stuffing and a
// restart marker, EOI.
std::vector<uint8_t> tiny_jpeg() {
  return {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 8,    0,    1,    0,   1, 1,
          1,    0x11, 0,    0xFF, 0xDA, 0x00, 0x08, 1,    1,    0,   0, 63,
          0,    0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3, 0x56, 0xFF, 0xD9};
}

TEST(RawBehindJpeg, EndOfStreamAndTheBrcmBlock) {
  const auto jpeg = tiny_jpeg();
  EXPECT_EQ(raw::jpeg_end_offset(view_of(jpeg)), jpeg.size());
  auto cut = jpeg;
  cut.pop_back();
  EXPECT_FALSE(raw::jpeg_end_offset(view_of(cut)).has_value());
  std::vector<uint8_t> short_segment = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0xFF, 0xD9};
  EXPECT_FALSE(raw::jpeg_end_offset(view_of(short_segment)).has_value());

  struct Case {
    std::size_t gap;
    uint16_t stride, width, height;
    std::size_t short_by;
    bool found;
  };
  for (const Case& c :
       {Case{0, 64, 48, 4, 0, true}, Case{16, 64, 48, 4, 0, true}, Case{17, 64, 48, 4, 0, false},
        Case{0, 64, 0, 4, 0, false}, Case{0, 64, 65, 4, 0, false}, Case{0, 64, 48, 0, 0, false},
        Case{0, 64, 48, 4, 1, false}}) {
    const auto file = with_brcm(jpeg, c.gap, c.stride, c.width, c.height, c.short_by);
    const auto found = raw::find_brcm_raw(view_of(file));
    EXPECT_EQ(found.has_value(), c.found) << c.gap << " " << c.width << " " << c.short_by;
    if (found) {
      EXPECT_EQ(found->offset, jpeg.size() + c.gap);
      EXPECT_EQ(found->width, c.width);
      EXPECT_EQ(found->bits, 10);
    }
  }
}

// Files made by cjpeg and ppm2tiff, and a rendered decoder that records what it was asked.
class OpenFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::tool_exists("cjpeg") || !testing::tool_exists("ppm2tiff") ||
        !testing::tool_exists("tiffset"))
      GTEST_SKIP() << "cjpeg, ppm2tiff or tiffset missing";
    dir_ = testing::scratch_folder("open");
    std::string ppm = "P6\n16 8\n255\n" + std::string(16 * 8 * 3, '\x80');
    std::ofstream(dir_ / "in.ppm", std::ios::binary) << ppm;
    ASSERT_EQ(
        testing::run_tool({"cjpeg", (dir_ / "in.ppm").string()}, (dir_ / "plain.jpg").string()), 0);
    jpeg_ = testing::read_file(dir_ / "plain.jpg");
    ASSERT_EQ(
        testing::run_tool({"ppm2tiff", (dir_ / "in.ppm").string(), (dir_ / "scan.tif").string()}),
        0);
    fs::copy_file(dir_ / "scan.tif", dir_ / "dng.tif");
    ASSERT_EQ(testing::run_tool(
                  {"tiffset", "-s", "50706", "4", "1", "4", "0", "0", (dir_ / "dng.tif").string()}),
              0);
    services_.decode_rendered_photo =
        [this](const fs::path& p, const base::CancelFlag*) -> DecodeResult<DevelopedPhoto> {
      asked_.push_back(p.filename().string());
      if (!rendered_works_) return decode_fail(DecodeErrorKind::kCorrupt, "Rendered decode failed");
      DevelopedPhoto photo;
      photo.description.rendered = true;
      return photo;
    };
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path put(const std::string& name, const std::vector<uint8_t>& bytes) {
    write_file(dir_ / name, bytes);
    return dir_ / name;
  }
  fs::path dir_;
  std::vector<uint8_t> jpeg_;
  PhotoOpenServices services_;
  std::vector<std::string> asked_;
  bool rendered_works_ = true;
};

TEST_F(OpenFixture, RawOrRenderedByExtensionAndContent) {
  const auto brcm = with_brcm(jpeg_, 0, 64, 48, 4);
  struct Case {
    std::string name;
    const std::vector<uint8_t>* bytes;
    bool rendered;
  };
  const std::vector<uint8_t> not_jpeg(64, 0x42);
  for (const Case& c :
       {Case{"a.jpg", &jpeg_, true}, Case{"b.jpg", &brcm, true}, Case{"c.dng", &jpeg_, true},
        Case{"d.DNG", &brcm, false}, Case{"e.cr2", &not_jpeg, false}, Case{"._f.cr2", &jpeg_, true},
        Case{"g", &not_jpeg, true}}) {
    EXPECT_EQ(opens_as_rendered(put(c.name, *c.bytes)), c.rendered) << c.name;
  }
  EXPECT_FALSE(opens_as_rendered(dir_ / "missing.nef"));
  EXPECT_TRUE(opens_as_rendered(dir_ / "missing.png"));
}

TEST_F(OpenFixture, EachBranchTakesTheRawAttemptOrTheRenderedDecoder) {
  const auto brcm = with_brcm(jpeg_, 3, 64, 48, 4);
  // The same block with 12 bits per sample, which the raw decoders refuse.
  auto refused = brcm;
  refused[jpeg_.size() + 3 + 246] = 12;
  // A plain JPEG is rendered; with raw data behind it the raw attempt comes first, and falls
  // back when the raw decoders refuse it.
  auto plain = open_photo_file(put("plain.jpeg", jpeg_), services_, nullptr);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->is_raw());
  auto pi = open_photo_file(put("pi.jpg", brcm), services_, nullptr);
  ASSERT_TRUE(pi.has_value());
  EXPECT_TRUE(pi->is_raw());
  auto pi_refused = open_photo_file(put("pi12.jpg", refused), services_, nullptr);
  ASSERT_TRUE(pi_refused.has_value());
  EXPECT_FALSE(pi_refused->is_raw());
  EXPECT_EQ(asked_, (std::vector<std::string>{"plain.jpeg", "pi12.jpg"}));
  // A raw extension with raw data behind a JPEG: raw, without a fallback.
  asked_.clear();
  auto pi_dng = open_photo_file(put("pi.dng", brcm), services_, nullptr);
  ASSERT_TRUE(pi_dng.has_value());
  EXPECT_TRUE(pi_dng->is_raw());
  auto raw_only = open_photo_file(put("pi12.dng", refused), services_, nullptr);
  ASSERT_FALSE(raw_only.has_value());
  EXPECT_TRUE(raw_only.error().is_unsupported());
  EXPECT_TRUE(asked_.empty());
  // A DNG named .tif is tried as raw first; a scanner's TIFF is rendered at once.
  EXPECT_TRUE(tiff_holds_raw(dir_ / "dng.tif"));
  EXPECT_FALSE(tiff_holds_raw(dir_ / "scan.tif"));
  ASSERT_TRUE(open_photo_file(dir_ / "dng.tif", services_, nullptr).has_value());
  ASSERT_TRUE(open_photo_file(dir_ / "scan.tif", services_, nullptr).has_value());
  EXPECT_EQ(asked_, (std::vector<std::string>{"dng.tif", "scan.tif"}));
}

TEST_F(OpenFixture, WhenBothFailTheRawErrorWinsUnlessCancelled) {
  rendered_works_ = false;
  auto failed = open_photo_file(dir_ / "dng.tif", services_, nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message, "Rendered decode failed");  // the raw decoders' refusal
  base::CancelFlag cancel;
  cancel.cancel();
  auto cancelled = open_photo_file(dir_ / "dng.tif", services_, &cancel);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message, "Rendered decode failed");
  // With the rendered decoder taken out a rendered photo is refused as unsupported.
  PhotoOpenServices without;
  without.decode_rendered_photo = nullptr;
  auto none = open_photo_file(dir_ / "plain.jpg", without, nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is_unsupported());
  EXPECT_EQ(none.error().message, kNoRenderedDecoder);
}

TEST_F(OpenFixture, TheEos30dOpensAsRawWithAndWithoutItsExtension) {
  if (!fs::exists(testing::kCanon30dCr2)) GTEST_SKIP() << "the EOS 30D raw is absent";
  fs::copy_file(testing::kCanon30dCr2, dir_ / "IMG_5952");
  for (const fs::path& path : {fs::path(testing::kCanon30dCr2), dir_ / "IMG_5952"}) {
    auto opened = open_photo_file(path, services_, nullptr);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    ASSERT_TRUE(opened->is_raw()) << path;
    const auto& photo = std::get<OpenedPhoto>(opened->photo);
    EXPECT_EQ(photo.description.model, "EOS 30D");
    // No maker reader for Canon CR2 lens data yet: the open says so and goes on.
    EXPECT_FALSE(photo.description.builtin_lens_correction.has_value());
    EXPECT_NE(std::find(opened->notes.begin(), opened->notes.end(),
                        "No built-in lens data reader for Canon"),
              opened->notes.end());
  }
  EXPECT_TRUE(asked_.empty());
  // A CR2 renamed .tif: its Canon maker note has no tag 129, so the rules judge it rendered.
  fs::copy_file(testing::kCanon30dCr2, dir_ / "renamed.tif");
  EXPECT_FALSE(tiff_holds_raw(dir_ / "renamed.tif"));
}

// The EOS D30 CRW, shot on Auto, records no as-shot balance: it opens with the daylight balance
// of its colour matrix (red 2.09 and blue 1.06 times green) and says where its gains came from,
// never with zero gains (which develop black).
TEST_F(OpenFixture, TheEosD30CrwOpensWithTheDaylightGainsOfItsMatrix) {
  const char* const crw = "../shared/rawsamples/Canon_EOS-D30.CRW";
  if (!fs::exists(crw)) GTEST_SKIP() << "the raw samples are not there";
  auto photo = open_raw_photo(crw);
  ASSERT_TRUE(photo) << photo.error().message;
  const PhotoDescription& d = photo->description;
  EXPECT_EQ(d.white_balance_origin, WhiteBalanceOrigin::kDaylight);
  EXPECT_EQ(d.gains, d.daylight_gains);
  EXPECT_NEAR(d.daylight_gains[0], 2.09, 0.02);
  EXPECT_EQ(d.daylight_gains[1], 1.0f);
  EXPECT_NEAR(d.daylight_gains[2], 1.06, 0.02);
  auto recorded = open_raw_photo(testing::kCanon30dCr2);
  if (recorded) {
    EXPECT_EQ(recorded->description.white_balance_origin, WhiteBalanceOrigin::kAsShot);
  }
}

TEST_F(OpenFixture, AttachingLensDataReplacesTheBuiltinCorrectionsAndReadsTheOpenFile) {
  if (!fs::exists(testing::kCanon30dCr2)) GTEST_SKIP() << "the EOS 30D raw is absent";
  auto photo = open_raw_photo(testing::kCanon30dCr2).value();
  photo.description.builtin_lens_profile = model::LensCorrection{.name = "stale"};
  int reads = 0;
  services_.optics_from_metadata = [&](int fd) -> std::optional<FileOptics> {
    ++reads;
    uint8_t head[4] = {};
    if (::pread(fd, head, 4, 0) != 4 || head[0] != 'I') return std::nullopt;
    FileOptics optics;
    optics.lens = FileLens{"EF-S18-55mm", 7, 2};
    optics.has_baseline_exposure = true;
    optics.baseline_exposure = 0.25f;
    return optics;
  };
  auto attached = attach_lens_corrections(testing::kCanon30dCr2, std::move(photo), services_);
  EXPECT_EQ(reads, 1);
  const PhotoDescription& d = attached.photo.description;
  EXPECT_FALSE(d.builtin_lens_profile.has_value());  // what the maker reader found: nothing
  EXPECT_EQ(d.file_lens, (FileLens{"EF-S18-55mm", 7, 2}));
  EXPECT_EQ(d.file_baseline_exposure, 0.25f);
  EXPECT_EQ(attached.notes, (std::vector<std::string>{"No built-in lens data reader for Canon",
                                                      "No lens-profile store"}));
  // A file that cannot be opened any more: no optics, the photo otherwise as it was.
  auto again = open_raw_photo(testing::kCanon30dCr2).value();
  auto gone = attach_lens_corrections(dir_ / "gone.cr2", std::move(again), services_);
  EXPECT_EQ(reads, 1);
  EXPECT_FALSE(gone.photo.description.file_lens.has_value());
  EXPECT_FALSE(gone.photo.description.file_baseline_exposure.has_value());
}

TEST_F(OpenFixture, ThePartialOpenGivesNothingOutsideDngsOfLossyTiles) {
  auto empty = open_raw_photo_partial(put("empty.dng", {}), 384, nullptr);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
  auto scan = open_raw_photo_partial(dir_ / "scan.tif", 384, nullptr);
  ASSERT_TRUE(scan.has_value());
  EXPECT_FALSE(scan->has_value());
  auto dng = open_raw_photo_partial(dir_ / "dng.tif", 384, nullptr);
  ASSERT_TRUE(dng.has_value());
  EXPECT_FALSE(dng->has_value());
  auto missing = open_raw_photo_partial(dir_ / "missing.dng", 384, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, DecodeErrorKind::kIo);
}

// A photo that a FIFO took the place of: every way into the file answers at once, with the
// check's reason where the way gives one, and none waits for a writer. Each runs on a thread of
// its own; the FIFOs' writing ends are opened at the end, so one that did wait ends too.
TEST(FifoInPlaceOfAPhoto, EveryOpenAnswersAtOnce) {
  const fs::path dir = testing::scratch_folder("fifo");
  const fs::path raw = dir / "IMG_0001.CR2", jpeg = dir / "IMG_0002.jpg", dng = dir / "d.dng";
  for (const fs::path& p : {raw, jpeg, dng}) ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  const std::string kReason = "not a regular file";
  auto reason = [](const auto& result) {
    return result ? std::string("no error") : result.error().message;
  };
  struct Case {
    const char* what;
    std::function<std::string()> run;  // the error's text, or "" where the way gives none
  };
  const PhotoOpenServices services;
  const std::vector<Case> cases = {
      {"open_photo_file", [&] { return reason(open_photo_file(raw, services, nullptr)); }},
      {"open_raw_photo", [&] { return reason(open_raw_photo(raw)); }},
      {"read_whole_file", [&] { return reason(read_whole_file(raw)); }},
      {"file_fingerprint", [&] { return reason(file_fingerprint(raw)); }},
      {"largest_embedded_preview",
       [&] { return reason(largest_embedded_preview(raw, true, 256)); }},
      {"read_partial_dng", [&] { return reason(read_partial_dng(dng, 256)); }},
      {"raster read_whole_file", [&] { return reason(read_whole_file(jpeg.string())); }},
      {"open_tiff_header_file",
       [&] { return reason(tiff::open_tiff_header_file(dng.string(), 0)); }},
      {"opens_as_rendered",
       [&] { return opens_as_rendered(raw) ? std::string("rendered") : std::string(); }},
      {"open_raw_photo_metadata",
       [&] {
         return open_raw_photo_metadata(raw, services) ? std::string("opened") : std::string();
       }},
      {"read_photo_metadata",
       [&] { return read_photo_metadata(jpeg) ? std::string("read") : std::string(); }},
  };
  std::vector<std::future<std::string>> runs;
  for (const Case& c : cases) runs.push_back(std::async(std::launch::async, c.run));
  // A read that waits for a writer waits for ever: the guard is long enough for a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::vector<std::optional<std::string>> answers;
  for (auto& r : runs) {
    answers.push_back(r.wait_until(deadline) == std::future_status::ready
                          ? std::optional<std::string>(r.get())
                          : std::nullopt);
  }
  // Whatever still waits in an open goes on once a writer comes.
  std::atomic<bool> stop{false};
  std::thread releaser([&] {
    while (!stop) {
      for (const fs::path& p : {raw, jpeg, dng}) {
        const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    if (!answers[i]) {
      ADD_FAILURE() << "no answer";
      continue;
    }
    if (!answers[i]->empty()) {
      EXPECT_NE(answers[i]->find(kReason), std::string::npos) << *answers[i];
    }
  }
  for (auto& r : runs)
    if (r.valid()) r.wait();
  stop = true;
  releaser.join();
  fs::remove_all(dir);
}

TEST(FileOptics, ProfileStatesCropsAndCorrections) {
  struct Case {
    bool has_bytes;
    bool declared;
    EmbeddedProfileReading reading;
    uint8_t state;
    bool kept_bytes;
    bool name_kept;
    bool matrix_taken;
  };
  const Matrix3 matrix{0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 0.5f};
  using Kind = EmbeddedProfileReading::Kind;
  const Case cases[] = {
      {false, false, {}, 0, false, false, false},
      {false, true, {}, 1, false, false, false},
      {true, false, {Kind::kComplete, true}, 4, true, false, false},
      {true, false, {Kind::kComplete, false}, 3, false, false, false},
      {true, false, {Kind::kIdentityOnly, false, 1, matrix}, 2, false, true, true},
      {true, false, {Kind::kIdentityOnly, false, 0, matrix}, 1, false, false, false},
      {true, false, {Kind::kUnreadable}, 1, false, false, false},
  };
  for (const Case& c : cases) {
    PhotoDescription d;
    d.image_size = {100, 80};
    FileOptics optics;
    optics.profile_declared = c.declared;
    optics.embedded_profile_name = "Camera Standard";
    if (c.has_bytes) optics.embedded_profile = std::vector<uint8_t>{1, 2, 3};
    PhotoOpenServices services;
    services.read_embedded_profile = [&](const std::vector<uint8_t>&, const PhotoDescription&) {
      return c.reading;
    };
    apply_file_optics(d, optics, services);
    EXPECT_EQ(d.embedded_profile_state, c.state);
    EXPECT_EQ(d.embedded_profile != nullptr, c.kept_bytes);
    EXPECT_EQ(d.embedded_profile_name.has_value(), c.name_kept);
    EXPECT_EQ(d.xyz_to_camera == matrix, c.matrix_taken);
    EXPECT_EQ(d.matrix_origin, c.matrix_taken ? 3 : 0);
    EXPECT_EQ(d.file_baseline_exposure, 0.0f);  // present, 0 when the file gives none
  }

  PhotoDescription d;
  d.image_size = {100, 80};
  d.aspect_crop = std::array<float, 4>{0.1f, 0.1f, 0.9f, 0.9f};
  d.builtin_lens_profile = model::LensCorrection{.name = "maker"};
  FileOptics optics;
  optics.has_baseline_exposure = true;
  optics.baseline_exposure = 0.35f;
  optics.lens_correction = model::LensCorrection{.name = "DNG opcodes"};
  optics.crop = raw::Rect{10, 10, 90, 70};
  optics.user_crop = std::array<float, 4>{0, 0, 1, 1};
  // What the metadata reader noted reaches the opener's notes, before the steps' own.
  optics.notes = {"The DNG's distortion table is out of range and was left out"};
  std::vector<std::string> notes;
  apply_file_optics(d, optics, PhotoOpenServices{}, &notes);
  EXPECT_EQ(notes, (std::vector<std::string>{optics.notes[0], "No lens-profile store"}));
  EXPECT_EQ(d.file_baseline_exposure, 0.35f);
  EXPECT_EQ(d.builtin_lens_correction->name, "DNG opcodes");
  EXPECT_FALSE(d.builtin_lens_profile.has_value());
  EXPECT_EQ(d.default_crop, (DefaultCrop{90, 70, 10, 10}));
  EXPECT_FALSE(d.aspect_crop.has_value());  // (0, 0, 1, 1) crops nothing
  // A crop reaching past the image is ignored; another user crop replaces the aspect crop.
  optics.crop = raw::Rect{20, 10, 90, 70};
  optics.user_crop = std::array<float, 4>{0.2f, 0, 1, 1};
  apply_file_optics(d, optics, PhotoOpenServices{});
  EXPECT_EQ(d.default_crop, (DefaultCrop{90, 70, 10, 10}));
  EXPECT_EQ(d.aspect_crop, (std::array<float, 4>{0.2f, 0, 1, 1}));
}

TEST(FileOptics, LensNameFromProfilesThenTheFileThenItsFocalRange) {
  EXPECT_EQ(format_lens_range({24, 70, 2.8f, 4}), "24.0-70.0 mm f/2.8-4.0");
  EXPECT_EQ(format_lens_range({50, 50, 1.8f, 1.8f}), "50.0 mm f/1.8");
  struct Case {
    std::optional<std::string> lensfun;
    std::string file_name;
    bool focal_range;
    std::string expected;
  };
  for (const Case& c : {Case{"Lensfun lens", "EF-S 18-55", true, "Lensfun lens"},
                        Case{std::nullopt, "EF-S 18-55", true, "EF-S 18-55"},
                        Case{"", "EF-S 18-55", true, "18.0-55.0 mm f/3.5-5.6"},
                        Case{std::nullopt, "", true, "18.0-55.0 mm f/3.5-5.6"},
                        Case{std::nullopt, "", false, ""}}) {
    PhotoDescription d;
    d.lens_name = c.file_name;
    if (c.focal_range) d.lens_specification = std::array<float, 4>{18, 55, 3.5f, 5.6f};
    PhotoOpenServices services;
    const auto matches = std::make_shared<const std::vector<std::string>>(1, "profile.lcp");
    services.lens_profiles = [&](const PhotoDescription&) {
      return LensProfileLookup{{matches, matches}, c.lensfun};
    };
    apply_file_optics(d, std::nullopt, services);
    EXPECT_EQ(d.lens_name, c.expected);
    EXPECT_EQ(d.lens_profile_matches.first, matches);
    EXPECT_FALSE(d.file_baseline_exposure.has_value());  // no optics read
  }
}

}  // namespace
}  // namespace trevanoke::decode

namespace trevanoke::decode {
namespace {

// The partial open of a DNG reads its head, the planner's ranges and the DNG's data ranges only,
// and parses the same facts from them as the whole file gives.
TEST(PartialDng, ReadsOnlyWhatItNeedsAndParsesTheSameFacts) {
  const std::filesystem::path dng = "../shared/rawsamples/Blackmagic_PocketCinema4K_12bit.dng";
  if (!std::filesystem::exists(dng)) GTEST_SKIP() << "the Blackmagic DNG is absent";
  auto whole = open_raw_photo(dng);
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  auto partial = read_partial_dng(dng, 384);
  ASSERT_TRUE(partial.has_value()) << partial.error().message;
  ASSERT_TRUE(partial->has_value());
  const PartialDngRead& read = **partial;
  EXPECT_EQ(read.file_size, std::filesystem::file_size(dng));
  EXPECT_LT(read.bytes_read, read.file_size / 4);  // never the image data

  const raw::RawInfo& a = whole->sensor.file.info;
  const raw::RawInfo& b = read.info;
  EXPECT_EQ(b.make, a.make);
  EXPECT_EQ(b.model, a.model);
  EXPECT_EQ(b.make_as_written, a.make_as_written);
  EXPECT_EQ(b.plan, a.plan);
  EXPECT_EQ(b.visible_left, a.visible_left);
  EXPECT_EQ(b.visible_top, a.visible_top);
  EXPECT_EQ(b.visible_width, a.visible_width);
  EXPECT_EQ(b.visible_height, a.visible_height);
  EXPECT_EQ(b.sensor_width, a.sensor_width);
  EXPECT_EQ(b.sensor_height, a.sensor_height);
  EXPECT_EQ(b.file_color_matrix, a.file_color_matrix);
  const auto* la = std::get_if<1>(&a.layout.payload);
  const auto* lb = std::get_if<1>(&b.layout.payload);
  ASSERT_TRUE(la != nullptr && lb != nullptr && *la && *lb);
  EXPECT_EQ((*lb)->tiles, (*la)->tiles);
  EXPECT_EQ((*lb)->white_level, (*la)->white_level);
  EXPECT_EQ((*lb)->black_level, (*la)->black_level);

  const PhotoDescription da = whole->description;
  const PhotoDescription db = new_raw_photo(RawFile{b, empty_raw_bytes()}).description;
  EXPECT_EQ(db.gains, da.gains);
  EXPECT_EQ(db.daylight_gains, da.daylight_gains);
  EXPECT_EQ(db.colour_matrix, da.colour_matrix);
  EXPECT_EQ(db.xyz_to_camera, da.xyz_to_camera);
  EXPECT_EQ(db.image_size, da.image_size);
  EXPECT_EQ(db.default_crop, da.default_crop);
  EXPECT_EQ(db.orientation, da.orientation);
  EXPECT_EQ(db.camera_names, da.camera_names);

  // Not lossy tiles: the quick path gives nothing and the caller opens the whole file.
  auto quick = open_raw_photo_partial(dng, 384, nullptr);
  ASSERT_TRUE(quick.has_value());
  EXPECT_FALSE(quick->has_value());
}

}  // namespace
}  // namespace trevanoke::decode

namespace trevanoke::decode {
namespace {

// The Blackmagic DNG with an 8-bit transparency mask of the sensor's size chained after IFD0,
// sample (x, y) = (x + 3y) mod 256; nothing when the file is absent.
std::optional<std::filesystem::path> blackmagic_with_mask(uint32_t width, uint32_t height) {
  const std::filesystem::path dng = "../shared/rawsamples/Blackmagic_PocketCinema4K_12bit.dng";
  if (!std::filesystem::exists(dng)) return std::nullopt;
  std::ifstream in(dng, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto put32 = [&](std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  const auto push16 = [&](uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
  };
  const auto push32 = [&](uint32_t v) {
    push16(v & 0xFFFF);
    push16(v >> 16);
  };
  const uint32_t ifd0 = b[4] | b[5] << 8 | b[6] << 16 | uint32_t(b[7]) << 24;
  const uint32_t entries = b[ifd0] | b[ifd0 + 1] << 8;
  while (b.size() % 4 != 0) b.push_back(0);
  put32(ifd0 + 2 + 12 * entries, static_cast<uint32_t>(b.size()));
  const uint32_t count = 10;
  const uint32_t data = static_cast<uint32_t>(b.size() + 2 + 12 * count + 4);
  const std::array<std::array<uint32_t, 3>, count> tags{{{254, 4, 4},
                                                         {256, 4, width},
                                                         {257, 4, height},
                                                         {258, 3, 8},
                                                         {259, 3, 1},
                                                         {262, 3, 4},
                                                         {273, 4, data},
                                                         {277, 3, 1},
                                                         {278, 4, height},
                                                         {279, 4, width * height}}};
  push16(count);
  for (const auto& [tag, type, value] : tags) {
    push16(tag);
    push16(type);
    push32(1);
    push32(value);
  }
  push32(0);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) b.push_back(uint8_t((x + 3 * y) & 0xFF));
  }
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() /
      ("masked-blackmagic-" + std::to_string(width) + "-" + std::to_string(getpid()) + ".dng");
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  return out;
}

// A DNG's transparency mask becomes the secondary image, cropped to the visible area.
TEST(DngSecondaryImage, IsTheMaskCroppedToTheVisibleArea) {
  auto plain = open_raw_photo("../shared/rawsamples/Blackmagic_PocketCinema4K_12bit.dng");
  if (!plain) GTEST_SKIP() << "the Blackmagic DNG is absent";
  EXPECT_EQ(plain->description.dng_secondary_image, nullptr);  // no mask, no image
  const raw::RawInfo& info = plain->sensor.file.info;
  auto path = blackmagic_with_mask(info.sensor_width, info.sensor_height);
  ASSERT_TRUE(path);
  auto photo = open_raw_photo(*path);
  std::filesystem::remove(*path);
  ASSERT_TRUE(photo.has_value()) << photo.error().message;
  const auto& image = photo->description.dng_secondary_image;
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(image->width(), info.visible_width);
  ASSERT_EQ(image->height(), info.visible_height);
  for (uint32_t y : {0u, 1u, info.visible_height / 2, info.visible_height - 1}) {
    for (uint32_t x : {0u, 7u, info.visible_width - 1}) {
      const uint32_t sx = info.visible_left + x, sy = info.visible_top + y;
      EXPECT_EQ(image->row(y)[x], uint8_t((sx + 3 * sy) & 0xFF)) << x << "," << y;
    }
  }
}

// A mask whose size is not the raw image's is no transparency mask: no secondary image.
TEST(DngSecondaryImage, AMaskOfAnotherSizeGivesNone) {
  auto plain = open_raw_photo("../shared/rawsamples/Blackmagic_PocketCinema4K_12bit.dng");
  if (!plain) GTEST_SKIP() << "the Blackmagic DNG is absent";
  auto path = blackmagic_with_mask(64, 32);
  ASSERT_TRUE(path);
  auto photo = open_raw_photo(*path);
  std::filesystem::remove(*path);
  ASSERT_TRUE(photo.has_value()) << photo.error().message;
  EXPECT_EQ(photo->description.dng_secondary_image, nullptr);
}

}  // namespace
}  // namespace trevanoke::decode

namespace trevanoke::decode {
namespace {

// The partial open of a DNG of lossy tiles (768 × 512 RGB cjpeg tiles written by tifffile):
// the reduced image white-balanced by the photo's gains, at the long edge, with the file's optics.
TEST(PartialDng, LossyTilesDevelopAtTheLongEdge) {
  const std::string dir = raw::testing::dng_fixture_dir();
  const std::filesystem::path dng = std::filesystem::path(dir) / "lossy_jpeg.dng";
  if (dir.empty() || !std::filesystem::exists(dng)) GTEST_SKIP() << "fixture tools absent";
  auto image = read_partial_dng_image(dng, 384, nullptr);
  ASSERT_TRUE(image.has_value()) << image.error().message;
  ASSERT_TRUE(image->has_value());
  const raw::DngReducedImage& reduced = (*image)->reduced;
  EXPECT_LE((*image)->read.bytes_read, std::filesystem::file_size(dng));

  PhotoOpenServices services;
  int optics_read = 0;
  services.optics_from_metadata = [&](int fd) -> std::optional<FileOptics> {
    EXPECT_GE(fd, 0);
    ++optics_read;
    FileOptics optics;
    optics.has_baseline_exposure = true;
    optics.baseline_exposure = 0.5f;
    return optics;
  };
  services.lens_profiles = [](const PhotoDescription&) -> LensProfileLookup {
    ADD_FAILURE() << "the quick path consults no imported lens profile";
    return {};
  };
  auto photo = open_raw_photo_partial(dng, 384, nullptr, services);
  ASSERT_TRUE(photo.has_value()) << photo.error().message;
  ASSERT_TRUE(photo->has_value());
  const DevelopedPhoto& p = **photo;
  EXPECT_EQ(optics_read, 1);
  EXPECT_EQ(p.description.file_baseline_exposure, 0.5f);
  EXPECT_TRUE(p.image.fast);
  ASSERT_EQ(p.image.width, 384u);
  ASSERT_EQ(p.image.height, 256u);
  EXPECT_EQ(p.description.image_size.width, 384u);
  EXPECT_EQ(p.description.image_size.height, 256u);
  // AsShotNeutral (0.5, 1, 2/3): gains (2, 1, 1.5) over the reduced pixels.
  const Rgb gains = p.description.gains;
  EXPECT_FLOAT_EQ(gains[0], 2.0f);
  EXPECT_FLOAT_EQ(gains[2], 1.5f);
  EXPECT_TRUE(p.image.pixels.is_dense());
  for (uint32_t y : {0u, 100u, 255u}) {
    for (uint32_t x : {0u, 200u, 383u}) {
      const Rgb got = p.image.pixels.pixel_at(y * 384 + x);
      for (uint32_t c = 0; c < 3; ++c) {
        EXPECT_EQ(got[c], reduced.pixels[(y * 384 + x) * 3 + c] * gains[c]);
      }
    }
  }

  // Cancelled: the tile decoder's cancellation, never a photo.
  base::CancelFlag cancel;
  cancel.cancel();
  auto stopped = open_raw_photo_partial(dng, 384, &cancel);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().is_cancelled());

  // An empty file and a missing one: nothing, and the open error.
  const std::filesystem::path empty = std::filesystem::temp_directory_path() / "partial-empty.dng";
  { std::ofstream(empty).flush(); }
  auto none = open_raw_photo_partial(empty, 384, nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  std::filesystem::remove(empty);
  EXPECT_FALSE(open_raw_photo_partial(empty, 384, nullptr).has_value());
}

using testing::bytes_read_so_far;

// A digest of a decode's samples, with their geometry and levels.
std::string samples_digest(const raw::RawImage& image) {
  uint64_t h = base::kFnv1a64Offset;
  auto add = [&](const void* p, std::size_t n) {
    h = base::fnv1a_64(std::span<const uint8_t>(static_cast<const uint8_t*>(p), n), h);
  };
  for (uint32_t v : {image.width, image.height, image.samples_per_pixel, image.visible_left,
                     image.visible_top, image.visible_width, image.visible_height, image.white}) {
    add(&v, sizeof v);
  }
  add(image.black.data(), sizeof image.black);
  if (image.sample_kind == raw::SampleKind::kF32) {
    for (std::size_t y = 0; y < image.float_samples.height(); ++y)
      add(image.float_samples.row(y), image.float_samples.width() * sizeof(float));
  } else {
    for (std::size_t y = 0; y < image.samples.height(); ++y)
      add(image.samples.row(y), image.samples.width() * sizeof(uint16_t));
  }
  return fmt::format("{:016x}", h);
}

std::string decoded_digest(const OpenedPhoto& photo) {
  auto samples = decode_raw_samples(photo.sensor.file, nullptr);
  return samples ? samples_digest(*samples) : "error: " + samples.error().message;
}

// Sparse files of 3 GiB under a raw name: one of zeros is refused from its head with the answer
// of any file no raw family takes, one that begins with a real CR2 is read where its header
// points and decodes as the CR2 itself; neither is read whole, to open it or to fingerprint it.
TEST(RawOpen, HugeFilesAreReadOnlyWhereTheirHeaderPoints) {
  if (!fs::exists(testing::kCanon30dCr2)) GTEST_SKIP() << "rawtran-doc is not installed";
  const fs::path dir = testing::scratch_folder("huge");
  constexpr std::uintmax_t kHuge = std::uintmax_t{3} << 30;
  static_assert(kHuge > RawReadLimits::kMaxWholeFile);
  const fs::path zeros = dir / "huge.CR2", headed = dir / "headed.CR2";
  std::ofstream(zeros).close();
  fs::resize_file(zeros, kHuge);
  fs::copy_file(testing::kCanon30dCr2, headed);
  fs::resize_file(headed, kHuge);
  constexpr uint64_t kMostRead = uint64_t{64} << 20;

  uint64_t before = bytes_read_so_far();
  auto refused = open_raw_photo(zeros);
  EXPECT_LT(bytes_read_so_far() - before, kMostRead);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, map_raw_error(raw::RawError::not_raw()).message);
  EXPECT_EQ(refused.error().kind, map_raw_error(raw::RawError::not_raw()).kind);

  before = bytes_read_so_far();
  auto ranged = open_raw_photo(headed);
  EXPECT_LT(bytes_read_so_far() - before, kMostRead);
  ASSERT_TRUE(ranged.has_value()) << ranged.error().message;
  // The ranged read's fingerprint digests the ranges it read, which a new look at the file reads
  // again alone.
  ASSERT_TRUE(ranged->sensor.file.fingerprint && ranged->sensor.file.fingerprint->ranges);
  before = bytes_read_so_far();
  auto again = file_fingerprint_like(headed, *ranged->sensor.file.fingerprint);
  EXPECT_LT(bytes_read_so_far() - before, kMostRead);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(same_content(*again, *ranged->sensor.file.fingerprint));
  auto whole = open_raw_photo(testing::kCanon30dCr2);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(largest_embedded_preview_bytes(*ranged), largest_embedded_preview_bytes(*whole));
  EXPECT_EQ(decoded_digest(*ranged), decoded_digest(*whole));

  // Their fingerprints digest their two end blocks, which tell the two apart.
  before = bytes_read_so_far();
  auto a = file_fingerprint(zeros), b = file_fingerprint(headed);
  EXPECT_LT(bytes_read_so_far() - before, kMostRead);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size, kHuge);
  EXPECT_NE(a->content_hash, b->content_hash);
  fs::remove_all(dir);
}

// The ranged read of every real raw here decodes as the whole read does, for the families whose
// layout declares its data ranges; the others are refused, never decoded from zeros.
TEST(RawOpen, TheRangedReadDecodesRealFilesAsTheWholeRead) {
  struct Case {
    std::string path;
    bool ranged;
  };
  const std::vector<Case> cases = {
      {testing::kCanon30dCr2, true},
      {"../shared/rawsamples/Canon_EOS-D30.CRW", true},
      {"../shared/rawsamples/Blackmagic_PocketCinema4K_12bit.dng", true},
      {"../shared/rawsamples/GoPro_HERO7-Black_GOPR8513.GPR", true},
      {"../shared/rawsamples/Kodak_DC50_DC0008L.KDC", false},
      {"../shared/rawsamples/Kodak_DC120_P003908_uncompressed.KDC", false},
  };
  int compared = 0;
  for (const Case& c : cases) {
    if (!fs::exists(c.path)) continue;
    SCOPED_TRACE(c.path);
    auto whole = open_raw_photo(c.path);
    auto ranged = open_raw_photo_ranges(c.path);
    if (!c.ranged) {
      ASSERT_FALSE(ranged.has_value());
      if (whole) {
        EXPECT_EQ(ranged.error().kind, DecodeErrorKind::kTooLarge);
        EXPECT_TRUE(ranged.error().message.starts_with("The file is too large to open"))
            << ranged.error().message;
      } else {
        EXPECT_EQ(ranged.error().message, whole.error().message);
      }
      continue;
    }
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    ASSERT_TRUE(ranged.has_value()) << ranged.error().message;
    EXPECT_EQ(ranged->description.image_size, whole->description.image_size);
    EXPECT_EQ(ranged->description.gains, whole->description.gains);
    EXPECT_EQ(ranged->sensor.file.info.previews, whole->sensor.file.info.previews);
    EXPECT_EQ(decoded_digest(*ranged), decoded_digest(*whole));
    const auto& a = ranged->description.dng_secondary_image;
    const auto& b = whole->description.dng_secondary_image;
    ASSERT_EQ(a == nullptr, b == nullptr);
    if (a != nullptr) {
      for (std::size_t y = 0; y < a->height(); ++y)
        EXPECT_EQ(std::memcmp(a->row(y), b->row(y), a->width()), 0);
    }
    ++compared;
  }
  if (compared == 0) GTEST_SKIP() << "no real raw files here";
}

// The head alone (the first bytes, the last ones and the directories the planner reads) names a
// raw family exactly when the whole file's identification does, for every real file here.
TEST(RawOpen, TheHeadTellsARawAsTheWholeFileDoes) {
  std::vector<fs::path> files = {testing::kCanon30dCr2};
  for (const char* folder : {"../shared/rawsamples", "../shared/rawsamples/metadata-only"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      const std::string ext = e.path().extension().string();
      if (e.is_regular_file() && ext != ".md" && e.path().filename() != "SHA256SUMS")
        files.push_back(e.path());
    }
  }
  int checked = 0;
  for (const fs::path& path : files) {
    if (!fs::exists(path)) continue;
    SCOPED_TRACE(path.string());
    auto file = base::open_regular_file(path, base::kAnyFileSize);
    ASSERT_TRUE(file.has_value());
    auto head = PartialRawFile::create(file->fd(), file->size());
    ASSERT_TRUE(head.has_value());
    if (!load_raw_head(*head)) continue;
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    auto whole = raw::parse_raw_container(view_of(bytes));
    const bool whole_raw = whole || whole.error().kind != raw::RawErrorKind::kNotRaw;
    EXPECT_EQ(raw::head_names_a_raw(head->bytes()), whole_raw);
    ++checked;
  }
  EXPECT_GT(checked, 3);
  // A file of zeros and one of text are no family's.
  const std::vector<uint8_t> zeros(1 << 20, 0);
  EXPECT_FALSE(raw::head_names_a_raw(view_of(zeros)));
  const std::string text(100000, 'a');
  EXPECT_FALSE(raw::head_names_a_raw(base::ByteView::of(text)));
}

}  // namespace
}  // namespace trevanoke::decode
