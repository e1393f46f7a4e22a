// The data around camera profiles that Lightroom interop reads: a look's develop settings from
// its XMP description, the camera table's key and value vocabulary, and the soundness test of
// a recipe's Lensfun calibration.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "trevanoke/interop/crs_look_settings.h"
#include "trevanoke/interop/xmp_document.h"
#include "trevanoke/interop/xmp_text.h"
#include "trevanoke/model/camera_table_keys.h"
#include "trevanoke/model/lensfun_records.h"
#include "trevanoke/model/recipe_assets.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace trevanoke::interop {
namespace {

// Puts the attributes on a single empty rdf:Description and reads the look from it. Each entry in
// the argument has to begin with a space, because it is joined directly to the namespace
// declaration.
base::Result<model::LookSettings> look(const std::string& attributes) {
  // Static, so the packet's text outlives the call; the next call overwrites it, and the helper
  // must therefore not be used from two threads at once.
  static std::string text;
  text = wrap_xmp_packet(
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"" +
      attributes + "/>\n");
  auto doc = parse_xmp_packet(text);
  EXPECT_TRUE(doc) << doc.error().message;
  return read_crs_look_settings(*top_level_descriptions(doc->root).front());
}

// Gives one string for either outcome, so a look that is read by mistake appears in the comparison
// as "(read)".
std::string look_error(const std::string& attributes) {
  auto r = look(attributes);
  return r ? std::string("(read)") : r.error().message;
}

TEST(LookSettingsFromXmp, ReadsScalesAndChecks) {
  // One leading plus is removed and the rest goes to the number parser, which accepts a plus of
  // its own, so "++1" is 1. A lone "+" leaves an empty string, hence the wording of its error in
  // the table below.
  auto a =
      look(" crs:Exposure2012=\"++1\" crs:Saturation=\"+20\" crs:SplitToningShadowHue=\"180\"");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->exposure, 1.0f);
  // Percentages become fractions, so +20 is 0.2, while exposure is kept in its own unit.
  EXPECT_EQ(a->saturation, 20.0f / 100.0f);
  EXPECT_FALSE(a->toning);  // no toning saturation, no toning
  auto t = look(" crs:SplitToningShadowHue=\"180\" crs:SplitToningShadowSaturation=\"50\"");
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->toning);
  // Hue is divided by 360 and saturation by 100: 180 and 50 both give 0.5.
  EXPECT_EQ(t->toning->shadows, (std::array<float, 2>{0.5f, 0.5f}));
  auto v = look(" crs:PostCropVignetteAmount=\"-20\"");
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->vignette);
  EXPECT_EQ(v->vignette->amount, -0.2f);
  // Neither midpoint nor style is in the text; 0.5 and 1 are the defaults once an amount turns the
  // vignette on.
  EXPECT_EQ(v->vignette->midpoint, 0.5f);
  EXPECT_EQ(v->vignette->style, 1);
  // With an amount of 0 there is no vignette, and the midpoint "x", which is no number, does not
  // cause an error.
  EXPECT_TRUE(look(" crs:PostCropVignetteAmount=\"0\" crs:PostCropVignetteMidpoint=\"x\""));
  // A value can fail in two ways: " 1" is no number because spaces are not trimmed, whereas "inf"
  // does parse and then fails the range check. The style is quoted in its message as written, with
  // the plus.
  const std::pair<const char*, const char*> cases[] = {
      {" crs:Exposure2012=\"+5.5\"", "Profile setting Exposure2012 is out of range"},
      {" crs:Exposure2012=\" 1\"", "Invalid profile setting Exposure2012: invalid float literal"},
      {" crs:Exposure2012=\"+\"",
       "Invalid profile setting Exposure2012: cannot parse float from empty string"},
      {" crs:Exposure2012=\"inf\"", "Profile setting Exposure2012 is out of range"},
      {" crs:Saturation=\"150\"", "Profile setting Saturation is out of range"},
      {" crs:PostCropVignetteAmount=\"10\" crs:PostCropVignetteStyle=\"+2\"",
       "Unsupported profile vignette style +2"},
      {" crs:ParametricMidtoneSplit=\"20\"", "Invalid profile parametric splits"},
  };
  for (const auto& [attributes, message] : cases) EXPECT_EQ(look_error(attributes), message);
}

TEST(CameraTableKeys, MatchExactly) {
  // The order matters: the loop below expects each name to give its own index here, from 0 for
  // make to 13 for how.
  const char* fields[] = {"make",
                          "model",
                          "aliases",
                          "baseline_exposure",
                          "unit_calibration",
                          "fujifilm_exposure_shift",
                          "fujifilm_dr100_shift",
                          "lowest_iso",
                          "sraw_baseline_exposure",
                          "levels",
                          "source",
                          "checked",
                          "sample",
                          "how"};
  for (std::uint8_t i = 0; i < 14; ++i) EXPECT_EQ(*model::visit_camera_field(fields[i]), i);
  // Names must match in full and in case; near misses are refused rather than ignored.
  for (const char* bad : {"Make", "base_exposure", "notes"}) {
    EXPECT_FALSE(model::visit_camera_field(bad)) << bad;
  }
  // The message lists the names in index order, so a new or moved field changes this text as well
  // as the array above.
  EXPECT_EQ(model::visit_camera_field("notes").error().message,
            "unknown field `notes`, expected one of `make`, `model`, `aliases`, "
            "`baseline_exposure`, `unit_calibration`, `fujifilm_exposure_shift`, "
            "`fujifilm_dr100_shift`, `lowest_iso`, `sraw_baseline_exposure`, `levels`, `source`, "
            "`checked`, `sample`, `how`");
  // These names form a vocabulary of their own with separate numbers: why is 3 here, but it is not
  // among the fields above.
  EXPECT_EQ(*model::visit_camera_name_field("why"), 3);
  EXPECT_FALSE(model::visit_camera_name_field("reason"));
  EXPECT_EQ(*model::visit_unit_calibration_preset("fine-weather"),
            model::UnitCalibrationPreset::kFineWeather);
  EXPECT_EQ(*model::visit_unit_calibration_preset("d65"), model::UnitCalibrationPreset::kD65);
  // Presets are written in lower case with hyphens, so a capital, an underscore or a space is
  // enough for a refusal.
  for (const char* bad : {"Daylight", "D65", "fine_weather", "fine weather"}) {
    EXPECT_FALSE(model::visit_unit_calibration_preset(bad)) << bad;
  }
  EXPECT_EQ(*model::visit_camera_value_source("adobe-profile"),
            model::CameraValueSource::kAdobeProfile);
  for (const char* bad : {"adobe_dng", "Fitted", "guessed"}) {
    EXPECT_FALSE(model::visit_camera_value_source(bad)) << bad;
  }
}

TEST(LensfunCalibrationRows, SoundnessRules) {
  // The starting point must be sound by itself; otherwise a row that expects a refusal would pass
  // without its change having any effect.
  model::LensfunCalibration base;
  base.crop = 1.5f;
  base.aspect = 1.5f;
  base.focal = {18, 55};
  EXPECT_TRUE(model::validate_lensfun_calibration(base));
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(model::LensfunCalibration&);
    bool sound;
  };
  // Most rows sit on a limit or just past it: aspect 1 passes and 0.999 fails, a centre may reach
  // 1 either way, both focal ends may be equal but not 0, and 4096 vignetting rows are the
  // maximum. A NaN counts only where the model uses the coefficient: it spoils the third one of
  // kPtlens, but kPoly3 has a single coefficient and ignores its second.
  const Case cases[] = {
      {[](model::LensfunCalibration& c) { c.aspect = 1.0f; }, true},
      {[](model::LensfunCalibration& c) { c.aspect = 0.999f; }, false},
      {[](model::LensfunCalibration& c) {
         c.centre = {1.0f, -1.0f};
       },
       true},
      {[](model::LensfunCalibration& c) {
         c.centre = {1.0001f, 0.0f};
       },
       false},
      {[](model::LensfunCalibration& c) {
         c.focal = {35, 35};
       },
       true},
      {[](model::LensfunCalibration& c) {
         c.focal = {0, 35};
       },
       false},
      {[](model::LensfunCalibration& c) {
         c.vignetting.assign(4096, {35, 2.8f, 10, 0, 0, 0});
       },
       true},
      {[](model::LensfunCalibration& c) {
         c.vignetting.assign(4097, {35, 2.8f, 10, 0, 0, 0});
       },
       false},
      {[](model::LensfunCalibration& c) {
         c.vignetting = {{35, 2.8f, 0, 0, 0, 0}};
       },
       false},
      {[](model::LensfunCalibration& c) {
         c.distortion = {{35,
                          {model::DistortionModelKind::kPtlens, 0, 0,
                           std::numeric_limits<float>::quiet_NaN()}}};
       },
       false},
      {[](model::LensfunCalibration& c) {
         c.distortion = {{35,
                          {model::DistortionModelKind::kPoly3, 0.01f,
                           std::numeric_limits<float>::quiet_NaN(), 0}}};
       },
       true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each row starts from a fresh copy, so the changes do not add up.
    model::LensfunCalibration c = base;
    cases[i].change(c);
    EXPECT_EQ(model::validate_lensfun_calibration(c), cases[i].sound) << i;
  }
}

// A catalog's stored profile resolves on another thread when the context travels with the
// work; the thread's own stack there is empty.
TEST(CatalogContext, PassedExplicitlyItResolvesOnAnyThread) {
  auto context = std::make_shared<model::CatalogContext>();
  context->entries.emplace("p1", model::CatalogValue(std::make_shared<const model::CameraProfile>(
                                     model::testing::named_profile("Stored"))));
  // Puts the context on this thread's stack until the test ends. The worker must not see it there,
  // which is what the call without a context shows.
  model::ScopedCatalogContext scope(context);
  bool explicit_found = false;
  bool stack_outside = false;
  std::thread worker([&] {
    // Here the context is handed over as an argument, so the lookup does not depend on which
    // thread runs it.
    auto r = model::resolve_stored_asset(*context, model::CatalogAssetKind::kCameraProfile, "p1");
    explicit_found = r.has_value();
    auto s = model::resolve_stored_asset(model::CatalogAssetKind::kCameraProfile, "p1");
    // The error is read only after !s has shown that there is one. OutsideCatalog means that no
    // context was found, which differs from an unknown id.
    stack_outside =
        !s && std::holds_alternative<model::CatalogAssetError::OutsideCatalog>(s.error().value);
  });
  // Joining comes before the flags are read: they are plain bools written by the worker, and
  // reading them earlier would be a data race.
  worker.join();
  EXPECT_TRUE(explicit_found);
  EXPECT_TRUE(stack_outside);
  // The context is there but holds only p1, so this is the other kind of failure, and its message
  // names the kind of asset and the id.
  auto missing =
      model::resolve_stored_asset(*context, model::CatalogAssetKind::kCameraProfile, "p2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(model::describe_catalog_asset_error(missing.error()),
            "Camera profile p2 is missing from the catalog");
}

}  // namespace
}  // namespace trevanoke::interop
