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

}  // namespace
}  // namespace trevanoke::core::look
