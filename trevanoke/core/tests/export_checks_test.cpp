// The export option checks in their order, and the AI Denoise gate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "trevanoke/core/export_checks.h"

namespace trevanoke::core {
namespace {

// Covers what an export decides before any pixel is rendered: the ranges of its numbers, the
// conversion between options and settings in both directions, the refusals for a file name or
// destination, and the gate for AI Denoise. The tests share no state, and each builds its own
// options, settings or recipe. Refusals are compared by kind and by exact text, so rewording a
// message means changing it here too.
TEST(ExportChecks, OptionsAreCheckedInOrder) {
  struct Case {
    ExportOptions options;
    std::optional<std::string> error;
  };
  // A row sets only the fields it tests, so the accepted rows also need the remaining defaults to
  // be valid. The order shows in the row with long edge 0 and resolution 0: it breaks two rules
  // and must report the long edge.
  const std::vector<Case> cases = {
      {{.quality = 0}, "Quality must be 1–100"},
      {{.quality = 101}, "Quality must be 1–100"},
      {{.quality = 1}, std::nullopt},
      {{.quality = 100}, std::nullopt},
      {{.file_size_limit = 0u}, "A file size limit must be 1–1000000 K"},
      {{.file_size_limit = 1'000'000u}, std::nullopt},
      {{.long_edge = 0u, .resolution = 0},
       "A long edge must be above 0 pixels; None exports the full size"},
      {{.resolution = 10000}, std::nullopt},
      {{.resolution = 10001}, "The resolution must be 1–10000 pixels per inch"},
  };
  for (const Case& c : cases) {
    auto r = validate_export_options(c.options);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), *c.error);
      EXPECT_EQ(r.error().kind, ErrorKind::of(ErrorKind::kInvalid));
    } else {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r) << r.error().display();
    }
  }
}

// The switches follow the options, a missing limit or edge keeps the default value beside its
// switched-off switch, and what no option carries ends up off and empty.
TEST(ExportChecks, SettingsFromOptions) {
  ExportSettings later = default_export_settings();
  // Options have no place for this value, so the round trip through them must drop it; the check
  // on later_color_space below relies on it being set here.
  later.later_color_space = "9";
  ExportOptions from_defaults = export_options_from_settings(later);
  EXPECT_FALSE(from_defaults.file_size_limit);
  EXPECT_FALSE(from_defaults.long_edge);
  EXPECT_EQ(from_defaults.resolution, 240u);
  EXPECT_EQ(from_defaults.quality, 92);

  const ExportSettings plain = export_settings_from_options(from_defaults, ExportFileType::kPng);
  EXPECT_FALSE(plain.size_limit_enabled);
  EXPECT_EQ(plain.size_limit_k, 500u);
  EXPECT_FALSE(plain.long_edge_enabled);
  EXPECT_EQ(plain.long_edge, 2048u);
  EXPECT_EQ(plain.format, ExportFileType::kPng);
  EXPECT_FALSE(plain.custom_copyright_and_texts);
  EXPECT_TRUE(plain.custom_file_metadata && plain.custom_location && plain.custom_develop_settings);
  EXPECT_FALSE(plain.later_color_space || plain.later_format || plain.later_hdr_export);
  EXPECT_EQ(plain.folder_name, "Exported");

  // The limit, edge, resolution and quality differ from the defaults checked above (800 against
  // 500, 1600 against 2048, 300 against 240, 70 against 92), so a default left in place would
  // fail.
  ExportOptions o;
  o.file_size_limit = 800u;
  o.long_edge = 1600u;
  o.resolution = 300;
  o.quality = 70;
  o.color_space = exports::kAdobeRgb;
  o.custom_develop_settings = false;
  o.hdr_export = {exports::HdrMode::kGainMap, exports::HdrGamut::kRec709,
                  exports::HdrTransfer::kHlg};
  const ExportSettings s = export_settings_from_options(o, ExportFileType::kJpeg);
  EXPECT_TRUE(s.size_limit_enabled);
  EXPECT_EQ(s.size_limit_k, 800u);
  EXPECT_TRUE(s.long_edge_enabled);
  EXPECT_EQ(s.long_edge, 1600u);
  EXPECT_EQ(s.resolution, 300u);
  EXPECT_EQ(s.quality, 70);
  EXPECT_EQ(s.color_space, exports::kAdobeRgb);
  EXPECT_FALSE(s.custom_develop_settings);
  EXPECT_EQ(s.hdr_export, o.hdr_export);
}

// The writer's refusals keep their kind as facade errors.
TEST(ExportChecks, WriterChecksAsFacadeErrors) {
  auto settings =
      core::check_export_settings(model::default_recipe(), default_export_settings(), "out.webp");
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().kind, ErrorKind::of(ErrorKind::kInvalid));
  EXPECT_EQ(settings.error().display(),
            "Export extension must be .jpg, .jpeg, .tif, .tiff, .png or .jxl");
  // Source and destination are the same raw path, and the refusal must be the one about raw files,
  // not kExists.
  auto raw = core::check_export_destination("/nowhere/IMG_1.CR2", "/nowhere/IMG_1.CR2", true);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().kind, ErrorKind::of(ErrorKind::kInvalid));
  EXPECT_EQ(raw.error().display(), "An export cannot overwrite a RAW file");
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("trevanoke-core-taken-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Each temporary stream closes at the end of its statement, so both files are complete before
  // the check.
  std::ofstream(dir / "photo.jpg") << "the source";
  std::ofstream(dir / "taken.jpg") << "an earlier export";
  auto exists = core::check_export_destination(dir / "taken.jpg", dir / "photo.jpg", true);
  // Removed ahead of the assertions, because a failing ASSERT leaves the test at once and would
  // leave the folder behind.
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().kind, ErrorKind::of(ErrorKind::kExists));
  EXPECT_EQ(exists.error().display(), "Destination already exists");
}

TEST(ExportChecks, AiDenoiseGate) {
  model::Recipe r = model::default_recipe();
  r.ai_denoise.enabled = true;
  // Switched on with amount 0 counts as off: the check succeeds and carries a note. Only the
  // amount changes to 0.5 below, and that alone turns the result into a kUnsupported error.
  r.ai_denoise.amount = 0.0f;
  auto off = check_ai_denoise(r);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off->note, kAiDenoiseOff);
  r.ai_denoise.amount = 0.5f;
  auto on = check_ai_denoise(r);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().kind, ErrorKind::of(ErrorKind::kUnsupported));
  EXPECT_EQ(on.error().display(), kNoAiDenoise);
}

}  // namespace
}  // namespace trevanoke::core
