// Exports and editor copies: every refusal comes before the photo is decoded, with the
// message inside "export {}: {}"; the options reach the writer as the settings it is handed;
// and the writer's files of a real raw, read by independent tools, hold the quality render's
// pixels with the photo's EXIF, the ICC profile and the XMP with its develop settings.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "app/raw_engine/raw_engine.h"
#include "app/tests/raw_engine/raw_engine_test_support.h"
#include "app/tests/test_support.h"
#include "trevanoke/base/tests/peak_memory.h"
#include "trevanoke/core/render_photo.h"
#include "trevanoke/core/view_render.h"
#include "trevanoke/decode/raster/tests/gain_map_jpeg.h"
#include "trevanoke/decode/raster/tests/raster_test_support.h"
#include "trevanoke/engine/render/quality_render.h"
#include "trevanoke/export/export_exif.h"
#include "trevanoke/interop/xmp_sidecar.h"

namespace pelquora::app::raw_engine {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using app::testing::KeptReservations;
constexpr const char* kJpeg = "/usr/share/libjxl-testdata/jxl/flower/flower.png.im_q85_420.jpg";
constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

std::string tool_output(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  if (!p) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  ::pclose(p);
  return out;
}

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

// The reference: the export render of the very request the writer was handed (the quality
// render of the decode with its recipe, in sRGB).
trevanoke::engine::Rendered reference_render(const ExportedPhotoRequest& request) {
  auto photo = core::render_photo_of(request.decoded);
  EXPECT_TRUE(photo);
  core::RenderWorkspace workspace;
  auto rendered = trevanoke::engine::render_pixels_with_masks(
      *photo, core::recipe_for_render(request.decoded, request.recipe), nullptr, 0,
      trevanoke::engine::OutputSpace::kSrgb, nullptr, workspace.services);
  EXPECT_TRUE(rendered);
  return std::move(*rendered);
}

std::optional<std::vector<uint16_t>> decoded_samples(const std::string& command, uint32_t& width,
                                                     uint32_t& height) {
  const fs::path ppm = temp_path("decoded.ppm");
  if (std::system((command + " > '" + ppm.string() + "' 2>/dev/null").c_str()) != 0) {
    return std::nullopt;
  }
  std::ifstream in(ppm, std::ios::binary);
  std::string magic;
  uint32_t maxval = 0;
  in >> magic >> width >> height >> maxval;
  in.get();
  std::vector<uint16_t> out(std::size_t{width} * height * 3);
  for (uint16_t& v : out) {
    const int hi = in.get();
    v = maxval > 255 ? static_cast<uint16_t>(hi << 8 | in.get()) : static_cast<uint16_t>(hi);
  }
  fs::remove(ppm);
  if (!in || magic != "P6") return std::nullopt;
  return out;
}

TEST(Exports, TheRawsFilesHoldItsQualityRenderAndItsMetadata) {
  if (!fs::exists(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";
  for (const char* tool : {"djpeg", "pngtopnm", "tifftopnm", "exiftool"})
    if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  const fs::path dir = temp_path("export-files");
  fs::create_directories(dir);
  std::optional<trevanoke::engine::Rendered> reference;
  ExportServices services = default_export_services();
  services.write_exported_photo = [&](const ExportedPhotoRequest& request) -> core::Status {
    if (!reference) reference = reference_render(request);  // the recipe is the same for both
    return write_export_file(request);
  };
  ASSERT_TRUE(export_photo_with_engine(engine(), kRaw, {}, dir / "a.jpg", false, 0, 100, services));
  ASSERT_TRUE(export_editor_tiff(engine(), kRaw, {}, dir / "a.tif", 0, services));
  ASSERT_TRUE(reference);

  // The render's 8-bit samples stand for the render written losslessly (the PNG writer gives
  // them back exactly, as its own tests show).
  uint32_t w = 0, h = 0;
  const std::vector<uint8_t> rgb8 = reference->rgb8();
  const auto jpg = decoded_samples("djpeg -ppm '" + (dir / "a.jpg").string() + "'", w, h);
  ASSERT_TRUE(jpg);
  ASSERT_EQ(w, reference->width);
  ASSERT_EQ(h, reference->height);
  double se = 0;
  for (std::size_t i = 0; i < rgb8.size(); ++i) se += std::pow(double((*jpg)[i]) - rgb8[i], 2);
  EXPECT_GT(10 * std::log10(255.0 * 255.0 / (se / rgb8.size())), 40.0);
  const auto tif = decoded_samples("tifftopnm -byrow '" + (dir / "a.tif").string() + "'", w, h);
  ASSERT_TRUE(tif);
  EXPECT_TRUE(*tif == reference->rgb16()) << "the 16-bit TIFF is not the render";

  for (const char* name : {"a.jpg", "a.tif"}) {
    const fs::path file = dir / name;
    const std::string out = tool_output(
        "exiftool -a -s -Make -Model -ExposureTime -ProfileDescription -Software "
        "-PreservedFileName -Format '" +
        file.string() + "'");
    EXPECT_NE(out.find("Model                           : Canon EOS 30D"), std::string::npos)
        << name << "\n"
        << out;
    EXPECT_NE(out.find("ExposureTime"), std::string::npos) << name;
    EXPECT_NE(out.find("sRGB built-in"), std::string::npos) << name;
    EXPECT_NE(out.find(trevanoke::exports::kExportSoftware), std::string::npos) << name;
  }
  // The JPEG's develop settings read back through our own Camera Raw reader.
  const std::string packet = tool_output("exiftool -b -XMP '" + (dir / "a.jpg").string() + "'");
  auto settings = trevanoke::interop::read_xmp_sidecar(dir / "a.xmp", packet, true);
  ASSERT_TRUE(settings) << settings.error().message << "\n" << packet;
  EXPECT_EQ(settings->settings["AlreadyApplied"], "True");
  EXPECT_TRUE(settings->settings.contains("Exposure2012"));
  EXPECT_EQ(settings->settings["RawFileName"], "IMG_5952.CR2");
  EXPECT_NE(packet.find("xmpMM:PreservedFileName=\"IMG_5952.CR2\""), std::string::npos);
  // The editor copy's selection (custom, without texts or develop settings) writes no XMP.
  EXPECT_EQ(tool_output("exiftool -b -XMP '" + (dir / "a.tif").string() + "'"), "");
  fs::remove_all(dir);
}

// A gain-map export of the raw: the base a plain JPEG decoder opens at the render's size, the
// gain map the second picture of the Multi-Picture index with its hdrgm description.
TEST(Exports, AGainMapExportWritesTheBaseAndItsMap) {
  if (!fs::exists(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";
  for (const char* tool : {"djpeg", "exiftool"})
    if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  const fs::path out = temp_path("gain-map.jpg");
  fs::remove(out);
  ExportServices services = default_export_services();
  services.write_exported_photo = [](const ExportedPhotoRequest& request) -> core::Status {
    core::ExportSettings settings = request.settings;
    settings.hdr_export.mode = trevanoke::exports::HdrMode::kGainMap;
    settings.hdr_export.gamut = trevanoke::exports::HdrGamut::kRec709;
    trevanoke::model::Recipe recipe = request.recipe;
    recipe.hdr.enabled = true;
    recipe.exposure = 1.0f;  // highlights over SDR white, so the map has headroom to carry
    return write_export_file(ExportedPhotoRequest{
        recipe, request.decoded, request.opened, request.source, request.ai_denoise, settings,
        request.destination, request.context, request.gpu});
  };
  auto exported = export_photo_with_engine(engine(), kRaw, {}, out, true, 512, 90, services);
  ASSERT_TRUE(exported) << exported.error();
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(decoded_samples("djpeg -ppm '" + out.string() + "'", w, h));
  EXPECT_EQ(std::max(w, h), 512u);
  const std::string tags =
      tool_output("exiftool -a -s -NumberOfImages -XMP-hdrgm:Version '" + out.string() + "' 2>&1");
  EXPECT_NE(tags.find("NumberOfImages                  : 2"), std::string::npos) << tags;
  EXPECT_NE(tags.find("Version                         : 1.0"), std::string::npos) << tags;
  fs::remove(out);
}

// A text watermark through the bridge's writer: white letters in the bottom-left corner, the
// rest of the picture as without it; the copyright key on a photo without a notice exports
// without one and says why.
TEST(Exports, AWatermarkIsDrawnWhereItsSettingsPlaceIt) {
  const fs::path font = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  if (!fs::exists(kJpeg) || !fs::exists(font)) GTEST_SKIP() << "test files are not installed";
  if (!have_tool("pngtopnm")) GTEST_SKIP() << "netpbm is not installed";
  const fs::path dir = temp_path("watermark");
  fs::create_directories(dir);
  std::vector<std::string> notes;
  auto with = [&](std::optional<trevanoke::exports::WatermarkSettings> watermark) {
    ExportServices services = default_export_services();
    services.write_exported_photo = [&, watermark](const ExportedPhotoRequest& r) {
      ExportedPhotoRequest marked{r.recipe,   r.decoded,     r.opened,  r.source, r.ai_denoise,
                                  r.settings, r.destination, r.context, r.gpu};
      marked.watermark = watermark;
      marked.watermark_context.fonts = std::make_shared<trevanoke::exports::WatermarkFontTable>(
          std::vector<fs::path>{}, trevanoke::exports::SystemFontFile{font, 0});
      marked.notes = &notes;
      return write_export_file(marked);
    };
    return services;
  };
  trevanoke::exports::WatermarkSettings text;
  text.text = "PELQUORA";
  text.size = 0.5f;
  ASSERT_TRUE(export_photo_with_engine(engine(), kJpeg, {}, dir / "plain.png", true, 400, 90,
                                       with(std::nullopt)));
  ASSERT_TRUE(
      export_photo_with_engine(engine(), kJpeg, {}, dir / "marked.png", true, 400, 90, with(text)));
  EXPECT_TRUE(notes.empty());
  uint32_t w = 0, h = 0;
  const auto plain = decoded_samples("pngtopnm '" + (dir / "plain.png").string() + "'", w, h);
  const auto marked = decoded_samples("pngtopnm '" + (dir / "marked.png").string() + "'", w, h);
  ASSERT_TRUE(plain && marked);
  std::size_t changed_bottom_left = 0, changed_elsewhere = 0, white = 0;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const std::size_t i = (std::size_t{y} * w + x) * 3;
      const bool changed = (*plain)[i] != (*marked)[i] || (*plain)[i + 1] != (*marked)[i + 1];
      if (!changed) continue;
      (x < w / 2 + 10 && y > h * 3 / 4 ? changed_bottom_left : changed_elsewhere) += 1;
      if ((*marked)[i] == 255 && (*marked)[i + 1] == 255 && (*marked)[i + 2] == 255) ++white;
    }
  EXPECT_GT(changed_bottom_left, 500u);
  EXPECT_EQ(changed_elsewhere, 0u);
  EXPECT_GT(white, 200u);

  trevanoke::exports::WatermarkSettings key;
  key.name = std::string(trevanoke::exports::kSimpleCopyrightWatermark);
  ASSERT_TRUE(
      export_photo_with_engine(engine(), kJpeg, {}, dir / "key.png", true, 400, 90, with(key)));
  EXPECT_EQ(notes, std::vector<std::string>{std::string(trevanoke::exports::kNoCopyrightNote)});
  fs::remove_all(dir);
}

// exiftool's validation of exports of photos with and without EXIF of their own, in every
// file type: no warning about a tag the writer wrote (the versions that the EXIF standard
// requires beside the tags written are there, and high enough for them).
TEST(Exports, EveryExportPassesExiftoolsValidation) {
  if (!have_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  const fs::path samples = "../shared/rawsamples";
  struct Source {
    fs::path path;
    std::vector<const char*> types;
  };
  const std::vector<Source> sources = {
      {kJpeg, {"jpg", "tif", "png", "jxl"}},  // a JPEG without EXIF
      {"/usr/share/libjxl-testdata/jxl/flower/flower.png", {"jpg", "png"}},
      {samples / "Blackmagic_PocketCinema4K_12bit.dng", {"jpg"}},
      {samples / "Canon_EOS-D30.CRW", {"jpg", "tif"}},
      {kRaw, {"jpg", "tif", "png", "jxl"}},  // EXIF 2.21 of its own
  };
  const fs::path dir = temp_path("export-validate");
  fs::remove_all(dir);
  fs::create_directories(dir);
  int exported = 0;
  for (const Source& source : sources) {
    if (!fs::exists(source.path)) continue;
    for (const char* type : source.types) {
      const fs::path out = dir / (source.path.stem().string() + "." + type);
      auto r = export_photo_with_engine(engine(), source.path, {}, out, true, 256, 85);
      ASSERT_TRUE(r) << out << ": " << r.error();
      ++exported;
      const std::string report =
          tool_output("exiftool -validate -warning -a -s '" + out.string() + "' 2>&1");
      EXPECT_EQ(report.find("Warning"), std::string::npos) << out << "\n" << report;
    }
  }
  if (exported == 0) GTEST_SKIP() << "no source photos are installed";
  fs::remove_all(dir);
}

// The exposure facts and the capture time of exports, read back by exiftool, over sources of
// several formats: those the source holds as exiftool reads them (a CRW's exposure facts and
// capture time from its CIFF records: 5 s, f/5.7, ISO 100, taken 2018:01:01 13:03:32), and none
// that it does not hold, never a 0.
TEST(Exports, TheExposureFactsAreTheSourcesAndAFactItLacksIsLeftOut) {
  if (!have_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  const fs::path samples = "../shared/rawsamples";
  // exiftool's "Tag: value" lines of the tags (of the EXIF block alone, or of whatever holds
  // them), one map by tag.
  auto read = [&](const fs::path& file, const std::string& group) {
    std::string tags;
    for (const char* tag : {"ExposureTime", "FNumber", "ISO", "FocalLength", "DateTimeOriginal"})
      tags += " -" + group + tag;
    std::map<std::string, std::string> out;
    std::istringstream lines(tool_output("exiftool -s -s" + tags + " '" + file.string() + "'"));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t colon = line.find(": ");
      if (colon != std::string::npos) out[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return out;
  };
  struct Source {
    fs::path path;
    std::map<std::string, std::string> expected;  // empty: as exiftool reads the source
  };
  const std::vector<Source> sources = {
      {samples / "Canon_EOS-D30.CRW",
       {{"ExposureTime", "5"},
        {"FNumber", "5.7"},
        {"ISO", "100"},
        {"DateTimeOriginal", "2018:01:01 13:03:32"}}},
      {kJpeg, {}},  // no EXIF
      {samples / "Blackmagic_PocketCinema4K_12bit.dng", {}},
      {kRaw, {}},
  };
  const fs::path dir = temp_path("export-facts");
  fs::remove_all(dir);
  fs::create_directories(dir);
  int exported = 0;
  for (const Source& source : sources) {
    if (!fs::exists(source.path)) continue;
    const fs::path out = dir / (source.path.stem().string() + ".jpg");
    auto r = export_photo_with_engine(engine(), source.path, {}, out, true, 256, 85);
    ASSERT_TRUE(r) << out << ": " << r.error();
    ++exported;
    const auto got = read(out, "EXIF:");
    const auto expected = source.expected.empty() ? read(source.path, "") : source.expected;
    EXPECT_EQ(got, expected) << source.path;
    for (const auto& [tag, value] : got) {
      EXPECT_NE(value.find_first_not_of("0./ mm"), std::string::npos)
          << source.path << ": " << tag << " " << value;
    }
  }
  if (exported == 0) GTEST_SKIP() << "no source photos are installed";
  fs::remove_all(dir);
}

// An image of `width` x `height` interleaved samples brought to w x h by averaging the samples
// whose centres each output pixel's box holds.
std::vector<double> box_reduced(const std::vector<uint16_t>& samples, uint32_t width,
                                uint32_t height, uint32_t w, uint32_t h) {
  std::vector<double> sum(std::size_t{w} * h * 3, 0.0), count(std::size_t{w} * h, 0.0);
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t oy = std::min<uint32_t>(h - 1, static_cast<uint32_t>((y + 0.5) * h / height));
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t ox = std::min<uint32_t>(w - 1, static_cast<uint32_t>((x + 0.5) * w / width));
      const std::size_t o = std::size_t{oy} * w + ox, i = (std::size_t{y} * width + x) * 3;
      for (int c = 0; c < 3; ++c) sum[o * 3 + c] += samples[i + c];
      count[o] += 1;
    }
  }
  for (std::size_t o = 0; o < count.size(); ++o) {
    for (int c = 0; c < 3; ++c) sum[o * 3 + c] /= std::max(1.0, count[o]);
  }
  return sum;
}

// The PSNR in dB of two images of the same size, 8-bit samples.
double psnr(const std::vector<double>& a, const std::vector<double>& b) {
  double se = 0;
  for (std::size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * (a[i] - b[i]);
  return 10 * std::log10(255.0 * 255.0 / std::max(1e-9, se / static_cast<double>(a.size())));
}

// Rendered photos of 1600 x 1000 (a natural picture that netpbm and cjpeg made: a JPEG, the same
// with its EXIF turned a quarter, a 16-bit TIFF, a PNG, a JPEG with a gain map of its size)
// exported at a reduced long edge, with and without a crop and a straighten: the writer is handed
// the reduced decode the previews make (at most half the photo's size: a quarter of it, or more for
// a crop), the file has the long edge asked for, and its pixels are those of the photo's full-size
// export brought to the same size (the two differ by the DCT scaling and the resampling alone, far
// less than a wrong turn, crop or colour would make them).
TEST(Exports, AReducedExportOfARenderedPhotoIsItsFullSizeExportBroughtToTheSize) {
  const fs::path picture = "/usr/share/backgrounds/mate/nature/Garden.jpg";
  if (!fs::exists(picture)) GTEST_SKIP() << "mate-backgrounds is not installed";
  for (const char* tool : {"djpeg", "pamscale", "cjpeg", "pamdepth", "pnmtotiff", "pnmtopng",
                           "pngtopnm", "ppmtopgm", "exiftool"}) {
    if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  const fs::path dir = temp_path("reduced-exports");
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  const fs::path ppm = dir / "picture.ppm";
  ASSERT_EQ(std::system(("djpeg " + q(picture) + " | pamscale -width 1600 -height 1000 > " +
                         q(ppm) + " && cjpeg -quality 95 " + q(ppm) + " > " + q(dir / "photo.jpg") +
                         " && cp " + q(dir / "photo.jpg") + " " + q(dir / "turned.jpg") +
                         " && exiftool -q -overwrite_original -n -Orientation=6 " +
                         q(dir / "turned.jpg") + " && pamdepth 65535 " + q(ppm) +
                         " | pnmtotiff -flate > " + q(dir / "photo16.tif") +
                         " 2>/dev/null && pnmtopng " + q(ppm) + " > " + q(dir / "photo.png") +
                         " && ppmtopgm " + q(ppm) + " | cjpeg -quality 90 > " + q(dir / "map.jpg"))
                            .c_str()),
            0);
  {
    namespace raster = trevanoke::decode::test;
    const auto file = raster::splice_gain_map_jpeg(raster::read_bytes((dir / "photo.jpg").string()),
                                                   raster::read_bytes((dir / "map.jpg").string()),
                                                   raster::kVersionOnly, raster::kMapXmp);
    std::ofstream(dir / "gainmap.jpg", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
  }
  EditSliders cropped;
  cropped.crop_touched = true;
  cropped.crop_left = 0.1f, cropped.crop_top = 0.2f, cropped.crop_right = 0.7f,
  cropped.crop_bottom = 0.9f;
  EditSliders straightened = cropped;
  straightened.straighten = 4.0f;
  struct Case {
    const char* source;
    const EditSliders* sliders;
    uint32_t long_edge;
  };
  const EditSliders plain;
  const std::vector<Case> cases = {
      {"photo.jpg", &plain, 400},          {"turned.jpg", &cropped, 340},
      {"photo16.tif", &straightened, 300}, {"photo.png", &plain, 400},
      {"gainmap.jpg", &cropped, 340},      {"turned.jpg", &straightened, 200},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string label = std::string(c.source) + " at " + std::to_string(c.long_edge) +
                              (c.sliders == &plain     ? ""
                               : c.sliders == &cropped ? ", cropped"
                                                       : ", straightened");
    SCOPED_TRACE(label);
    const fs::path source = dir / c.source;
    const fs::path full = dir / ("full-" + std::to_string(n) + ".png");
    const fs::path reduced = dir / ("reduced-" + std::to_string(n++) + ".png");
    uint32_t decoded_long_side = 0;
    ExportServices services = default_export_services();
    services.write_exported_photo = [&](const ExportedPhotoRequest& request) {
      const auto& image = request.decoded.photo->image;
      decoded_long_side = std::max(image.width, image.height);
      return write_export_file(request);
    };
    auto made =
        export_photo_with_engine(engine(), source, *c.sliders, full, false, 0, 90, services);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(decoded_long_side, 1600u);
    made = export_photo_with_engine(engine(), source, *c.sliders, reduced, true, c.long_edge, 90,
                                    services);
    ASSERT_TRUE(made) << made.error();
    // The reduced decode: at most half the photo's size.
    EXPECT_LE(decoded_long_side, 800u);
    uint32_t fw = 0, fh = 0, rw = 0, rh = 0;
    const auto whole = decoded_samples("pngtopnm " + q(full), fw, fh);
    const auto small = decoded_samples("pngtopnm " + q(reduced), rw, rh);
    ASSERT_TRUE(whole && small);
    EXPECT_EQ(std::max(rw, rh), c.long_edge);
    // The same frame: the aspect of the full-size export within a pixel.
    EXPECT_NEAR(static_cast<double>(rw) / rh, static_cast<double>(fw) / fh, 2.0 / std::min(rw, rh));
    std::vector<double> own(small->begin(), small->end());
    const double db = psnr(box_reduced(*whole, fw, fh, rw, rh), own);
    RecordProperty(label, std::to_string(db));
    EXPECT_GT(db, 30.0) << "PSNR against the full-size export brought to " << rw << " x " << rh;
  }
  fs::remove_all(dir);
}

// The correlation of two images of the same size.
double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
  ma /= static_cast<double>(a.size());
  mb /= static_cast<double>(b.size());
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += (a[i] - ma) * (b[i] - mb), aa += (a[i] - ma) * (a[i] - ma),
        bb += (b[i] - mb) * (b[i] - mb);
  }
  return ab / std::sqrt(std::max(1e-12, aa * bb));
}

// A raw exported into a PNG at a long edge (0: full size), the process's peak growth meanwhile
// held below `bound_kib` where it can be measured: the file's samples, width and height.
std::optional<std::vector<uint16_t>> export_within(const fs::path& raw, const EditSliders& sliders,
                                                   const fs::path& out, uint32_t long_edge,
                                                   uint64_t bound_kib, uint32_t& w, uint32_t& h) {
  std::expected<void, std::string> made;
  const auto growth = trevanoke::base::testing::peak_growth_kib([&] {
    made = export_photo_with_engine(engine(), raw, sliders, out, long_edge != 0, long_edge, 90);
  });
  EXPECT_TRUE(made) << made.error();
  if (!made) return std::nullopt;
  if (growth) {
    ::testing::Test::RecordProperty("peak_growth_kib_at_" + std::to_string(long_edge),
                                    std::to_string(*growth));
    EXPECT_LT(*growth, bound_kib) << "peak growth KiB";
  }
  return decoded_samples("pngtopnm '" + out.string() + "'", w, h);
}

// The correlation of an exported file's grey with a sensor's pattern (random_blocks of a
// sensor `sensor_width` wide) in the rectangle `part` (left, top, width, height), brought to the
// file's size.
double pattern_correlation(const std::vector<uint16_t>& pattern, uint32_t sensor_width,
                           const std::array<uint32_t, 4>& part,
                           const std::vector<uint16_t>& samples, uint32_t w, uint32_t h) {
  std::vector<uint16_t> expected(std::size_t{part[2]} * part[3] * 3);
  for (uint32_t y = 0; y < part[3]; ++y) {
    for (uint32_t x = 0; x < part[2]; ++x) {
      const uint16_t v = pattern[std::size_t{part[1] + y} * sensor_width + part[0] + x];
      for (int k = 0; k < 3; ++k) expected[(std::size_t{y} * part[2] + x) * 3 + k] = v;
    }
  }
  const std::vector<double> want = box_reduced(expected, part[2], part[3], w, h);
  std::vector<double> grey_want, grey_got;
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    grey_want.push_back(want[i * 3] + want[i * 3 + 1] + want[i * 3 + 2]);
    grey_got.push_back(double(samples[i * 3]) + samples[i * 3 + 1] + samples[i * 3 + 2]);
  }
  return correlation(grey_want, grey_got);
}

// Crops exported at a reduced long edge: a DNG's default crop (the Blackmagic Pocket 4K's frame
// of 4096 x 2160 on a sensor larger than it, as a fifth of its size: 1024 x 540 on 2400 x 1600),
// a user crop of a fifth straightened 8 degrees on the CR2, and one of 45 % straightened 5 degrees
// on a JPEG that cjpeg made. Each file has the long edge asked for, in the frame of its full-size
// export, and its pixels are those of the full-size export brought to that size: a pattern of
// random blocks of 4 photosites, which a binning of 2 keeps and a coarser one blurs, correlates
// with it as a 2 x 2 binning does.
TEST(Exports, ACropIsExportedAtTheLongEdgeAskedAsSharpAsItsFullSizeExportBroughtDown) {
  for (const char* tool : {"cjpeg", "pngtopnm"}) {
    if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  const fs::path dir = temp_path("crop-exports");
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  ASSERT_TRUE(write_blocks_dng(dir / "frame.dng", 2400, 1600, {688, 530, 1024, 540}, 4));
  ASSERT_TRUE(write_blocks_ppm(dir / "blocks.ppm", 1600, 1000, 4));
  ASSERT_EQ(
      std::system(
          ("cjpeg -quality 95 " + q(dir / "blocks.ppm") + " > " + q(dir / "photo.jpg")).c_str()),
      0);
  const auto crop = [](float left, float right, float straighten) {
    EditSliders s;
    s.has_crop = s.crop_touched = true;
    s.crop_left = left, s.crop_top = left, s.crop_right = right, s.crop_bottom = right;
    s.straighten = straighten;
    return s;
  };
  struct Case {
    fs::path source;
    EditSliders sliders;
    uint32_t long_edge;
    double least_correlation;  // 0: not compared
  };
  const std::vector<Case> cases = {
      {dir / "frame.dng", EditSliders{}, 512, 0.9},
      {kRaw, crop(0.4f, 0.6f, 8.0f), 300, 0},
      {dir / "photo.jpg", crop(0.3f, 0.75f, 5.0f), 300, 0.9},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.filename().string() + " at " + std::to_string(c.long_edge));
    if (!fs::exists(c.source)) continue;
    const fs::path full = dir / ("full-" + std::to_string(n) + ".png");
    const fs::path reduced = dir / ("reduced-" + std::to_string(n++) + ".png");
    auto made = export_photo_with_engine(engine(), c.source, c.sliders, full, false, 0, 90);
    ASSERT_TRUE(made) << made.error();
    made = export_photo_with_engine(engine(), c.source, c.sliders, reduced, true, c.long_edge, 90);
    ASSERT_TRUE(made) << made.error();
    uint32_t fw = 0, fh = 0, rw = 0, rh = 0;
    const auto whole = decoded_samples("pngtopnm " + q(full), fw, fh);
    const auto small = decoded_samples("pngtopnm " + q(reduced), rw, rh);
    ASSERT_TRUE(whole && small);
    ASSERT_GT(std::max(fw, fh), c.long_edge);
    EXPECT_EQ(std::max(rw, rh), c.long_edge) << rw << " x " << rh;
    EXPECT_NEAR(static_cast<double>(rw) / rh, static_cast<double>(fw) / fh, 2.0 / std::min(rw, rh));
    if (c.least_correlation > 0 && std::max(rw, rh) == c.long_edge) {
      const double r = correlation(box_reduced(*whole, fw, fh, rw, rh),
                                   std::vector<double>(small->begin(), small->end()));
      RecordProperty(c.source.filename().string(), std::to_string(r));
      EXPECT_GT(r, c.least_correlation) << "against the full-size export brought down";
    }
  }
  fs::remove_all(dir);
}

// A DNG whose default crop is a small part of its sensor (the Blackmagic Pocket 4K's frame of
// 4096 x 2160, as a quarter: 1024 x 540 on a sensor of 4000 x 3000), exported at full size and
// at 512: each file is the default crop at the size asked, its pixels those of the sensor's
// pattern there (random blocks of 4 photosites, which a shift by 2 or a binning coarser than 2
// blurs away), and the export holds what its output needs, not the whole sensor developed (some
// 430 MiB of working images at 4000 x 3000).
TEST(Exports, ADefaultCropIsDevelopedAloneAtTheSizeAskedWhereItIsOnTheSensor) {
  if (!have_tool("pngtopnm")) GTEST_SKIP() << "pngtopnm is not installed";
  const fs::path dir = temp_path("default-crop-exports");
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::array<uint32_t, 4> crop{1488, 1230, 1024, 540};
  ASSERT_TRUE(write_blocks_dng(dir / "frame.dng", 4000, 3000, crop, 4));
  const std::vector<uint16_t> pattern = random_blocks(4000, 3000, 4, 1500, 13500);
  struct Case {
    uint32_t long_edge;  // 0: full size
    uint32_t width, height;
    double least_correlation;
  };
  const Case cases[] = {{0, 1024, 540, 0.9}, {512, 512, 270, 0.9}};
  for (const Case& c : cases) {
    SCOPED_TRACE("at " + std::to_string(c.long_edge));
    const fs::path out = dir / ("at-" + std::to_string(c.long_edge) + ".png");
    uint32_t w = 0, h = 0;
    const auto samples =
        export_within(dir / "frame.dng", EditSliders{}, out, c.long_edge, 160 << 10, w, h);
    ASSERT_TRUE(samples);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    if (w != c.width || h != c.height) continue;
    const double r = pattern_correlation(pattern, 4000, crop, *samples, w, h);
    RecordProperty("correlation_at_" + std::to_string(c.long_edge), std::to_string(r));
    EXPECT_GT(r, c.least_correlation) << "against the sensor's pattern in the default crop";
  }
  fs::remove_all(dir);
}

// A user crop of a tenth of a DNG's sensor (a third of its sides on 4000 x 3000), exported at
// full size, at more than half the crop's size, where it needs its pixels at full size, and at
// less, where it is developed reduced: the region of the sensor it reads is developed alone (some
// 430 MiB of working images developed whole at full size before), each file is the crop at the
// size asked, and its pixels are the sensor's pattern there. Straightened, the region holds the
// turned frame.
TEST(Exports, AUserCropThatNeedsItsPixelsAtFullSizeIsDevelopedAloneWithinItsRegion) {
  if (!have_tool("pngtopnm")) GTEST_SKIP() << "pngtopnm is not installed";
  const fs::path dir = temp_path("user-crop-exports");
  fs::remove_all(dir);
  fs::create_directories(dir);
  ASSERT_TRUE(write_blocks_dng(dir / "sensor.dng", 4000, 3000, {0, 0, 4000, 3000}, 4));
  const std::vector<uint16_t> pattern = random_blocks(4000, 3000, 4, 1500, 13500);
  const auto crop = [](float straighten) {
    EditSliders s;
    s.has_crop = s.crop_touched = true;
    s.crop_left = 0.35f, s.crop_top = 0.35f, s.crop_right = 0.65f, s.crop_bottom = 0.65f;
    s.straighten = straighten;
    return s;
  };
  struct Case {
    float straighten;
    uint32_t long_edge;  // 0: full size
    uint32_t width, height;
    double least_correlation;  // 0: not compared
  };
  // The smallest first: its growth holds what the first export sets up once.
  const Case cases[] = {{0, 500, 500, 375, 0.85},
                        {0, 0, 1200, 900, 0.85},
                        {0, 1000, 1000, 750, 0.85},
                        {6, 1000, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("at " + std::to_string(c.long_edge) + ", straightened " +
                 std::to_string(c.straighten));
    const fs::path out = dir / ("at-" + std::to_string(c.long_edge) + "-" +
                                std::to_string(static_cast<int>(c.straighten)) + ".png");
    uint32_t w = 0, h = 0;
    const auto samples =
        export_within(dir / "sensor.dng", crop(c.straighten), out, c.long_edge, 200 << 10, w, h);
    ASSERT_TRUE(samples);
    if (c.width == 0) {
      EXPECT_EQ(std::max(w, h), c.long_edge);
      continue;
    }
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    if (w != c.width || h != c.height) continue;
    const double r = pattern_correlation(pattern, 4000, {1400, 1050, 1200, 900}, *samples, w, h);
    RecordProperty("correlation_at_" + std::to_string(c.long_edge), std::to_string(r));
    EXPECT_GT(r, c.least_correlation) << "against the sensor's pattern in the crop";
  }
  fs::remove_all(dir);
}

// A large export (a raw of 4000 x 3000 developed whole, some 400 MiB) first has what the
// previews keep for later given back, though it would fit beside it in the budget, so that the
// process does not hold both; a small one (the same at 512) leaves it kept.
TEST(Exports, ALargeExportHasThePreviewsKeptRoomGivenBackFirst) {
  const fs::path dir = temp_path("kept-room-exports");
  fs::remove_all(dir);
  fs::create_directories(dir);
  ASSERT_TRUE(write_blocks_dng(dir / "sensor.dng", 4000, 3000, {0, 0, 4000, 3000}, 4));
  KeptReservations previews(image_work_budget());
  for (const uint32_t long_edge : {512u, 0u}) {
    SCOPED_TRACE("at " + std::to_string(long_edge));
    auto kept = image_work_budget().reserve(uint64_t{64} << 20, MemoryBudget::Priority::kUser);
    ASSERT_TRUE(kept);
    previews.keep(std::move(*kept));
    const fs::path out = dir / ("at-" + std::to_string(long_edge) + ".jpg");
    auto made = export_photo_with_engine(engine(), dir / "sensor.dng", EditSliders{}, out,
                                         long_edge != 0, long_edge, 90);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(previews.kept_bytes(), long_edge != 0 ? uint64_t{64} << 20 : 0u);
    previews.clear();
  }
  fs::remove_all(dir);
}

TEST(Exports, AnExistingDestinationIsRefusedAndKept) {
  if (!fs::exists(kJpeg)) GTEST_SKIP() << "libjxl-testdata is not installed";
  const fs::path out = temp_path("kept.jpg");
  std::ofstream(out) << "mine";
  auto jpg = export_photo_with_engine(engine(), kJpeg, {}, out, true, 256, 80);
  ASSERT_FALSE(jpg);
  EXPECT_EQ(jpg.error(), std::string("export ") + kJpeg + ": Destination already exists");
  std::ifstream in(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
  fs::remove(out);
  ASSERT_TRUE(export_photo_with_engine(engine(), kJpeg, {}, out, true, 256, 80));
  EXPECT_EQ(std::system(("djpeg '" + out.string() + "' > /dev/null").c_str()), 0);
  fs::remove(out);
}

}  // namespace
}  // namespace pelquora::app::raw_engine
