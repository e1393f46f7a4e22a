// The engine-backed metadata engine: a raw header read through the raw layer's ranged reads
// against LibRaw's identification, and a whole packet written for an edited raw whose Camera Raw
// settings come from the photo's recipe, read back by exiftool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/metadata/photo_metadata.h"
#include "app/raw_engine/engine_metadata.h"
#include "app/tests/raw_engine/raw_engine_test_support.h"
#include "trevanoke/core/profile_library.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/decode/tests/crafted_raw_files.h"
#include "trevanoke/interop/crs_apply.h"
#include "trevanoke/interop/fitted_profile.h"
#include "trevanoke/interop/xmp_packet_writer.h"
#include "trevanoke/model/lens_choice.h"
#include "trevanoke/model/recipe.h"
#include "trevanoke/model/saved_recipe.h"

namespace pelquora::app::raw_engine {
namespace {

namespace fs = std::filesystem;
constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST(EngineMetadata, RawHeaderMatchesLibRaw) {
  if (!fs::exists(kRaw) || !testing::have_tool("raw-identify")) {
    GTEST_SKIP() << "rawtran-doc or libraw-bin is not installed";
  }
  const EngineMetadataEngine engine(testing::scratch_engine());
  auto header = engine.read_raw_header(kRaw);
  ASSERT_TRUE(header);
  // "Output size: 3522 x 2348" style line of raw-identify -v.
  const std::string id = run(std::string("raw-identify -v '") + kRaw + "'");
  const auto at = id.find("Image size:");
  ASSERT_NE(at, std::string::npos) << id;
  unsigned w = 0, h = 0;
  ASSERT_EQ(std::sscanf(id.c_str() + at, "Image size: %u x %u", &w, &h), 2);
  EXPECT_EQ(header->width, w);
  EXPECT_EQ(header->height, h);
  // The base class reads only a classic first IFD, which for a CR2 is the preview's.
  EXPECT_NE(metadata::basic_metadata_engine()
                .read_raw_header(kRaw)
                .value_or(metadata::RawHeaderFacts{})
                .width,
            w);
}

// An edited raw without a packet gets a whole packet: its Camera Raw settings are the recipe's
// (tone curves and the settings the sliders never name included), not only the sliders', and
// exiftool reads the values the recipe holds.
TEST(EngineMetadata, WholePacketOfAnEditedRawCarriesTheRecipe) {
  if (!fs::exists(kRaw) || !testing::have_tool("exiftool")) {
    GTEST_SKIP() << "rawtran-doc or exiftool is not installed";
  }
  const fs::path dir = testing::temp_path("whole-packet");
  fs::create_directories(dir);
  const fs::path raw = dir / "IMG_5952.CR2";
  fs::copy_file(kRaw, raw, fs::copy_options::overwrite_existing);

  metadata::PhotoWrite w;
  w.path = raw;
  w.is_raw = true;
  w.develop_settings = true;
  w.rating = 4;
  w.sliders.exposure = 1.25f;
  w.sliders.contrast = 30;
  w.sliders.shadows = -20;
  w.sliders.temperature = 4800;
  w.sliders.tint = 7;
  w.sliders.hsl.assign(24, 0.0f);
  w.sliders.hsl[0] = 50;  // red hue
  const EngineMetadataEngine engine(testing::scratch_engine());
  auto out = metadata::write_photo_metadata(engine, w);
  ASSERT_TRUE(out) << out.error();
  const fs::path sidecar = dir / "IMG_5952.xmp";
  ASSERT_EQ(out->path, sidecar);

  const std::string read =
      run("exiftool -s3 -XMP-crs:Exposure2012 -XMP-crs:Contrast2012 -XMP-crs:Shadows2012 "
          "-XMP-crs:ColorTemperature -XMP-crs:Tint -XMP-crs:HueAdjustmentRed -XMP-crs:HasSettings "
          "-XMP-xmp:Rating '" +
          sidecar.string() + "'");
  EXPECT_EQ(read, "+1.25\n+30\n-20\n4800\n+7\n+50\nTrue\n4\n");
  // Settings only a recipe carries: the tone curve and the detail panel.
  const std::string more =
      run("exiftool -s3 -XMP-crs:ToneCurvePV2012 -XMP-crs:Sharpness '" + sidecar.string() + "'");
  EXPECT_NE(more.find("0, 0"), std::string::npos) << more;
  EXPECT_NE(more.find("255, 255"), std::string::npos) << more;
  EXPECT_GE(std::count(more.begin(), more.end(), '\n'), 2) << more;

  // The packet reads back as the photo's state, as a restart would see it.
  const XmpPhotoState back = metadata::read_xmp_photo_state(raw, true, 5500, 0);
  EXPECT_FLOAT_EQ(back.edits.exposure, 1.25f);
  EXPECT_FLOAT_EQ(back.edits.contrast, 30);
  EXPECT_EQ(back.rating, 4);
  fs::remove_all(dir);
}

// A whole packet's develop settings go through the packet writer's packet_develop_settings, so
// the packet fields apply: a crop override replaces the recipe's crop, also under a quarter turn.
TEST(EngineMetadata, WholePacketSettingsFollowThePacketFields) {
  trevanoke::model::Recipe recipe = trevanoke::model::default_recipe();
  recipe.crop = {0.1f, 0.1f, 0.9f, 0.9f};
  metadata::OpenedPhotoFacts photo;
  photo.width = 6000;
  photo.height = 4000;
  auto crop_of = [](const trevanoke::interop::XmpDevelopParts& parts) {
    std::vector<std::string> out;
    for (const char* key : {"CropLeft", "CropTop", "CropRight", "CropBottom", "HasCrop"}) {
      auto it = std::find_if(parts.settings.begin(), parts.settings.end(),
                             [&](const auto& p) { return p.key == key; });
      out.push_back(it == parts.settings.end() ? "absent" : it->value);
    }
    return out;
  };
  trevanoke::interop::XmpPacketFields fields;
  const metadata::ShownFrame upright{6000, 4000, 0};
  EXPECT_EQ(crop_of(develop_parts_of_recipe(recipe, photo, false, upright, fields)),
            (std::vector<std::string>{"0.100000", "0.100000", "0.900000", "0.900000", "True"}));
  fields.crop_override = std::array<float, 4>{0.25f, 0.0f, 1.0f, 0.5f};
  EXPECT_EQ(crop_of(develop_parts_of_recipe(recipe, photo, false, upright, fields)),
            (std::vector<std::string>{"0.250000", "0.000000", "1.000000", "0.500000", "True"}));
  // Under a quarter turn the override is written as the recipe's own crop would be.
  const metadata::ShownFrame turned{4000, 6000, 1};
  trevanoke::model::Recipe cropped = recipe;
  cropped.crop = {0.25f, 0.0f, 1.0f, 0.5f};
  EXPECT_EQ(crop_of(develop_parts_of_recipe(recipe, photo, false, turned, fields)),
            crop_of(develop_parts_of_recipe(cropped, photo, false, turned, {})));
  EXPECT_NE(crop_of(develop_parts_of_recipe(recipe, photo, false, turned, fields)),
            crop_of(develop_parts_of_recipe(recipe, photo, false, turned, {})));
  // AlreadyApplied stays the packet writer's own.
  const auto parts = develop_parts_of_recipe(recipe, photo, false, upright, fields);
  EXPECT_TRUE(std::none_of(parts.settings.begin(), parts.settings.end(),
                           [](const auto& p) { return p.key == "AlreadyApplied"; }));
}

// A recipe whose profile is a built-in look: the whole packet carries the look's long form (its
// flags, parameters and curve) with its table among the settings, and the Point Color texts;
// read back, the settings name the same look, which the library finds again.
TEST(EngineMetadata, WholePacketCarriesTheLookAndPointColors) {
  trevanoke::model::PhotoDetails facts;
  facts.make = "Canon";
  facts.model = "EOS 30D";
  facts.color.xyz_to_camera = {0.6257f, -0.0303f, -0.1000f, -0.7880f, 1.5621f,
                               0.2396f, -0.1714f, 0.1904f,  0.7046f};
  trevanoke::core::ProfileCache none;
  const auto library = trevanoke::core::build_profile_library(facts, none);
  trevanoke::model::ProfileHandle provia;
  for (const auto& p : library.profiles)
    if (p->name == "Provia-ish") provia = p;
  ASSERT_TRUE(provia);
  trevanoke::model::Recipe recipe = trevanoke::model::default_recipe();
  recipe.profile = provia;
  recipe.profile_amount = 0.5f;
  trevanoke::model::PointColor swatch;
  swatch.source = {1.0f, 0.5f, 0.5f};
  swatch.shift = {0.1f, 0.0f, 0.0f};
  swatch.range = 0.5f;
  swatch.hue_range = {0.0f, 0.1f, 0.2f, 0.3f};
  swatch.saturation_range = {0.0f, 0.1f, 0.9f, 1.0f};
  swatch.luminance_range = {0.0f, 0.1f, 0.9f, 1.0f};
  swatch.variance = 0.25f;
  recipe.point_colors.push_back(swatch);
  metadata::OpenedPhotoFacts photo;
  photo.width = 3504;
  photo.height = 2336;
  trevanoke::interop::XmpPacketFields fields;
  fields.write_develop = true;
  const auto parts = develop_parts_of_recipe(recipe, photo, false, {3504, 2336, 0}, fields);
  ASSERT_TRUE(parts.look.has_value());
  ASSERT_TRUE(parts.look->source.has_value());
  EXPECT_EQ(parts.look->amount, "0.5");
  ASSERT_EQ(parts.look_settings.size(), 1u);
  EXPECT_EQ(parts.look_settings[0].key, "Table_DF8AF872CD140755A29A71ED22C3B9B8");
  ASSERT_EQ(parts.point_colors.size(), 1u);
  EXPECT_EQ(parts.color_variance, std::vector<std::string>{"0.250000"});
  const std::string packet = trevanoke::interop::write_xmp_packet(fields, "", parts);
  EXPECT_NE(packet.find("<crs:Parameters>"), std::string::npos);
  EXPECT_NE(packet.find("crs:LookTable=\"DF8AF872CD140755A29A71ED22C3B9B8\""), std::string::npos);
  EXPECT_NE(packet.find("<rdf:li>18.054, 7.709</rdf:li>"), std::string::npos);

  auto back = trevanoke::interop::read_xmp_sidecar("IMG_0001.CR2.xmp", packet, true);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->look_name, "Provia-ish");
  trevanoke::interop::CrsApplyContext context{
      .photo = facts,
      .profile_services = trevanoke::core::facade_profile_services(),
      .profiles = {library.profiles.begin(), library.profiles.end()}};
  EXPECT_EQ(trevanoke::interop::find_look_profile(*back, context).get(), provia.get());
  EXPECT_EQ(back->settings.at("PointColors"), parts.point_colors[0]);
}

// The writer's engine as it was: every photo opened, and a rendered photo's pixels decoded and
// taken back to scene light, for its facts and for the recipe of its whole packet.
class FullDecodeMetadataEngine final : public metadata::MetadataEngine {
 public:
  explicit FullDecodeMetadataEngine(RawEngine engine) : engine_(std::move(engine)) {}
  std::expected<metadata::OpenedPhotoFacts, std::string> open_photo(
      const fs::path& path) const override {
    auto opened = core::open_photo(engine_.context, path);
    if (!opened) return std::unexpected(rewrap_engine_error(opened.error()));
    EXPECT_NE((*opened)->decoded, nullptr);
    return metadata::OpenedPhotoFacts{(*opened)->summary.width, (*opened)->summary.height,
                                      (*opened)->is_rendered(), (*opened)->summary.lens};
  }
  std::expected<trevanoke::interop::XmpDevelopParts, std::string> develop_parts(
      const fs::path& path, const metadata::OpenedPhotoFacts& facts, const EditSliders& sliders,
      bool incremental_white_balance, const metadata::ShownFrame& frame,
      const trevanoke::interop::XmpPacketFields& fields) const override {
    auto opened = core::open_photo(engine_.context, path);
    if (!opened) return std::unexpected(rewrap_engine_error(opened.error()));
    auto recipe = build_photo_recipe(engine_, **opened, sliders);
    if (!recipe) return std::unexpected(recipe.error());
    auto copy = roundtrip_saved_recipe(*recipe);
    if (!copy) return std::unexpected(copy.error());
    return develop_parts_of_recipe(*copy, facts, incremental_white_balance, frame, fields);
  }

 private:
  RawEngine engine_;
};

// A written sidecar's text.
std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The packet's text with its time stamps, which follow the clock, blanked.
std::string without_dates(std::string text) {
  for (const std::string key : {"xmp:MetadataDate=\"", "xmp:ModifyDate=\""}) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      const std::size_t end = text.find('"', at + key.size());
      if (end != std::string::npos) text.erase(at + key.size(), end - at - key.size());
    }
  }
  return text;
}

// A rendered photo without a packet gets a whole packet from its recipe, and its facts and
// recipe no longer need its pixels: the sidecar is the one the full decode wrote, to the byte
// but for its time stamps, for real JPEGs of mate-backgrounds (progressive and baseline) and one
// turned a quarter by an EXIF Orientation that exiftool wrote; the photo is never decoded.
TEST(EngineMetadata, WholePacketOfARenderedPhotoIsTheFullDecodesToTheByte) {
  const fs::path nature = "/usr/share/backgrounds/mate/nature";
  if (!fs::exists(nature / "GreenMeadow.jpg") || !testing::have_tool("exiftool")) {
    GTEST_SKIP() << "mate-backgrounds or exiftool is not installed";
  }
  const fs::path dir = testing::temp_path("rendered-whole-packet");
  fs::remove_all(dir);
  for (const char* side : {"old", "new"}) fs::create_directories(dir / side);
  std::vector<std::string> names = {"GreenMeadow.jpg", "Dune.jpg", "Aqua.jpg"};
  for (const std::string& name : names) {
    for (const char* side : {"old", "new"}) fs::copy_file(nature / name, dir / side / name);
  }
  // A portrait by its EXIF: the settings are written under the stored frame.
  for (const char* side : {"old", "new"}) {
    fs::copy_file(nature / "Dune.jpg", dir / side / "Turned.jpg");
    ASSERT_TRUE(testing::tag_file(dir / side / "Turned.jpg", "-Orientation#=6"));
  }
  names.push_back("Turned.jpg");

  const RawEngine engine = testing::scratch_engine();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto described = core::open_photo_for_settings(engine.context, dir / "new" / name);
    ASSERT_TRUE(described);
    EXPECT_EQ((*described)->decoded, nullptr);
    metadata::PhotoWrite w;
    w.is_raw = false;
    w.develop_settings = true;
    w.rating = 3;
    w.label = "Green";
    w.sliders.exposure = 0.45f;
    w.sliders.contrast = 12;
    w.sliders.highlights = -30;
    w.sliders.temperature = 9;
    w.sliders.tint = -4;
    w.sliders.vibrance = 15;
    w.sliders.has_crop = true;
    w.sliders.crop_touched = true;
    w.sliders.crop_left = 0.1f;
    w.sliders.crop_top = 0.05f;
    w.sliders.crop_right = 0.9f;
    w.sliders.crop_bottom = 0.8f;
    w.sliders.hsl.assign(24, 0.0f);
    w.sliders.hsl[7] = -20;
    w.path = dir / "old" / name;
    auto old_out = metadata::write_photo_metadata(FullDecodeMetadataEngine(engine), w);
    ASSERT_TRUE(old_out) << old_out.error();
    w.path = dir / "new" / name;
    auto new_out = metadata::write_photo_metadata(EngineMetadataEngine(engine), w);
    ASSERT_TRUE(new_out) << new_out.error();
    const std::string old_text = text_of(old_out->path);
    const std::string new_text = text_of(new_out->path);
    EXPECT_NE(new_text.find("crs:ToneCurvePV2012"), std::string::npos);
    EXPECT_EQ(without_dates(old_text), without_dates(new_text));
  }
  fs::remove_all(dir);
}

// A saved slider change to large photos whose metadata lies in their head, a 16-bit PNG of
// netpbm's with exiftool's camera facts and a 10-bit PQ AVIF of avifenc's, made from a picture of
// mate-backgrounds, reads their heads and not their image data; the PNG's sidecar is the one the
// full decode writes, to the byte but for its time stamps.
TEST(EngineMetadata, ASavedChangeToALargePhotoReadsItsHeadOnly) {
  const fs::path garden = "/usr/share/backgrounds/mate/nature/Garden.jpg";
  if (!fs::exists(garden) || !testing::have_tool("pnmtopng") || !testing::have_tool("avifenc")) {
    GTEST_SKIP() << "mate-backgrounds, netpbm or avifenc is not installed";
  }
  const fs::path dir = testing::temp_path("head-only-write");
  fs::remove_all(dir);
  for (const char* side : {"old", "new"}) fs::create_directories(dir / side);
  const std::string picture = "djpeg '" + garden.string() + "' | pamscale -width 3000";
  const std::string png = (dir / "new" / "Garden.png").string();
  const std::string png8 = (dir / "garden8.png").string();
  ASSERT_EQ(std::system((picture + " | pamdepth 65535 | pnmtopng > '" + png + "'").c_str()), 0);
  ASSERT_EQ(std::system((picture + " | pnmtopng > '" + png8 + "'").c_str()), 0);
  const std::string avif = (dir / "new" / "Garden.avif").string();
  ASSERT_EQ(std::system(("avifenc --min 0 --max 0 -s 10 -d 10 --cicp 9/16/9 '" + png8 + "' '" +
                         avif + "' > /dev/null")
                            .c_str()),
            0);
  if (testing::have_tool("exiftool")) {
    ASSERT_TRUE(testing::tag_file(png, "-Make=Canon '-Model=Canon EOS 20D' -LensModel='EF 50mm'"));
  }
  fs::copy_file(png, dir / "old" / "Garden.png");

  const RawEngine engine = testing::scratch_engine();
  for (const fs::path name : {"Garden.png", "Garden.avif"}) {
    SCOPED_TRACE(name);
    metadata::PhotoWrite w;
    w.is_raw = false;
    w.develop_settings = true;
    w.sliders.exposure = 0.45f;
    w.path = dir / "new" / name;
    const std::uint64_t before = trevanoke::decode::testing::bytes_read_so_far();
    auto new_out = metadata::write_photo_metadata(EngineMetadataEngine(engine), w);
    const std::uint64_t read = trevanoke::decode::testing::bytes_read_so_far() - before;
    ASSERT_TRUE(new_out) << new_out.error();
    // The write's own header scans read at most 512 KiB each, whatever the photo's size.
    EXPECT_LT(read, std::uint64_t{3} << 20) << "of a file of " << fs::file_size(w.path);
    EXPECT_GT(fs::file_size(w.path), std::uint64_t{3} << 20);
    if (name != "Garden.png") continue;
    w.path = dir / "old" / name;
    auto old_out = metadata::write_photo_metadata(FullDecodeMetadataEngine(engine), w);
    ASSERT_TRUE(old_out) << old_out.error();
    const std::string new_text = text_of(new_out->path);
    EXPECT_NE(new_text.find("crs:Exposure2012"), std::string::npos);
    EXPECT_EQ(without_dates(text_of(old_out->path)), without_dates(new_text));
  }
  fs::remove_all(dir);
}

// An imported LCP for the EOS 30D's kit lens (the LCP layout written by hand: no LCP files are
// packaged in Debian), with its distortion of the size real calibrations have.
std::string kit_lens_profile() {
  std::string entries;
  for (const char* focal : {"18", "55"}) {
    entries += std::string("<rdf:li><rdf:Description stCamera:FocalLength=\"") + focal +
               "\" stCamera:Make=\"Canon\" stCamera:Lens=\"EF-S18-55mm f/3.5-5.6\""
               " stCamera:LensPrettyName=\"Canon EF-S 18-55mm f/3.5-5.6\""
               " stCamera:CameraRawProfile=\"True\" stCamera:SensorFormatFactor=\"1.6\">"
               "<stCamera:PerspectiveModel><rdf:Description stCamera:FocalLengthX=\"0.9\""
               " stCamera:RadialDistortParam1=\"-0.05\" stCamera:ImageXCenter=\"0.5\""
               " stCamera:ImageYCenter=\"0.5\"/></stCamera:PerspectiveModel>"
               "</rdf:Description></rdf:li>";
  }
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
         "xmlns:stCamera=\"http://ns.adobe.com/photoshop/1.0/camera-profile\"><stCamera:"
         "CameraProfiles><rdf:Seq>" +
         entries + "</rdf:Seq></stCamera:CameraProfiles></rdf:Description></rdf:RDF></x:xmpmeta>";
}

// A recipe of the real raw whose profile is a fitted camera look and whose lens-profile choice
// is Auto, with an imported profile for its lens: the whole packet carries the fitted profile's
// text and the imported profile's identity, and read back through the facade's sidecar reading
// it gives the same recipe.
TEST(EngineMetadata, FittedProfileAndAutoLensProfileComeBackFromTheSidecar) {
  if (!fs::exists(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";
  const fs::path root = testing::temp_path("fitted-lens");
  fs::create_directories(root / "data" / "lens-profiles");
  std::ofstream(root / "data" / "lens-profiles" / "Canon EF-S 18-55mm.lcp") << kit_lens_profile();
  auto engine = init_raw_engine(root / "data", root / "cache", false);
  ASSERT_TRUE(engine) << engine.error();
  auto opened = trevanoke::core::open_photo(engine->context, kRaw);
  ASSERT_TRUE(opened);
  const trevanoke::core::OpenedPhoto& photo = **opened;
  ASSERT_TRUE(photo.lens_profile_candidates);
  ASSERT_EQ(photo.lens_profile_candidates->size(), 1u);
  EXPECT_TRUE(photo.lens_profile_candidates->front().matches);

  auto start = build_photo_recipe(*engine, photo, EditSliders{});
  ASSERT_TRUE(start) << start.error();
  const trevanoke::model::PhotoDetails facts = trevanoke::core::model_facts_of(photo);
  auto fitted = trevanoke::interop::build_fitted_matrix_profile(
      facts, {0.7976f, 0.1352f, 0.0313f, 0.2880f, 0.7119f, 0.0001f, 0.0f, 0.0f, 0.8249f});
  ASSERT_TRUE(fitted) << fitted.error().message;
  // The look the fitter hands over: a little more saturation, a gentle lift of the curve.
  trevanoke::interop::CameraLookFit fit;
  fit.table.assign(72 * 8 * 8, trevanoke::model::HsvEntry{0.0f, 1.1f, 1.0f});
  fit.curve = trevanoke::model::identity_sampled_curve();
  for (float& v : fit.curve) v = std::sqrt(v) * 0.25f + v * 0.75f;
  auto look = trevanoke::interop::build_fitted_camera_look(*fitted, fit);
  ASSERT_TRUE(look) << look.error().message;
  trevanoke::model::Recipe recipe = trevanoke::model::clone_recipe(*start);
  recipe.profile = std::make_shared<const trevanoke::model::CameraProfile>(std::move(*look));
  recipe.lens_profile = true;
  recipe.lens_profile_choice = trevanoke::model::LensProfileChoice{};
  recipe.lens_profile_choice.setup = trevanoke::model::LensProfileSetup::kAuto;

  const metadata::OpenedPhotoFacts shown{photo.summary.width, photo.summary.height, false,
                                         photo.summary.lens};
  trevanoke::interop::XmpPacketFields fields;
  fields.write_develop = true;
  const metadata::ShownFrame frame{static_cast<float>(shown.width),
                                   static_cast<float>(shown.height), 0};
  const auto parts = develop_parts_of_recipe(recipe, shown, false, frame, fields, &photo);
  const auto value_of = [&](std::string_view key) {
    auto it = std::find_if(parts.settings.begin(), parts.settings.end(),
                           [&](const auto& p) { return p.key == key; });
    return it == parts.settings.end() ? std::string("absent") : it->value;
  };
  EXPECT_EQ(value_of("trevanoke:FittedProfile"),
            trevanoke::interop::encode_fitted_profile(*recipe.profile));
  EXPECT_EQ(value_of("LensProfileSetup"), "Auto");
  EXPECT_EQ(value_of("LensProfileName"), "Canon EF-S 18-55mm f/3.5-5.6");
  EXPECT_EQ(value_of("LensProfileFilename"), "Canon EF-S 18-55mm.lcp");

  const std::string packet =
      trevanoke::interop::write_xmp_packet(fields, photo.summary.lens, parts);
  auto settings = trevanoke::interop::read_xmp_sidecar("IMG_5952.xmp", packet, true);
  ASSERT_TRUE(settings) << settings.error().message;
  auto back = trevanoke::core::apply_xmp_settings(photo, *start, *settings, nullptr);
  ASSERT_TRUE(back) << back.error().alternate();
  const trevanoke::model::Recipe& read = back->recipe;
  ASSERT_TRUE(read.profile);
  EXPECT_EQ(read.profile->name, "Camera Look (fitted)");
  EXPECT_EQ(trevanoke::interop::encode_fitted_profile(*read.profile),
            trevanoke::interop::encode_fitted_profile(*recipe.profile));
  EXPECT_TRUE(read.lens_profile);
  const auto resolved = [&](const trevanoke::model::Recipe& r) {
    return trevanoke::model::resolve_lens_profile_choice(r.lens_profile_choice,
                                                         *photo.lens_profile_candidates, facts)
        .candidate;
  };
  EXPECT_EQ(resolved(read), &photo.lens_profile_candidates->front());
  EXPECT_EQ(resolved(read), resolved(recipe));
  // The choice reads back naming the profile Auto chose. Besides that, what any sidecar round
  // trip changes (the sidecar's name as the preset's, the defringe hues in whole percent, the
  // multipliers resolved again from temperature and tint) is taken over; then the saved recipes
  // are the same text.
  trevanoke::model::Recipe expected = trevanoke::model::clone_recipe(recipe);
  expected.lens_profile_choice.id =
      trevanoke::model::LensProfileRef(trevanoke::model::LensProfileId{
          "Canon EF-S 18-55mm f/3.5-5.6", "Canon EF-S 18-55mm.lcp", std::string(), false});
  expected.preset_name = read.preset_name;
  expected.effects.defringe_ranges = read.effects.defringe_ranges;
  expected.wb = read.wb;
  auto read_text = trevanoke::model::write_saved_recipe(read);
  auto expected_text = trevanoke::model::write_saved_recipe(expected);
  ASSERT_TRUE(read_text && expected_text);
  EXPECT_TRUE(*read_text == *expected_text);
  fs::remove_all(root);
}

}  // namespace
}  // namespace pelquora::app::raw_engine
