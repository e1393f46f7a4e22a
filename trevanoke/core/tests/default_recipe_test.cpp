// A new photo's starting recipe through the facade, on the Canon EOS 30D raw of rawtran-doc: the
// user's raw-default rules choose among the photo's own profile library, a rule that cannot be
// met falls back to the Adobe default with a note, and a rendered photo keeps its own start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "trevanoke/core/engine_context.h"
#include "trevanoke/core/opened_photo.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/decode/raster/tests/gain_map_jpeg.h"
#include "trevanoke/decode/raster/tests/raster_test_support.h"
#include "trevanoke/interop/xmp_sidecar.h"
#include "trevanoke/model/saved_recipe.h"
#include "trevanoke/model/white_balance_choice.h"

namespace trevanoke::core {
namespace {

namespace fs = std::filesystem;
const fs::path kCanon30D = "/usr/share/doc/rawtran/IMG_5952.CR2";

RawDefaultChoice choice(std::uint8_t form, std::optional<std::string> first = std::nullopt,
                        std::string second = {}) {
  return RawDefaultChoice{form, std::move(first), std::move(second)};
}

TEST(DefaultRecipe, RawDefaultsChooseFromThePhotosProfileLibrary) {
  if (!fs::exists(kCanon30D)) GTEST_SKIP() << "rawtran-doc is not installed";
  EngineOptions options;
  options.fit_camera_looks = false;
  auto context = create_engine_context(options).value();
  auto photo = open_photo(context, kCanon30D).value();

  auto camera_rule = [](RawDefaultChoice c, std::string camera) {
    RawDefaultRules rules;
    rules.preset_rules.emplace_back(std::move(c), std::move(camera));
    rules.flag = true;
    return rules;
  };
  RawDefaultRules missing_preset;
  missing_preset.base = choice(4, "builtin:no-such-preset", "Mine\u00b2");
  RawDefaultRules camera_settings;
  camera_settings.base = choice(2);
  // The file's picture style is "Standard" (its maker note's processing information).
  const auto style_rule = [](RawDefaultChoice c, std::string style) {
    RawDefaultRules rules;
    rules.profile_rules.push_back({std::move(c), "Canon EOS 30D", std::move(style)});
    return rules;
  };
  struct Case {
    const char* what;
    RawDefaultRules rules;
    std::string profile;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      // The start-up rules: the Adobe default, which takes the library's own colour profile.
      {"start-up rules", {}, "Trevanoke Color", std::nullopt},
      {"camera rule", camera_rule(choice(3, std::nullopt, "Trevanoke Standard"), "EOS 30D"),
       "Trevanoke Standard", std::nullopt},
      {"camera rule for another camera",
       camera_rule(choice(3, std::nullopt, "Trevanoke Standard"), "Canon EOS 5D"),
       "Trevanoke Color", std::nullopt},
      {"missing profile", camera_rule(choice(3, std::nullopt, "No Such Profile"), "EOS 30D"),
       "Trevanoke Color",
       "Raw default profile \u2018No Such Profile\u2019 is missing or doesn't fit Canon EOS 30D; "
       "using Adobe Default"},
      {"missing preset", missing_preset, "Trevanoke Color",
       "Raw default preset \u2018Mine2\u2019 is missing; using Adobe Default"},
      {"camera settings without the camera's profile", camera_settings, "Trevanoke Color",
       "Camera Settings: no Camera Standard profile for Canon EOS 30D is imported; using Adobe "
       "Default"},
      {"style rule", style_rule(choice(3, std::nullopt, "Trevanoke Standard"), " standard "),
       "Trevanoke Standard", std::nullopt},
      {"style rule for another style",
       style_rule(choice(3, std::nullopt, "Trevanoke Standard"), "Landscape"), "Trevanoke Color",
       std::nullopt},
      {"style rule that cannot be met",
       style_rule(choice(3, std::nullopt, "No Such Profile"), "Standard"), "Trevanoke Color",
       "Picture style \u2018Standard\u2019: Raw default profile \u2018No Such Profile\u2019 is "
       "missing or doesn't fit Canon EOS 30D; using Adobe Default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto defaults = set_raw_defaults(context, c.rules);
    auto start = default_recipe_for_photo(*photo, *defaults);
    ASSERT_TRUE(start) << start.error().alternate();
    ASSERT_TRUE(start->recipe.profile);
    EXPECT_EQ(start->recipe.profile->name, c.profile);
    EXPECT_EQ(start->note, c.note);
    // The white balance stays the camera's as-shot one whichever profile starts.
    EXPECT_NEAR(start->recipe.temperature, 5000.0f, 1500.0f);
  }
}

// A photo's own edit that names no camera profile (one saved before the start took its profile
// from the library, or another tool's) renders on the start of the photo's kind as it always
// did; one that names a profile of the library gets it.
TEST(DefaultRecipe, AnOwnEditNamingNoProfileKeepsTheKindsStart) {
  if (!fs::exists(kCanon30D)) GTEST_SKIP() << "rawtran-doc is not installed";
  EngineOptions options;
  options.fit_camera_looks = false;
  auto context = create_engine_context(options).value();
  auto photo = open_photo(context, kCanon30D).value();
  auto start = default_recipe_for_photo(*photo, *set_raw_defaults(context, {})).value();
  ASSERT_TRUE(start.recipe.profile);
  ASSERT_EQ(start.recipe.profile->name, "Trevanoke Color");
  const auto packet = [](std::string attributes) {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
           "rdf:about=\"\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
           "crs:Exposure2012=\"+0.50\" " +
           attributes + "/></rdf:RDF></x:xmpmeta>";
  };
  model::Recipe kind = model::select_profile_for_recipe(model_facts_of(*photo), {},
                                                        model::DefaultProfileKind::kAdobeDefault,
                                                        facade_profile_services());
  kind.exposure = 0.5f;
  auto plain = interop::read_xmp_sidecar("IMG_5952.xmp", packet(""), true).value();
  auto applied = apply_xmp_settings(*photo, start.recipe, plain).value();
  EXPECT_EQ(
      model::write_saved_recipe(applied.recipe).value(),
      model::write_saved_recipe(apply_xmp_settings(*photo, kind, plain).value().recipe).value());
  EXPECT_EQ(applied.recipe.profile ? applied.recipe.profile->name : std::string(),
            kind.profile ? kind.profile->name : std::string());
  auto named = interop::read_xmp_sidecar("IMG_5952.xmp",
                                         packet("crs:CameraProfile=\"Trevanoke Color\""), true)
                   .value();
  auto with_profile = apply_xmp_settings(*photo, start.recipe, named).value();
  ASSERT_TRUE(with_profile.recipe.profile);
  EXPECT_EQ(with_profile.recipe.profile->name, "Trevanoke Color");
}

// The picture style each raw reader finds, as exiftool reads the same maker-note tag, reaches
// the start: a style rule for it chooses the photo's profile.
TEST(DefaultRecipe, TheCamerasPictureStyleChoosesAStyleRule) {
  struct Case {
    fs::path file;
    std::string exiftool;  // the arguments that print the maker note's style
    std::string camera;
  };
  const std::string meta = "../shared/rawsamples/metadata-only/";
  const Case cases[] = {
      {kCanon30D, "-s3 -Canon:PictureStyle", "Canon EOS 30D"},
      {meta + "exiftool_CanonRaw.cr3", "-s3 -Canon:PictureStyle", "Canon EOS M50"},
      {meta + "imagemeta_Nikon-D7100_NEF.exif.nef", "-s3 -n -Nikon:PictureControlName",
       "Nikon D7100"},
      {meta + "imagemeta_Sony-SLT-A55_ARW.exif.arw", "-s3 -Sony:CreativeStyle", "SLT-A55"},
  };
  EngineOptions options;
  options.fit_camera_looks = false;
  auto context = create_engine_context(options).value();
  int tried = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    if (!fs::exists(c.file)) continue;
    std::string style;
    if (FILE* p = ::popen(("exiftool " + c.exiftool + " '" + c.file.string() + "'").c_str(), "r")) {
      char line[256];
      if (std::fgets(line, sizeof line, p)) style = line;
      ::pclose(p);
    }
    while (!style.empty() && (style.back() == '\n' || style.back() == ' ')) style.pop_back();
    if (style.empty()) GTEST_SKIP() << "exiftool is not installed";
    ++tried;
    auto photo = open_photo(context, c.file);
    ASSERT_TRUE(photo) << photo.error().alternate();
    EXPECT_EQ((*photo)->info.picture_style, style);
    RawDefaultRules rules;
    rules.profile_rules.push_back({choice(3, std::nullopt, "No Such Profile"), c.camera, style});
    auto start = default_recipe_for_photo(**photo, *set_raw_defaults(context, rules));
    ASSERT_TRUE(start) << start.error().alternate();
    ASSERT_TRUE(start->note);
    EXPECT_TRUE(start->note->starts_with("Picture style \u2018" + style + "\u2019: "))
        << *start->note;
  }
  if (tried == 0) GTEST_SKIP() << "no raw samples";
}

// A rendered file that declares HDR light starts with HDR on and a limit whose 97 % knee sits at
// or above the file's peak; a file without HDR light starts with HDR off.
TEST(DefaultRecipe, AnHdrFileStartsWithHdrOnAndItsLimit) {
  const std::string data = "trevanoke/decode/raster/tests/data/";
  const fs::path dir = fs::temp_directory_path() / ("pq-hdr-start-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path gain_map = dir / "gain-map.jpg";
  {
    const auto bytes = decode::test::splice_gain_map_jpeg(
        decode::test::read_bytes(data + "photo.jpg"), decode::test::read_bytes(data + "grey.jpg"),
        decode::test::kVersionOnly, decode::test::kMapXmp);
    std::ofstream(gain_map, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  struct Case {
    fs::path file;
    float peak;  // the light the file declares; 0 for none
    bool hdr;
    float limit;
  };
  // The PQ JPEG XL declares 1.53 times SDR white: log2(1.53 / 0.97) rounds up to 1 stop. The
  // gain map's 2 stops give its brightest pixels about 4 times SDR white: log2(4 / 0.97) is just
  // above 2, so 3.
  const Case cases[] = {
      {data + "pq_rgb.jxl", 1.53f, true, 1.0f},
      {gain_map, 4.0f, true, 3.0f},
      {data + "photo.jpg", 0.0f, false, model::Recipe{}.hdr.limit},
  };
  auto context = create_engine_context({}).value();
  auto defaults = set_raw_defaults(context, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto photo = open_photo(context, c.file);
    ASSERT_TRUE(photo) << photo.error().alternate();
    ASSERT_EQ((*photo)->info.hdr_description.has_value(), c.peak > 0.0f);
    if (c.peak > 0.0f) {
      EXPECT_NEAR((*photo)->info.hdr_description->peak, c.peak, 0.05f);
    }
    auto start = default_recipe_for_photo(**photo, *defaults);
    ASSERT_TRUE(start) << start.error().alternate();
    EXPECT_EQ(start->recipe.hdr.enabled, c.hdr);
    EXPECT_EQ(start->recipe.hdr.limit, c.limit);
    EXPECT_FALSE(start->note);
  }
  fs::remove_all(dir);
}

TEST(DefaultRecipe, ARenderedPhotoKeepsItsOwnStart) {
  const fs::path jpeg = "/usr/share/backgrounds/mate/nature/Garden.jpg";
  if (!fs::exists(jpeg)) GTEST_SKIP() << "no mate-backgrounds";
  auto context = create_engine_context({}).value();
  auto photo = open_photo(context, jpeg).value();
  RawDefaultRules rules;
  rules.base = choice(3, std::nullopt, "Trevanoke Standard");
  auto start = default_recipe_for_photo(*photo, *set_raw_defaults(context, rules));
  ASSERT_TRUE(start) << start.error().alternate();
  const model::Recipe own = model::select_profile_for_recipe(
      model_facts_of(*photo), {}, model::DefaultProfileKind::kAdobeDefault,
      facade_profile_services());
  EXPECT_EQ(model::write_saved_recipe(start->recipe).value(),
            model::write_saved_recipe(own).value());
  EXPECT_FALSE(start->note);
}

}  // namespace
}  // namespace trevanoke::core

namespace trevanoke::core {
namespace {

// The EOS D30 on Auto white balance keeps only its preset's levels: the photo opens at the
// engine's Auto white balance, measured on its tungsten-lit scene, and says so; the metadata
// opening of a folder scan, which decodes no pixels, starts from its camera's daylight balance
// and says so, and gives the same white as the opening once measured.
TEST(DefaultRecipe, AnOldCanonOnAutoWhiteBalanceOpensAtTheEnginesAuto) {
  const std::filesystem::path crw = "../shared/rawsamples/Canon_EOS-D30.CRW";
  if (!std::filesystem::exists(crw)) GTEST_SKIP() << "no shared raw samples";
  EngineOptions options;
  options.fit_camera_looks = false;
  auto context = create_engine_context(options).value();
  auto defaults = set_raw_defaults(context, {});
  auto photo = open_photo(context, crw).value();
  EXPECT_EQ(photo->summary.white_balance_origin, decode::WhiteBalanceOrigin::kAuto);
  auto start = default_recipe_for_photo(*photo, *defaults).value();
  EXPECT_EQ(start.note, "White balance: Auto (the file records no as-shot white balance)");
  std::printf("D30 opens at %.0f K, tint %.1f\n", start.recipe.temperature, start.recipe.tint);
  EXPECT_LT(start.recipe.temperature, 4000.0f);
  auto listed = open_photo_metadata(context, crw).value();
  EXPECT_EQ(listed->summary.white_balance_origin, decode::WhiteBalanceOrigin::kDaylight);
  auto unmeasured = default_recipe_for_photo(*listed, *defaults).value();
  EXPECT_EQ(unmeasured.note, "White balance: Daylight (the file records no as-shot white balance)");
  EXPECT_GT(unmeasured.recipe.temperature, 5000.0f);
  auto scanned = default_recipe_for_photo(*measure_listed_white_balance(listed), *defaults).value();
  EXPECT_EQ(scanned.note, start.note);
  EXPECT_EQ(scanned.recipe.temperature, start.recipe.temperature);
  EXPECT_EQ(scanned.recipe.tint, start.recipe.tint);
}

// Its full decode develops with the measured gains and keeps out of the decode cache, whose
// entries (an earlier build's among them) hold pixels developed with the file's own gains.
TEST(DefaultRecipe, AMeasuredWhiteKeepsOutOfTheDecodeCache) {
  const std::filesystem::path crw = "../shared/rawsamples/Canon_EOS-D30.CRW";
  if (!std::filesystem::exists(crw)) GTEST_SKIP() << "no shared raw samples";
  const std::filesystem::path cache =
      std::filesystem::temp_directory_path() / ("pq-measured-white-" + std::to_string(::getpid()));
  {
    EngineOptions options = set_engine_cache({}, cache, "measured-white-test");
    options.fit_camera_looks = false;
    auto context = create_engine_context(std::move(options)).value();
    auto photo = open_photo(context, crw).value();
    auto decoded = decode_photo(*photo, true, false);
    ASSERT_TRUE(decoded) << decoded.error().alternate();
    EXPECT_EQ((*decoded)->photo->description.gains, photo->info.gains);
    const auto folder = context->store.decoded->folder_setting().current;
    EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder));
  }
  std::filesystem::remove_all(cache);
}

}  // namespace
}  // namespace trevanoke::core
