// Applying Camera Raw settings to a recipe: all or nothing, refusals of what the engine can't
// render, the readers' ranges, and every real Lightroom sidecar and preset read and applied.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "trevanoke/interop/crs_apply.h"
#include "trevanoke/interop/tests/crs_fixture.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::interop {
namespace {

namespace fs = std::filesystem;
using model::Recipe;

struct Fixture : testing::CrsFixture {
  Fixture()
      : CrsFixture("Nikon", "D750", {6016, 4016},
                   {"Adobe Standard", "Adobe Color", "Camera Standard"}) {
    photo.crop_size = {6016, 4016};
  }
  base::Result<Recipe> apply(CrsProperties settings, const Recipe& base = model::default_recipe(),
                             bool sidecar = false) {
    CrsSettings s;
    s.name = "Test";
    s.settings = std::move(settings);
    s.sidecar = sidecar;
    return apply_crs_settings(s, base, context);
  }
  std::string error(CrsProperties settings) {
    auto r = apply(std::move(settings));
    return r ? std::string("(applied)") : r.error().message;
  }
};

TEST(ApplyCrs, ChangesOnlyWhatTheSettingsCarry) {
  Fixture f;
  const Recipe base = model::default_recipe();
  auto r = f.apply({{"Exposure2012", "+1.50"}, {"ContactInfo", "me"}}, base);
  ASSERT_TRUE(r) << r.error().message;
  Recipe want = model::clone_recipe(base);
  want.exposure = 1.5f;
  want.preset_name = "Test";
  EXPECT_TRUE(model::recipe_equals(*r, want));
  EXPECT_TRUE(model::recipe_equals(base, model::default_recipe()));
}

// A photo's own edit loses only the values it cannot read: the numbers and switches whose text
// does not read are taken out with a note naming the key and the text; an out-of-range value
// and everything readable stay for the application to judge.
TEST(ApplyCrs, UnreadableValuesOfAnEditAreLeftOutOneByOne) {
  Fixture f;
  CrsSettings s;
  s.sidecar = true;
  s.settings = {{"Exposure2012", "+0.80"},      {"Contrast2012", "abc"},
                {"AutoTone", "maybe"},          {"EnableDetail", "sometimes"},
                {"Shadows2012", "250"},         {"Vibrance", " 12 "},
                {"CameraModelRestriction", ""}, {"ToneCurveName2012", "Standard"}};
  const std::vector<std::string> notes = drop_unreadable_settings(s);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "AutoTone \"maybe\" can't be read; that setting is left out",
                       "Contrast2012 \"abc\" can't be read; that setting is left out",
                       "EnableDetail \"sometimes\" can't be read; that setting is left out"}));
  EXPECT_EQ(s.settings.size(), 5u);
  EXPECT_TRUE(s.settings.contains("Shadows2012"));
  s.settings.erase("Shadows2012");
  auto r = apply_crs_settings(s, model::default_recipe(), f.context);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FLOAT_EQ(r->exposure, 0.8f);
  EXPECT_FLOAT_EQ(r->vibrance, 0.12f);
  EXPECT_EQ(r->contrast, 0.0f);
}

TEST(ApplyCrs, RefusesWhatItCannotRender) {
  Fixture f;
  struct Case {
    CrsProperties settings;
    const char* message;
  };
  const Case cases[] = {
      {{{"CameraModelRestriction", "Canon EOS R5"}}, "Preset is restricted to Canon EOS R5"},
      {{{"RequiresRGBTables", "True"}}, "Preset requires external RGB tables"},
      {{{"RequiresRGBTables", "yes"}}, "Invalid boolean RequiresRGBTables"},
      {{{"TrevanokeAiDenoise", "101"}}, "TrevanokeAiDenoise is outside supported range"},
      {{{"CropAngle", "46"}}, "CropAngle is outside supported range"},
      {{{"CropLeft", "0.8"}, {"CropRight", "0.2"}, {"CropTop", "0"}, {"CropBottom", "1"}},
       "Invalid crop"},
      {{{"CameraProfile", "Camera Vivid"}}, "Missing camera profile ‘Camera Vivid’ for D750"},
      {{{"WhiteBalance", "daylight"}}, "Unsupported white balance mode: daylight"},
      {{{"Glow", "10"}}, "Active Glow requires rendering support not yet available"},
      {{{"IncrementalTemperature", "5"}},
       "Active IncrementalTemperature requires rendering support not yet available"},
      {{{"GrainSeed", "-1"}}, "Invalid grain seed: invalid digit found in string"},
      {{{"PostCropVignetteStyle", "4"}}, "Unsupported PostCropVignetteStyle 4"},
      {{{"ParametricShadowSplit", "0"}}, "ParametricShadowSplit is outside supported range"},
      {{{"PerspectiveUpright", "1.5"}}, "Unsupported PerspectiveUpright 1.5"},
      {{{"UprightTransform_6", "1,0,0,0,1,0,0,0,1"}, {"PerspectiveUpright", "1"}},
       "Unsupported UprightTransform_6"},
      {{{"Zebra", "1"}, {"Aardvark", "2"}}, "Unsupported preset settings: Aardvark, Zebra"},
      // Two values that pass one by one but make an invalid recipe.
      {{{"ParametricShadowSplit", "60"}, {"ParametricMidtoneSplit", "50"}},
       "Invalid parametric curve splits"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.error(c.settings), c.message);

  CrsSettings noted;
  noted.settings = {{"Exposure2012", "1"}};
  noted.unsupported = {"Unsupported structured setting: Foo",
                       "Unsupported structured setting: Bar"};
  auto r = apply_crs_settings(noted, model::default_recipe(), f.context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Unsupported structured setting: Foo; Unsupported structured setting: Bar");
}

// Lightroom writes a chromatic-aberration scale of 100 whenever a lens profile is on: that is
// the profile's own correction and must not refuse the file.
TEST(ApplyCrs, LensProfileChromaticAberrationScaleOfOneHundredIsTheDefault) {
  Fixture f;
  struct Case {
    const char* enable;  // nullptr: absent
    const char* scale;
    bool accepted;
  };
  const Case cases[] = {{"1", "100", true}, {nullptr, "100", true}, {"0", "100", true},
                        {"1", "0", true},   {"1", "50", false},     {"1", "150", false},
                        {"0", "50", true},  {"1", "abc", false}};
  for (const Case& c : cases) {
    CrsProperties p{{"LensProfileChromaticAberrationScale", c.scale}};
    if (c.enable) p.emplace("LensProfileEnable", c.enable);
    auto r = f.apply(p);
    EXPECT_EQ(r.has_value(), c.accepted) << (c.enable ? c.enable : "-") << " " << c.scale;
    if (!c.accepted && !r) {
      EXPECT_EQ(r.error().message,
                "Active LensProfileChromaticAberrationScale requires rendering support not yet "
                "available");
    }
  }
}

// An HDR maximum or SDR value outside the engine's range is refused, never silently replaced.
TEST(ApplyCrs, HdrKeysOutOfRangeAreRefused) {
  Fixture f;
  auto on = f.apply({{"HDREditMode", "1"}, {"HDRMaxValue", "+4.00"}, {"SDRBrightness", "-30"}});
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_TRUE(on->hdr.enabled);
  EXPECT_EQ(on->hdr.limit, 4.0f);
  EXPECT_EQ(on->hdr.sdr.brightness, -30.0f * (1.0f / 100.0f));
  EXPECT_EQ(f.error({{"HDRMaxValue", "9"}}), "HDRMaxValue is outside supported range");
  EXPECT_EQ(f.error({{"SDRBrightness", "150"}}), "SDRBrightness is outside supported range");
  EXPECT_EQ(f.error({{"HDREditMode", "0.5"}}), "Invalid HDREditMode");
}

TEST(ApplyCrs, WhiteBalanceProfilesCurvesAndPanels) {
  Fixture f;
  auto daylight = f.apply({{"WhiteBalance", "Tungsten"}, {"Temperature", "3000"}});
  ASSERT_TRUE(daylight) << daylight.error().message;
  EXPECT_EQ(daylight->temperature, 3000.0f);
  EXPECT_EQ(daylight->tint, 0.0f);

  auto profile = f.apply({{"CameraProfile", "Default Profile"}});
  ASSERT_TRUE(profile) << profile.error().message;
  EXPECT_EQ(profile->profile->name, "Adobe Standard");

  CrsSettings curves;
  curves.settings = {{"ProcessVersion", "6.6"},
                     {"EnableToneCurve", "False"},
                     {"EnableMaskGroupBasedCorrections", "True"},
                     {"EnablePaintBasedCorrections", "False"}};
  curves.curves["ToneCurve"] = {{0, 0}, {0.5f, 0.6f}, {1, 1}};
  curves.curves["ToneCurvePV2012"] = {{0, 0}, {1, 0.9f}};
  curves.curves["ToneCurvePV2012Red"] = {{0, 0.1f}, {1, 1}};
  auto c = apply_crs_settings(curves, model::default_recipe(), f.context);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->curve.points.size(), 3u);  // a process version below 6.7 reads ToneCurve first
  EXPECT_EQ(c->effects.channels[0], model::Curve::identity());  // an incomplete set is ignored
  EXPECT_TRUE(c->panels.contains(model::Panel::kToneCurve));
  EXPECT_TRUE(c->panels.contains(model::Panel::kMasks));

  auto split = f.apply({{"SplitToningShadowHue", "220"}, {"SplitToningShadowSaturation", "10"}});
  ASSERT_TRUE(split) << split.error().message;
  EXPECT_EQ(split->grading[0][0], 220.0f * (1.0f / 360.0f));
  EXPECT_EQ(split->effects.blending, 1.0f);
}

TEST(ApplyCrs, UprightCorrectionsGoWhenTheLensGeometryChanges) {
  Fixture f;
  auto upright = f.apply({{"PerspectiveUpright", "1"},
                          {"UprightTransform_0", "1,0,0,0,1,0,0,0,1"},
                          {"UprightTransform_1", "1,0,0,0,1,0,0,0,1"},
                          {"UprightTransform_3", "1,0,0,0,1,0,0,0,1"},
                          {"UprightVersion", "151388160"}});
  ASSERT_TRUE(upright) << upright.error().message;
  EXPECT_EQ(upright->upright.mode, model::UprightMode::kAuto);
  EXPECT_EQ(upright->upright.corrections.size(), 2u);  // a gap ends the list
  EXPECT_EQ(upright->upright.lightroom.size(), 1u);
  EXPECT_EQ(f.error({{"PerspectiveUpright", "5"}}),
            "Guided Upright without Lightroom's stored correction is not supported yet");

  Recipe guided = *upright;
  guided.upright.mode = model::UprightMode::kGuided;
  auto exposure = f.apply({{"Exposure2012", "1"}}, guided);
  ASSERT_TRUE(exposure);
  EXPECT_EQ(exposure->upright, guided.upright);
  auto lens = f.apply({{"LensProfileEnable", "1"}}, guided);
  ASSERT_TRUE(lens) << lens.error().message;
  EXPECT_TRUE(lens->upright.corrections.empty());
  EXPECT_TRUE(lens->upright.lightroom.empty());
  EXPECT_EQ(lens->upright.mode, model::UprightMode::kOff);  // guided without guides
}

// Adobe's own profiles are replaced by the engine's only for a photo's own edit or a built-in
// preset; a preset file asking for a profile that is not installed is refused.
TEST(ApplyCrs, ProfileSubstitutionAndLookNotes) {
  testing::CrsFixture f("Nikon", "D750", {6016, 4016}, {"Trevanoke Color", "Adobe Standard"});
  CrsSettings s;
  s.settings = {{"CameraProfile", "Adobe Color"}};
  auto preset = apply_crs_settings(s, model::default_recipe(), f.context);
  ASSERT_FALSE(preset);
  EXPECT_EQ(preset.error().message, "Missing camera profile ‘Adobe Color’ for D750");
  s.sidecar = true;
  auto own = apply_crs_settings(s, model::default_recipe(), f.context);
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(own->profile->name, "Trevanoke Color");
  EXPECT_EQ(resolve_crs_look(s, f.context),
            (std::pair<std::string, std::string>{"Adobe Color", "Trevanoke Color"}));
  s.settings = {{"CameraProfile", "Adobe Standard"}};
  EXPECT_FALSE(resolve_crs_look(s, f.context));

  // A look that is no installed enhanced profile is refused, naming it.
  CrsSettings look;
  look.look_name = "Vintage 07";
  auto missing = apply_crs_settings(look, model::default_recipe(), f.context);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "Missing or unsupported enhanced profile ‘Vintage 07’ for D750");
  look.look_name = "Camera Look (fitted)";
  EXPECT_EQ(apply_crs_settings(look, model::default_recipe(), f.context).error().message,
            "The fitted camera look's profile is missing");

  f.photo.rendered = true;
  CrsSettings kelvin;
  kelvin.settings = {{"Temperature", "5000"}};
  EXPECT_EQ(check_kelvin_white_balance(kelvin, f.photo),
            std::optional<std::string>("Temperature in Kelvin applies to RAW files only"));
  f.photo.rendered = false;
  EXPECT_FALSE(check_kelvin_white_balance(kelvin, f.photo));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every real Lightroom sidecar and preset: no key Lightroom really writes is left unhandled.
// Sets that carry what this version does not import yet (local corrections, looks and
// profiles that are not installed) are refused with a message saying so, never with
// "Unsupported preset settings".
TEST(ApplyCrs, RealSidecarsAndPresetsLeaveNoKeyUnhandled) {
  const fs::path root = "../shared/xmpsamples";
  if (!fs::exists(root)) GTEST_SKIP() << "no xmpsamples";
  Fixture f;
  int applied = 0;
  for (const char* folder : {"sidecars", "presets"}) {
    for (const auto& entry : fs::directory_iterator(root / folder)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("odd_") || entry.path().extension() != ".xmp") continue;
      auto s = read_xmp_sidecar(entry.path(), read_file(entry.path()), folder[0] == 's');
      if (!s) continue;  // metadata-only packets carry no settings
      // The keys themselves, whatever else the set carries.
      CrsReader reader = CrsReader::for_application(s->settings);
      Recipe scratch = model::default_recipe();
      CrsSettings only_keys = *s;
      only_keys.unsupported.clear();
      only_keys.structured.clear();
      only_keys.look_name.clear();
      only_keys.settings.erase("CameraProfile");
      f.photo.rendered = false;
      auto r = apply_crs_settings(only_keys, scratch, f.context);
      if (!r) {
        EXPECT_EQ(r.error().message.find("Unsupported preset settings"), std::string::npos)
            << name << ": " << r.error().message;
      } else {
        ++applied;
      }
    }
  }
  EXPECT_GT(applied, 10);
}

}  // namespace
}  // namespace trevanoke::interop
