// Whole camera-look fits of real camera files: the Canon EOS 30D raw of rawtran-doc and the
// shared raw samples. Each is accepted or refused with one of the fit's own reasons; an accepted
// look comes closer to the camera's preview on the held-out cells than the default profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "trevanoke/core/camera_look/camera_look_cache.h"
#include "trevanoke/core/camera_look/reference_preview.h"
#include "trevanoke/decode/raster/tests/raster_test_support.h"
#include "trevanoke/decode/tests/crafted_raw_files.h"
#include "trevanoke/decode/tests/peer_tools.h"

namespace trevanoke::core::look {
namespace {

const std::filesystem::path kCanon30D = "/usr/share/doc/rawtran/IMG_5952.CR2";
const std::filesystem::path kSamples = "../shared/rawsamples";

// The refusals a fit of a real file may end with (their start; numbers follow).
bool known_refusal(const std::string& text) {
  static const std::vector<std::string> kStarts = {
      "No embedded preview: ",
      "The embedded preview is JPEG XL, not the camera's JPEG",
      "A DNG written by Adobe software: its preview is Adobe's render",
      "The preview's color space is not stated",
      "The preview is only ",
      "The preview's ICC profile is not RGB",
      "The preview's aspect ratio differs from the photo's by ",
      "The preview does not line up with the photo (detail correlation ",
      "Only ",
      "No fitted look beats the baseline: ",
      "Too few colors to fit a matrix",
  };
  for (const std::string& s : kStarts)
    if (text.rfind(s, 0) == 0) return true;
  return false;
}

void expect_sound_outcome(const std::filesystem::path& path) {
  FitReport report;
  const FitControls controls{&report, std::nullopt};
  const CameraLookOutcome outcome = choose_reference_preview(path, nullptr, &controls);
  if (outcome.look) {
    EXPECT_EQ(outcome.look->name, "Camera Look (fitted)");
    ASSERT_TRUE(report.accepted);
    EXPECT_LT(report.accepted->squared_error, 0.7f * report.baseline.squared_error);
    EXPECT_LE(report.accepted->rms, 0.1f);
    EXPECT_LT(report.accepted->mean_de00, report.baseline.mean_de00);
    ::testing::Test::RecordProperty("held_out_de00", std::to_string(report.accepted->mean_de00));
  } else {
    EXPECT_FALSE(outcome.transient) << outcome.refusal;
    EXPECT_TRUE(known_refusal(outcome.refusal)) << path << ": " << outcome.refusal;
  }
}

// The 30D's camera JPEG shows a little less than the photo, so its border cells fall outside the
// preview; they are gaps in the detail maps, not steps, and the preview lines up in the centre and
// in every quadrant at the fit's own thresholds. The look it accepts is closer to the camera's JPEG
// on the held-out cells than the standard profile, and records the camera's picture style.
TEST(CameraLookPhoto, Canon30DLinesUpAndItsLookBeatsTheStandardProfile) {
  if (!std::filesystem::exists(kCanon30D)) GTEST_SKIP() << "rawtran-doc is not installed";
  FitReport report;
  FitControls controls{&report, std::nullopt};
  const CameraLookOutcome outcome = choose_reference_preview(kCanon30D, nullptr, &controls);
  ASSERT_TRUE(outcome.look) << outcome.refusal;
  EXPECT_EQ(outcome.look->name, "Camera Look (fitted)");
  // The look names the picture style the camera shot with (exiftool: PictureStyle "Standard").
  ASSERT_TRUE(outcome.look->enhanced);
  EXPECT_EQ(outcome.look->enhanced->camera_look, "Standard");
  ASSERT_TRUE(report.accepted);
  EXPECT_LT(report.accepted->mean_de00, report.baseline.mean_de00);
  EXPECT_LT(report.accepted->mean_de00, 1.5f);
  EXPECT_LT(report.accepted->squared_error, 0.7f * report.baseline.squared_error);
  EXPECT_GE(report.accepted->count, 256u);
  std::printf("held-out CIEDE2000: fitted %.3f, default %.3f\n", report.accepted->mean_de00,
              report.baseline.mean_de00);
}

// The D30's measurement render is 511 rows high, so the grid's 127 cell rows leave three render
// rows out; the preview spans the whole render, and laid over the cell rows alone it would stretch
// by 0.6 % and miss the tree's fine texture in the lower quadrants. Laid over the whole render it
// lines up at the fit's own thresholds and its look comes far closer to the camera's JPEG.
TEST(CameraLookPhoto, CanonD30LinesUpAcrossAGridThatLeavesRowsOut) {
  const std::filesystem::path path = kSamples / "Canon_EOS-D30.CRW";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no shared raw samples";
  FitReport report;
  FitControls controls{&report, std::nullopt};
  const CameraLookOutcome outcome = choose_reference_preview(path, nullptr, &controls);
  ASSERT_TRUE(outcome.look) << outcome.refusal;
  ASSERT_TRUE(report.accepted);
  EXPECT_LT(report.accepted->mean_de00, 0.5f * report.baseline.mean_de00);
  EXPECT_GE(report.accepted->count, 256u);
  std::printf("D30 held-out CIEDE2000: fitted %.3f, default %.3f\n", report.accepted->mean_de00,
              report.baseline.mean_de00);
}

TEST(CameraLookPhoto, SharedSamplesAreFittedOrRefusedWithAReason) {
  if (!std::filesystem::is_directory(kSamples)) GTEST_SKIP() << "no shared raw samples";
  for (const char* name :
       {"Canon_EOS-D30.CRW", "Kodak_DC50_DC0008L.KDC", "Kodak_DC120_P003908_uncompressed.KDC",
        "Blackmagic_PocketCinema4K_12bit.dng", "GoPro_HERO7-Black_GOPR8513.GPR"}) {
    SCOPED_TRACE(name);
    const std::filesystem::path path = kSamples / name;
    if (!std::filesystem::exists(path)) continue;
    const CameraLookOutcome outcome = choose_reference_preview(path, nullptr);
    std::printf("%s: %s\n", name, outcome.look ? "fitted" : outcome.refusal.c_str());
    if (outcome.look) {
      expect_sound_outcome(path);
    } else {
      // A file the raw decoders cannot take is refused with their own message.
      EXPECT_FALSE(outcome.refusal.empty());
    }
  }
}

// The fit of each real raw that is fitted, made as it was from the quick development at half
// size (a long edge of 0), from the reduced development at the fit's size, and from one binned
// to cover 768 pixels only (4 × 4 sensor cells to a pixel on the 30D, harsher than any the fit
// takes: a photo is developed to cover the 1536 pixels its comparisons work at). Up to 3072
// pixels long, the reduced development is the half-size one to the bit, and so are the fits.
// Binned further, the renders the fit compares at 768 pixels are made from fewer pixels: the
// fitted tone curve moves by less than 1 % of its range (measured: 0.2 % on the 30D), and the
// look comes no farther from the camera's JPEG on the held-out cells (smoother renders come
// closer to it) than 0.1 ΔE00 more, a tenth of the 30D's fitted error.
TEST(CameraLookPhoto, TheFitFromTheReducedDevelopmentIsTheHalfSizeOne) {
  int seen = 0;
  for (const std::filesystem::path& path : {kCanon30D, kSamples / "Canon_EOS-D30.CRW"}) {
    if (!std::filesystem::exists(path)) continue;
    ++seen;
    SCOPED_TRACE(path.filename().string());
    const auto fit = [&](std::uint32_t edge) {
      FitReport report;
      FitControls controls{&report, std::nullopt, edge};
      CameraLookOutcome outcome = choose_reference_preview(path, nullptr, &controls);
      return std::pair(std::move(outcome), report);
    };
    const auto [half, half_report] = fit(0);
    ASSERT_TRUE(half.look) << half.refusal;
    ASSERT_TRUE(half.look->enhanced);
    ASSERT_TRUE(half_report.accepted);
    for (const std::uint32_t edge : {kFitDevelopEdge, 768u}) {
      SCOPED_TRACE("long edge " + std::to_string(edge));
      const auto [reduced, report] = fit(edge);
      ASSERT_TRUE(reduced.look) << reduced.refusal;
      ASSERT_TRUE(reduced.look->enhanced);
      ASSERT_TRUE(report.accepted);
      const model::SampledCurve& a = half.look->enhanced->curve;
      const model::SampledCurve& b = reduced.look->enhanced->curve;
      ASSERT_EQ(a.size(), b.size());
      float worst = 0.0f;
      for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
      if (edge == kFitDevelopEdge) {
        EXPECT_EQ(worst, 0.0f) << "tone curve";
        EXPECT_EQ(report.accepted->mean_de00, half_report.accepted->mean_de00);
        EXPECT_EQ(report.baseline.mean_de00, half_report.baseline.mean_de00);
      } else {
        EXPECT_LE(worst, 0.01f) << "tone curve";
        EXPECT_LE(report.accepted->mean_de00, half_report.accepted->mean_de00 + 0.1f);
        EXPECT_LT(report.accepted->mean_de00, 0.7f * report.baseline.mean_de00);
      }
      std::printf("%s at %u: curve %.5f, held-out %.3f against %.3f, baseline %.3f against %.3f\n",
                  path.filename().c_str(), edge, worst, report.accepted->mean_de00,
                  half_report.accepted->mean_de00, report.baseline.mean_de00,
                  half_report.baseline.mean_de00);
    }
  }
  if (seen == 0) GTEST_SKIP() << "no raw samples";
}

// The peak of the process's resident memory, in bytes.
std::uint64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A DNG of a 200-megapixel sensor in four uncompressed tiles (a sparse file, its samples zero):
// the fit's photo is developed reduced to the fit's size, never at half size (8165 pixels long,
// some 1.2 GB in floats), and the room a fit of it asks is within the 1 GiB image budget, where
// one weighed by the half-size development asked for 4.8 GB and was never made. The development
// holds less than that room.
TEST(CameraLookPhoto, ABigRawIsDevelopedForItsFitAtTheFitsSizeWithinTheBudget) {
  namespace crafted = decode::testing;
  const decode::test::TempDir dir;
  const std::filesystem::path path = dir.file("big.dng");
  crafted::CraftedDng dng;
  dng.width = 16330;
  dng.height = 12250;
  dng.tile = (dng.width + 1) / 2;
  const std::uint64_t tile_bytes = std::uint64_t{dng.tile} * dng.tile * 2;
  constexpr std::uint32_t kAt = 16 << 20;
  dng.offsets = crafted::spaced(4, kAt, static_cast<std::uint32_t>(tile_bytes));
  dng.lengths = std::vector<std::uint32_t>(4, static_cast<std::uint32_t>(tile_bytes));
  ASSERT_TRUE(crafted::write_crafted_dng(path, dng, kAt + 4 * tile_bytes));
  const std::uint64_t before = peak_resident_bytes();
  auto photo = open_fit_photo(path, nullptr);
  ASSERT_TRUE(photo) << photo.error().text;
  const std::uint32_t w = photo->developed->image.width, h = photo->developed->image.height;
  EXPECT_GE(std::max(w, h), kFitDevelopEdge);
  EXPECT_LT(std::max(w, h), 2 * kFitDevelopEdge);
  const std::uint64_t held = peak_resident_bytes() - before;
  model::PhotoDetails facts;
  facts.image_size = {dng.width, dng.height};
  const std::uint64_t room = camera_look_fit_bytes(path, facts, std::filesystem::file_size(path));
  EXPECT_LT(room, std::uint64_t{1} << 30);
  EXPECT_LT(held, room);
  RecordProperty("held_bytes", std::to_string(held));
  RecordProperty("room_bytes", std::to_string(room));
}

// A copy of the 30D's CR2 with the EXIF orientation `orientation` in its IFD0 and, when `width`
// is not 0, with an IFD0 JPEG appended at its end that is the camera's own preview scaled to
// `width` × `height` by netpbm's pamscale and encoded by libjpeg-turbo's cjpeg: a preview of the
// size a camera that embeds a full-size JPEG writes, with the camera's rendering. False when a
// tool is missing or fails.
bool write_30d_copy(const decode::test::TempDir& dir, std::uint16_t orientation,
                    std::uint16_t width, std::uint16_t height, const std::filesystem::path& out) {
  namespace crafted = decode::testing;
  std::vector<std::uint8_t> cr2 = crafted::file_bytes(kCanon30D);
  constexpr std::uint64_t kStartAt = 0x62, kOrientationAt = 0x6E, kWidthAt = 0x1A, kHeightAt = 0x26;
  if (cr2.size() < crafted::kCr2PreviewStart) return false;
  base::store<std::uint16_t>(cr2.data() + kOrientationAt, orientation, base::ByteOrder::kLittle);
  if (width != 0) {
    for (const char* tool : {"djpeg", "pamscale", "cjpeg"})
      if (!crafted::tool_exists(tool)) return false;
    const std::string small = dir.file("small.jpg"), ppm = dir.file("small.ppm");
    const std::string big_ppm = dir.file("big.ppm"), big = dir.file("big.jpg");
    if (!std::filesystem::exists(big)) {
      const std::uint32_t length = base::load<std::uint32_t>(
          cr2.data() + crafted::kCr2PreviewLengthAt, base::ByteOrder::kLittle);
      if (cr2.size() < crafted::kCr2PreviewStart + length) return false;
      {
        std::ofstream jpeg(small, std::ios::binary);
        jpeg.write(reinterpret_cast<const char*>(cr2.data() + crafted::kCr2PreviewStart), length);
      }
      if (crafted::run_tool({"djpeg", "-ppm", small}, ppm) != 0 ||
          crafted::run_tool(
              {"pamscale", "-xsize", std::to_string(width), "-ysize", std::to_string(height), ppm},
              big_ppm) != 0 ||
          crafted::run_tool({"cjpeg", "-quality", "95", "-outfile", big, big_ppm}) != 0) {
        return false;
      }
    }
    const std::vector<std::uint8_t> jpeg = crafted::file_bytes(big);
    if (jpeg.empty()) return false;
    base::store<std::uint32_t>(cr2.data() + kStartAt, static_cast<std::uint32_t>(cr2.size()),
                               base::ByteOrder::kLittle);
    base::store<std::uint32_t>(cr2.data() + crafted::kCr2PreviewLengthAt,
                               static_cast<std::uint32_t>(jpeg.size()), base::ByteOrder::kLittle);
    base::store<std::uint16_t>(cr2.data() + kWidthAt, width, base::ByteOrder::kLittle);
    base::store<std::uint16_t>(cr2.data() + kHeightAt, height, base::ByteOrder::kLittle);
    cr2.insert(cr2.end(), jpeg.begin(), jpeg.end());
  }
  return crafted::write_sparse(out, cr2, cr2.size());
}

// A camera that embeds a JPEG as large as its sensor (Canon bodies above some 16 MP; 8192 pixels
// from a 45 MP one): the 30D's raw with its preview made 8000 pixels long, as shot and turned a
// quarter (EXIF orientation 6, which turns the development and the preview alike). Decoded whole,
// that preview, its float copies and its table were weighed at some 2.6 GB (1.9 GB held), above
// the 1 GiB image budget, and its fit was never made. Decoded row by row and reduced to 2000
// pixels (covering the 1536 the fit compares at), the fit's room is within the budget, the
// process holds less than that room, and the look is the one the camera's own 1728-pixel preview
// gives at the same orientation. The scaled, re-encoded preview is not the camera's to the bit:
// fitted from its full-size decode (measured once) the held-out error is 0.91 (0.86 turned)
// against the own preview's 0.93 (0.88), and the default profile's 3.76 (3.83) against 3.68
// (3.73); reduced, 1.02 (0.96) and 3.78 (3.83), its cells' boxes meeting its pixels' edges a
// little coarser, and the tone curve moves by 0.16 % of its range (0.23 % at full size). The
// bounds are about twice those differences: a tenth of a CIEDE2000 unit is far below what shows.
TEST(CameraLookPhoto, AFullSizePreviewIsDecodedAtTheFitsSizeWithinTheBudget) {
  if (!std::filesystem::exists(kCanon30D)) GTEST_SKIP() << "rawtran-doc is not installed";
  const decode::test::TempDir dir;
  const auto fit = [](const std::filesystem::path& p) {
    FitReport report;
    FitControls controls{&report, std::nullopt};
    CameraLookOutcome outcome = choose_reference_preview(p, nullptr, &controls);
    return std::pair(std::move(outcome), report);
  };
  for (const std::uint16_t orientation : {1, 6}) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    const std::filesystem::path own_path = dir.file("own.cr2");
    const std::filesystem::path path = dir.file("large_preview.cr2");
    ASSERT_TRUE(write_30d_copy(dir, orientation, 0, 0, own_path));
    if (!write_30d_copy(dir, orientation, 8000, 5333, path)) {
      GTEST_SKIP() << "djpeg, pamscale or cjpeg is missing";
    }
    model::PhotoDetails facts;
    facts.image_size = {3504, 2336};
    const std::uint64_t room = camera_look_fit_bytes(path, facts, std::filesystem::file_size(path));
    EXPECT_LT(room, std::uint64_t{1} << 30);
    const std::uint64_t before = peak_resident_bytes();
    const auto [large, large_report] = fit(path);
    const std::uint64_t held = peak_resident_bytes() - before;
    EXPECT_LT(held, room);
    ASSERT_TRUE(large.look) << large.refusal;
    ASSERT_TRUE(large_report.accepted);
    const auto [own, own_report] = fit(own_path);
    ASSERT_TRUE(own.look) << own.refusal;
    ASSERT_TRUE(own_report.accepted);
    ASSERT_TRUE(large.look->enhanced && own.look->enhanced);
    const model::SampledCurve& a = own.look->enhanced->curve;
    const model::SampledCurve& b = large.look->enhanced->curve;
    ASSERT_EQ(a.size(), b.size());
    float worst = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    EXPECT_LE(worst, 0.01f) << "tone curve";
    EXPECT_LE(large_report.accepted->mean_de00, own_report.accepted->mean_de00 + 0.2f);
    EXPECT_LT(large_report.accepted->mean_de00, 0.7f * large_report.baseline.mean_de00);
    EXPECT_NEAR(large_report.baseline.mean_de00, own_report.baseline.mean_de00, 0.2f);
    std::printf(
        "large preview, orientation %u: room %.1f MiB, held %.1f MiB, curve %.5f, "
        "held-out %.3f against %.3f, baseline %.3f against %.3f\n",
        orientation, static_cast<double>(room) / (1 << 20), static_cast<double>(held) / (1 << 20),
        worst, large_report.accepted->mean_de00, own_report.accepted->mean_de00,
        large_report.baseline.mean_de00, own_report.baseline.mean_de00);
    RecordProperty("held_bytes", std::to_string(held));
    RecordProperty("room_bytes", std::to_string(room));
  }
  // The large preview's second half zeroed (its data ends without an end marker): refused with
  // the decoder's reason, which is the file's answer, not a passing one.
  const std::filesystem::path path = dir.file("large_preview.cr2");
  {
    const std::uint64_t jpeg = std::filesystem::file_size(dir.file("big.jpg"));
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(std::filesystem::file_size(path) - jpeg / 2));
    const std::vector<char> zeros(jpeg / 2, 0);
    file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    ASSERT_TRUE(file.good());
  }
  const CameraLookOutcome cut = choose_reference_preview(path, nullptr);
  EXPECT_FALSE(cut.look);
  EXPECT_FALSE(cut.transient) << cut.refusal;
  EXPECT_FALSE(cut.refusal.empty());
  std::printf("cut preview: %s\n", cut.refusal.c_str());
}

}  // namespace
}  // namespace trevanoke::core::look
