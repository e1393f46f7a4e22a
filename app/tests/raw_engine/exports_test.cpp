// Exports and editor copies: every refusal comes before the photo is decoded, with the
// message inside "export {}: {}"; the options reach the writer as the settings it is handed;
// and without a writer the answer is that exporting is not available, with nothing written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/raw_engine/raw_engine.h"
#include "app/tests/raw_engine/raw_engine_test_support.h"

namespace pelquora::app::raw_engine {
namespace {

namespace fs = std::filesystem;
using namespace testing;
constexpr const char* kJpeg = "/usr/share/libjxl-testdata/jxl/flower/flower.png.im_q85_420.jpg";

const RawEngine& engine() {
  static const RawEngine e = scratch_engine();
  return e;
}

// Services that count decodes and keep the settings the writer was handed.
struct Recording {
  int decodes = 0;
  std::optional<core::ExportSettings> written;
  ExportServices services() {
    ExportServices s = default_export_services();
    s.decode_photo = [this](const core::OpenedPhoto& photo) {
      ++decodes;
      return default_export_services().decode_photo(photo);
    };
    s.write_exported_photo = [this](const ExportedPhotoRequest& request) -> core::Status {
      written = request.settings;
      return {};
    };
    return s;
  }
};

TEST(Exports, RefusalsComeBeforeTheDecode) {
  if (!fs::exists(kJpeg)) GTEST_SKIP() << "libjxl-testdata is not installed";
  const fs::path dir = temp_path("export-refusals");
  fs::create_directories(dir);
  const fs::path source = dir / "flower.jpg";
  fs::copy_file(kJpeg, source, fs::copy_options::overwrite_existing);
  std::ofstream(dir / "taken.jpg") << "an earlier export";
  const fs::path denoised = dir / "denoised.jpg";
  fs::copy_file(kJpeg, denoised, fs::copy_options::overwrite_existing);
  std::ofstream(dir / "denoised.jpg.xmp") << crs_packet(R"(crs:TrevanokeAiDenoise="50")");

  const std::string extensions = "Export extension must be .jpg, .jpeg, .tif, .tiff, .png or .jxl";
  struct Case {
    fs::path source, destination;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {source, dir / "out.webp", extensions},
      {source, dir / "out.heic", extensions},
      {source, dir / "out", extensions},
      {source, source, "Cannot overwrite source"},
      {source, dir / "taken.jpg", "Destination already exists"},
      // A raw name is no export type: the extension refusal comes before the destination's.
      {source, dir / "IMG_0001.CR2", extensions},
      {denoised, dir / "out.jpg",
       "This build of the library doesn't run AI Denoise (its `ai-denoise` feature); switch it "
       "off in the recipe"},
  };
  for (const Case& c : cases) {
    Recording rec;
    auto r = export_photo_with_engine(engine(), c.source, {}, c.destination, false, 0, 90,
                                      rec.services());
    ASSERT_FALSE(r) << c.destination;
    EXPECT_EQ(r.error(), "export " + c.source.string() + ": " + c.cause) << c.destination;
    EXPECT_EQ(rec.decodes, 0) << c.destination;
    EXPECT_FALSE(rec.written) << c.destination;

    Recording copy;
    auto tif = export_editor_tiff(engine(), c.source, {}, c.destination, 0, copy.services());
    ASSERT_FALSE(tif) << c.destination;
    EXPECT_EQ(tif.error(), "export 16-bit TIFF " + c.source.string() + ": " + c.cause);
    EXPECT_EQ(copy.decodes, 0) << c.destination;
  }
  // A photo that cannot be opened says so first.
  auto missing =
      export_photo_with_engine(engine(), dir / "gone.jpg", {}, dir / "out.jpg", false, 0, 90);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("open " + (dir / "gone.jpg").string() + ": ", 0), 0u);
  fs::remove_all(dir);
}

TEST(Exports, TheOptionsReachTheWriterAsItsSettings) {
  if (!fs::exists(kJpeg)) GTEST_SKIP() << "libjxl-testdata is not installed";
  const fs::path out = temp_path("options-out.jpg");
  struct Case {
    bool resize;
    uint32_t long_edge;
    uint8_t quality;
    bool want_long_edge;
    uint32_t want_edge;
    uint8_t want_quality;
  };
  for (const Case& c :
       {Case{false, 0, 10, false, 2048, 50}, Case{true, 0, 100, false, 2048, 100},
        Case{false, 2048, 255, false, 2048, 100}, Case{true, 1200, 75, true, 1200, 75}}) {
    Recording rec;
    auto r = export_photo_with_engine(engine(), kJpeg, {}, out, c.resize, c.long_edge, c.quality,
                                      rec.services());
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(rec.written);
    EXPECT_EQ(rec.decodes, 1);
    const core::ExportSettings& s = *rec.written;
    EXPECT_EQ(s.long_edge_enabled, c.want_long_edge) << c.long_edge;
    EXPECT_EQ(s.long_edge, c.want_edge) << c.long_edge;
    EXPECT_EQ(s.quality, c.want_quality) << int{c.quality};
    EXPECT_EQ(s.format, core::ExportFileType::kJpeg);
    EXPECT_EQ(s.color_space, 0);
    EXPECT_EQ(s.resolution, 240u);
    EXPECT_FALSE(s.size_limit_enabled);
    EXPECT_TRUE(s.custom_develop_settings);
    EXPECT_FALSE(s.custom_copyright_and_texts);
  }

  // The editor's copy in ProPhoto RGB: a full-size TIFF at the default quality, without the
  // develop settings in its metadata.
  Recording rec;
  auto tif =
      export_editor_tiff(engine(), kJpeg, {}, temp_path("flower-Edit.tif"), 2, rec.services());
  ASSERT_TRUE(tif) << tif.error();
  ASSERT_TRUE(rec.written);
  EXPECT_EQ(rec.written->format, core::ExportFileType::kTiff);
  EXPECT_EQ(rec.written->color_space, 2);
  EXPECT_FALSE(rec.written->long_edge_enabled);
  EXPECT_EQ(rec.written->quality, 92);
  EXPECT_TRUE(rec.written->custom_file_metadata);
  EXPECT_FALSE(rec.written->custom_develop_settings);

  // ProPhoto RGB is a TIFF-only space: the same copy named .jpg is refused before decoding.
  Recording jpeg;
  auto refused =
      export_editor_tiff(engine(), kJpeg, {}, temp_path("flower-Edit.jpg"), 2, jpeg.services());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            std::string("export 16-bit TIFF ") + kJpeg +
                ": ProPhoto RGB exports only as 16-bit TIFF; choose TIFF or another color space");
  EXPECT_EQ(jpeg.decodes, 0);
}

// The writer gets the recipe built again on the decoded photo: an XMP asking for Auto tone
// beside the EOS 30D raw is measured in the export as in the previews, and the Upright seam
// sees the same decode.
TEST(Exports, TheWriterGetsTheAutoValuesMeasuredOnTheDecode) {
  constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";
  if (!fs::exists(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";
  const fs::path dir = temp_path("export-auto");
  fs::create_directories(dir);
  const fs::path source = dir / "IMG_5952.CR2";
  fs::copy_file(kRaw, source, fs::copy_options::overwrite_existing);
  std::ofstream(dir / "IMG_5952.xmp") << crs_packet(R"(crs:AutoTone="True")");
  std::optional<float> exposure;
  const core::DecodedPhoto* upright_saw = nullptr;
  const core::DecodedPhoto* writer_saw = nullptr;
  ExportServices services = default_export_services();
  services.resolve_upright = [&](trevanoke::model::Recipe&, const core::DecodedPhoto& decoded) {
    upright_saw = &decoded;
  };
  services.write_exported_photo = [&](const ExportedPhotoRequest& request) -> core::Status {
    exposure = request.recipe.exposure;
    writer_saw = &request.decoded;
    return {};
  };
  auto r =
      export_photo_with_engine(engine(), source, {}, dir / "IMG_5952.jpg", false, 0, 90, services);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(exposure);
  EXPECT_NE(*exposure, 0.0f) << "the export's recipe lost the measured Auto exposure";
  EXPECT_TRUE(upright_saw != nullptr && upright_saw == writer_saw);
  fs::remove_all(dir);
}

TEST(Exports, WithoutAWriterExportingIsNotAvailable) {
  if (!fs::exists(kJpeg)) GTEST_SKIP() << "libjxl-testdata is not installed";
  const fs::path out = temp_path("unwritten.jpg");
  auto jpg = export_photo_with_engine(engine(), kJpeg, {}, out, true, 2048, 10);
  ASSERT_FALSE(jpg);
  EXPECT_EQ(jpg.error(),
            std::string("export ") + kJpeg + ": Exporting is not available in this version");
  auto tif = export_editor_tiff(engine(), kJpeg, {}, temp_path("unwritten-Edit.tif"), 0);
  ASSERT_FALSE(tif);
  EXPECT_EQ(tif.error(), std::string("export 16-bit TIFF ") + kJpeg +
                             ": Exporting is not available in this version");
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace pelquora::app::raw_engine
