// The export settings' defaults, the file type of a destination, the encoder limits, the checks
// of an export request in their order, and the destination check on real files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "trevanoke/export/export_settings.h"

namespace trevanoke::exports {
namespace {

namespace fs = std::filesystem;

// Only the last extension of the file name counts, in any letter case. Dots in directory names are
// ignored, so /out/jpg.d/photo has no type. A name such as .jpg is a bare name without an
// extension, as std::filesystem sees it, and a trailing dot gives none either.
TEST(ExportSettings, FileTypeFromThePathsExtension) {
  const std::vector<std::pair<const char*, ExportFileType>> cases = {
      {"photo.JPG", ExportFileType::kJpeg},
      {"photo.Jpeg", ExportFileType::kJpeg},
      {"photo.tiff", ExportFileType::kTiff},
      {"/a/b.c/photo.TIF", ExportFileType::kTiff},
      {"photo.png", ExportFileType::kPng},
      {"archive.tar.jxl", ExportFileType::kJpegXl},
      {"photo.webp", ExportFileType::kNone},
      {"photo.heic", ExportFileType::kNone},
      {"photo", ExportFileType::kNone},
      {".jpg", ExportFileType::kNone},
      {"/out/jpg.d/photo", ExportFileType::kNone},
      {"photo.", ExportFileType::kNone},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(export_file_type_from_path(path), want) << path;
  EXPECT_EQ(export_extension_list(), ".jpg, .jpeg, .tif, .tiff, .png or .jxl");
}

// Out-of-range settings are clamped, not refused: quality 0 becomes 1 and 250 becomes 100. The
// size limit is given in thousands of bytes, from 1 to 1'000'000, so 0 yields 1000 bytes and
// 5'000'000 yields 1'000'000'000. A long edge of 0 in the result means no limit.
TEST(ExportSettings, LimitsDerivedFromTheSettings) {
  struct Case {
    std::function<void(ExportSettings&)> change;
    ExportLimits want;
  };
  const std::vector<Case> cases = {
      {[](ExportSettings&) {}, {false, 0, 0, true, 92}},
      {[](ExportSettings& s) { s.quality = 0; }, {false, 0, 0, true, 1}},
      {[](ExportSettings& s) { s.quality = 250; }, {false, 0, 0, true, 100}},
      {[](ExportSettings& s) { s.size_limit_enabled = true, s.size_limit_k = 0; },
       {true, 1000, 0, true, 92}},
      {[](ExportSettings& s) { s.size_limit_enabled = true, s.size_limit_k = 5'000'000; },
       {true, 1'000'000'000, 0, true, 92}},
      {[](ExportSettings& s) {
         // The switch is on, yet for TIFF the limit comes out off with 0 bytes; the same switch
         // with the default format is kept.
         s.size_limit_enabled = true;
         s.format = ExportFileType::kTiff;
       },
       {false, 0, 0, true, 92}},
      {[](ExportSettings& s) { s.long_edge = 99999; }, {false, 0, 0, true, 92}},
      {[](ExportSettings& s) { s.long_edge_enabled = true; }, {false, 0, 2048, true, 92}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case starts from fresh defaults, so one case's change cannot leak into the next.
    ExportSettings s = default_export_settings();
    cases[i].change(s);
    const ExportLimits l = export_limits_from_settings(s);
    EXPECT_EQ(l.size_limit_enabled, cases[i].want.size_limit_enabled) << i;
    EXPECT_EQ(l.size_limit_bytes, cases[i].want.size_limit_bytes) << i;
    EXPECT_EQ(l.long_edge, cases[i].want.long_edge) << i;
    EXPECT_EQ(l.quality, cases[i].want.quality) << i;
  }
}

// Each case changes the default settings and names a destination; the recipe has HDR off unless
// the case turns it on.
TEST(ExportSettings, ChecksOfAnExportInTheirOrder) {
  using Hdr = HdrExport;
  // The error holds the whole expected message, and an empty one means the export is accepted. The
  // destination is passed as text and need not exist.
  struct Case {
    const char* what;
    std::function<void(ExportSettings&)> change;
    const char* destination;
    bool hdr_on;
    std::optional<std::string> error;
  };
  // The list of extensions in this message is the same text that export_extension_list returns, so
  // a new file type changes both.
  const std::string extension_refusal =
      "Export extension must be .jpg, .jpeg, .tif, .tiff, .png or .jxl";
  const std::string prophoto =
      "ProPhoto RGB exports only as 16-bit TIFF; choose TIFF or another color space";
  // The format setting and the destination's name are checked separately: ProPhoto with a .tif
  // name is still refused while the format stays at its default. Values kept from a later version
  // are quoted in the message as stored, which is why "Dolby" keeps its JSON quotes and 7 has
  // none.
  const std::vector<Case> cases = {
      {"defaults", [](ExportSettings&) {}, "out.jpg", false, std::nullopt},
      {"webp", [](ExportSettings&) {}, "out.webp", false, extension_refusal},
      {"ProPhoto TIFF",
       [](ExportSettings& s) { s.color_space = kProPhotoRgb, s.format = ExportFileType::kTiff; },
       "out.tif", false, std::nullopt},
      {"ProPhoto, JPEG format, TIFF name", [](ExportSettings& s) { s.color_space = kProPhotoRgb; },
       "out.tif", false, prophoto},
      {"Adobe RGB JPEG XL", [](ExportSettings& s) { s.color_space = kAdobeRgb; }, "out.jxl", false,
       "JPEG XL exports are sRGB, or HDR; choose sRGB, HDR export or another format"},
      {"linear HDR in JPEG XL",
       [](ExportSettings& s) {
         // Linear transfer is refused here although HDR is on and the format matches the name; the
         // next case is accepted with TIFF as both format and name.
         s.hdr_export = Hdr{HdrMode::kHdrPixels, HdrGamut::kRec709, HdrTransfer::kLinear};
         s.format = ExportFileType::kJpegXl;
       },
       "out.jxl", true, "Linear HDR is written as 32-bit float TIFF only; choose TIFF, PQ or HLG"},
      {"linear HDR in TIFF",
       [](ExportSettings& s) {
         s.hdr_export = Hdr{HdrMode::kHdrPixels, HdrGamut::kRec2020, HdrTransfer::kLinear};
         s.format = ExportFileType::kTiff;
       },
       "out.tif", true, std::nullopt},
      {"gain map in Rec. 2020",
       [](ExportSettings& s) {
         // The gamut is the only difference from the accepted gain map in the next case.
         s.hdr_export = Hdr{HdrMode::kGainMap, HdrGamut::kRec2020, HdrTransfer::kPq};
       },
       "out.jpg", true, "A gain map's base is sRGB: choose the Rec. 709 gamut"},
      {"gain map, HDR on",
       [](ExportSettings& s) {
         s.hdr_export = Hdr{HdrMode::kGainMap, HdrGamut::kRec709, HdrTransfer::kPq};
       },
       "out.jpg", true, std::nullopt},
      {"gain map, HDR off",
       [](ExportSettings& s) {
         // These are the settings of the accepted gain map above. Only the recipe's HDR switch
         // differs, so the refusal depends on the photo's edit and not on the settings alone.
         s.hdr_export = Hdr{HdrMode::kGainMap, HdrGamut::kRec709, HdrTransfer::kPq};
       },
       "out.jpg", false,
       "This photo's edit has HDR off: turn on High Dynamic Range in Develop, or export it in "
       "SDR"},
      {"gain map without extension",
       [](ExportSettings& s) {
         // A missing extension gets a message specific to gain maps, not the general extension
         // refusal.
         s.hdr_export = Hdr{HdrMode::kGainMap, HdrGamut::kRec709, HdrTransfer::kPq};
       },
       "out", true, "A gain-map export is a JPEG or JPEG XL: name it .jpg, .jpeg or .jxl"},
      {"HDR pixels to PNG, TIFF format",
       [](ExportSettings& s) {
         // The format is a valid one for HDR pixels, but the .png name is refused all the same.
         // With no extension at all, the next case gets a different text that tells how to name
         // the file.
         s.hdr_export = Hdr{HdrMode::kHdrPixels, HdrGamut::kRec2020, HdrTransfer::kPq};
         s.format = ExportFileType::kTiff;
       },
       "out.png", true,
       "HDR pixels are written as TIFF or JPEG XL; choose one, or a gain map for JPEG"},
      {"HDR pixels without extension",
       [](ExportSettings& s) {
         s.hdr_export = Hdr{HdrMode::kHdrPixels, HdrGamut::kRec2020, HdrTransfer::kPq};
         s.format = ExportFileType::kTiff;
       },
       "out", true, "An HDR export is a TIFF or JPEG XL: name it .tif, .tiff or .jxl"},
      {"later HDR value named as JSON text",
       [](ExportSettings& s) { s.later_hdr_export = "\"Dolby\""; }, "out.jpg", false,
       "The HDR export \"Dolby\" is from a later version of Trevanoke; choose another in the "
       "Export dialog"},
      {"later colour space", [](ExportSettings& s) { s.later_color_space = "7"; }, "out.jpg", false,
       "The color space 7 is from a later version of Trevanoke; choose another in the Export "
       "dialog"},
      {"edge 30000", [](ExportSettings& s) { s.long_edge_enabled = true, s.long_edge = 30000; },
       "out.jpg", false, std::nullopt},
      {"edge 30001", [](ExportSettings& s) { s.long_edge_enabled = true, s.long_edge = 30001; },
       "out.jpg", false, "Export edge must not exceed 30000 pixels"},
  };
  for (const Case& c : cases) {
    ExportSettings s = default_export_settings();
    c.change(s);
    model::Recipe recipe = model::default_recipe();
    recipe.hdr.enabled = c.hdr_on;
    const base::Status r = check_export_settings(recipe, s, c.destination);
    if (c.error) {
      // The assertion must come before the error is read, since an accepted export has no error to
      // compare. It also ends the whole test on failure, so later cases do not run.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message, *c.error) << c.what;
      EXPECT_EQ(r.error().kind, base::ErrorKind::kInvalid) << c.what;
    } else {
      // The streamed message is evaluated only when the expectation fails, so the error is not
      // read from a successful status.
      EXPECT_TRUE(r) << c.what << ": " << r.error().message;
    }
  }
  // The recipe's own validation comes last.
  model::Recipe bad = model::default_recipe();
  // The default settings and out.jpg pass in the first case above, so the refusal here can come
  // only from the recipe.
  bad.exposure = 100.0f;
  const base::Status r = check_export_settings(bad, default_export_settings(), "out.jpg");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, base::ErrorKind::kInvalid);
}

TEST(ExportSettings, TheDestinationCheckOnRealFiles) {
  // The process id keeps test runs in different processes from sharing a directory.
  const fs::path dir =
      fs::temp_directory_path() / ("trevanoke-export-dest-" + std::to_string(::getpid()));
  // The sub directory must exist for the paths through "sub/.." to resolve on disk.
  fs::create_directories(dir / "sub");
  const fs::path source = dir / "photo.jpg";
  const fs::path other = dir / "other.jpg";
  std::ofstream(source) << "source";
  std::ofstream(other) << "other";
  // Writing through this link would replace the source, so it must be recognised as the same file
  // despite its different name.
  fs::create_symlink(source, dir / "link.jpg");
  struct Case {
    fs::path destination;
    bool refuse_existing;
    std::optional<std::string> error;
    base::ErrorKind kind = base::ErrorKind::kInvalid;
  };
  // A RAW extension is refused by name, in any letter case, even when neither the file nor its
  // directory exists. A missing directory alone is no reason to refuse. The source is refused with
  // either value of the flag, and its message wins over "Destination already exists". Only that
  // last refusal has the kind kExists.
  const std::vector<Case> cases = {
      {dir / "photo.NEF", true, "An export cannot overwrite a RAW file"},
      {dir / "missing" / "photo.dng", false, "An export cannot overwrite a RAW file"},
      {dir / "new.jpg", true, std::nullopt},
      {dir / "missing" / "new.jpg", true, std::nullopt},
      {dir / "sub" / ".." / "photo.jpg", true, "Cannot overwrite source"},
      {dir / "sub" / ".." / "photo.jpg", false, "Cannot overwrite source"},
      {dir / "link.jpg", false, "Cannot overwrite source"},
      {other, true, "Destination already exists", base::ErrorKind::kExists},
      {other, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const base::Status r = check_export_destination(c.destination, source, c.refuse_existing);
    if (c.error) {
      ASSERT_FALSE(r) << c.destination;
      EXPECT_EQ(r.error().message, *c.error) << c.destination;
      EXPECT_EQ(r.error().kind, c.kind) << c.destination;
    } else {
      EXPECT_TRUE(r) << c.destination << ": " << r.error().message;
    }
  }
  // A relative spelling of the source is the source too.
  const fs::path cwd = fs::current_path();
  // From inside sub, "../photo.jpg" names the source. The working directory belongs to the whole
  // process, so it is restored before the assertion, which would otherwise return early and leave
  // later tests running in this directory.
  fs::current_path(dir / "sub");
  const base::Status relative = check_export_destination("../photo.jpg", source, false);
  fs::current_path(cwd);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message, "Cannot overwrite source");
  // The symlink itself is removed, not followed.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace trevanoke::exports
