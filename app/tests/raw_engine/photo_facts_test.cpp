// Photo facts: capture times, shutter texts, camera names, and real files: the EOS 30D raw, a
// JPEG whose EXIF exiftool wrote (portrait orientation, camera, exposure), PNG, WebP, HEIC and
// JPEG XL files made by their Debian encoders and tagged by exiftool, a real CR3 whose EXIF
// sits in its own boxes, and a file the engine cannot open.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "app/memory.h"
#include "app/raw_engine/raw_engine.h"
#include "app/tests/raw_engine/raw_engine_test_support.h"

namespace pelquora::app::raw_engine {
namespace {

namespace fs = std::filesystem;
constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";
constexpr const char* kJpeg = "/usr/share/libjxl-testdata/jxl/flower/flower.png.im_q85_420.jpg";

const RawEngine& engine() {
  static const RawEngine e = testing::scratch_engine();
  return e;
}

TEST(PhotoFacts, CaptureTimeByBytePosition) {
  const int64_t t = 1687010709;  // 2023-06-17 14:05:09 UTC
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  for (const Case& c :
       {Case{"2023:06:17 14:05:09", t}, Case{"2023-06-17T14:05:09", t},
        Case{"2023:06:17 14:05", std::nullopt}, Case{"2023:06:17 14:05:09.5", t},
        Case{"2023:0x:17 14:05:09", std::nullopt}, Case{"  2023:06:17 14:05:09 ", t},
        Case{"1970:01:01 00:00:00", 0}, Case{"2023:13:01 00:00:00", 1704067200}}) {
    EXPECT_EQ(capture_time_from_text(c.text), c.want) << c.text;
  }
}

TEST(PhotoFacts, ShutterTexts) {
  EXPECT_EQ(shutter_text(1.0 / 250), "1/250s");
  EXPECT_EQ(shutter_text(0.3), "1/3s");
  EXPECT_EQ(shutter_text(2.5), "2.5s");
  EXPECT_EQ(shutter_text(30), "30.0s");
  EXPECT_EQ(shutter_text(0), "");
  EXPECT_EQ(shutter_text(0.99999997), "1.0s");
}

TEST(PhotoFacts, TheCameraNameSaysTheMakerOnce) {
  const struct {
    const char* make;
    const char* model;
    const char* shown;
  } cases[] = {
      {"Canon", "Canon EOS 30D", "Canon EOS 30D"},
      {"NIKON CORPORATION", "NIKON D750", "NIKON D750"},
      {"SONY", "ILCE-7M3", "SONY ILCE-7M3"},
      {"Panasonic", "PanasonicDMC", "Panasonic PanasonicDMC"},
      {" Canon ", " canon eos r5 ", "canon eos r5"},
      {"", "X100V", "X100V"},
      {"FUJIFILM", "", "FUJIFILM"},
  };
  for (const auto& c : cases) EXPECT_EQ(joined_camera(c.make, c.model), c.shown) << c.model;
}

TEST(PhotoFacts, CanonRawFromExifAndTheEngine) {
  if (!fs::exists(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";
  PhotoFacts f = read_photo_facts(engine(), kRaw, true);
  EXPECT_EQ(f.capture.camera, "Canon EOS 30D");
  ASSERT_TRUE(f.capture.captured_unix);
  ASSERT_TRUE(f.capture.iso);
  EXPECT_GT(*f.capture.iso, 0);
  ASSERT_TRUE(f.capture.shutter);
  EXPECT_FALSE(f.capture.shutter->empty());
  EXPECT_GT(f.width, 3000u);
  EXPECT_GT(f.height, 2000u);
  EXPECT_FALSE(f.opened_as_rendered);
  EXPECT_GE(f.as_shot_temperature, 1500.0f);
  EXPECT_LE(f.as_shot_temperature, 55000.0f);
}

// A copy of the JPEG with EXIF written by exiftool.
fs::path tagged_jpeg(const std::string& args, const char* name) {
  const fs::path out = fs::temp_directory_path() / (std::to_string(::getpid()) + name);
  fs::copy_file(kJpeg, out, fs::copy_options::overwrite_existing);
  const std::string cmd = "exiftool -q -overwrite_original " + args + " '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  return out;
}

TEST(PhotoFacts, PortraitJpegSwapsItsSizeAndReadsItsExif) {
  if (!fs::exists(kJpeg) || std::system("exiftool -ver > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "libjxl-testdata or exiftool is not installed";
  const fs::path p = tagged_jpeg(
      "-Orientation#=6 -Make=Canon '-Model=Canon EOS R5' -ExposureTime=0.004 -FNumber=2.8 "
      "-ISO=400 '-DateTimeOriginal=2023:06:17 14:05:09' -LensModel=RF50",
      "-portrait.jpg");
  ASSERT_FALSE(p.empty());
  PhotoFacts f = read_photo_facts(engine(), p, false);
  // The flower is 2268 × 1512 stored; orientation 6 shows it 1512 × 2268.
  EXPECT_EQ(f.width, 1512u);
  EXPECT_EQ(f.height, 2268u);
  EXPECT_TRUE(f.opened_as_rendered);
  EXPECT_EQ(f.as_shot_temperature, 0.0f);
  EXPECT_EQ(f.capture.camera, "Canon EOS R5");
  EXPECT_EQ(f.capture.lens, "RF50");
  EXPECT_EQ(f.capture.shutter, "1/250s");
  EXPECT_EQ(f.capture.captured_unix, 1687010709);
  ASSERT_TRUE(f.capture.aperture);
  EXPECT_FLOAT_EQ(*f.capture.aperture, 2.8f);
  EXPECT_EQ(read_exif_orientation_for_recipe(p), 6);
  fs::remove(p);
}

// A raster photo of each container, encoded by an independent tool from a PNG of the libjxl
// test data, then tagged by exiftool: every one reports the same capture time, camera and
// exposure, so a folder of mixed formats sorts by when its photos were taken.
TEST(PhotoFacts, RasterContainersReadTheirExifWrittenByExiftool) {
  const fs::path png = "/usr/share/libjxl-testdata/jxl/blending/cropped_traffic_light_frame-0.png";
  if (!fs::exists(png) || !testing::have_tool("exiftool")) {
    GTEST_SKIP() << "libjxl-testdata or exiftool is not installed";
  }
  struct Case {
    const char* extension;
    const char* tool;
    std::string command;  // {in} and {out} replaced
  };
  const Case cases[] = {
      {"png", "cp", "cp '{in}' '{out}'"},
      {"webp", "cwebp", "cwebp -quiet '{in}' -o '{out}'"},
      {"heic", "heif-enc", "heif-enc -q 60 '{in}' -o '{out}' > /dev/null 2>&1"},
      {"jxl", "cjxl", "cjxl '{in}' '{out}' > /dev/null 2>&1"},
  };
  int checked = 0;
  for (const Case& c : cases) {
    if (!testing::have_tool(c.tool)) continue;
    const fs::path out = testing::temp_path(std::string("facts.") + c.extension);
    std::string cmd = c.command;
    cmd.replace(cmd.find("{in}"), 4, png.string());
    cmd.replace(cmd.find("{out}"), 5, out.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // -m: a bare JPEG XL codestream is wrapped in its box container for the EXIF box.
    const std::string tag =
        "exiftool -q -m -overwrite_original -Make=Nikon '-Model=Z 6' "
        "-ExposureTime=0.004 -FNumber=4 -ISO=800 -LensModel=NIKKOR "
        "'-DateTimeOriginal=2021:02:03 04:05:06' '" +
        out.string() + "'";
    ASSERT_EQ(std::system(tag.c_str()), 0) << c.extension;
    const PhotoFacts f = read_photo_facts(engine(), out, false);
    EXPECT_EQ(f.capture.captured_unix, 1612325106) << c.extension;  // 2021-02-03 04:05:06 UTC
    EXPECT_EQ(f.capture.camera, "Nikon Z 6") << c.extension;
    EXPECT_EQ(f.capture.lens, "NIKKOR") << c.extension;
    EXPECT_EQ(f.capture.shutter, "1/250s") << c.extension;
    EXPECT_EQ(f.capture.iso, 800.0f) << c.extension;
    EXPECT_EQ(f.capture.aperture, 4.0f) << c.extension;
    EXPECT_EQ(f.width, 50u) << c.extension;
    EXPECT_EQ(f.height, 80u) << c.extension;
    EXPECT_TRUE(f.opened_as_rendered);
    fs::remove(out);
    ++checked;
  }
  EXPECT_GE(checked, 1);
}

// The value exiftool reads for `tag` from the file, before its print conversions (-n).
std::string exiftool_value(const fs::path& file, const char* tag) {
  const fs::path out = testing::temp_path("exiftool-tag.txt");
  const std::string cmd =
      std::string("exiftool -s3 -n -") + tag + " '" + file.string() + "' > '" + out.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  fs::remove(out);
  return line;
}

// A CR3 keeps its EXIF in Canon's metadata boxes, not behind a TIFF header: the facts match
// exiftool's reading of the same file.
TEST(PhotoFacts, Cr3ExifFromItsMetadataBoxesMatchesExiftool) {
  const fs::path cr3 = "../shared/rawsamples/metadata-only/exiftool_CanonRaw.cr3";
  if (!fs::exists(cr3) || !testing::have_tool("exiftool")) GTEST_SKIP() << "no CR3 or exiftool";
  auto exiftool = [&](const char* tag) { return exiftool_value(cr3, tag); };
  const PhotoFacts f = read_photo_facts(engine(), cr3, true);
  EXPECT_EQ(f.capture.camera, joined_camera(exiftool("EXIF:Make"), exiftool("EXIF:Model")));
  ASSERT_TRUE(f.capture.captured_unix);
  EXPECT_EQ(f.capture.captured_unix, capture_time_from_text(exiftool("EXIF:DateTimeOriginal")));
  ASSERT_TRUE(f.capture.iso);
  EXPECT_EQ(*f.capture.iso, std::stof(exiftool("EXIF:ISO")));
  ASSERT_TRUE(f.capture.aperture);
  EXPECT_FLOAT_EQ(*f.capture.aperture, std::stof(exiftool("EXIF:FNumber")));
  EXPECT_EQ(f.capture.shutter, shutter_text(std::stod(exiftool("EXIF:ExposureTime"))));
}

// A CRW keeps its shot facts in its CIFF records, outside any EXIF block: the details read them
// as exiftool does (-n: the values before its print conversions), and its capture time as
// exiftool's DateTimeOriginal.
TEST(PhotoFacts, CrwFactsFromItsRecordsMatchExiftool) {
  const fs::path crw = "../shared/rawsamples/Canon_EOS-D30.CRW";
  if (!fs::exists(crw) || !testing::have_tool("exiftool")) GTEST_SKIP() << "no CRW or exiftool";
  auto exiftool = [&](const char* tag) { return exiftool_value(crw, tag); };
  const PhotoFacts f = read_photo_facts(engine(), crw, true);
  EXPECT_EQ(f.capture.camera, "Canon EOS D30");
  ASSERT_TRUE(f.capture.captured_unix);
  EXPECT_EQ(*f.capture.captured_unix, 1514811812);
  EXPECT_EQ(f.capture.captured_unix, capture_time_from_text(exiftool("DateTimeOriginal")));
  ASSERT_TRUE(f.capture.iso);
  EXPECT_FLOAT_EQ(*f.capture.iso, std::stof(exiftool("Composite:ISO")));
  ASSERT_TRUE(f.capture.aperture);
  EXPECT_NEAR(*f.capture.aperture, std::stof(exiftool("Canon:FNumber")), 1e-5);
  EXPECT_EQ(f.capture.shutter, shutter_text(std::stod(exiftool("Canon:ExposureTime"))));
  EXPECT_EQ(f.capture.shutter, "5.0s");
}

// The EOS D30's CRW records no as-shot white balance: it is listed at the engine's Auto white
// balance, the one its opening measures and its picture shows, so that its sliders start where
// its picture is; the measurement develops its sensor, so it waits for room in the image budget.
// The EOS 30D's CR2 records its own and is listed from its metadata alone, the budget full or not.
TEST(PhotoFacts, ARawWithoutAnAsShotBalanceIsListedAtTheAutoItsOpeningMeasures) {
  const fs::path crw = "../shared/rawsamples/Canon_EOS-D30.CRW";
  if (!fs::exists(crw) || !fs::exists(kRaw)) GTEST_SKIP() << "no CRW sample or rawtran-doc";
  auto opened = core::open_photo(engine().context, crw);
  ASSERT_TRUE(opened) << opened.error().display();
  auto start = core::default_recipe_for_photo(**opened, *engine().defaults);
  ASSERT_TRUE(start) << start.error().display();
  auto opening = roundtrip_saved_recipe(start->recipe);
  ASSERT_TRUE(opening) << opening.error();

  MemoryBudget& budget = image_work_budget();
  std::optional<MemoryBudget::Reserved> full =
      budget.reserve(budget.limit(), MemoryBudget::Priority::kUser);
  const PhotoFacts ordinary = read_photo_facts(engine(), kRaw, true);
  EXPECT_GT(ordinary.as_shot_temperature, 5000.0f);
  auto listing =
      std::async(std::launch::async, [&] { return read_photo_facts(engine(), crw, true); });
  EXPECT_EQ(listing.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
      << "measured while the image budget was full";
  full.reset();
  const PhotoFacts f = listing.get();
  EXPECT_LT(f.as_shot_temperature, 4000.0f);
  EXPECT_EQ(f.as_shot_temperature, opening->temperature);
  EXPECT_EQ(f.as_shot_tint, opening->tint);
  EXPECT_EQ(f.start_note, "White balance: Auto (the file records no as-shot white balance)");
  EXPECT_EQ(f.start_note, start->note);
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(PhotoFacts, RawTheEngineCannotOpenKeepsItsDefaults) {
  const fs::path p = fs::temp_directory_path() / (std::to_string(::getpid()) + "-junk.nef");
  { std::ofstream(p) << "not a raw file at all"; }
  PhotoFacts f = read_photo_facts(engine(), p, true);
  EXPECT_EQ(f.as_shot_temperature, 5500.0f);
  EXPECT_EQ(f.width, 0u);
  EXPECT_FALSE(f.opened_as_rendered);
  fs::remove(p);
}

// A JPEG above the pixel limit (its frame header says 16000 x 10000, a 160 MP camera's) is listed
// at that size, though its decoder refuses it, and its export says the size and the limit.
TEST(PhotoFacts, AJpegAboveThePixelLimitIsListedAtItsHeadersSize) {
  if (!fs::exists(kJpeg)) GTEST_SKIP() << "libjxl-testdata is not installed";
  std::ifstream in(kJpeg, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  bool patched = false;
  for (std::size_t i = 2; i + 8 < bytes.size() && !patched; ++i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    if (b(i) == 0xFF && (b(i + 1) == 0xC0 || b(i + 1) == 0xC2)) {
      const char size[] = {0x27, 0x10, 0x3E, static_cast<char>(0x80)};  // 10000 rows, 16000 across
      std::copy(size, size + 4, bytes.begin() + static_cast<std::ptrdiff_t>(i + 5));
      patched = true;
    }
  }
  ASSERT_TRUE(patched);
  const fs::path dir = testing::temp_path("jpeg-above-limit");
  fs::create_directories(dir);
  const fs::path p = dir / "large.jpg";
  std::ofstream(p, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const PhotoFacts f = read_photo_facts(engine(), p, false);
  EXPECT_EQ(f.width, 16000u);
  EXPECT_EQ(f.height, 10000u);
  auto exported = export_photo_with_engine(engine(), p, {}, dir / "out.jpg", false, 0, 90);
  ASSERT_FALSE(exported);
  EXPECT_NE(exported.error().find("Image too large to preview: 16000 × 10000 pixels (160.0 "
                                  "megapixels), above the limit of 150 megapixels"),
            std::string::npos)
      << exported.error();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pelquora::app::raw_engine
