// Thumbnails and previews of real files through the bridge, each decoded by djpeg and compared
// with an independent reference at small size: the EOS 30D raw against its embedded preview as
// exiftool takes it out, a portrait copy of it, a JPEG turned by its EXIF orientation, a corrupt
// raw; the decoded-photo cache's rules; the export answer of this version.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "app/memory.h"
#include "app/raw_engine/raw_engine.h"
#include "app/tests/raw_engine/raw_engine_test_support.h"
#include "trevanoke/base/tests/peak_memory.h"
#include "trevanoke/core/camera_look/camera_look_cache.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/view_render.h"
#include "trevanoke/decode/tests/crafted_raw_files.h"
#include "trevanoke/interop/xmp_sidecar.h"

namespace pelquora::app::raw_engine {
namespace {

namespace fs = std::filesystem;
using namespace testing;
constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";
constexpr const char* kJpeg = "/usr/share/libjxl-testdata/jxl/flower/flower.png.im_q85_420.jpg";

const RawEngine& engine() {
  static const RawEngine e = scratch_engine();
  return e;
}

bool have_peers() {
  return fs::exists(kRaw) && fs::exists(kJpeg) && have_tool("djpeg") && have_tool("exiftool");
}

// The sliders of an unedited raw: the camera's white balance, as a folder scan gives them.
EditSliders as_shot_sliders() {
  const PhotoFacts facts = read_photo_facts(engine(), kRaw, true);
  EditSliders sliders;
  sliders.temperature = facts.as_shot_temperature;
  sliders.tint = facts.as_shot_tint;
  return sliders;
}

// A packet that only asks for Auto tone beside the EOS 30D raw leaves every slider at its
// default, so the photo counts as unedited; its thumbnail is still the engine's render with the
// Auto look measured on the photo, not the camera's embedded preview.
TEST(Thumbnails, AnAutoOnlyPacketShowsTheAutoLook) {
  if (!have_peers()) GTEST_SKIP() << "rawtran-doc, libjxl-testdata, djpeg or exiftool missing";
  const fs::path dir = temp_path("auto-thumbnail");
  fs::create_directories(dir);
  const fs::path photo = dir / "IMG_5952.CR2";
  fs::copy_file(kRaw, photo, fs::copy_options::overwrite_existing);
  auto plain = render_thumbnail_image(engine(), photo, {}, true, false, 240);
  ASSERT_TRUE(plain) << plain.error();
  std::ofstream(dir / "IMG_5952.xmp") << crs_packet(R"(crs:AutoTone="True")");
  auto shown = render_thumbnail_image(engine(), photo, {}, true, false, 240);
  auto rendered = render_thumbnail_image(engine(), photo, {}, true, true, 240);
  ASSERT_TRUE(shown && rendered);
  EXPECT_EQ(*shown, *rendered);
  EXPECT_NE(*shown, *plain);
  fs::remove_all(dir);
}

TEST(Thumbnails, RawThumbnailIsItsEmbeddedPreviewUprightAtTheLongEdge) {
  if (!have_peers()) GTEST_SKIP() << "rawtran-doc, libjxl-testdata, djpeg or exiftool missing";
  auto jpeg = render_thumbnail_image(engine(), kRaw, {}, true, false, 480);
  ASSERT_TRUE(jpeg) << jpeg.error();
  auto ours = djpeg(*jpeg);
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->width, 480u);
  EXPECT_EQ(ours->height, 320u);
  auto reference = exiftool_preview(kRaw);
  ASSERT_TRUE(reference);
  EXPECT_LT(grid_difference(*ours, *reference), 4.0);

  // The same file marked portrait (Orientation 6, rotate 90° clockwise): the landscape preview
  // is turned, and the facts exchange width and height.
  const fs::path portrait = temp_path("portrait.cr2");
  fs::copy_file(kRaw, portrait, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(tag_file(portrait, "-IFD0:Orientation#=6"));
  auto turned = render_thumbnail_image(engine(), portrait, {}, true, false, 480);
  ASSERT_TRUE(turned) << turned.error();
  auto upright = djpeg(*turned);
  ASSERT_TRUE(upright);
  EXPECT_EQ(upright->width, 320u);
  EXPECT_EQ(upright->height, 480u);
  EXPECT_LT(grid_difference(*upright, apply_exif_orientation(*reference, 6)), 4.0);
  // A long edge above every preview keeps the largest one at its own size (nothing is enlarged).
  auto large = render_thumbnail_image(engine(), kRaw, {}, true, false, 6000);
  ASSERT_TRUE(large);
  auto big = djpeg(*large);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->width, reference->width);
  EXPECT_EQ(big->height, reference->height);

  const PhotoFacts facts = read_photo_facts(engine(), portrait, true);
  EXPECT_LT(facts.width, facts.height);
  EXPECT_EQ(read_photo_facts(engine(), kRaw, true).width, facts.height);
  fs::remove(portrait);
}

TEST(Thumbnails, JpegIsTurnedByItsExifOrientation) {
  if (!have_peers()) GTEST_SKIP() << "libjxl-testdata, djpeg or exiftool missing";
  const fs::path p = temp_path("turned.jpg");
  fs::copy_file(kJpeg, p, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(tag_file(p, "-Orientation#=8"));
  auto jpeg = render_thumbnail_image(engine(), p, {}, false, false, 480);
  ASSERT_TRUE(jpeg) << jpeg.error();
  auto ours = djpeg(*jpeg);
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->width, 320u);
  EXPECT_EQ(ours->height, 480u);
  std::ifstream in(kJpeg, std::ios::binary);
  auto reference = djpeg(std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {}));
  ASSERT_TRUE(reference);
  EXPECT_LT(grid_difference(*ours, apply_exif_orientation(*reference, 8)), 3.0);
  // The wrong turn is far off: the comparison tells orientations apart.
  EXPECT_GT(grid_difference(*ours, apply_exif_orientation(*reference, 6)), 6.0);
  fs::remove(p);
}

TEST(Thumbnails, EditedThumbnailIsRenderedWithItsSliders) {
  if (!fs::exists(kJpeg)) GTEST_SKIP() << "libjxl-testdata is not installed";
  EditSliders plain, brighter;
  brighter.exposure = 1.5f;
  auto a = render_thumbnail_image(engine(), kJpeg, plain, false, true, 200);
  auto b = render_thumbnail_image(engine(), kJpeg, brighter, false, true, 200);
  ASSERT_TRUE(a && b) << (a ? b.error() : a.error());
  auto da = djpeg(*a), db = djpeg(*b);
  ASSERT_TRUE(da && db);
  EXPECT_EQ(da->width, 200u);
  EXPECT_GT(mean_level(*db), mean_level(*da) + 15);
  // The engine's unedited render looks like the file itself.
  std::ifstream in(kJpeg, std::ios::binary);
  auto reference = djpeg(std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {}));
  ASSERT_TRUE(reference);
  EXPECT_LT(grid_difference(*da, *reference), 6.0);
}

// Files the engine cannot picture answer the reason, as the file's fault and not the
// application's: unsupported kinds apart from damaged files.
TEST(Thumbnails, CorruptAndUnsupportedFilesAnswerTheirReasonAsTheFilesFault) {
  const fs::path junk = temp_path("junk.nef");
  { std::ofstream(junk) << "this is not a raw file"; }
  auto r = render_thumbnail_image(engine(), junk, {}, true, false, 480);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("open " + junk.string() + ": ", 0), 0u) << r.error();
  EXPECT_TRUE(r.error().file_fault()) << r.error();
  const fs::path cut = temp_path("cut.jpg");
  if (fs::exists(kJpeg)) {
    std::ifstream in(kJpeg, std::ios::binary);
    std::vector<char> head(400);
    in.read(head.data(), 400);
    std::ofstream(cut, std::ios::binary).write(head.data(), 400);
    auto c = render_thumbnail_image(engine(), cut, {}, false, false, 480);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().file_fault()) << c.error();
  }
  auto gone = render_thumbnail_image(engine(), temp_path("gone.jpg"), {}, false, false, 480);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().file_fault()) << gone.error();
  // A real GoPro raw, whose VC-5 data the engine recognises and does not decode.
  const fs::path gpr = "../shared/rawsamples/GoPro_HERO7-Black_GOPR8513.GPR";
  if (fs::exists(gpr)) {
    DecodedPhotoCache cache;
    PathLocks locks;
    std::atomic<uint64_t> generation{1};
    auto g = render_preview_image(engine(), cache, locks, generation, 1, gpr, {}, 800, false);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().kind, ImageError::Kind::kUnsupportedFile) << g.error();
  }
  fs::remove(junk);
  fs::remove(cut);
}

// A 3 GB DNG declaring a sensor larger than any camera's is refused from its head: its thumbnail
// and preview answer that while other work holds the image budget, and do not wait for the whole
// budget to come free first.
TEST(Thumbnails, ARawRefusedFromItsHeadIsAnsweredWhileOtherWorkHoldsTheBudget) {
  namespace crafted = trevanoke::decode::testing;
  const fs::path dng = temp_path("sensor_too_large.dng");
  constexpr uint32_t kAt = 16 << 20;
  ASSERT_TRUE(crafted::write_crafted_dng(
      dng, {32768, 32768, crafted::spaced(32768, kAt, 65536), std::vector<uint32_t>(32768, 65536)},
      3'000'000'000ull));
  std::optional<MemoryBudget::Reserved> other =
      image_work_budget().reserve(100 << 20, MemoryBudget::Priority::kBackground);
  std::atomic<int> answered{0};
  std::string thumbnail_why;
  std::string preview_why;
  std::thread ask([&] {
    auto thumbnail = render_thumbnail_image(engine(), dng, {}, true, false, 400);
    thumbnail_why = thumbnail ? "a picture" : thumbnail.error().message;
    ++answered;
    DecodedPhotoCache cache;
    PathLocks locks;
    std::atomic<uint64_t> generation{1};
    auto preview = render_preview_image(engine(), cache, locks, generation, 1, dng, {}, 800, false);
    preview_why = preview ? "a picture" : preview.error().message;
    ++answered;
  });
  // A guard against a hang, not a speed bound.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answered < 2 && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int answered_while_held = answered;
  other.reset();
  ask.join();
  fs::remove(dng);
  EXPECT_EQ(answered_while_held, 2);
  EXPECT_NE(thumbnail_why.find("sensor of 32768 × 32768 pixels"), std::string::npos)
      << thumbnail_why;
  EXPECT_NE(preview_why.find("sensor of 32768 × 32768 pixels"), std::string::npos) << preview_why;
}

// Thumbnails of cropped photos at 420: a crop of 45 % of each side of the CR2, the same
// straightened 5 degrees, a fifth of each side (700 x 467 pixels, which only a full-size
// development gives 420), of a JPEG that cjpeg made, and a DNG whose default crop is the
// Blackmagic Pocket 4K's frame on a sensor larger than it (1024 x 540 on 2400 x 1600, unedited:
// no embedded preview, so the engine renders it), and a tenth of each side of a DNG of 5200 x
// 4000 (520 x 400), whose whole development at full size would take more than half the budget:
// its region is developed alone. Each crop has more than 420 pixels a side, so each thumbnail is
// 420 on its long side, in the crop's shape.
TEST(Thumbnails, ACroppedPhotosThumbnailIsTheSizeAsked) {
  if (!have_tool("cjpeg") || !have_tool("djpeg")) GTEST_SKIP() << "cjpeg or djpeg missing";
  const fs::path dir = temp_path("crop-thumbnails");
  fs::remove_all(dir);
  fs::create_directories(dir);
  ASSERT_TRUE(write_blocks_dng(dir / "frame.dng", 2400, 1600, {688, 530, 1024, 540}, 4));
  ASSERT_TRUE(write_blocks_dng(dir / "sensor.dng", 5200, 4000, {0, 0, 5200, 4000}, 4));
  ASSERT_TRUE(write_blocks_ppm(dir / "blocks.ppm", 1600, 1000, 4));
  ASSERT_EQ(std::system(("cjpeg -quality 90 '" + (dir / "blocks.ppm").string() + "' > '" +
                         (dir / "photo.jpg").string() + "'")
                            .c_str()),
            0);
  EditSliders cropped;
  cropped.has_crop = cropped.crop_touched = true;
  cropped.crop_left = 0.3f, cropped.crop_top = 0.3f, cropped.crop_right = 0.75f,
  cropped.crop_bottom = 0.75f;
  EditSliders straightened = cropped;
  straightened.straighten = 5.0f;
  EditSliders tight = cropped;
  tight.crop_left = tight.crop_top = 0.4f, tight.crop_right = tight.crop_bottom = 0.6f;
  EditSliders tenth = cropped;
  tenth.crop_left = tenth.crop_top = 0.45f, tenth.crop_right = tenth.crop_bottom = 0.55f;
  struct Case {
    fs::path path;
    bool is_raw;
    const EditSliders* sliders;  // none: unedited
    double aspect;
  };
  const std::vector<Case> cases = {
      {kRaw, true, &cropped, 3504.0 / 2336.0},
      {kRaw, true, &straightened, 0},
      {kRaw, true, &tight, 3504.0 / 2336.0},
      {dir / "photo.jpg", false, &cropped, 1600.0 / 1000.0},
      {dir / "frame.dng", true, nullptr, 1024.0 / 540.0},
      {dir / "sensor.dng", true, &tenth, 5200.0 / 4000.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.filename().string() + (c.sliders == &straightened ? ", straightened"
                                               : c.sliders == &tight      ? ", a fifth"
                                               : c.sliders == &tenth      ? ", a tenth"
                                                                          : ""));
    if (!fs::exists(c.path)) continue;
    auto jpeg = render_thumbnail_image(engine(), c.path, c.sliders ? *c.sliders : EditSliders{},
                                       c.is_raw, c.sliders != nullptr, 420);
    ASSERT_TRUE(jpeg) << jpeg.error();
    auto image = djpeg(*jpeg);
    ASSERT_TRUE(image);
    EXPECT_EQ(std::max(image->width, image->height), 420u)
        << image->width << " x " << image->height;
    if (c.aspect > 0) {
      EXPECT_NEAR(static_cast<double>(image->width) / image->height, c.aspect, 0.01);
    }
  }
  fs::remove_all(dir);
}

// A thumbnail of a fifth of each side of a DNG of 5200 x 4000 at 420 pixels, developed reduced:
// its region alone at that scale, beside the whole image reduced to 1,024 pixels, where the whole
// sensor developed at half size held some 190 MiB of working images. The first thumbnail (of the
// same crop at 200) holds what the first render sets up once.
TEST(Thumbnails, AReducedCropsThumbnailDevelopsItsRegionAlone) {
  if (!have_tool("djpeg")) GTEST_SKIP() << "djpeg is missing";
  const fs::path dir = temp_path("reduced-crop-thumbnails");
  fs::remove_all(dir);
  fs::create_directories(dir);
  ASSERT_TRUE(write_blocks_dng(dir / "sensor.dng", 5200, 4000, {0, 0, 5200, 4000}, 4));
  EditSliders fifth;
  fifth.has_crop = fifth.crop_touched = true;
  fifth.crop_left = fifth.crop_top = 0.4f, fifth.crop_right = fifth.crop_bottom = 0.6f;
  ASSERT_TRUE(render_thumbnail_image(engine(), dir / "sensor.dng", fifth, true, true, 200));
  std::expected<JpegBytes, ImageError> jpeg = std::unexpected(ImageError());
  const auto growth = trevanoke::base::testing::peak_growth_kib(
      [&] { jpeg = render_thumbnail_image(engine(), dir / "sensor.dng", fifth, true, true, 420); });
  ASSERT_TRUE(jpeg) << jpeg.error();
  auto image = djpeg(*jpeg);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 420u);
  EXPECT_EQ(image->height, 323u);
  if (growth) {
    RecordProperty("peak_growth_kib", std::to_string(*growth));
    EXPECT_LT(*growth, uint64_t{80} << 10) << "peak growth KiB";
  }
  fs::remove_all(dir);
}

TEST(Thumbnails, AnalysisImagesTakeTheFastPathOrTheEngine) {
  if (!fs::exists(kRaw) || !fs::exists(kJpeg))
    GTEST_SKIP() << "rawtran-doc or libjxl-testdata missing";
  auto raw = render_analysis_image(engine(), kRaw, true, kCullAnalysisLongEdge);
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->width, 480u);
  EXPECT_EQ(raw->height, 320u);
  EXPECT_EQ(raw->bytes.size(), 480u * 320u * 3u);
  auto jpeg = render_analysis_image(engine(), kJpeg, false, kCropAnalysisLongEdge);
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(jpeg->width, 1024u);
  // A file without a preview goes to the engine; L = 0 there is the facade's long-edge refusal.
  const fs::path junk = temp_path("analysis.nef");
  { std::ofstream(junk) << "no raw"; }
  EXPECT_FALSE(render_analysis_image(engine(), junk, true, 480));
  fs::remove(junk);
  auto zero = render_thumbnail_image(engine(), kJpeg, {}, false, true, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), std::string("render ") + kJpeg + ": " + std::string(core::kZeroLongEdge));
}

TEST(Previews, RawPreviewIsADevelopedImageOfTheRightShape) {
  if (!have_peers()) GTEST_SKIP() << "rawtran-doc, djpeg or exiftool missing";
  DecodedPhotoCache cache;
  PathLocks locks;
  std::atomic<uint64_t> generation{1};
  const EditSliders as_shot = as_shot_sliders();
  auto jpeg =
      render_preview_image(engine(), cache, locks, generation, 1, kRaw, as_shot, 1200, false);
  ASSERT_TRUE(jpeg) << jpeg.error();
  auto ours = djpeg(*jpeg);
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->width, 1200u);
  EXPECT_EQ(ours->height, 800u);
  EXPECT_EQ(cache.size(), 1u);
  // Our own develop, not the camera's: close in layout, looser in tone.
  auto reference = exiftool_preview(kRaw);
  ASSERT_TRUE(reference);
  EXPECT_LT(grid_difference(*ours, *reference), 30.0);

  EditSliders brighter = as_shot;
  brighter.exposure = 1.0f;
  auto lifted =
      render_preview_image(engine(), cache, locks, generation, 1, kRaw, brighter, 1200, false);
  ASSERT_TRUE(lifted);
  auto dl = djpeg(*lifted);
  ASSERT_TRUE(dl);
  EXPECT_GT(mean_level(*dl), mean_level(*ours) + 10);
  EXPECT_EQ(cache.size(), 1u) << "the slider change reuses the decoded photo";
  // Before shows the starting recipe: the sliders' exposure is not applied.
  auto original =
      render_preview_image(engine(), cache, locks, generation, 1, kRaw, brighter, 1200, true);
  ASSERT_TRUE(original);
  auto dorig = djpeg(*original);
  ASSERT_TRUE(dorig);
  EXPECT_LT(mean_level(*dorig), mean_level(*dl) - 10);
}

// The mean absolute difference of two same-sized images over a square of side n at (x, y).
double square_difference(const RgbImage& a, const RgbImage& b, uint32_t x, uint32_t y, uint32_t n) {
  double sum = 0;
  for (uint32_t j = y; j < y + n; ++j)
    for (uint32_t i = x; i < x + n; ++i)
      for (uint32_t c = 0; c < 3; ++c) {
        const std::size_t at = (std::size_t{j} * a.width + i) * 3 + c;
        sum += std::abs(int{a.bytes[at]} - int{b.bytes[at]});
      }
  return sum / (3.0 * n * n);
}

// A sidecar naming the EOS 30D's kit lens from Lensfun (the engine's own keys) renders the raw
// lens-corrected against the Lensfun database start-up installed from Debian's: with lens
// profile correction on, the borders move and the centre stays, while the same keys with the
// correction off render as no sidecar does (the sidecar names the starting profile, as the
// application's own sidecars do).
TEST(Previews, ASidecarNamingALensfunLensRendersLensCorrected) {
  if (!have_peers() || !fs::exists("/usr/share/lensfun/version_1"))
    GTEST_SKIP() << "rawtran-doc, liblensfun-data-v1, djpeg or exiftool missing";
  const fs::path dir = temp_path("lensfun-sidecar");
  fs::create_directories(dir);
  const fs::path photo = dir / "IMG_5952.CR2";
  fs::copy_file(kRaw, photo, fs::copy_options::overwrite_existing);
  const auto sidecar = [&](const char* enable) {
    std::ofstream(dir / "IMG_5952.xmp") << crs_packet(
        std::string("crs:CameraProfile=\"Trevanoke Color\" crs:LensProfileEnable=\"") + enable +
        "\" xmlns:trevanoke=\"https://pelquora.app/ns/xmp/1.0/\""
        " trevanoke:LensfunMaker=\"Canon\""
        " trevanoke:LensfunModel=\"Canon EF-S 18-55mm f/3.5-5.6\""
        " trevanoke:LensfunMounts=\"Canon EF-S\" trevanoke:LensfunCrop=\"1.611\""
        " trevanoke:LensfunAspect=\"1.5\" trevanoke:LensfunDatabase=\"1\"");
  };
  const EditSliders as_shot = as_shot_sliders();
  const auto render = [&] {
    DecodedPhotoCache cache;
    PathLocks locks;
    std::atomic<uint64_t> generation{1};
    auto jpeg =
        render_preview_image(engine(), cache, locks, generation, 1, photo, as_shot, 600, false);
    EXPECT_TRUE(jpeg) << jpeg.error();
    return jpeg ? djpeg(*jpeg) : std::nullopt;
  };
  auto plain = render();
  sidecar("1");
  auto corrected = render();
  sidecar("0");
  auto off = render();
  ASSERT_TRUE(plain && corrected && off);
  ASSERT_EQ(corrected->width, plain->width);
  ASSERT_EQ(corrected->height, plain->height);
  const uint32_t w = plain->width, h = plain->height, n = 40;
  EXPECT_LT(square_difference(*off, *plain, 0, 0, n), 1.0);
  EXPECT_LT(square_difference(*corrected, *plain, (w - n) / 2, (h - n) / 2, n), 2.0);
  EXPECT_GT(square_difference(*corrected, *plain, 0, 0, n), 6.0);
  EXPECT_GT(square_difference(*corrected, *plain, w - n, h - n, n), 6.0);

  // Through the facade, the edit's choice carries the installed database's calibration and the
  // import has no lens note to give.
  auto opened = core::open_photo(engine().context, photo);
  ASSERT_TRUE(opened);
  sidecar("1");
  std::ifstream in(dir / "IMG_5952.xmp");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto settings = trevanoke::interop::read_xmp_sidecar(photo, text, true);
  ASSERT_TRUE(settings);
  auto start = build_photo_recipe(engine(), **opened, as_shot);
  ASSERT_TRUE(start) << start.error();
  auto applied = core::apply_xmp_settings(**opened, *start, *settings, nullptr);
  ASSERT_TRUE(applied) << applied.error().alternate();
  const trevanoke::model::LensfunChoice* chosen = applied->recipe.lens_profile_choice.lensfun();
  ASSERT_NE(chosen, nullptr);
  EXPECT_TRUE(chosen->calibration);
  for (const std::string& note : applied->notes) ADD_FAILURE() << note;
  fs::remove_all(dir);
}

// A real Lightroom edit of another camera's photo names an Adobe lens profile this system has
// not imported: laid beside the EOS 30D raw, the imported edit carries the note that says so.
TEST(Previews, AnImportedEditCarriesItsLensCorrectionNote) {
  const fs::path real = "../shared/xmpsamples/sidecars/el_DSC_8346_lens_splittone.xmp";
  if (!fs::exists(kRaw) || !fs::exists(real)) GTEST_SKIP() << "rawtran-doc or the sidecar missing";
  auto opened = core::open_photo(engine().context, kRaw);
  ASSERT_TRUE(opened);
  std::ifstream in(real);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto settings = trevanoke::interop::read_xmp_sidecar(kRaw, text, true);
  ASSERT_TRUE(settings) << settings.error().message;
  auto start = build_photo_recipe(engine(), **opened, as_shot_sliders());
  ASSERT_TRUE(start) << start.error();
  auto applied = core::apply_xmp_settings(**opened, *start, *settings, nullptr);
  ASSERT_TRUE(applied) << applied.error().alternate();
  const std::string expected =
      "Lens profile \"Adobe (SIGMA 35mm F1.4 DG HSM A012, NIKON CORPORATION)\" isn't imported";
  EXPECT_TRUE(std::any_of(applied->notes.begin(), applied->notes.end(), [&](const std::string& n) {
    return n.starts_with(expected);
  })) << (applied->notes.empty() ? std::string("no notes") : applied->notes.front());
}

// A workspace kept between previews serves the next render from its stage caches; the pictures
// are those of a workspace built for each render, byte for byte, through slider changes of
// every kind, Before and another size. A set cancel flag gives "Render superseded".
// Previewing a raw queues its camera-look fit on the context's worker, off the preview's path;
// once the fit is done the photo's profile library offers the fitted look, and its cache entry
// keeps it for the next run.
TEST(Previews, APreviewedRawGetsItsFittedLook) {
  if (!have_peers()) GTEST_SKIP() << "rawtran-doc, djpeg or exiftool is missing";
  const fs::path root = temp_path("fitted-look");
  {
    // An engine of this test's own scope, so that the fit's worker is joined before the exit.
    auto fitting = init_raw_engine(root / "data", root / "cache").value();
    ASSERT_TRUE(fitting.context->camera_looks);
    DecodedPhotoCache cache;
    PathLocks locks;
    std::atomic<uint64_t> generation{1};
    auto jpeg = render_preview_image(fitting, cache, locks, generation, 1, kRaw, as_shot_sliders(),
                                     800, false);
    ASSERT_TRUE(jpeg) << jpeg.error();
    fitting.context->camera_looks->wait_idle();
    const fs::path folder = *fitting.context->store.camera_look;
    ASSERT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(fs::is_empty(folder));
    auto opened = core::open_photo(fitting.context, kRaw).value();
    bool offered = false;
    for (const auto& p : core::photo_profile_library(*opened).profiles)
      offered = offered || (p && p->name == "Camera Look (fitted)");
    EXPECT_TRUE(offered);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

TEST(Previews, KeptWorkspacesRenderWhatFreshOnesRender) {
  if (!have_peers()) GTEST_SKIP() << "rawtran-doc, djpeg or exiftool missing";
  DecodedPhotoCache cache;
  PathLocks locks;
  std::atomic<uint64_t> generation{1};
  PreviewWorkspaces workspaces;
  EditSliders sliders = as_shot_sliders();
  struct Step {
    const char* what;
    float EditSliders::*field;
    float value;
    uint32_t edge;
    bool before;
  } steps[] = {
      {"start", &EditSliders::exposure, 0.0f, 900, false},
      {"exposure", &EditSliders::exposure, 0.6f, 900, false},
      {"saturation", &EditSliders::saturation, 30.0f, 900, false},
      {"contrast", &EditSliders::contrast, -25.0f, 900, false},
      {"before", &EditSliders::contrast, -25.0f, 900, true},
      {"larger", &EditSliders::clarity, 20.0f, 1800, false},
  };
  for (const Step& step : steps) {
    sliders.*step.field = step.value;
    if (step.edge > 900) {
      // A size above the quick decode's comes from the full decode once that is made.
      (void)render_preview_image(engine(), cache, locks, generation, 1, kRaw, sliders, step.edge,
                                 step.before, nullptr, &workspaces);
      cache.wait_for_background();
    }
    auto kept = render_preview_image(engine(), cache, locks, generation, 1, kRaw, sliders,
                                     step.edge, step.before, nullptr, &workspaces);
    auto fresh = render_preview_image(engine(), cache, locks, generation, 1, kRaw, sliders,
                                      step.edge, step.before);
    ASSERT_TRUE(kept) << step.what << ": " << kept.error();
    ASSERT_TRUE(fresh) << step.what << ": " << fresh.error();
    EXPECT_TRUE(*kept == *fresh) << step.what;
  }
  EXPECT_EQ(workspaces.idle(), 1u);
  trevanoke::base::CancelFlag cancel;
  cancel.cancel();
  auto superseded = render_preview_image(engine(), cache, locks, generation, 1, kRaw, sliders, 900,
                                         false, &cancel, &workspaces);
  ASSERT_FALSE(superseded);
  EXPECT_NE(superseded.error().message.find("Render superseded"), std::string::npos)
      << superseded.error();
}

// A large preview of a photo not decoded at full size yet comes at once from the quick
// (half-size) decode while the full one is made in the background; the next one comes from the
// full decode, at the same size and with the same develop (only more detail).
TEST(Previews, AFirstLargePreviewComesFromTheQuickDecodeAndLaterOnesFromTheFull) {
  if (!have_peers()) GTEST_SKIP() << "rawtran-doc, djpeg or exiftool missing";
  DecodedPhotoCache cache;
  PathLocks locks;
  std::atomic<uint64_t> generation{1};
  EditSliders sliders = as_shot_sliders();
  sliders.exposure = 0.4f;
  const uint32_t edge = kLargePreview + 200;
  auto first =
      render_preview_image(engine(), cache, locks, generation, 1, kRaw, sliders, edge, false);
  ASSERT_TRUE(first) << first.error();
  cache.wait_for_background();
  // Both decodes are kept: the quick one the first answer came from, the full one beside it.
  EXPECT_EQ(cache.size(), 2u);
  auto full = cache.lookup(kRaw, true);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->decoded->photo->image.width, full->opened->info.image_size.width);

  auto later =
      render_preview_image(engine(), cache, locks, generation, 1, kRaw, sliders, edge, false);
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(cache.size(), 2u) << "no decode is made again";
  auto a = djpeg(*first);
  auto b = djpeg(*later);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->width, edge);
  EXPECT_EQ(b->width, a->width);
  EXPECT_EQ(b->height, a->height);
  EXPECT_FALSE(*first == *later) << "the later preview is the full decode's";
  EXPECT_LT(grid_difference(*a, *b), 3.0);
  EXPECT_NEAR(mean_level(*a), mean_level(*b), 1.5);
}

// The EOS 30D's picture is 3522 × 2348, exactly 3:2: every edited thumbnail and preview of it,
// at any size and either way up, has the full-size proportions rounded once
// (480 × 320), though its reduced decodes' last row of bins covers a part of one (a 480-pixel
// thumbnail's 587 × 392 bins are a little taller than 3:2).
TEST(Thumbnails, AReducedDecodesPicturesKeepThePhotosProportions) {
  if (!have_peers()) GTEST_SKIP() << "rawtran-doc, djpeg or exiftool missing";
  const fs::path portrait = temp_path("portrait_sizes.cr2");
  fs::copy_file(kRaw, portrait, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(tag_file(portrait, "-IFD0:Orientation#=6"));
  EditSliders sliders = as_shot_sliders();
  sliders.exposure = 0.3f;
  DecodedPhotoCache cache;
  PathLocks locks;
  std::atomic<uint64_t> generation{1};
  const PhotoFacts facts = read_photo_facts(engine(), kRaw, true);
  ASSERT_EQ(facts.width * 2, facts.height * 3);
  for (const bool turned : {false, true}) {
    const fs::path path = turned ? portrait : fs::path(kRaw);
    for (const uint32_t edge : {480u, 440u, 420u, 384u, 320u, 300u, 256u, 200u, 160u, 700u}) {
      SCOPED_TRACE((turned ? "portrait, " : "landscape, ") + std::to_string(edge));
      const auto short_side = static_cast<uint32_t>(
          std::lround(edge * static_cast<double>(facts.height) / facts.width));
      const uint32_t want_width = turned ? short_side : edge,
                     want_height = turned ? edge : short_side;
      auto thumbnail = render_thumbnail_image(engine(), path, sliders, true, true, edge);
      ASSERT_TRUE(thumbnail) << thumbnail.error();
      auto shown = djpeg(*thumbnail);
      ASSERT_TRUE(shown);
      EXPECT_EQ(shown->width, want_width);
      EXPECT_EQ(shown->height, want_height);
      auto preview =
          render_preview_image(engine(), cache, locks, generation, 1, path, sliders, edge, false);
      ASSERT_TRUE(preview) << preview.error();
      auto large = djpeg(*preview);
      ASSERT_TRUE(large);
      EXPECT_EQ(large->width, want_width);
      EXPECT_EQ(large->height, want_height);
    }
  }
  fs::remove(portrait);
}

// An 1800-pixel preview of the EOS 30D, whose quick decode is 1761 pixels long, is as large as
// asked: the first from the quick decode scaled up while the full one is made, the later ones
// from the full decode at the same size.
TEST(Previews, APreviewAboveTheQuickDecodesSizeComesAtTheAskedSize) {
  if (!have_peers()) GTEST_SKIP() << "rawtran-doc, djpeg or exiftool missing";
  DecodedPhotoCache cache;
  PathLocks locks;
  std::atomic<uint64_t> generation{1};
  const EditSliders sliders = as_shot_sliders();
  bool stand_in = false;
  auto first = render_preview_image(engine(), cache, locks, generation, 1, kRaw, sliders, 1800,
                                    false, nullptr, nullptr, &stand_in);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(stand_in);
  cache.wait_for_background();
  ASSERT_TRUE(cache.lookup(kRaw, true)) << "the full decode is made in the background";
  auto later = render_preview_image(engine(), cache, locks, generation, 1, kRaw, sliders, 1800,
                                    false, nullptr, nullptr, &stand_in);
  ASSERT_TRUE(later) << later.error();
  EXPECT_FALSE(stand_in);
  auto a = djpeg(*first);
  auto b = djpeg(*later);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->width, 1800u);
  EXPECT_EQ(b->width, 1800u);
  EXPECT_EQ(b->height, a->height);
  EXPECT_LT(grid_difference(*a, *b), 3.0);
}

// The finished previews are kept by every input of their picture: any other file, folder
// opening, edit revision, slider, size or before state misses, while the same request is
// served the same bytes; the least recently used goes beyond the limit, and a changed file
// takes its previews with it.
TEST(Previews, KeptPreviewJpegsAreFoundOnlyByTheirOwnRequest) {
  PreviewJpegs jpegs;
  const PreviewJpegs::Key key{"/shoot/a.cr2", 3, 7, EditSliders{}, 1800, false};
  jpegs.store(key, JpegBytes{1, 2, 3});
  struct Other {
    const char* what;
    std::function<void(PreviewJpegs::Key&)> change;
  } others[] = {
      {"another file", [](PreviewJpegs::Key& k) { k.path = "/shoot/b.cr2"; }},
      {"another folder opening", [](PreviewJpegs::Key& k) { k.generation = 4; }},
      {"another revision", [](PreviewJpegs::Key& k) { k.rev = 8; }},
      {"another exposure", [](PreviewJpegs::Key& k) { k.sliders.exposure = 0.1f; }},
      {"another colour band", [](PreviewJpegs::Key& k) { k.sliders.hsl[5] = 10.0f; }},
      {"a crop", [](PreviewJpegs::Key& k) { k.sliders.has_crop = true; }},
      {"another size", [](PreviewJpegs::Key& k) { k.long_edge = 900; }},
      {"before", [](PreviewJpegs::Key& k) { k.before = true; }},
  };
  for (const Other& other : others) {
    PreviewJpegs::Key changed = key;
    other.change(changed);
    EXPECT_FALSE(jpegs.find(changed)) << other.what;
  }
  ASSERT_TRUE(jpegs.find(key));
  EXPECT_EQ(*jpegs.find(key), (JpegBytes{1, 2, 3}));
  for (uint32_t i = 0; i < PreviewJpegs::kLimit; ++i) {
    PreviewJpegs::Key more = key;
    more.long_edge = 400 + i;
    jpegs.store(more, JpegBytes{static_cast<uint8_t>(i)});
  }
  EXPECT_FALSE(jpegs.find(key)) << "the least recently used went";
  EXPECT_EQ(jpegs.size(), PreviewJpegs::kLimit);
  jpegs.evict("/shoot//a.cr2");
  EXPECT_EQ(jpegs.size(), 0u);
}

// Through the application's engine: an identical request is answered with the kept bytes, and
// a slider moved without a new revision still gets a new picture, the one a render without
// any kept preview gives.
TEST(Previews, TheEngineNeverServesAnEarlierEditsPreview) {
  if (!fs::exists(kJpeg)) GTEST_SKIP() << "libjxl-testdata missing";
  auto photos = make_photo_engine(engine());
  AppState state;
  const uint64_t generation = state.library.folder_generation.load();
  PhotoEntry photo;
  photo.id = "flower";
  photo.path = kJpeg;
  photo.rev = 1;
  auto first = photos->render_preview_image(state, generation, photo, 600, false, nullptr);
  auto again = photos->render_preview_image(state, generation, photo, 600, false, nullptr);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);
  photo.edits.exposure = 1.0f;
  auto brighter = photos->render_preview_image(state, generation, photo, 600, false, nullptr);
  ASSERT_TRUE(brighter) << brighter.error();
  EXPECT_NE(*brighter, *first);
  DecodedPhotoCache cache;
  PathLocks locks;
  auto fresh = render_preview_image(engine(), cache, locks, state.library.folder_generation,
                                    generation, kJpeg, photo.edits, 600, false);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(*brighter, *fresh);
  auto before = photos->render_preview_image(state, generation, photo, 600, true, nullptr);
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, *first) << "before shows the photo without its edits";
}

TEST(Previews, DecodedPhotoCacheRules) {
  DecodedPhotoCache cache;
  auto pair = [](const char* tag) {
    auto d = std::make_shared<core::DecodedPhoto>();
    d->path = std::make_shared<const std::string>(tag);
    return DecodedPhotoCache::Pair{nullptr, std::move(d)};
  };
  auto tag = [&](const char* path, bool large) -> std::string {
    auto hit = cache.lookup(path, large);
    return hit ? *hit->decoded->path : "miss";
  };
  cache.insert("/a", true, pair("aL"));
  EXPECT_EQ(tag("/a", false), "aL") << "a large decode serves a small request";
  cache.insert("/b", false, pair("bS"));
  EXPECT_EQ(tag("/b", true), "miss") << "a small decode never serves a large request";
  EXPECT_EQ(tag("//b", false), "bS") << "paths compare by component";
  cache.insert("/b", true, pair("bL"));
  EXPECT_EQ(cache.size(), 3u) << "the other flag's entry of the same path stays";
  cache.insert("/b", true, pair("bL2"));
  EXPECT_EQ(cache.size(), 3u) << "the same path and flag is replaced";
  cache.insert("/c", false, pair("cS"));
  EXPECT_EQ(tag("/a", true), "aL");  // to the front: bS is now the least recently used
  cache.insert("/d", false, pair("dS"));
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_EQ(tag("/b", false), "bL2") << "bS was pushed out; the large entry serves";
  EXPECT_EQ(tag("/c", false), "cS");
  cache.evict("//b");
  EXPECT_EQ(tag("/b", false), "miss") << "a changed file leaves with both its entries";
  EXPECT_EQ(cache.size(), 3u);
  cache.follow_generation(7);
  EXPECT_EQ(cache.size(), 0u) << "a new folder empties the cache";
}

// A 4000 × 3000 JPEG made by cjpeg: its previews come from decodes reduced to the size they are
// shown at (a crop to the top left quarter from one with twice the pixels across), never from
// the whole image. The decode kept for the next preview keeps its room in the image budget, and
// so does the photo's idle workspace; once the previews are answered nothing else is held, and
// both let what they keep go when asked.
TEST(Previews, ARenderedPhotoIsDecodedAtTheSizeItIsShownAndKeepsItsRoom) {
  if (!have_tool("cjpeg") || !have_tool("djpeg")) GTEST_SKIP() << "libjpeg-turbo-progs missing";
  const fs::path dir = temp_path("reduced-previews");
  fs::create_directories(dir);
  const fs::path ppm = dir / "picture.ppm";
  {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n4000 3000\n255\n";
    std::vector<char> row(4000 * 3);
    for (int y = 0; y < 3000; ++y) {
      for (int x = 0; x < 4000; ++x) {
        row[3 * x] = static_cast<char>(x * 255 / 4000);
        row[3 * x + 1] = static_cast<char>(y * 255 / 3000);
        row[3 * x + 2] = static_cast<char>((x / 50 + y / 50) % 2 ? 180 : 60);
      }
      out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
  }
  const fs::path photo = dir / "large.jpg";
  ASSERT_EQ(
      std::system(
          ("cjpeg -quality 90 -outfile '" + photo.string() + "' '" + ppm.string() + "'").c_str()),
      0);
  DecodedPhotoCache cache;
  PreviewWorkspaces workspaces;
  PathLocks locks;
  std::atomic<uint64_t> generation{1};
  auto jpeg = render_preview_image(engine(), cache, locks, generation, 1, photo, {}, 900, false,
                                   nullptr, &workspaces);
  ASSERT_TRUE(jpeg) << jpeg.error();
  auto shown = djpeg(*jpeg);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width, 900u);
  EXPECT_EQ(shown->height, 675u);
  auto kept = cache.lookup(photo.string(), true, 900);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->opened->info.image_size.width, 4000u);
  EXPECT_EQ(kept->decoded->photo->image.width, 1000u) << "decoded reduced by 4";
  ASSERT_TRUE(kept->memory);
  EXPECT_EQ(kept->memory->bytes(), uint64_t{1000} * 750 * 12);
  kept.reset();
  EXPECT_EQ(image_work_budget().in_use(), cache.kept_bytes() + workspaces.kept_bytes())
      << "nothing but what is kept holds room once the preview is answered";

  EditSliders crop;
  crop.has_crop = true;
  crop.crop_right = 0.5f;
  crop.crop_bottom = 0.5f;
  auto cropped = render_preview_image(engine(), cache, locks, generation, 1, photo, crop, 900,
                                      false, nullptr, &workspaces);
  ASSERT_TRUE(cropped) << cropped.error();
  auto cropped_shown = djpeg(*cropped);
  ASSERT_TRUE(cropped_shown);
  EXPECT_EQ(cropped_shown->width, 900u);
  auto wider = cache.lookup(photo.string(), true, 1800);
  ASSERT_TRUE(wider);
  EXPECT_EQ(wider->decoded->photo->image.width, 2000u) << "the crop's quarter has 1000 across";
  wider.reset();
  EXPECT_EQ(image_work_budget().in_use(), cache.kept_bytes() + workspaces.kept_bytes());

  EXPECT_EQ(cache.size(), 1u) << "the larger decode takes the smaller one's place";
  EXPECT_EQ(workspaces.idle(), 1u);
  EXPECT_GT(workspaces.kept_bytes(), 0u);
  EXPECT_TRUE(workspaces.let_go(1));
  EXPECT_EQ(workspaces.idle(), 0u);
  EXPECT_TRUE(cache.let_go(1));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.let_go(1)) << "nothing left to let go";
  EXPECT_EQ(image_work_budget().in_use(), 0u);
  fs::remove_all(dir);
}

TEST(Previews, DecodeLocksArePrunedOnceTheMapHasGrown) {
  PathLocks locks;
  auto held = locks.lock_for("/held");
  for (int i = 0; i < 64; ++i) (void)locks.lock_for("/p" + std::to_string(i));
  EXPECT_EQ(locks.size(), 65u);
  // The 66th path prunes every lock nobody holds; the held one stays the same lock.
  (void)locks.lock_for("/new");
  EXPECT_EQ(locks.size(), 2u);
  EXPECT_EQ(locks.lock_for("/held"), held);
}

TEST(Previews, FolderSwitchDuringADecodeIsNotCached) {
  if (!fs::exists(kJpeg)) GTEST_SKIP() << "libjxl-testdata is not installed";
  DecodedPhotoCache cache;
  PathLocks locks;
  std::atomic<uint64_t> generation{2};
  auto jpeg = render_preview_image(engine(), cache, locks, generation, 1, kJpeg, {}, 800, false);
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(cache.size(), 0u);
}

// A HEIC of heif-enc's and a 10-bit PQ AVIF of avifenc's, which libheif and libavif decode at
// their full size whatever the size asked, weighed against a budget below what their pictures
// hold: the preview, the thumbnail and the export are made alone where the free memory holds
// the work, and are all refused with the free memory's message where it does not, never
// refused for the budget alone at one size while made at another.
TEST(Previews, APhotoDecodedWholeAboveTheBudgetIsMadeAloneWhereFreeMemoryHoldsIt) {
  const fs::path png = "/usr/share/libjxl-testdata/jxl/flower/flower.png";
  if (!fs::exists(png) || !have_tool("heif-enc") || !have_tool("avifenc") || !have_tool("djpeg")) {
    GTEST_SKIP() << "libjxl-testdata, heif-enc, avifenc or djpeg is not installed";
  }
  const fs::path dir = temp_path("whole-decodes-alone");
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path heic = dir / "flower.heic", avif = dir / "flower.avif";
  ASSERT_EQ(std::system(("heif-enc -q 60 '" + png.string() + "' -o '" + heic.string() +
                         "' > /dev/null 2>&1")
                            .c_str()),
            0);
  ASSERT_EQ(
      std::system(("avifenc -s 10 -d 10 --ignore-icc --ignore-exif --ignore-xmp --cicp 9/16/9 '" +
                   png.string() + "' '" + avif.string() + "' > /dev/null 2>&1")
                      .c_str()),
      0);
  // Far below what a decode of 2268 x 1512 pixels holds, so that every picture of them needs
  // more than the whole budget.
  constexpr uint64_t kBudget = 4 << 20;
  const MemoryBudget::FreeMemory plenty = [] { return std::optional<uint64_t>(uint64_t{8} << 30); };
  const MemoryBudget::FreeMemory little = [] { return std::optional<uint64_t>(uint64_t{2} << 20); };
  for (const fs::path& photo : {heic, avif}) {
    ASSERT_GT(engine_decode_cost(photo, false, 2048)->bytes, kBudget) << photo;
    for (const bool room : {true, false}) {
      MemoryBudget budget(kBudget, room ? plenty : little);
      const ImageWorkBudgetStandIn stand_in(budget);
      const std::string label = photo.filename().string() + (room ? " in free memory" : " without");
      // Each answer: a picture of the photo's shape, or the free memory's refusal.
      const auto check = [&](const std::string& what, bool made, const auto& why, uint32_t width,
                             uint32_t expected_width) {
        if (room) {
          EXPECT_TRUE(made) << label << " " << what << ": " << why();
          if (made) {
            EXPECT_EQ(width, expected_width) << label << " " << what;
          }
        } else {
          EXPECT_FALSE(made) << label << " " << what;
          if (!made) {
            EXPECT_NE(why().find("Not enough free memory"), std::string::npos)
                << label << " " << what << ": " << why();
          }
        }
      };
      {
        DecodedPhotoCache cache;
        PathLocks locks;
        std::atomic<uint64_t> generation{1};
        auto preview =
            render_preview_image(engine(), cache, locks, generation, 1, photo, {}, 2048, false);
        const auto shown = preview ? djpeg(*preview) : std::nullopt;
        check(
            "preview", preview.has_value(),
            [&] { return preview ? std::string() : preview.error().message; },
            shown ? shown->width : 0, 2048);
      }
      auto thumbnail = render_thumbnail_image(engine(), photo, {}, false, false, 440);
      const auto small = thumbnail ? djpeg(*thumbnail) : std::nullopt;
      check(
          "thumbnail", thumbnail.has_value(),
          [&] { return thumbnail ? std::string() : thumbnail.error().message; },
          small ? small->width : 0, 440);
      const fs::path exported = dir / (photo.stem().string() + photo.extension().string() + ".jpg");
      auto written = export_photo_with_engine(engine(), photo, {}, exported, false, 0, 90);
      std::optional<RgbImage> full;
      if (written) {
        std::ifstream in(exported, std::ios::binary);
        full = djpeg(std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {}));
      }
      check(
          "export", written.has_value(), [&] { return written ? std::string() : written.error(); },
          full ? full->width : 0, 2268);
      EXPECT_EQ(budget.in_use(), 0u) << label;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pelquora::app::raw_engine
