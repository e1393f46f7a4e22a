// A photo's recipe from its edit sliders and its XMP: the clamps, the white-balance rows of raw
// and rendered photos, skipped values, the colour bands, the crop rule and a real Lightroom
// sidecar.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "app/metadata/crs_patch.h"
#include "app/metadata/photo_metadata.h"
#include "app/metadata/photo_packets.h"
#include "app/raw_engine/raw_engine.h"
#include "app/tests/raw_engine/raw_engine_test_support.h"

namespace pelquora::app::raw_engine {
namespace {

namespace fs = std::filesystem;
using namespace testing;
constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";
constexpr const char* kJpeg = "/usr/share/libjxl-testdata/jxl/flower/flower.png.im_q85_420.jpg";

struct Opened {
  RawEngine engine = scratch_engine();
  std::shared_ptr<const core::OpenedPhoto> raw;
  std::shared_ptr<const core::OpenedPhoto> jpeg;
};
const Opened& opened() {
  static const Opened o = [] {
    Opened x;
    if (fs::exists(kRaw)) x.raw = core::open_photo(x.engine.context, kRaw).value();
    if (fs::exists(kJpeg)) x.jpeg = core::open_photo(x.engine.context, kJpeg).value();
    return x;
  }();
  return o;
}

trevanoke::model::Recipe build(const core::OpenedPhoto& p, const EditSliders& s) {
  auto r = build_photo_recipe(opened().engine, p, s);
  EXPECT_TRUE(r) << r.error();
  return r.value_or(trevanoke::model::default_recipe());
}

TEST(PhotoRecipe, SlidersAreClampedIntoTheEnginesRanges) {
  if (!opened().raw || !opened().jpeg) GTEST_SKIP() << "rawtran-doc or libjxl-testdata missing";
  const auto& raw = *opened().raw;
  EditSliders s;
  s.exposure = 7;
  s.contrast = 250;
  s.temperature = 0;
  s.tint = -400;
  auto r = build(raw, s);
  EXPECT_EQ(r.exposure, 5.0f);
  EXPECT_EQ(r.contrast, 1.0f);
  EXPECT_EQ(r.temperature, 2000.0f);
  EXPECT_EQ(r.tint, -150.0f);
  s.temperature = 60000;
  EXPECT_EQ(build(raw, s).temperature, 50000.0f);

  // A rendered photo takes the relative white balance.
  EditSliders j;
  j.temperature = 30;
  j.tint = -10;
  auto jr = build(*opened().jpeg, j);
  EXPECT_EQ(jr.incremental_temperature, 30.0f);
  EXPECT_EQ(jr.incremental_tint, -10.0f);

  // A value that is not a number skips its row; the later rows still run.
  EditSliders n;
  n.exposure = std::numeric_limits<float>::quiet_NaN();
  n.saturation = 50;
  auto nr = build(*opened().jpeg, n);
  EXPECT_EQ(nr.exposure, 0.0f);
  EXPECT_EQ(nr.saturation, 0.5f);
}

TEST(PhotoRecipe, BandsAndCrop) {
  if (!opened().jpeg) GTEST_SKIP() << "libjxl-testdata is not installed";
  const auto& jpeg = *opened().jpeg;
  const auto plain = build(jpeg, {});
  EditSliders small;
  small.hsl = std::vector<float>(24, 0.3f);
  EXPECT_EQ(build(jpeg, small).hsl, plain.hsl) << "bands within 0.4 are left alone";
  EditSliders short_list;
  short_list.hsl = std::vector<float>(23, 50.0f);
  EXPECT_EQ(build(jpeg, short_list).hsl, plain.hsl);
  EditSliders bands;
  bands.hsl = std::vector<float>(24, 0.0f);
  bands.hsl[4] = 50;
  bands.hsl[23] = -300;
  auto b = build(jpeg, bands);
  EXPECT_EQ(b.hsl[1][1], 0.5f);
  EXPECT_EQ(b.hsl[7][2], -1.0f);

  struct Case {
    bool has_crop, touched;
    float left, top, right, bottom, straighten;
    std::array<float, 4> want;
    float want_straighten;
  };
  for (const Case& c : {Case{true, false, 0.5f, 0.1f, 0.3f, 0.9f, 0, {0.5f, 0.1f, 0.52f, 0.9f}, 0},
                        Case{true, false, 0.99f, 0.0f, 0.5f, 1.0f, 2, {0.98f, 0.0f, 1.0f, 1.0f}, 2},
                        Case{false, true, 0.2f, 0.2f, 0.8f, 0.8f, 5, {0, 0, 1, 1}, 0},
                        Case{true, false, 0.001f, 0.0f, 1.0f, 0.999f, 0, {0, 0, 1, 1}, 0}}) {
    EditSliders s;
    s.has_crop = c.has_crop;
    s.crop_touched = c.touched;
    s.crop_left = c.left;
    s.crop_top = c.top;
    s.crop_right = c.right;
    s.crop_bottom = c.bottom;
    s.straighten = c.straighten;
    auto r = build(jpeg, s);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(r.crop[i], c.want[i], 1e-6f) << c.left;
    EXPECT_EQ(r.straighten, c.want_straighten);
    EXPECT_FALSE(r.straighten_auto.has_value());
  }
}

// A real Lightroom sidecar beside a raw and a rendered photo: the sliders the front end gets
// from it (the photo XMP state) and the settings only the XMP step carries (the black-and-white
// conversion, its grey mix, the crop angle) both reach the recipe previews render; the same
// photo without the sidecar renders in colour.
TEST(PhotoRecipe, LightroomSidecarReachesTheRecipe) {
  const fs::path sidecar = "../shared/xmpsamples/sidecars/el_DSC_3000_bw_lens_crop_angle.xmp";
  if (!opened().raw || !opened().jpeg || !fs::exists(sidecar)) {
    GTEST_SKIP() << "rawtran-doc, libjxl-testdata or the xmp samples are missing";
  }
  struct Case {
    const char* source;
    const char* photo_name;
    const char* sidecar_name;
    bool is_raw;
  };
  for (const Case& c : {Case{kRaw, "IMG_5952.CR2", "IMG_5952.xmp", true},
                        Case{kJpeg, "flower.jpg", "flower.jpg.xmp", false}}) {
    const fs::path dir = temp_path(std::string("sidecar-") + c.photo_name);
    fs::create_directories(dir);
    const fs::path photo_path = dir / c.photo_name;
    fs::copy_file(c.source, photo_path, fs::copy_options::overwrite_existing);
    auto photo = core::open_photo(opened().engine.context, photo_path).value();

    const auto plain =
        build(*photo, metadata::read_xmp_photo_state(photo_path, c.is_raw, 5500, 0).edits);
    EXPECT_FALSE(plain.effects.monochrome) << c.photo_name;
    EXPECT_EQ(plain.contrast, 0.0f) << c.photo_name;

    fs::copy_file(sidecar, dir / c.sidecar_name, fs::copy_options::overwrite_existing);
    const XmpPhotoState state = metadata::read_xmp_photo_state(photo_path, c.is_raw, 5500, 0);
    ASSERT_TRUE(state.edited) << c.photo_name;
    const auto r = build(*photo, state.edits);
    EXPECT_FLOAT_EQ(r.exposure, 1.19f) << c.photo_name;
    EXPECT_FLOAT_EQ(r.contrast, 0.14f) << c.photo_name;
    EXPECT_FLOAT_EQ(r.shadows, 0.55f) << c.photo_name;
    EXPECT_TRUE(r.effects.monochrome) << c.photo_name;
    // Lightroom's CropAngle turns the other way from the recipe's straighten angle.
    EXPECT_NEAR(r.straighten, -2.99586f, 1e-4f) << c.photo_name;

    // The settings alone, with every slider at its default, still turn the photo grey.
    ASSERT_TRUE(apply_photo_xmp(opened().engine, *photo, plain)) << c.photo_name;
    EXPECT_TRUE(apply_photo_xmp(opened().engine, *photo, plain)->effects.monochrome)
        << c.photo_name;
    fs::remove_all(dir);
  }
}

// A sidecar asking for the automatic black-and-white mix beside the EOS 30D raw: the renders,
// which pass the photo they decoded, get the mix measured on it; a build without the decoded
// photo (the metadata writer's) keeps the settings reader's mix.
TEST(PhotoRecipe, AutoSettingsOfTheXmpAreMeasuredOnTheDecodedPhoto) {
  if (!opened().raw) GTEST_SKIP() << "rawtran-doc is not installed";
  const fs::path dir = temp_path("auto-sidecar");
  fs::create_directories(dir);
  const fs::path photo_path = dir / "IMG_5952.CR2";
  fs::copy_file(kRaw, photo_path, fs::copy_options::overwrite_existing);
  std::ofstream(dir / "IMG_5952.xmp")
      << crs_packet(R"(crs:ConvertToGrayscale="True" crs:AutoGrayscaleMix="True")");
  auto photo = core::open_photo(opened().engine.context, photo_path).value();
  auto decoded = core::decode_photo(*photo, false, false).value();
  EditSliders sliders;
  sliders.temperature = 5200;
  auto without = build_photo_recipe(opened().engine, *photo, sliders);
  auto with = build_photo_recipe(opened().engine, *photo, sliders, decoded.get());
  ASSERT_TRUE(without && with);
  EXPECT_TRUE(without->effects.monochrome);
  EXPECT_TRUE(with->effects.monochrome);
  EXPECT_NE(with->effects.gray_mix, without->effects.gray_mix);
  EXPECT_EQ(with->temperature, 5200.0f);
  fs::remove_all(dir);
}

// A real Lightroom sidecar turned into an Auto edit by exiftool (AutoTone on, white balance
// Auto, the measured Basic values and the kelvin balance taken out, as a preset or an edit
// made elsewhere leaves them) beside the EOS 30D raw. The photo's XMP state gives the sliders
// their defaults and the as-shot balance; a render's recipe keeps what Auto measured on the
// decoded photo for every slider the user has not moved, takes a moved slider as it stands,
// and still takes the packet's stored values (Dehaze) through the sliders.
TEST(PhotoRecipe, AutoValuesOfTheXmpAreNotOverwrittenByUnmovedSliders) {
  const fs::path lightroom = "../shared/xmpsamples/sidecars/ftlr_ZSC_2123_v17_rating_label.xmp";
  if (!opened().raw || !fs::exists(lightroom) || !have_tool("exiftool")) {
    GTEST_SKIP() << "rawtran-doc, the xmp samples or exiftool are missing";
  }
  const fs::path dir = temp_path("auto-lightroom");
  fs::create_directories(dir);
  const fs::path photo_path = dir / "IMG_5952.CR2";
  const fs::path sidecar = dir / "IMG_5952.xmp";
  fs::copy_file(kRaw, photo_path, fs::copy_options::overwrite_existing);
  auto make_sidecar = [&](const std::string& exposure_tag) {
    fs::copy_file(lightroom, sidecar, fs::copy_options::overwrite_existing);
    const std::string cmd =
        "exiftool -q -overwrite_original -XMP-crs:AutoTone=True "
        "-XMP-crs:WhiteBalance=Auto " +
        exposure_tag + " -XMP-crs:Contrast2012= -XMP-crs:ColorTemperature= -XMP-crs:Tint= '" +
        sidecar.string() + "'";
    return std::system(cmd.c_str()) == 0;
  };
  auto photo = core::open_photo(opened().engine.context, photo_path).value();
  auto decoded = core::decode_photo(*photo, false, false).value();
  const auto start = core::default_recipe_for_photo(*photo, *opened().engine.defaults).value();

  XmpMeasurement kept;
  // No stored exposure at all, and Lightroom's "still to measure" placeholder: the same state.
  for (const char* exposure_tag : {"-XMP-crs:Exposure2012=", "-XMP-crs:Exposure2012=-999999"}) {
    ASSERT_TRUE(make_sidecar(exposure_tag)) << exposure_tag;
    const XmpPhotoState state = metadata::read_xmp_photo_state(photo_path, true, 5500, 0);
    EXPECT_EQ(state.edits.exposure, 0.0f) << exposure_tag;
    EXPECT_EQ(state.edits.temperature, 5500.0f) << exposure_tag;
    EXPECT_EQ(state.edits.dehaze, 15.0f) << exposure_tag;

    const auto measured = apply_photo_xmp(opened().engine, *photo, start.recipe, decoded.get());
    ASSERT_TRUE(measured) << exposure_tag;
    ASSERT_NE(measured->exposure, 0.0f) << "Auto tone measured nothing: " << exposure_tag;
    ASSERT_TRUE(measured->auto_white_balance.has_value()) << exposure_tag;

    const auto shown =
        build_photo_recipe(opened().engine, *photo, state.edits, decoded.get()).value();
    EXPECT_EQ(shown.exposure, measured->exposure) << exposure_tag;
    EXPECT_EQ(shown.contrast, measured->contrast) << exposure_tag;
    EXPECT_EQ(shown.temperature, measured->temperature) << exposure_tag;
    EXPECT_EQ(shown.tint, measured->tint) << exposure_tag;
    EXPECT_TRUE(shown.auto_white_balance.has_value()) << exposure_tag;
    EXPECT_FLOAT_EQ(shown.effects.dehaze, 0.15f) << exposure_tag;

    // The measurement kept beside the decode serves the next build of the same packet, and a
    // changed packet (the next sidecar of the loop) is measured again.
    const std::string previous = kept.packet;
    for (int i = 0; i < 2; ++i) {
      const auto again =
          build_photo_recipe(opened().engine, *photo, state.edits, decoded.get(), &kept).value();
      EXPECT_TRUE(again == shown) << exposure_tag;
    }
    EXPECT_NE(kept.packet, previous) << exposure_tag;
    ASSERT_TRUE(kept.measured.has_value());
    EXPECT_EQ(kept.measured->exposure, measured->exposure) << exposure_tag;

    // Moved sliders win; the rows left alone keep their measurement.
    EditSliders moved = state.edits;
    moved.exposure = 0.5f;
    moved.temperature = 4000;
    const auto edited = build_photo_recipe(opened().engine, *photo, moved, decoded.get()).value();
    EXPECT_EQ(edited.exposure, 0.5f) << exposure_tag;
    EXPECT_EQ(edited.contrast, measured->contrast) << exposure_tag;
    EXPECT_EQ(edited.temperature, 4000.0f) << exposure_tag;
    EXPECT_FALSE(edited.auto_white_balance.has_value()) << exposure_tag;

    // Nothing decoded (the metadata writer's build): nothing measured, the sliders as before.
    const auto unmeasured = build_photo_recipe(opened().engine, *photo, state.edits).value();
    EXPECT_EQ(unmeasured.exposure, 0.0f) << exposure_tag;
    EXPECT_EQ(unmeasured.temperature, 5500.0f) << exposure_tag;
  }
  fs::remove_all(dir);
}

// Saving an edit over a real Lightroom sidecar made an Auto edit by exiftool (AutoTone on,
// white balance Auto, the measured exposure and contrast taken out): the Auto-set settings the
// photographer did not move stay out of the packet, so the photo read again renders as before;
// the moved slider is written.
TEST(PhotoRecipe, SavingAnEditKeepsTheAutoSettings) {
  const fs::path lightroom = "../shared/xmpsamples/sidecars/ftlr_ZSC_2123_v17_rating_label.xmp";
  if (!opened().raw || !fs::exists(lightroom) || !have_tool("exiftool")) {
    GTEST_SKIP() << "rawtran-doc, the xmp samples or exiftool are missing";
  }
  const fs::path dir = temp_path("auto-save");
  fs::create_directories(dir);
  const fs::path photo_path = dir / "IMG_5952.CR2";
  const fs::path sidecar = dir / "IMG_5952.xmp";
  fs::copy_file(kRaw, photo_path, fs::copy_options::overwrite_existing);
  fs::copy_file(lightroom, sidecar, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(tag_file(sidecar,
                       "-XMP-crs:AutoTone=True -XMP-crs:WhiteBalance=Auto -XMP-crs:Exposure2012= "
                       "-XMP-crs:Contrast2012= -XMP-crs:ColorTemperature= -XMP-crs:Tint="));
  auto photo = core::open_photo(opened().engine.context, photo_path).value();
  auto decoded = core::decode_photo(*photo, false, false).value();
  auto render = [&] {
    const XmpPhotoState state = metadata::read_xmp_photo_state(photo_path, true, 5500, 0);
    return std::pair(
        state, build_photo_recipe(opened().engine, *photo, state.edits, decoded.get()).value());
  };
  auto save = [&](const EditSliders& edits) {
    std::ifstream in(sidecar, std::ios::binary);
    const std::string packet((std::istreambuf_iterator<char>(in)), {});
    auto patched = metadata::build_crs_settings(packet, edits, false, {3504, 2336, 0});
    ASSERT_TRUE(patched);
    std::ofstream(sidecar, std::ios::binary | std::ios::trunc) << *patched;
  };
  const auto [state, before] = render();
  ASSERT_NE(before.exposure, 0.0f) << "Auto tone measured nothing";

  // An edit of another slider: every Auto-set setting renders as it did.
  EditSliders edits = state.edits;
  edits.dehaze = 40;
  save(edits);
  const auto [state2, after] = render();
  EXPECT_EQ(after.exposure, before.exposure);
  EXPECT_EQ(after.contrast, before.contrast);
  EXPECT_EQ(after.temperature, before.temperature);
  EXPECT_EQ(after.tint, before.tint);
  EXPECT_FLOAT_EQ(after.effects.dehaze, 0.4f);
  EXPECT_EQ(state2.edits.exposure, 0.0f);

  // A moved Auto-set slider is written and read back as the photographer set it.
  edits = state2.edits;
  edits.contrast = 25;
  save(edits);
  const auto [state3, moved] = render();
  EXPECT_EQ(state3.edits.contrast, 25.0f);
  EXPECT_FLOAT_EQ(moved.contrast, 0.25f);
  EXPECT_EQ(moved.exposure, before.exposure);
  fs::remove_all(dir);
}

// The sidecar exiftool writes for the EOS 30D raw (`exiftool -o x.xmp IMG_5952.CR2`) carries
// Canon's tone curve by name (crs:ToneCurve "Standard"); with an exposure set beside it by
// exiftool, the photo keeps that exposure and every other setting, and only the curve is left
// out, with a note naming the key and its text.
TEST(PhotoRecipe, AnUnreadableCurveLosesItselfAlone) {
  if (!opened().raw || !have_tool("exiftool")) GTEST_SKIP() << "rawtran-doc or exiftool missing";
  const fs::path dir = temp_path("unreadable-curve");
  fs::create_directories(dir);
  const fs::path photo_path = dir / "IMG_5952.CR2";
  const fs::path sidecar = dir / "IMG_5952.xmp";
  fs::copy_file(kRaw, photo_path, fs::copy_options::overwrite_existing);
  ASSERT_EQ(
      std::system(
          ("exiftool -q -o '" + sidecar.string() + "' '" + photo_path.string() + "'").c_str()),
      0);
  ASSERT_TRUE(tag_file(sidecar, "-XMP-crs:Exposure2012=0.80"));
  auto photo = core::open_photo(opened().engine.context, photo_path).value();
  const auto start = core::default_recipe_for_photo(*photo, *opened().engine.defaults).value();

  std::ifstream in(sidecar, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto settings = trevanoke::interop::read_xmp_sidecar(sidecar, text, true);
  ASSERT_TRUE(settings) << settings.error().message;
  const auto applied = core::apply_xmp_settings(*photo, start.recipe, *settings);
  ASSERT_TRUE(applied) << applied.error().alternate();
  EXPECT_FLOAT_EQ(applied->recipe.exposure, 0.8f);
  EXPECT_EQ(applied->recipe.temperature, 5800.0f);
  EXPECT_EQ(applied->recipe.curve, start.recipe.curve);
  EXPECT_NE(std::find(applied->notes.begin(), applied->notes.end(),
                      "ToneCurve \"Standard\" can't be read; that setting is left out"),
            applied->notes.end());

  // The sliders and the photo's recipe show the exposure.
  const XmpPhotoState state = metadata::read_xmp_photo_state(photo_path, true, 5500, 0);
  EXPECT_FLOAT_EQ(state.edits.exposure, 0.8f);
  EXPECT_FLOAT_EQ(build(*photo, state.edits).exposure, 0.8f);
  fs::remove_all(dir);
}

// A JPEG saved under a raw name (x.CR2) decodes by its content, but its kind follows its name:
// its sidecar is x.xmp, its sliders are the raw kind's (kelvin, from a nominal 5500 K), and its
// decode, which has no white balance of its own to change, keeps its colours when they move.
TEST(PhotoRecipe, ARenderedImageUnderARawNameKeepsTheRawKind) {
  if (!opened().jpeg) GTEST_SKIP() << "libjxl-testdata is missing";
  const fs::path dir = temp_path("misnamed");
  fs::create_directories(dir);
  const fs::path photo_path = dir / "x.CR2";
  fs::copy_file(kJpeg, photo_path, fs::copy_options::overwrite_existing);
  EXPECT_EQ(metadata::find_photo_sidecar(photo_path, is_raw_photo_path(photo_path)), dir / "x.xmp");
  const PhotoFacts facts = read_photo_facts(opened().engine, photo_path, true);
  EXPECT_TRUE(facts.opened_as_rendered);
  EXPECT_EQ(facts.as_shot_temperature, 5500.0f);
  EXPECT_EQ(facts.as_shot_tint, 0.0f);

  std::ofstream(dir / "x.xmp") << crs_packet(R"(crs:Exposure2012="+1.00")");
  auto photo = core::open_photo(opened().engine.context, photo_path).value();
  ASSERT_TRUE(photo->is_rendered());
  const XmpPhotoState state = metadata::read_xmp_photo_state(photo_path, true, 5500, 0);
  EXPECT_EQ(state.edits.exposure, 1.0f);
  const auto shown = build(*photo, state.edits);
  EXPECT_EQ(shown.exposure, 1.0f);
  EditSliders warmer = state.edits;
  warmer.temperature = 8000;
  warmer.tint = 30;
  const auto moved = build(*photo, warmer);
  EXPECT_EQ(moved.incremental_temperature, shown.incremental_temperature);
  EXPECT_EQ(moved.incremental_tint, shown.incremental_tint);
  EXPECT_EQ(moved.wb, shown.wb);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pelquora::app::raw_engine
