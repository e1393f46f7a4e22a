// Importing a Lightroom edit on trial (what fails becomes a warning, the rest applies) and the
// start points of a photo's first recipe with the raw-default rules.
#include <gtest/gtest.h>

#include <string>

#include "trevanoke/interop/lightroom_import.h"
#include "trevanoke/interop/tests/crs_fixture.h"

namespace trevanoke::interop {
namespace {

using model::Recipe;

// Runs Lightroom settings and start points through the importer against one Canon photo with two
// named profiles, and checks the recipe, its origin and the messages that come with it. The tests
// share no state, since each makes its own fixture. The context follows the fixture's photo: a
// test that changes f.photo before a call sees the change in the result.
struct Fixture : testing::CrsFixture {
  Fixture() : CrsFixture("Canon", "EOS 30D", {3504, 2336}, {"Adobe Standard", "Camera Standard"}) {}
};

TEST(LightroomImport, FailingSettingsBecomeWarningsAndTheRestApplies) {
  Fixture f;
  auto r = import_lightroom_develop_settings(
      "s = { Exposure2012 = 1.5, Contrast2012 = 500, WhiteBalance = \"Custom\", "
      "Temperature = 5000, Tint = 400, Glow = 10, Vibrance = 20, ProcessVersion = \"11.0\", "
      "Look = { Name = \"Nowhere\" }, RetouchAreas = { { a = 1 } } }",
      f.context);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->recipe.exposure, 1.5f);
  EXPECT_EQ(r->recipe.vibrance, 20.0f * (1.0f / 100.0f));
  // The out-of-range 500 is dropped, not clamped, so contrast keeps its 0.
  EXPECT_EQ(r->recipe.contrast, 0.0f);
  EXPECT_EQ(r->recipe.preset_name, "Imported Lightroom edit");
  // The white-balance group fails as a whole (the tint is out of range).
  EXPECT_EQ(r->recipe.temperature,
            recipe_from_start(PlainDefaultStart{}, f.context)->recipe.temperature);
  // The whole list is compared, so order counts: it is alphabetical here, not that of the text,
  // where Contrast2012 comes before Glow.
  const std::vector<std::string> want = {
      "Active Glow requires rendering support not yet available",
      "Contrast2012 is outside supported range",
      "Missing or unsupported enhanced profile ‘Nowhere’ for EOS 30D",
      "Spot 1: No source",
      "White balance out of bounds",
  };
  EXPECT_EQ(r->warnings, want);
}

TEST(LightroomImport, CompanionKeysAreTriedTogether) {
  Fixture f;
  CrsSettings s;
  s.sidecar = true;
  // None of these may add a warning, not even -999999 for Exposure2012, which stands beside
  // AutoTone.
  s.settings = {{"AutoTone", "True"},
                {"Exposure2012", "-999999"},
                {"LensProfileEnable", "0"},
                {"LensProfileChromaticAberrationScale", "50"},
                {"UprightFourSegments_0", "0.1,0.2,0.3,0.4"}};
  // Warnings the caller already has go in here and come out in the result.
  auto r = crs_to_recipe(s, {"caller's note"}, f.context);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->warnings, std::vector<std::string>{"caller's note"});
  // LensProfileEnable of 0 leaves the lens profile unset, although a scale for it is given.
  EXPECT_FALSE(r->recipe.lens_profile);
}

TEST(StartPoints, KindsAndRawDefaultRules) {
  Fixture f;
  auto plain = recipe_from_start(PlainDefaultStart{}, f.context);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->origin, RecipeOrigin::kCameraDefaults);
  EXPECT_TRUE(plain->warnings.empty());

  // Empty defaults hold no rules, and the start falls back to Adobe Standard without a warning.
  auto defaults = std::make_shared<RawDefaults>();
  auto start = recipe_from_start(CameraDefaultsStart{defaults}, f.context);
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->warnings.empty());
  EXPECT_EQ(start->recipe.profile->name, "Adobe Standard");

  auto lr = recipe_from_start(LightroomTextStart{"s = { Exposure2012 = 1 }"}, f.context);
  ASSERT_TRUE(lr);
  EXPECT_EQ(lr->origin, RecipeOrigin::kLightroom);
  // Text that assigns to t instead of s is refused as a whole.
  EXPECT_FALSE(recipe_from_start(LightroomTextStart{"t = {}"}, f.context));

  // A style rule whose preset is missing, then a camera-settings fallback without the
  // Fujifilm profile: both messages, and the Adobe default.
  RawDefaults rules;
  rules.fallback.kind = RawDefaultChoice::Kind::kCameraSettings;
  // The rule's " vivid " matches the photo's "Vivid", as outer spaces and case are ignored, and
  // the message shows it trimmed.
  rules.style_rules.push_back(
      {{RawDefaultChoice::Kind::kPreset, "", "Vivid\u00B2\u2074", "builtin:NONE"},
       "EOS 30D",
       " vivid "});
  // Only the maker changes; the rule still applies because the model is still EOS 30D.
  f.photo.make = "FUJIFILM";
  StartPhoto extra;
  extra.picture_style = "Vivid";
  const CameraDefaultRecipe r =
      camera_default_recipe(load_raw_default_presets(rules), f.context, extra);
  EXPECT_EQ(r.display_name, "Adobe Default");
  EXPECT_EQ(*r.message,
            "Picture style ‘vivid’: Raw default preset ‘Vivid2\u2074’ is missing; Camera Settings: "
            "no Camera PROVIA/Standard profile for FUJIFILM EOS 30D is imported; using Adobe "
            "Default");

  // With an id that resolves, the same rule supplies the recipe, so the fallback and its message
  // do not appear.
  rules.style_rules[0].choice.id = "builtin:B641F43FEE69589BB28913F6A576DF68";
  const CameraDefaultRecipe warm =
      camera_default_recipe(load_raw_default_presets(rules), f.context, extra);
  // The message is dereferenced only when the check fails, which is when it has a value.
  EXPECT_FALSE(warm.message) << *warm.message;
  EXPECT_EQ(warm.recipe.vibrance, 6.0f * (1.0f / 100.0f));
}

TEST(StartPoints, CameraNamesAndHdrFiles) {
  model::PhotoDetails p;
  p.make = "Canon";
  p.model = "Canon EOS R5";
  EXPECT_EQ(camera_display_name(p), "Canon EOS R5");
  p.model = "EOS R5";
  // The maker is put in front only if the model does not already start with it.
  EXPECT_EQ(camera_display_name(p), "Canon EOS R5");
  EXPECT_TRUE(camera_text_matches(" canon eos r5 ", p, "Canon EOS R5"));
  EXPECT_TRUE(model_matches_with_maker("nikon D750", "D750"));
  EXPECT_TRUE(model_matches_with_maker("D750", "Nikon D750"));
  // A known maker may precede the model on either side, but an unknown word such as "acme" may
  // not, so comparing the endings would not be enough.
  EXPECT_FALSE(model_matches_with_maker("acme D750", "D750"));
  // The superscript plus and two become plain characters, while the superscript four stays, as in
  // the preset message above.
  EXPECT_EQ(superscript_to_plain("Vivid\u207A\u00B2\u2074"), "Vivid+2\u2074");

  Fixture f;
  f.photo.rendered = true;
  // The limit does not grow in step with the peak: 4 gives 3, 1.5 gives 1 and 300 gives only 8.
  for (const auto& [peak, limit] : {std::pair{4.0f, 3.0f}, {1.5f, 1.0f}, {300.0f, 8.0f}}) {
    StartPhoto extra;
    extra.hdr_peak = peak;
    const CameraDefaultRecipe r = camera_default_recipe(RawDefaults{}, f.context, extra);
    EXPECT_TRUE(r.recipe.hdr.enabled);
    EXPECT_EQ(r.recipe.hdr.limit, limit) << peak;
  }
}

}  // namespace
}  // namespace trevanoke::interop
