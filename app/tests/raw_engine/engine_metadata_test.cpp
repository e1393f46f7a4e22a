// The engine-backed metadata engine: a raw header read through the raw layer's ranged reads
// against LibRaw's identification, and a whole packet written for an edited raw whose Camera Raw
// settings come from the photo's recipe, read back by exiftool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/metadata/photo_metadata.h"
#include "app/raw_engine/engine_metadata.h"
#include "app/tests/raw_engine/raw_engine_test_support.h"
#include "trevanoke/core/profile_library.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/interop/crs_apply.h"
#include "trevanoke/interop/xmp_packet_writer.h"
#include "trevanoke/model/recipe.h"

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

}  // namespace
}  // namespace pelquora::app::raw_engine
