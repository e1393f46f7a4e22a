// Whole camera-look fits of real camera files: the Canon EOS 30D raw of rawtran-doc and the
// shared raw samples. Each is accepted or refused with one of the fit's own reasons; an accepted
// look comes closer to the camera's preview on the held-out cells than the default profile.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "trevanoke/core/camera_look/reference_preview.h"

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

}  // namespace
}  // namespace trevanoke::core::look
