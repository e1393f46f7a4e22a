/*
 * Pins the JSON text of a saved recipe from both sides: what the reader accepts, keeps, drops or
 * refuses with which message, and what the writer puts out, down to key order and number form.
 * doc() wraps recipe members in the version envelope; read_ok(), read_error() and write_ok() run
 * the reader or writer and report a wrong outcome themselves. The field tests read a short text,
 * look at the value, write it again and search the output. RecipeMaker then draws random recipes
 * from one seeded generator, and each must read back equal and write the same bytes.
 */
#include "trevanoke/model/saved_recipe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "trevanoke/model/camera_profile_json.h"
#include "trevanoke/model/recipe_assets.h"

namespace trevanoke::model {
namespace {

// Puts the same number into schema and pipeline, because the reader refuses a document in which
// they differ. The body is pasted in as raw JSON members without the outer braces, so an empty
// body gives an empty recipe object.
std::string doc(const std::string& recipe_body, int version = 11) {
  return "{\"schema\":" + std::to_string(version) + ",\"pipeline\":" + std::to_string(version) +
         ",\"recipe\":{" + recipe_body + "}}";
}

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns one. After a failure the test goes on with an empty Recipe, and later mismatches in
// the same test may only follow from that.
Recipe read_ok(const std::string& text) {
  auto r = read_saved_recipe(text);
  EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error().message);
  return r ? *r : Recipe{};
}

std::string read_error(const std::string& text) {
  auto r = read_saved_recipe(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string("(read)") : r.error().message;
}

// A failed write yields an empty string. Callers that check a key is missing from the text would
// pass on it, so the failure recorded here is what makes such a test fail.
std::string write_ok(const Recipe& r) {
  auto t = write_saved_recipe(r);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message);
  return t ? *t : std::string();
}

// Reading the absent-key recipe: the default recipe with the lens switch off.
Recipe absent_recipe() {
  // default_recipe() has the switch on, yet a document without the key reads it as off. The writer
  // therefore puts lens_builtin into the text even when it has its default value.
  Recipe r = default_recipe();
  r.lens_builtin = false;
  return r;
}

// The recipe keys whose values differ (for failure messages).
std::string differing_keys(const Recipe& a, const Recipe& b) {
  std::vector<std::string_view> names;
  // The first pass only collects the key names, so that names[i] can be looked up while the nested
  // passes hold nothing but values.
  a.visit_fields([&](std::string_view key, const auto&) { names.push_back(key); });
  std::string out;
  std::size_t i = 0;
  a.visit_fields([&](std::string_view, const auto& fa) {
    std::size_t j = 0;
    b.visit_fields([&](std::string_view, const auto& fb) {
      // The inner visitor is compiled for every pair of field types, and the comparison must exist
      // only where both types are the same. At run time i == j then picks the pair that belongs to
      // one key. The work grows with the square of the number of fields, which is fine for a
      // failure message.
      if constexpr (std::is_same_v<decltype(fa), decltype(fb)>) {
        if (i == j && !(fa == fb)) out += std::string(names[i]) + " ";
      }
      ++j;
    });
    ++i;
  });
  return out;
}

TEST(SavedRecipeDocument, DefaultRecipeText) {
  const std::string text = write_ok(default_recipe());
  // The same identity curve appears four times in the expected text: once for each of the three
  // channels in effects and once as the main curve.
  const std::string curve = R"({"points":[[0.0,0.0],[1.0,1.0]],"smooth":true,"natural":true})";
  // The whole text is compared, so key order, the ".0" on whole floats and the empty
  // preset_settings object are all part of the format. Keys such as negative, infrared_dust,
  // upright, hdr, masks and panels are missing because they are left out at their defaults; a new
  // field that is written at its default breaks this test.
  const std::string expected =
      R"({"schema":11,"pipeline":11,"recipe":{"lens_builtin":true,"lens_profile":false,)"
      R"("lens_distortion":1.0,"lens_vignetting":1.0,"lens_ca":false,"effects":{"channels":[)" +
      curve + "," + curve + "," + curve +
      R"(],"parametric":[0.0,0.0,0.0,0.0],"splits":[0.25,0.5,0.75],)"
      R"("calibration":[[0.0,0.0],[0.0,0.0],[0.0,0.0]],"shadow_tint":0.0,"monochrome":false,)"
      R"("gray_mix":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0],"balance":0.0,"blending":0.5,)"
      R"("global_grade":[0.0,0.0,0.0],"clarity":0.0,"texture":0.0,"dehaze":0.0,"grain":0.0,)"
      R"("grain_size":0.25,"grain_roughness":0.5,"grain_seed":42,"vignette":0.0,)"
      R"("vignette_midpoint":0.5,"vignette_roundness":0.0,"vignette_feather":0.5,)"
      R"("vignette_highlights":0.0,"vignette_style":1,"lens_vignette":0.0,)"
      R"("lens_vignette_midpoint":0.5,"defringe":[0.0,0.0],"defringe_ranges":[[0.3,0.7],[0.4,0.6]],)"
      R"("luma_detail":0.5,"luma_contrast":0.0,"chroma_detail":0.5,"chroma_smoothness":0.5},)"
      R"("preset_name":"","profile":null,"sharpening_radius":0.8,"sharpening_detail":0.25,)"
      R"("sharpening_masking":0.35,"exposure":0.0,"camera_exposure":0.0,"temperature":6500.0,)"
      R"("tint":0.0,"wb":[1.0,1.0,1.0],"contrast":0.0,"highlights":0.0,"shadows":0.0,)"
      R"("whites":0.0,"blacks":0.0,"black_point":0.0,"white_point":1.0,"midtone":1.0,"curve":)" +
      curve +
      R"(,"saturation":0.0,"vibrance":0.0,"hsl":[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0],)"
      R"([0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]],)"
      R"("grading":[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]],"noise_luma":0.0,)"
      R"("noise_chroma":0.0,"sharpening":0.35,"crop":[0.0,0.0,1.0,1.0],"straighten":0.0,)"
      R"("transform":{"vertical":0.0,"horizontal":0.0,"rotate":0.0,"aspect":0.0,"scale":1.0,)"
      R"("offset_x":0.0,"offset_y":0.0},"rotation":0,"flip_x":false,"flip_y":false,)"
      R"("preset_settings":{}}})";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(read_ok(text), default_recipe());
}

TEST(SavedRecipeDocument, VersionFollowsFeatures) {
  // The features below are added to one recipe and stay in it, so every step also shows that the
  // highest version needed wins over the earlier ones. A recipe that uses none of them is written
  // as version 11.
  EXPECT_EQ(saved_recipe_version(default_recipe()), 11u);
  Recipe r = default_recipe();
  LensfunChoice lensfun;
  r.lens_profile_choice.id = LensProfileRef(lensfun);
  EXPECT_EQ(saved_recipe_version(r), 12u);
  r.ai_denoise.amount = 0.6f;
  EXPECT_EQ(saved_recipe_version(r), 13u);
  // NaN differs from the default amount, so it still counts as a use of the feature. The writer
  // refuses such a value in the end, but the version must not drop because of it.
  r.ai_denoise.amount = std::nanf("");
  EXPECT_EQ(saved_recipe_version(r), 13u);
  r.hdr.enabled = true;
  EXPECT_EQ(saved_recipe_version(r), 14u);
  RetouchOp generated;
  generated.mode = RetouchMode::kGenerate;
  r.retouch.push_back(generated);
  EXPECT_EQ(saved_recipe_version(r), 15u);
  MaskGroup group;
  MaskComponent area;
  // An area sample is what asks for version 16; the plain colour sample further down, in the same
  // kind of shape, leaves the version at 11.
  area.shape = MaskShape::ColorRange{{StoredSample{StoredSample::Area{}}}, 0.5f};
  group.components.push_back(area);
  r.masks.push_back(group);
  EXPECT_EQ(saved_recipe_version(r), 16u);
  r.masks[0].components[0].invert_after = true;
  EXPECT_EQ(saved_recipe_version(r), 17u);

  // A plain colour sample and an HDR limit alone raise nothing; a high-range profile does.
  Recipe plain = default_recipe();
  MaskGroup g;
  MaskComponent c;
  c.shape = MaskShape::ColorRange{{StoredSample{OklabColor{0.5f, 0.1f, 0.1f}}}, 0.5f};
  g.components.push_back(c);
  plain.masks.push_back(g);
  plain.hdr.limit = 3.0f;
  EXPECT_EQ(saved_recipe_version(plain), 11u);
  // The profile is filled in through a non-const pointer and only then handed over as const, since
  // a ProfileHandle holds a profile that is no longer to be changed.
  auto high = std::make_shared<CameraProfile>();
  high->dynamic_range = ProfileDynamicRange::kHigh;
  plain.profile = ProfileHandle(std::shared_ptr<const CameraProfile>(high));
  EXPECT_EQ(saved_recipe_version(plain), 14u);
  // Both numbers in the envelope follow the computed version, which the reader needs, as it
  // refuses unequal ones.
  EXPECT_EQ(write_ok(plain).rfind("{\"schema\":14,\"pipeline\":14,", 0), 0u);
}

TEST(SavedRecipeDocument, EnvelopeRefusals) {
  const std::string unsupported = "Unsupported saved recipe version: preserved without changes";
  const std::string not_object = "Saved recipe must be an object";
  // The version is judged before the recipe: the row with 99 has no recipe at all and still
  // reports the version. It must be an integer, so 11.0 and "11" are refused, and 0 and 18 lie
  // outside the supported range. Columns count from 1: the first object with its closing brace
  // takes 39 characters and a space follows, so the stray brace stands in column 41.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"schema":18,"pipeline":18,"recipe":{}})", unsupported},
      {R"({"schema":0,"pipeline":0,"recipe":{}})", unsupported},
      {R"({"schema":11,"pipeline":12,"recipe":{}})", unsupported},
      {R"({"schema":11.0,"pipeline":11,"recipe":{}})", unsupported},
      {R"({"schema":"11","pipeline":11,"recipe":{}})", unsupported},
      {R"({"schema":-1,"pipeline":-1,"recipe":{}})", unsupported},
      {R"({"pipeline":11,"recipe":{}})", unsupported},
      {R"([11,11,{}])", unsupported},
      {R"({"schema":99,"pipeline":99})", unsupported},
      {R"({"schema":11,"pipeline":11})", not_object},
      {R"({"schema":11,"pipeline":11,"recipe":[]})", not_object},
      {R"({"schema":11,"pipeline":11,"recipe":null})", not_object},
      {R"({"schema":11,"pipeline":11,"recipe":{}} {})", "trailing characters at line 1 column 41"},
      {R"({"schema":11,"pipeline":11,"recipe":{})",
       "EOF while parsing an object at line 1 column 38"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;
}

TEST(SavedRecipeDocument, EnvelopeAcceptsWhatItShould) {
  // The highest version accepted here reads an empty recipe to the same value as version 11 does;
  // the number alone changes no field.
  EXPECT_EQ(read_ok(doc("", 17)), absent_recipe());
  // An unknown key in the envelope is ignored, unlike one inside the recipe, which would be kept
  // in unknown_entries and make the two recipes differ.
  EXPECT_EQ(read_ok(R"({"schema":11,"pipeline":11,"extra":[1],"recipe":{}})"), absent_recipe());
  EXPECT_EQ(read_ok(" \n" + doc("") + "\r\n\t "), absent_recipe());
  // A repeated key keeps its last value.
  EXPECT_EQ(read_ok(doc(R"("exposure":1,"exposure":2)")).exposure, 2.0f);
}

TEST(SavedRecipeDocument, MigrationOfEarlyVersions) {
  const std::string profile =
      serialize_camera_profile(CameraProfile{.name = "P", .tone = {{0, 0}, {1, 1}}});
  // Up to version 2 an embedded profile is dropped and missing sharpening means 0. From version 3
  // on the profile is kept and missing sharpening means 0.35. Moving that boundary would change
  // how old documents look.
  const Recipe v2 = read_ok(doc("\"profile\":" + profile, 2));
  EXPECT_FALSE(v2.profile);
  EXPECT_EQ(v2.sharpening, 0.0f);
  const Recipe v3 = read_ok(doc("\"profile\":" + profile, 3));
  ASSERT_TRUE(v3.profile);
  EXPECT_EQ(v3.profile->name, "P");
  EXPECT_EQ(v3.sharpening, 0.35f);
  // Only a missing key gets the old default; a sharpening value that is written in the document
  // survives the migration.
  EXPECT_EQ(read_ok(doc(R"("sharpening":0.5)", 2)).sharpening, 0.5f);
  EXPECT_EQ(read_ok(doc(R"("sharpening":0.5)", 1)).sharpening, 0.5f);
  // A profile that would not read is gone before anything looks at it.
  EXPECT_FALSE(read_ok(doc(R"("profile":5)", 1)).profile);
}

TEST(SavedRecipeDocument, RetiredKeysAndLookSourceAreDropped) {
  // Keys are compared exactly: another case or a trailing space makes a different key, which then
  // counts as unknown and is kept.
  EXPECT_TRUE(is_retired_recipe_key("engine"));
  EXPECT_TRUE(is_retired_recipe_key("preset_settings"));
  EXPECT_TRUE(is_retired_recipe_key("reference_calibration"));
  EXPECT_FALSE(is_retired_recipe_key("Engine"));
  EXPECT_FALSE(is_retired_recipe_key("engine "));
  // The values have odd types on purpose. Retired keys are dropped without being looked at, so a 5
  // under preset_settings is no error.
  const Recipe r =
      read_ok(doc(R"("engine":{"x":1},"preset_settings":5,"grain_model":null,"look_source":"a")"));
  EXPECT_EQ(r, absent_recipe());
  EXPECT_TRUE(r.unknown_entries.empty());
  const std::string again = write_ok(r);
  EXPECT_EQ(again.find("engine"), std::string::npos);
  EXPECT_EQ(again.find("look_source"), std::string::npos);
  // The key is dropped when read, yet the writer still puts an empty object under it at the end of
  // the recipe.
  EXPECT_NE(again.find(R"("preset_settings":{}}})"), std::string::npos);
}

TEST(SavedRecipeObject, UnknownEntriesAreKeptAndWrittenBack) {
  // "Exposure" is not "exposure", so it lands among the unknown entries and does not disturb the
  // field.
  const Recipe r =
      read_ok(doc(R"("zeta":[1,2.5,{"b":-3,"a":null}],"Exposure":1,"alpha":"x","exposure":0.5)"));
  EXPECT_EQ(r.exposure, 0.5f);
  ASSERT_EQ(r.unknown_entries.size(), 3u);
  const std::string text = write_ok(r);
  // Kept entries come out sorted by bytes, not in the order they were read: upper case comes
  // before lower case, so Exposure, alpha, zeta. The keys of a nested object are sorted as well,
  // hence a before b.
  EXPECT_NE(text.find(R"("flip_y":false,"Exposure":1,"alpha":"x",)"
                      R"("zeta":[1,2.5,{"a":null,"b":-3}],"preset_settings":{}}})"),
            std::string::npos)
      << text;
  EXPECT_EQ(read_ok(text), r);
}

TEST(SavedRecipeObject, KeptEntriesNeverShadowOwnedKeys) {
  // Entries built in code under a field's own key would read back as that field: left out.
  Recipe r = default_recipe();
  for (const char* key : {"exposure", "negative", "look_source", "preset_settings", "engine"}) {
    r.unknown_entries[key] = json::Value::unsigned_integer(5);
  }
  r.unknown_entries["mine"] = json::Value::unsigned_integer(5);
  // The nested object has its own map of kept entries, and the same rule applies there for its own
  // keys.
  r.infrared_dust.unknown_entries["sensitivity"] = json::Value::unsigned_integer(5);
  const std::string text = write_ok(r);
  // The first ":5," in the text must belong to "mine". That name with its quotes has 6 characters,
  // so the colon stands 6 places after its start. An entry written earlier under a field's key
  // would move the first match forward and fail the check.
  EXPECT_EQ(text.find(":5,"), text.find("\"mine\":5,") + 6) << text;
  // The field's own 50.0 is written, not the 5. Both fields have their defaults, so the object is
  // there only because its map of kept entries is not empty.
  EXPECT_NE(text.find(R"("infrared_dust":{"enabled":false,"sensitivity":50.0},)"),
            std::string::npos);
  EXPECT_EQ(read_ok(text).unknown_entries.size(), 1u);
}

TEST(SavedRecipeObject, FirstFaultyKeyInByteOrderIsReported) {
  // Both values are wrong. "contrast" sorts before "exposure", so its null is reported although it
  // stands second in the text.
  EXPECT_EQ(read_error(doc(R"("exposure":"1","contrast":null)")),
            "invalid type: null, expected f32");
  EXPECT_EQ(read_error(doc(R"("exposure":"1")")), R"(invalid type: string "1", expected f32)");
  EXPECT_EQ(read_error(doc(R"("exposure":null)")), "invalid type: null, expected f32");
}

TEST(SavedRecipeObject, ValueRefusals) {
  // The texts tell the cases apart, and callers see them word for word. Too few elements name the
  // full length, too many say "fewer elements". A null is refused for a plain number or list. A
  // whole number is accepted where a float is expected, but 3.0 is refused for an integer, and 256
  // and -1 do not fit into u8. Structs such as ai_denoise, transform and hdr.sdr refuse unknown
  // keys, whereas the recipe itself keeps them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("lens_builtin":1)", "invalid type: integer `1`, expected a boolean"},
      {R"("preset_name":null)", "invalid type: null, expected a string"},
      {R"("wb":[1,1])", "invalid length 2, expected an array of length 3"},
      {R"("wb":[1,1,1,1])", "invalid length 4, expected fewer elements in array"},
      {R"("auto_white_balance":[5200])", "invalid length 1, expected an array of length 2"},
      {R"("profile":5)",
       "invalid type: integer `5`, expected a camera profile, a stored profile's id or null"},
      {R"("profile":[])",
       "invalid type: sequence, expected a camera profile, a stored profile's id or null"},
      {R"("profile":"abc")", "a catalog recipe read outside its catalog"},
      {R"("curve":[0,0.5,1])", "data did not match any variant of untagged enum Stored"},
      {R"("curve":{"points":[[0,0],[1,1]],"smooth":true,"tension":1})",
       "data did not match any variant of untagged enum Stored"},
      {R"("saturation":null)", "invalid type: null, expected f32"},
      {R"("hsl":[[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0]])",
       "invalid length 7, expected an array of length 8"},
      {R"("hsl":[[0,0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0]])",
       "invalid length 4, expected fewer elements in array"},
      {R"("point_colors":{})", "invalid type: map, expected a sequence"},
      {R"("point_colors":[{"source":[1,0.5,0.5],"shift":[0,0,0],"hue_range":[0,0.2,0.8,1],"saturation_range":[0,0.1,0.9,1],"luminance_range":[0,0.1,0.9,1]}])",
       "missing field `range`"},
      {R"("point_colors":[[[1,0.5,0.5],[0,0,0]]])",
       "invalid length 2, expected struct PointColor with 7 elements"},
      {R"("point_colors":[5])", "invalid type: integer `5`, expected struct PointColor"},
      {R"("ai_denoise":{"enabled":true,"strength":1})",
       "unknown field `strength`, expected `enabled` or `amount`"},
      {R"("ai_denoise":[true,0.5,1])", "invalid length 3, expected fewer elements in array"},
      {R"("ai_denoise":1)", "invalid type: integer `1`, expected struct AiDenoise"},
      {R"("hdr":{"sdr":{"exposure":1}})",
       "unknown field `exposure`, expected one of `brightness`, `contrast`, `clarity`, "
       "`highlights`, `shadows`, `whites`, `blend`"},
      {R"("hdr":"on")", R"(invalid type: string "on", expected struct HdrSettings)"},
      {R"("crop":[0.1,0.2,0.9])", "invalid length 3, expected an array of length 4"},
      {R"("crop":[0,0,1,1,0])", "invalid length 5, expected fewer elements in array"},
      {R"("crop":null)", "invalid type: null, expected an array of length 4"},
      {R"("straighten_auto":"pending")", "invalid type: unit variant, expected newtype variant"},
      {R"("straighten_auto":{"pending":1,"measured":2})",
       "invalid value: map, expected map with a single key"},
      {R"("straighten_auto":{"auto":1})",
       "unknown variant `auto`, expected `measured` or `pending`"},
      {R"("straighten_auto":3)", "invalid type: integer `3`, expected string or map"},
      {R"("straighten_auto":{"pending":null})", "invalid type: null, expected f32"},
      {R"("constrain_crop":0)", "invalid type: integer `0`, expected a boolean"},
      {R"("rotation":3.0)", "invalid type: floating point `3.0`, expected u8"},
      {R"("rotation":256)", "invalid value: integer `256`, expected u8"},
      {R"("rotation":-1)", "invalid value: integer `-1`, expected u8"},
      {R"("transform":{"vertical":0.5,"skew":1})",
       "unknown field `skew`, expected one of `vertical`, `horizontal`, `rotate`, `aspect`, "
       "`scale`, `offset_x`, `offset_y`"},
      {R"("transform":[0,0,0,0,1,0,0,0])", "invalid length 8, expected fewer elements in array"},
      {R"("transform":null)", "invalid type: null, expected struct Transform"},
      {R"("retouch":null)", "invalid type: null, expected a sequence"},
      {R"("red_eye":{})", "invalid type: map, expected a sequence"},
      {R"("masks":5)", "invalid type: integer `5`, expected a sequence"},
      {R"("panels":{"off":"detail"})", R"(invalid type: string "detail", expected a sequence)"},
      {R"("panels":{"off":["Detail"]})",
       "unknown variant `Detail`, expected one of `tone_curve`, `color_mixer`, `black_white_mix`, "
       "`color_grading`, `detail`, `lens_corrections`, `transform`, `effects`, `calibration`, "
       "`spot_removal`, `red_eye`, `masks`"},
      {R"("panels":{"off":[{"detail":1}]})", "invalid type: integer `1`, expected unit"},
      {R"("panels":{"off":[{"detail":null,"effects":null}]})",
       "invalid value: map, expected map with a single key"},
      {R"("panels":[[],1])", "invalid length 2, expected fewer elements in array"},
      {R"("panels":true)", "invalid type: boolean `true`, expected struct PanelSwitches"},
  };
  for (const auto& [body, message] : cases) EXPECT_EQ(read_error(doc(body)), message) << body;
}

TEST(SavedRecipeObject, NumbersReadAsSinglePrecision) {
  EXPECT_EQ(read_ok(doc(R"("exposure":1)")).exposure, 1.0f);
  EXPECT_EQ(read_ok(doc(R"("exposure":1e0)")).exposure, 1.0f);
  EXPECT_EQ(read_ok(doc(R"("exposure":-2)")).exposure, -2.0f);
  EXPECT_EQ(read_ok(doc(R"("exposure":0.1)")).exposure, 0.1f);
  // 1e39 is above the largest float, about 3.4e38, and becomes infinity instead of an error. Such
  // a recipe can be read but not saved, as the writer refuses infinite numbers.
  EXPECT_EQ(read_ok(doc(R"("exposure":1e39)")).exposure, std::numeric_limits<float>::infinity());
  EXPECT_EQ(read_ok(doc(R"("exposure":-1e39)")).exposure, -std::numeric_limits<float>::infinity());
  // Out-of-range values read as they are; only validation refuses them.
  EXPECT_EQ(read_ok(doc(R"("temperature":60000,"rotation":5,"crop":[0,0,3,1])")).rotation, 5);
}

TEST(SavedRecipeFields, LensGroup) {
  // The two switches have opposite meanings when absent: lens_builtin reads as off,
  // lens_file_correction as on.
  const Recipe absent = read_ok(doc(""));
  EXPECT_FALSE(absent.lens_builtin);
  EXPECT_TRUE(absent.lens_file_correction);
  Recipe r = default_recipe();
  // These three values differ from their defaults, and that is why their keys appear in the text
  // at all; compare DefaultRecipeText, where all three are missing.
  r.lens_file_correction = false;
  r.lens_manual_distortion = 0.25f;
  r.lens_profile_choice.setup = LensProfileSetup::kAuto;
  const std::string text = write_ok(r);
  EXPECT_NE(text.find(R"("lens_builtin":true,"lens_file_correction":false,"lens_profile":false,)"
                      R"("lens_profile_choice":{"setup":"Auto"},"lens_distortion":1.0,)"
                      R"("lens_vignetting":1.0,"lens_manual_distortion":0.25,"lens_ca":false,)"),
            std::string::npos)
      << text;
  EXPECT_EQ(read_ok(text), r);
  // The array form lists the values in field order and may stop early, so a single element sets
  // only the setup. A third element is one too many.
  EXPECT_EQ(read_ok(doc(R"("lens_profile_choice":["Auto"])")).lens_profile_choice.setup,
            LensProfileSetup::kAuto);
  EXPECT_EQ(read_error(doc(R"("lens_profile_choice":["Auto",null,1])")),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read_error(doc(R"("lens_profile_choice":5)")),
            "invalid type: integer `5`, expected struct LensProfileChoice");
}

TEST(SavedRecipeFields, NegativeAndLinearScan) {
  const std::string conversion =
      R"({"film":"black_white","base":[0.5,0.4,0.3],"dmin":[0.1,0.1,0.1],"dmax":[2.0,2.0,2.0]})";
  // The same conversion under both keys is how the linear-scan mode is stored: there is no
  // separate key for the mode. The reader sets it only if the two conversions are equal.
  Recipe r =
      read_ok(doc(R"("negative":)" + conversion + R"(,"negative_linear_scan":)" + conversion));
  ASSERT_TRUE(r.negative);
  EXPECT_EQ(r.negative->mode, NegativeMode::kNegativeLinearScan);
  EXPECT_EQ(r.negative->conversion.film, FilmKind::kBlackWhite);
  const std::string text = write_ok(r);
  // The writer repeats the conversion under the second key, and both copies have to stay equal or
  // the mode is lost at the next read.
  EXPECT_NE(text.find(R"("lens_ca":false,"negative":)" + conversion +
                      R"(,"negative_linear_scan":)" + conversion + R"(,"effects")"),
            std::string::npos);
  EXPECT_EQ(read_ok(text), r);

  // An edited copy, a malformed copy or a copy alone leave no mark and no error.
  std::string edited = conversion;
  // Changes one base value in the copy from 0.4 to 0.6. The copies then differ, so the first one
  // wins and the mode falls back to kNegative.
  edited.replace(edited.find("0.4"), 3, "0.6");
  EXPECT_EQ(read_ok(doc(R"("negative":)" + conversion + R"(,"negative_linear_scan":)" + edited))
                .negative->mode,
            NegativeMode::kNegative);
  EXPECT_EQ(
      read_ok(doc(R"("negative":)" + conversion + R"(,"negative_linear_scan":5)")).negative->mode,
      NegativeMode::kNegative);
  EXPECT_FALSE(read_ok(doc(R"("negative_linear_scan":)" + conversion)).negative);
  EXPECT_FALSE(read_ok(doc(R"("negative":null)")).negative);
  // The array form and the one-key object form of the film.
  const Recipe arr =
      read_ok(doc(R"("negative":[{"black_white":null},[0.5,0.4,0.3],[0.1,0.1,0.1],[2,2,2]])"));
  EXPECT_EQ(arr.negative->conversion, r.negative->conversion);

  // Lengths are worded differently here than in other arrays: four base values give "expected 3
  // elements in sequence", not "fewer elements in array". Film names are matched with their case,
  // and a one-key object for the film must hold null.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"film":"colour","base":[1,1,1],"dmin":[0,0,0]})", "missing field `dmax`"},
      {R"({"film":"colour","base":[1,1,1],"dmin":[0,0,0],"dmax":[1,1,1],"gamma":1})",
       "unknown field `gamma`, expected one of `film`, `base`, `dmin`, `dmax`"},
      {R"({"film":"colour","base":[1,1],"dmin":[0,0,0],"dmax":[1,1,1]})",
       "invalid length 2, expected an array of length 3"},
      {R"({"film":"colour","base":[1,1,1,1],"dmin":[0,0,0],"dmax":[1,1,1]})",
       "invalid length 4, expected 3 elements in sequence"},
      {R"(["colour",[1,1,1]])",
       "invalid length 2, expected struct NegativeConversion with 4 elements"},
      {R"(["colour",[1,1,1],[0,0,0],[1,1,1],5])",
       "invalid length 5, expected 4 elements in sequence"},
      {R"({"film":"Colour","base":[1,1,1],"dmin":[0,0,0],"dmax":[1,1,1]})",
       "unknown variant `Colour`, expected `colour` or `black_white`"},
      {R"({"film":{"colour":1},"base":[1,1,1],"dmin":[0,0,0],"dmax":[1,1,1]})",
       "invalid type: integer `1`, expected unit"},
      {R"({"film":5,"base":[1,1,1],"dmin":[0,0,0],"dmax":[1,1,1]})",
       "invalid type: integer `5`, expected string or map"},
      {R"(7)", "invalid type: integer `7`, expected struct NegativeConversion"},
  };
  for (const auto& [value, message] : cases) {
    EXPECT_EQ(read_error(doc(R"("negative":)" + value)), message) << value;
  }
}

TEST(SavedRecipeFields, InfraredDustKeepsItsOwnKeys) {
  // Spelling out the defaults leads to the same value as leaving the key out, so nothing is
  // written.
  EXPECT_EQ(write_ok(read_ok(doc(R"("infrared_dust":{"enabled":false,"sensitivity":50})")))
                .find("infrared_dust"),
            std::string::npos);
  // Both fields have their defaults, but the foreign keys must not be lost, so the object is
  // written: first its own two fields, then the kept keys in sorted order, "a" before "radius".
  const Recipe r =
      read_ok(doc(R"("infrared_dust":{"radius":3,"enabled":false,"sensitivity":50,"a":[1]})"));
  EXPECT_NE(
      write_ok(r).find(
          R"("lens_ca":false,"infrared_dust":{"enabled":false,"sensitivity":50.0,"a":[1],"radius":3},"effects")"),
      std::string::npos);
  const Recipe seventy = read_ok(doc(R"("infrared_dust":{"sensitivity":70})"));
  EXPECT_FALSE(seventy.infrared_dust.enabled);
  EXPECT_EQ(seventy.infrared_dust.sensitivity, 70.0f);
  // This struct has no array form, unlike most others, since an array would have no place for its
  // foreign keys.
  EXPECT_EQ(read_error(doc(R"("infrared_dust":[true,50])")),
            "invalid type: sequence, expected struct InfraredDust");
}

TEST(SavedRecipeFields, EffectsForms) {
  // Both empty forms give default_effects(); a missing key inside the object keeps its default.
  EXPECT_EQ(read_ok(doc(R"("effects":{})")).effects, default_effects());
  EXPECT_EQ(read_ok(doc(R"("effects":[])")).effects, default_effects());
  EXPECT_EQ(read_ok(doc(R"("effects":{"grain":0.3})")).effects.grain, 0.3f);
  const std::string id = R"({"points":[[0,0],[1,1]],"smooth":true,"natural":true})";
  // An array may stop early: here only the channels and the parametric values are given, and the
  // remaining fields keep their defaults.
  const Effects arr =
      read_ok(doc(R"("effects":[[)" + id + "," + id + "," + id + R"(],[0.1,0,0,0]])")).effects;
  EXPECT_EQ(arr.parametric[0], 0.1f);
  // Styles are stored as numbers 0 to 3. Zero is a real style and not the default, which is 1; the
  // first number beyond, 4, gets its own message below.
  const Effects styled = read_ok(doc(R"("effects":{"vignette_style":0})")).effects;
  EXPECT_EQ(styled.vignette_style, VignetteStyle::kHighlightPriority);
  EXPECT_EQ(read_ok(doc(R"("effects":{"vignette_style":3})")).effects.vignette_style,
            VignetteStyle::kPaintOverlay);
  // 4294967295 is the largest 32-bit value; the next number up is refused in the table below.
  EXPECT_EQ(read_ok(doc(R"("effects":{"grain_seed":4294967295})")).effects.grain_seed, 4294967295u);
  // Unknown keys beside "effects" are kept; inside it they are refused.
  EXPECT_EQ(read_ok(doc(R"("effects":{},"effectz":1)")).unknown_entries.size(), 1u);

  // The 31 values in order, then one too many.
  const std::string thirty_two =
      "[[" + id + "," + id + "," + id +
      R"(],[0,0,0,0],[0.25,0.5,0.75],[[0,0],[0,0],[0,0]],0,false,[0,0,0,0,0,0,0,0],0,0.5,)"
      R"([0,0,0],0,0,0,0,0.25,0.5,42,0,0.5,0,0.5,0,1,0,0.5,[0,0],[[0.3,0.7],[0.4,0.6]],)"
      R"(0.5,0,0.5,0.5,0])";
  // The list of expected names is part of the message and follows field order, so a new field in
  // Effects has to be added to it. Numbers with a fraction part are refused for integers even when
  // whole, such as 42.0. A channel that is not a curve is reported by the curve's own message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"grain":0.3,"grian":1})",
       "unknown field `grian`, expected one of `channels`, `parametric`, `splits`, `calibration`, "
       "`shadow_tint`, `monochrome`, `gray_mix`, `balance`, `blending`, `global_grade`, `clarity`, "
       "`texture`, `dehaze`, `grain`, `grain_size`, `grain_roughness`, `grain_seed`, `vignette`, "
       "`vignette_midpoint`, `vignette_roundness`, `vignette_feather`, `vignette_highlights`, "
       "`vignette_style`, `lens_vignette`, `lens_vignette_midpoint`, `defringe`, "
       "`defringe_ranges`, `luma_detail`, `luma_contrast`, `chroma_detail`, `chroma_smoothness`"},
      {"null", "invalid type: null, expected struct Effects"},
      {"true", "invalid type: boolean `true`, expected struct Effects"},
      {R"("x")", R"(invalid type: string "x", expected struct Effects)"},
      {thirty_two, "invalid length 32, expected fewer elements in array"},
      {R"({"vignette_style":4})", "Unsupported vignette style 4"},
      {R"({"vignette_style":1.5})", "invalid type: floating point `1.5`, expected u8"},
      {R"({"vignette_style":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"grain_seed":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"grain_seed":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"grain_seed":42.0})", "invalid type: floating point `42.0`, expected u32"},
      {R"({"splits":[0.25,0.5]})", "invalid length 2, expected an array of length 3"},
      {R"({"calibration":[[0,0],[0,0],[0,0,0]]})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"monochrome":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"channels":[1,2,3]})", "data did not match any variant of untagged enum Stored"},
  };
  for (const auto& [value, message] : cases) {
    EXPECT_EQ(read_error(doc(R"("effects":)" + value)), message) << value;
  }
}

TEST(SavedRecipeFields, ToneRunConditions) {
  Recipe r = default_recipe();
  r.profile_amount = 0.5f;
  // A negative zero equals the default and is left out of the text. It reads back as plain zero,
  // which still compares equal, and the sign check below shows that the sign is gone.
  r.incremental_temperature = -0.0f;
  r.incremental_tint = 3.0f;
  // Stored as a bare pair directly after wb, and left out if unset, while a null reads the same as
  // a missing key.
  r.auto_white_balance = AutoWhiteBalance::make(5200.0f, 10.0f);
  const std::string text = write_ok(r);
  EXPECT_NE(text.find(R"("profile":null,"profile_amount":0.5,"sharpening_radius")"),
            std::string::npos);
  EXPECT_EQ(text.find("incremental_temperature"), std::string::npos);
  EXPECT_NE(text.find(R"("tint":0.0,"incremental_tint":3.0,"wb":[1.0,1.0,1.0],)"
                      R"("auto_white_balance":[5200.0,10.0],"contrast")"),
            std::string::npos);
  const Recipe back = read_ok(text);
  EXPECT_EQ(back, r);
  EXPECT_FALSE(std::signbit(back.incremental_temperature));
  EXPECT_FALSE(read_ok(doc(R"("auto_white_balance":null)")).auto_white_balance);
  EXPECT_EQ(read_ok(doc(R"("wb":[2,1,0.5])")).wb, (std::array<float, 3>{2.0f, 1.0f, 0.5f}));
}

TEST(SavedRecipeFields, CurveColourAndDetail) {
  // The old form is a list of five outputs at evenly spaced inputs 0, 0.25, 0.5, 0.75 and 1, so
  // the second value, 0.3, becomes the point (0.25, 0.3). Both flags are off for it, and it is
  // written back in the new form. A list of three, as in ValueRefusals, does not read.
  const Recipe old = read_ok(doc(R"("curve":[0,0.3,0.5,0.7,1])"));
  ASSERT_EQ(old.curve.points.size(), 5u);
  EXPECT_EQ(old.curve.points[1], (CurvePoint{0.25f, 0.3f}));
  EXPECT_FALSE(old.curve.smooth || old.curve.natural);
  EXPECT_NE(
      write_ok(old).find(
          R"("curve":{"points":[[0.0,0.0],[0.25,0.3],[0.5,0.5],[0.75,0.7],[1.0,1.0]],"smooth":false,"natural":false})"),
      std::string::npos);
  // "natural" may be missing and then means off; an empty list of points is read as it is.
  EXPECT_FALSE(read_ok(doc(R"("curve":{"points":[[0,0],[1,1]],"smooth":true})")).curve.natural);
  EXPECT_TRUE(read_ok(doc(R"("curve":{"points":[],"smooth":false})")).curve.points.empty());
  EXPECT_TRUE(read_ok(doc(R"("curve":[[[0,0],[1,1]],true,true])")).curve.natural);

  Recipe r = default_recipe();
  // The next float after 1 must not be mistaken for the default 1, which is left out. It is
  // written as 1.0000001, short but exact enough to read back as the same float.
  r.curve_saturation = std::nextafter(1.0f, 2.0f);
  EXPECT_NE(write_ok(r).find(R"("curve_saturation":1.0000001,)"), std::string::npos);

  // Point Color: at most eight swatches, invalid ones dropped, null reads as NaN (and drops).
  const std::string ok =
      R"({"source":[1,0.5,0.5],"shift":[0.1,0,0],"range":0.5,"hue_range":[0,0.2,0.8,1],)"
      R"("saturation_range":[0,0.1,0.9,1],"luminance_range":[0,0.1,0.9,1]})";
  // Differs from the first swatch in one number only: the first source value is 6 in place of 1,
  // which makes the swatch invalid.
  const std::string bad_hue =
      R"({"source":[6,0.5,0.5],"shift":[0.1,0,0],"range":0.5,"hue_range":[0,0.2,0.8,1],)"
      R"("saturation_range":[0,0.1,0.9,1],"luminance_range":[0,0.1,0.9,1]})";
  const std::string null_range =
      R"({"source":[1,0.5,0.5],"shift":[0.1,0,0],"range":null,"hue_range":[0,0.2,0.8,1],)"
      R"("saturation_range":[0,0.1,0.9,1],"luminance_range":[0,0.1,0.9,1]})";
  std::string ten;
  // The comma goes before every element except the first, which keeps the list valid JSON.
  for (int i = 0; i < 10; ++i) ten += (i ? "," : "") + ok;
  EXPECT_EQ(read_ok(doc(R"("point_colors":[)" + ten + "]")).point_colors.size(), 8u);
  // One good, one bad and six more good ones make eight, so the limit of eight is not what
  // shortens the list to seven; the bad one is dropped without an error.
  std::string eight = ok + "," + bad_hue;
  for (int i = 0; i < 6; ++i) eight += "," + ok;
  EXPECT_EQ(read_ok(doc(R"("point_colors":[)" + eight + "]")).point_colors.size(), 7u);
  EXPECT_TRUE(read_ok(doc(R"("point_colors":[)" + null_range + "]")).point_colors.empty());
  const Recipe one = read_ok(doc(R"("point_colors":[)" + ok + "]"));
  ASSERT_EQ(one.point_colors.size(), 1u);
  // The swatch text has no variance; that key may be missing and then reads as 0.
  EXPECT_EQ(one.point_colors[0].variance, 0.0f);
  EXPECT_EQ(read_ok(write_ok(one)), one);

  // AI denoise and HDR are left out at their defaults.
  EXPECT_EQ(
      write_ok(read_ok(doc(R"("ai_denoise":{"enabled":false,"amount":0.5})"))).find("ai_denoise"),
      std::string::npos);
  // One value that differs is enough to write the whole object, with all its other fields at their
  // defaults.
  const Recipe hdr = read_ok(doc(R"("hdr":{"limit":3})"));
  EXPECT_EQ(hdr.hdr.limit, 3.0f);
  EXPECT_NE(
      write_ok(hdr).find(
          R"("hdr":{"enabled":false,"limit":3.0,"sdr":{"brightness":0.0,"contrast":0.0,"clarity":0.0,"highlights":0.0,"shadows":0.0,"whites":0.0,"blend":0.0}},"sharpening")"),
      std::string::npos);
  EXPECT_EQ(read_ok(doc(R"("hdr":{"sdr":[0.5]})")).hdr.sdr.brightness, 0.5f);
  Recipe minus_zero = default_recipe();
  // Negative zero equals the default, so the object still counts as untouched and stays out of the
  // text.
  minus_zero.hdr.sdr.blend = -0.0f;
  EXPECT_EQ(write_ok(minus_zero).find("\"hdr\""), std::string::npos);
}

TEST(SavedRecipeFields, Geometry) {
  Recipe r = default_recipe();
  // Each state is stored as a one-key object whose key is the state and whose value is the angle.
  // The zero straighten value beside it is written independently.
  r.straighten_auto = AutoStraighten::pending(2.5f);
  r.constrain_crop = true;
  r.rotation = 3;
  const std::string text = write_ok(r);
  EXPECT_NE(
      text.find(
          R"("straighten":0.0,"straighten_auto":{"pending":2.5},"constrain_crop":true,"transform")"),
      std::string::npos);
  EXPECT_EQ(read_ok(text), r);
  EXPECT_EQ(read_ok(doc(R"("straighten_auto":{"measured":1})")).straighten_auto,
            AutoStraighten::measured(1.0f));
  EXPECT_FALSE(read_ok(doc(R"("straighten_auto":null)")).straighten_auto);
  // Missing fields keep their defaults, and that matters most for scale, where it is 1 and not 0.
  // The array form behaves the same when it stops early.
  const Transform t = read_ok(doc(R"("transform":{"vertical":0.5})")).transform;
  EXPECT_EQ(t.vertical, 0.5f);
  EXPECT_EQ(t.scale, 1.0f);
  const Transform a = read_ok(doc(R"("transform":[0.1,0.2])")).transform;
  EXPECT_EQ(a.horizontal, 0.2f);
  EXPECT_EQ(a.scale, 1.0f);
  EXPECT_EQ(read_ok(doc(R"("transform":[])")).transform, Transform{});
  EXPECT_FALSE(read_ok(doc(R"("constrain_crop":false)")).constrain_crop);
}

TEST(SavedRecipeFields, Upright) {
  EXPECT_EQ(read_ok(doc(R"("upright":{"mode":"auto"})")).upright.mode, UprightMode::kAuto);
  // A mode may be a plain name or an object with that name as its one key and null as its value.
  // The writer uses the plain name.
  EXPECT_EQ(read_ok(doc(R"("upright":{"mode":{"guided":null}})")).upright.mode,
            UprightMode::kGuided);
  EXPECT_EQ(read_ok(doc(R"("upright":["level"])")).upright.mode, UprightMode::kLevel);
  // An unknown key in this object is dropped without an error and not kept, so the result equals
  // an untouched value. Transform and effects refuse such a key instead.
  EXPECT_EQ(read_ok(doc(R"("upright":{"mode":"off","note":1})")).upright, StoredUpright{});
  EXPECT_EQ(write_ok(read_ok(doc(R"("upright":{})"))).find("upright"), std::string::npos);
  EXPECT_EQ(read_error(doc(R"("upright":{"mode":{"guided":true}})")),
            "invalid type: boolean `true`, expected unit");
  EXPECT_EQ(read_error(doc(R"("upright":{"mode":"Auto"})")),
            "unknown variant `Auto`, expected one of `off`, `auto`, `full`, `level`, `vertical`, "
            "`guided`");
  EXPECT_EQ(read_error(doc(R"("upright":null)")),
            "invalid type: null, expected struct StoredUpright");
  EXPECT_EQ(read_error(doc(R"("upright":{"guides":[{"b":[1,1]}]})")), "missing field `a`");
  EXPECT_EQ(read_error(doc(R"("upright":{"guides":[[[0,0]]]})")),
            "invalid length 1, expected struct UprightGuide with 2 elements");
  EXPECT_EQ(read_error(doc(R"("upright":{"guides":[{"a":[0],"b":[1,1]}]})")),
            "invalid length 1, expected an array of length 2");
  EXPECT_EQ(read_error(doc(R"("upright":{"corrections":[[1,0,0,0,1,0,0,0]]})")),
            "invalid length 8, expected an array of length 9");
  EXPECT_EQ(read_error(doc(R"("upright":{"lightroom":{"UprightVersion":6}})")),
            "invalid type: integer `6`, expected a string");
  EXPECT_EQ(read_error(doc(R"("upright":{"lightroom":[]})")),
            "invalid type: sequence, expected a map");
  EXPECT_EQ(read_ok(doc(R"("upright":{"guides":[{"a":[0,0],"b":[1,1]}]})")).upright,
            read_ok(doc(R"("upright":{"guides":[[[0,0],[1,1]]]})")).upright);

  // Lightroom's four segments become guides, ordered by their number, and leave the map.
  const Recipe lr = read_ok(
      doc(R"("upright":{"mode":"guided","lightroom":{"UprightFourSegments_1":"0.1, 0.2, 0.3, 0.4",)"
          R"("UprightFourSegments_0":"0.5,0.6,0.7,0.8","UprightFourSegments_2":"1,2,3",)"
          R"("UprightFourSegmentsCount":"3","UprightVersion":"6"}})"));
  // Three segments are given, but the one numbered 2 holds three numbers, not four, and is
  // dropped. The one numbered 0 comes first although it stands second in the text, so the first
  // guide starts at 0.5, 0.6.
  ASSERT_EQ(lr.upright.guides.size(), 2u);
  EXPECT_EQ(lr.upright.guides[0].a, (std::array<float, 2>{0.5f, 0.6f}));
  // The count goes along with the segments, and only UprightVersion stays in the map. If they
  // stayed, the next read would add the same guides a second time.
  EXPECT_EQ(lr.upright.lightroom.size(), 1u);
  const std::string text = write_ok(lr);
  EXPECT_NE(
      text.find(R"("upright":{"mode":"guided","guides":[{"a":[0.5,0.6],"b":[0.7,0.8]},)"
                R"({"a":[0.1,0.2],"b":[0.3,0.4]}],"lightroom":{"UprightVersion":"6"}},"rotation")"),
      std::string::npos)
      << text;
  EXPECT_TRUE(read_ok(text) == lr) << differing_keys(read_ok(text), lr);
}

TEST(SavedRecipeFields, PanelsAndPresetSettings) {
  // The panels form a set: the repeated "masks" counts once, and they are written in the fixed
  // order of the panel list, tone_curve before masks, not in the order read.
  const Recipe r = read_ok(doc(R"("panels":{"off":["masks","tone_curve","masks"]})"));
  EXPECT_TRUE(r.panels.contains(Panel::kMasks) && r.panels.contains(Panel::kToneCurve));
  EXPECT_EQ(r.panels.panels().size(), 2u);
  EXPECT_NE(write_ok(r).find(R"("panels":{"off":["tone_curve","masks"]},"preset_settings":{}}})"),
            std::string::npos);
  EXPECT_TRUE(
      read_ok(doc(R"("panels":{"off":[{"detail":null}]})")).panels.contains(Panel::kDetail));
  // Each of these switches no panel off. The unknown key "on" is ignored, and an empty set is not
  // written.
  for (const char* empty : {R"({})", R"([])", R"({"off":[]})", R"({"on":["detail"]})"}) {
    const Recipe e = read_ok(doc(std::string(R"("panels":)") + empty));
    EXPECT_TRUE(e.panels.empty()) << empty;
    EXPECT_EQ(write_ok(e).find("panels"), std::string::npos);
  }
}

TEST(SavedRecipeFields, RedEyeEntriesKeepTheirPlaces) {
  const std::string a =
      R"({"kind":"Red","center":[0.1,0.1],"radius":[0.01,0.01],"correlation":0.0,"pupil_size":0.5,"darken":0.5})";
  const std::string b =
      R"({"kind":"Red","center":[0.2,0.2],"radius":[0.01,0.01],"correlation":0.0,"pupil_size":0.5,"darken":0.5})";
  // The 7 is no correction, but it is kept with its slot in the full list: position 1, counting
  // from 0 over corrections and kept entries together. That number lets the writer put it back
  // between a and b.
  const Recipe r = read_ok(doc(R"("red_eye":[)" + a + ",7," + b + "]"));
  EXPECT_EQ(r.red_eye.size(), 2u);
  ASSERT_EQ(r.red_eye_kept.size(), 1u);
  EXPECT_EQ(r.red_eye_kept[0].position, 1u);
  EXPECT_NE(write_ok(r).find(R"("red_eye":[)" + a + ",7," + b + "]"), std::string::npos);

  // An object that does not read as a correction is kept whole, just as the number was, and the
  // recipe still reads without an error.
  const std::string cat =
      R"({"kind":"Cat","center":[0.1,0.1],"radius":[0.01,0.01],"pupil_size":0.5,"darken":0.5})";
  const Recipe c = read_ok(doc(R"("red_eye":[)" + cat + "]"));
  EXPECT_TRUE(c.red_eye.empty());
  ASSERT_EQ(c.red_eye_kept.size(), 1u);
  EXPECT_EQ(read_ok(write_ok(c)), c);

  // A kept entry beyond the remaining corrections follows them.
  Recipe removed = r;
  // With no corrections left, position 1 lies beyond the end of the list, so the entry simply
  // follows what is there and becomes the first element.
  removed.red_eye.clear();
  EXPECT_NE(write_ok(removed).find(R"("red_eye":[7])"), std::string::npos);
  removed.red_eye_kept.clear();
  EXPECT_EQ(write_ok(removed).find("red_eye"), std::string::npos);
}

TEST(SavedRecipeWriter, RefusesValuesItsReaderWouldRefuse) {
  struct Case {
    // The name of the recipe's own key, even if the bad value lies deeper: a NaN in a curve point
    // of one channel is reported as "effects".
    const char* key;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*spoil)(Recipe&);
  };
  // Each row spoils one value of an otherwise default recipe. NaN and infinity have no form in
  // JSON, and the byte FF never occurs in UTF-8. Being out of range is no reason for the writer to
  // refuse, as the random recipes below show.
  const Case cases[] = {
      {"exposure", [](Recipe& r) { r.exposure = std::nanf(""); }},
      {"lens_manual_distortion",
       [](Recipe& r) { r.lens_manual_distortion = std::numeric_limits<float>::infinity(); }},
      {"effects", [](Recipe& r) { r.effects.channels[1].points[0].y = std::nanf(""); }},
      {"straighten", [](Recipe& r) { r.straighten = -std::numeric_limits<float>::infinity(); }},
      {"red_eye",
       [](Recipe& r) {
         RedEyeOp op;
         op.pupil_size = std::nanf("");
         r.red_eye.push_back(op);
       }},
      {"masks",
       [](Recipe& r) {
         MaskGroup g;
         g.adjust.exposure = std::nanf("");
         r.masks.push_back(g);
       }},
      {"profile",
       [](Recipe& r) {
         auto p = std::make_shared<CameraProfile>();
         p->kelvin1 = std::nanf("");
         r.profile = ProfileHandle(std::shared_ptr<const CameraProfile>(p));
       }},
      {"preset_name", [](Recipe& r) { r.preset_name = "bad \xff byte"; }},
  };
  for (const Case& c : cases) {
    Recipe r = default_recipe();
    c.spoil(r);
    auto text = write_saved_recipe(r);
    // Has to stop the test, since the next lines read error(), which a successful result does not
    // have.
    ASSERT_FALSE(text.has_value()) << c.key;
    EXPECT_NE(text.error().message.find(std::string("`") + c.key + "`"), std::string::npos)
        << text.error().message;
    EXPECT_EQ(text.error().message.rfind("The recipe cannot be saved: its `", 0), 0u);
  }
}

TEST(SavedRecipeFields, StoredProfileIdResolvesInTheCatalogContext) {
  auto profile = std::make_shared<const CameraProfile>(CameraProfile{.name = "Stored"});
  auto context = std::make_shared<CatalogContext>();
  context->entries.emplace("p1", CatalogEntry(CatalogValue(profile)));
  // Makes the context current for this scope, so the reads must happen while it lives. Without it
  // a profile id is refused, as the "abc" row in ValueRefusals shows.
  ScopedCatalogContext scope(context);
  const Recipe r = read_ok(doc(R"("profile":"p1")"));
  // Compares addresses, not contents: the recipe uses the profile object from the catalog and not
  // a copy of it.
  EXPECT_EQ(r.profile.get(), profile.get());
  // Written back inline, never as the id.
  const std::string text = write_ok(r);
  EXPECT_NE(text.find(R"("profile":{"name":"Stored",)"), std::string::npos);
  // An id that the catalog does not hold is an error that names the id, and not an empty profile.
  EXPECT_NE(read_error(doc(R"("profile":"p2")")).find("p2"), std::string::npos);
}

TEST(SavedRecipeFields, EmbeddedProfileGetsTheDefaultCurve) {
  const std::string embedded =
      serialize_camera_profile(CameraProfile{.name = "Embedded", .tone = {{0, 0}, {1, 1}}});
  // The two-point tone is replaced by a curve of 1025 points. This happens to a profile named
  // "Embedded" without a matrix; with color1 set, as below, the two points stay.
  EXPECT_EQ(read_ok(doc("\"profile\":" + embedded)).profile->tone.size(), 1025u);
  CameraProfile with_matrix{
      .name = "Embedded", .color1 = Matrix3{1, 0, 0, 0, 1, 0, 0, 0, 1}, .tone = {{0, 0}, {1, 1}}};
  EXPECT_EQ(
      read_ok(doc("\"profile\":" + serialize_camera_profile(with_matrix))).profile->tone.size(),
      2u);
}

// ----- round trips of random recipes

class RecipeMaker {
 public:
  // All draws come from one generator, so a seed gives the same run each time with the same
  // standard library. Adding or removing a draw anywhere shifts all the values after it.
  explicit RecipeMaker(std::uint32_t seed) : rng_(seed) {}

  // Draws floats that are hard to print and compare: both zeros, 1, which is the default of
  // several fields, and numbers scaled by 2 to the power -40 to 39. Results 4 and 5 of the draw
  // give an ordinary number from -2 to 2. NaN and infinity never come out, as the writer would
  // refuse the recipe.
  float f() {
    switch (pick(6)) {
      case 0:
        return 0.0f;
      case 1:
        return -0.0f;
      case 2:
        return 1.0f;
      case 3:
        return std::ldexp(uniform(), static_cast<int>(pick(80)) - 40) * (pick(2) ? 1 : -1);
      default:
        return uniform() * 4.0f - 2.0f;
    }
  }
  bool b() { return pick(2) == 1; }
  // Gives 0 to n - 1, both included. n must be at least 1: with 0 the unsigned n - 1 wraps round
  // to the largest 32-bit number.
  std::uint32_t pick(std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_);
  }
  template <std::size_t N>
  std::array<float, N> fs() {
    std::array<float, N> out{};
    for (float& x : out) x = f();
    return out;
  }
  std::string text() {
    // Quotes, a backslash, control characters and non-ASCII letters all need care when written as
    // JSON. Every entry must be valid UTF-8, or the writer refuses the recipe, and the number of
    // entries must match the 5 in the draw.
    static const char* kTexts[] = {"", "Sky", "quote \" and \\ back", "tab\tnew\nline\x01",
                                   "caf\xc3\xa9 \xe2\x9c\x93"};
    return kTexts[pick(5)];
  }
  Curve curve() {
    Curve c;
    // Zero to four points in no order and outside 0 to 1. That is fine here, since reading and
    // writing leave such rules to validation.
    const std::uint32_t n = pick(5);
    for (std::uint32_t i = 0; i < n; ++i) c.points.push_back({f(), f()});
    c.smooth = b();
    c.natural = b();
    return c;
  }

  // Starts from the defaults and changes a part of the fields, many of them only sometimes, so
  // that both the written and the left-out form of a key occur. The values need not be valid as
  // settings; they must only survive a write and a read unchanged, which rules out NaN, and
  // anything the reader drops or rewrites.
  Recipe recipe() {
    Recipe r = default_recipe();
    r.lens_builtin = b();
    r.lens_file_correction = b();
    r.lens_profile = b();
    r.lens_distortion = f();
    r.lens_manual_distortion = f();
    if (pick(3) == 0) r.lens_profile_choice = lens_choice();
    if (pick(3) == 0) {
      r.negative =
          Negative{{b() ? FilmKind::kColour : FilmKind::kBlackWhite, fs<3>(), fs<3>(), fs<3>()},
                   b() ? NegativeMode::kNegative : NegativeMode::kNegativeLinearScan};
    }
    if (pick(2) == 0) {
      r.infrared_dust.enabled = b();
      r.infrared_dust.sensitivity = f();
      if (b()) r.infrared_dust.unknown_entries["radius"] = json::Value::unsigned_integer(3);
    }
    Effects& e = r.effects;
    e.channels[pick(3)] = curve();
    e.parametric = fs<4>();
    e.calibration[1] = fs<2>();
    e.monochrome = b();
    e.grain_seed = static_cast<std::uint32_t>(rng_());
    e.vignette_style = static_cast<VignetteStyle>(pick(3));
    e.defringe_ranges[1] = fs<2>();
    e.chroma_smoothness = f();
    r.preset_name = text();
    if (pick(3) == 0) r.profile = profile();
    r.profile_amount = f();
    r.exposure = f();
    r.incremental_temperature = f();
    r.incremental_tint = f();
    r.wb = fs<3>();
    if (b()) r.auto_white_balance = AutoWhiteBalance::make(f(), f());
    r.midtone = f();
    r.curve = curve();
    // Half of the draws keep the default 1, for which the key is left out.
    r.curve_saturation = pick(2) ? 1.0f : f();
    r.hsl[pick(8)] = fs<3>();
    if (b()) {
      // Unlike the other values, these are fixed and valid: the reader drops invalid swatches and
      // cuts the list at eight, and either would make the recipes differ. One to three copies are
      // used.
      PointColor p;
      p.source = {1.0f, 0.5f, 0.5f};
      p.shift = {0.1f, 0.0f, -0.2f};
      p.range = 0.5f;
      p.hue_range = {0.0f, 0.2f, 0.8f, 1.0f};
      p.saturation_range = {0.0f, 0.1f, 0.9f, 1.0f};
      p.luminance_range = {0.0f, 0.1f, 0.9f, 1.0f};
      r.point_colors.assign(pick(3) + 1, p);
    }
    r.grading[2] = fs<3>();
    r.ai_denoise = {b(), pick(2) ? 0.5f : f()};
    if (b()) r.hdr = HdrSettings{b(), pick(2) ? 2.3f : f(), {f(), 0, 0, 0, 0, 0, f()}};
    r.sharpening = f();
    r.crop = fs<4>();
    r.straighten = f();
    if (b())
      r.straighten_auto = AutoStraighten::make(
          b() ? AutoStraighten::State::kPending : AutoStraighten::State::kMeasured, f());
    r.constrain_crop = b();
    r.transform.scale = f();
    r.transform.offset_y = f();
    if (b()) {
      // Six modes exist, so the draw covers every one; a new mode needs a larger number here.
      r.upright.mode = static_cast<UprightMode>(pick(6));
      if (b()) r.upright.corrections.push_back(fs<9>());
      if (b()) r.upright.guides.push_back({fs<2>(), fs<2>()});
      // Only a key that the reader leaves in the map is used. A four-segment key would turn into a
      // guide when read, and the recipe would no longer be equal.
      if (b()) r.upright.lightroom["UprightVersion"] = "6";
    }
    // The full range of the byte is used, since only validation limits the rotation.
    r.rotation = static_cast<std::uint8_t>(pick(256));
    r.flip_x = b();
    r.flip_y = b();
    if (b()) r.retouch.push_back(retouch());
    // Red-eye corrections interleaved with entries that never read as one.
    const std::uint32_t slots = pick(5);
    for (std::uint32_t i = 0; i < slots; ++i) {
      if (b()) {
        RedEyeOp op;
        if (b()) op.kind = RedEyeKind::Pet{b() ? std::optional<MaskPoint>(fs<2>()) : std::nullopt};
        op.center = fs<2>();
        op.radius = fs<2>();
        op.correlation = f();
        op.pupil_size = f();
        op.darken = f();
        r.red_eye.push_back(op);
      } else {
        r.red_eye_kept.push_back(
            {i, json::Value::signed_integer(-static_cast<std::int64_t>(i) - 1)});
      }
    }
    if (b()) r.masks.push_back(mask());
    if (b()) {
      // The two draws may hit the same panel, which the set then holds once.
      r.panels.insert(static_cast<Panel>(pick(kPanelCount)));
      r.panels.insert(static_cast<Panel>(pick(kPanelCount)));
    }
    if (b()) {
      json::Object obj;
      // The keys are added in sorted order, the order in which nested objects are written.
      obj.push_back({"a", json::Value::number(2.5), {}});
      obj.push_back({"b", json::Value::array({json::Value::boolean(true), json::Value()}), {}});
      r.unknown_entries["Zkept"] = json::Value::object(std::move(obj));
    }
    return r;
  }

 private:
  float uniform() { return std::uniform_real_distribution<float>(0.0f, 1.0f)(rng_); }

  // About a third of the choices have only a setup. The rest are split between the two kinds of
  // reference: a profile id, and a Lensfun choice whose camera and calibration may be missing.
  LensProfileChoice lens_choice() {
    LensProfileChoice c;
    c.setup = static_cast<LensProfileSetup>(pick(3));
    if (pick(3) == 0) return c;
    if (b()) {
      c.id = LensProfileRef(LensProfileId{text(), b() ? "lens.lcp" : "", b() ? "ab12" : "", b()});
      return c;
    }
    LensfunChoice l;
    l.lens = {"Canon", "EF 50mm",
              b() ? std::vector<std::string>{"Canon EF"} : std::vector<std::string>{}, f(), f()};
    l.label = text();
    if (b())
      l.camera = LensfunCamera{
          "Canon", "EOS 30D", f(), b() ? std::optional<float>(f()) : std::nullopt, b(), b()};
    if (b()) {
      auto cal = std::make_shared<LensfunCalibration>();
      cal->crop = f();
      cal->aspect = f();
      // A lens type is either free text or one of the known projections, and the two are stored in
      // different ways, so both are drawn.
      cal->type = pick(3) == 0 ? LensType(std::string("Fisheye"))
                               : LensType(static_cast<LensProjection>(pick(8)));
      cal->centre = b() ? std::array<float, 2>{} : fs<2>();
      cal->focal = fs<2>();
      if (b())
        cal->distortion.push_back({f(), {static_cast<DistortionModelKind>(pick(3)), f(), 0, 0}});
      if (b()) cal->distortion.push_back({f(), {DistortionModelKind::kPtlens, f(), f(), f()}});
      if (b()) cal->tca.push_back({f(), {TcaModelKind::kPoly3, f(), f(), f(), f(), f(), f()}});
      if (b()) cal->tca.push_back({f(), {TcaModelKind::kLinear, f(), f()}});
      if (b()) cal->vignetting.push_back({f(), f(), f(), f(), f(), f()});
      l.calibration = cal;
    }
    // The cast to a signed type has to come before the subtraction: the values are then -1, 0 and
    // 1, while an unsigned 0 - 1 would wrap to 4294967295.
    l.provenance = {"Lensfun",   static_cast<std::int64_t>(pick(3)) - 1,
                    "a",         "CC-BY-SA 3.0",
                    "https://x", text()};
    c.id = LensProfileRef(std::move(l));
    return c;
  }

  ProfileHandle profile() {
    auto p = std::make_shared<CameraProfile>();
    // Draws the name that gets special treatment on reading too. Without the matrix in the next
    // line an "Embedded" profile would come back with the longer default tone.
    p->name = pick(2) ? "Adobe Standard" : "Embedded";
    p->color1 = Matrix3{1, 0, 0, 0, 1, 0, 0, 0, 1};  // keeps an "Embedded" tone as it is
    p->camera = text();
    p->kelvin1 = f();
    p->forward2 = fs<9>();
    // The sizes 2, 1 and 1 multiply to 2, the number of entries listed.
    if (b()) p->hue1 = Table{{2, 1, 1}, {{f(), f(), f()}, {0, 1, 1}}, b()};
    p->tone = {{0, 0}, {f(), f()}, {1, 1}};
    p->exposure = f();
    if (b()) p->matrix_calibration_signature = text();
    p->black_render = static_cast<BlackRender>(pick(2));
    // A high dynamic range raises the version of the recipe, so the check at the end of the
    // round-trip test sees more than one version.
    p->dynamic_range = static_cast<ProfileDynamicRange>(pick(2));
    if (b()) {
      Enhanced e;
      e.uuid = "0123";
      e.contrast = f();
      e.monochrome = b();
      if (b()) e.amount = AmountRange{0.0f, 2.0f};
      if (b())
        e.channels = std::array<SampledCurve, 3>{identity_sampled_curve(), identity_sampled_curve(),
                                                 identity_sampled_curve()};
      e.settings.exposure = f();
      if (b()) e.settings.toning = Toning{fs<2>(), fs<2>(), f()};
      if (b())
        e.settings.vignette = Vignette{f(), f(), f(), f(), f(), static_cast<std::uint8_t>(pick(4))};
      e.settings.whites = f();
      e.settings.calibration[2] = fs<2>();
      p->enhanced = std::move(e);
    }
    return ProfileHandle(std::shared_ptr<const CameraProfile>(std::move(p)));
  }

  RetouchOp retouch() {
    RetouchOp op;
    // Mode, shape and patch are drawn independently. validate_retouch_op() would refuse many of
    // these mixtures, such as several strokes on a spot that is not generated, but the stored form
    // has to carry them all the same.
    op.mode = static_cast<RetouchMode>(pick(3));
    switch (pick(3)) {
      case 0:
        op.shape = RetouchSpot{fs<2>(), f()};
        break;
      case 1:
        op.shape = RetouchBrush{PointList{fs<2>(), fs<2>()}, f()};
        break;
      default:
        op.shape = RetouchStrokes{{PointList{fs<2>()}}, f()};
        break;
    }
    op.feather = f();
    op.offset = fs<2>();
    if (b())
      op.patch = RetouchPatch{
          "sha256:00", 4,       5,   fs<4>(),
          "gen",       "model", b(), b() ? std::optional<std::string>(text()) : std::nullopt};
    return op;
  }

  MaskGroup mask() {
    MaskGroup g;
    g.name = text();
    g.invert = b();
    g.amount = f();
    g.adjust.hue = f();
    g.adjust.color = fs<2>();
    g.hidden = b();
    const std::uint32_t n = pick(3) + 1;
    for (std::uint32_t i = 0; i < n; ++i) {
      MaskComponent c;
      c.op = static_cast<MaskOp>(pick(3));
      c.invert = b();
      c.opacity = f();
      // Set for a quarter of the components only, since a single one already raises the whole
      // recipe to version 17 and would hide the lower versions.
      c.invert_after = pick(4) == 0;
      switch (pick(6)) {
        case 0:
          c.shape =
              MaskShape::Brush{{BrushStroke{PointList{fs<2>()}, f(), f(), f(), f(), b(), b()}}};
          break;
        case 1:
          c.shape = MaskShape::Linear{fs<2>(), fs<2>()};
          break;
        case 2:
          c.shape = MaskShape::Radial{fs<2>(), fs<2>(), f(), f()};
          break;
        // The braces give the local variable its own scope. Without them the jump to a later label
        // would cross its initialisation, which C++ does not allow.
        case 3: {
          MaskShape::ColorRange range;
          range.samples.push_back(StoredSample{fs<3>()});
          // Stored beside a plain sample, so one list can hold both forms; an area sample alone
          // asks for version 16.
          if (b()) range.samples.push_back(StoredSample{StoredSample::Area{{fs<3>(), fs<3>()}}});
          range.amount = f();
          c.shape = range;
          break;
        }
        case 4:
          c.shape = MaskShape::LuminanceRange{f(), f(), fs<2>()};
          break;
        default: {
          BitmapMask bm;
          bm.id = "0123456789abcdef0123456789abcdef";
          bm.width = 16;
          bm.height = 8;
          bm.sampling = 1;
          if (b()) bm.source = BitmapSource{"subject", "model", text()};
          c.shape = bm;
          break;
        }
      }
      g.components.push_back(c);
    }
    return g;
  }

  std::mt19937 rng_;
};

TEST(SavedRecipeRoundTrip, RandomRecipesReadBackEqualAndWriteTheSameBytes) {
  // One maker serves all rounds, so the index in a failure message is the number of recipes drawn
  // before it. To repeat round i, draw the earlier ones first.
  RecipeMaker maker(20261221);
  for (int i = 0; i < 400; ++i) {
    const Recipe r = maker.recipe();
    auto text = write_saved_recipe(r);
    // The message part runs only when the check fails, so error() is not called on a result that
    // holds a text.
    ASSERT_TRUE(text.has_value()) << i << ": " << text.error().message;
    auto back = read_saved_recipe(*text);
    ASSERT_TRUE(back.has_value()) << i << ": " << back.error().message << "\n" << *text;
    EXPECT_TRUE(*back == r) << i << ": " << differing_keys(*back, r);
    // Writing a second time finds what equality cannot see. 0.0 and -0.0 compare equal, but if a
    // sign were lost between the two, the texts would differ.
    auto again = write_saved_recipe(*back);
    ASSERT_TRUE(again.has_value());
    if (*again != *text) {
      // Finds the first differing byte. If the second text is shorter, the index stops at its end,
      // where a string yields a zero byte that the first text does not contain there.
      std::size_t at = 0;
      while (at < text->size() && (*again)[at] == (*text)[at]) ++at;
      // Shows up to 80 characters before the difference and 80 from it on, in both texts; near the
      // start the piece begins at 0, because at - 80 would wrap.
      ADD_FAILURE() << i << ": texts differ at " << at << ": "
                    << text->substr(at > 80 ? at - 80 : 0, 160) << "\n"
                    << again->substr(at > 80 ? at - 80 : 0, 160);
    }
    // The opening {"schema": takes 10 characters, so the number starts at index 10 and stoul stops
    // at the comma after it. The version in the text must be the one computed from the recipe
    // before it was written.
    EXPECT_EQ(saved_recipe_version(r), static_cast<std::uint32_t>(std::stoul(text->substr(10))));
  }
}

}  // namespace
}  // namespace trevanoke::model
