// Lightroom's table text and develop-settings text: the table reader's forms and refusals, the
// split into fields, and the import into Camera Raw settings (legacy tone sliders, looks,
// lists, curves, crops), with real .lrtemplate presets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "trevanoke/interop/crs_keys.h"
#include "trevanoke/interop/lightroom_text.h"

namespace trevanoke::interop {
namespace {

namespace fs = std::filesystem;
using K = LightroomValue::Kind;

// Folds both outcomes into one string, so a single EXPECT_EQ can check a refusal. A text that was
// read by mistake shows up as "(read)" instead of ending the test on a missing error.
std::string error_of(std::string_view text) {
  auto v = parse_lightroom_table_text(text);
  return v ? std::string("(read)") : v.error().message;
}

TEST(LightroomTable, ReadsTablesStringsAndBareValues) {
  // Separators alone make no entries, so all three texts count as empty. With no named field to
  // make it a struct, an empty table is a list.
  for (const char* empty : {"{}", "{ }", "{ , ; }"}) {
    auto v = parse_lightroom_table_text(empty);
    ASSERT_TRUE(v) << empty;
    EXPECT_EQ(v->kind, K::kList);
    EXPECT_TRUE(v->list.empty());
  }
  // One named field turns the whole table into a struct. The text has b first, yet a is at index
  // 0, so the place in fields does not follow the order of writing.
  auto named = parse_lightroom_table_text("{ b = 'x', 2, a = 1, a = 3 }");
  ASSERT_TRUE(named);
  ASSERT_EQ(named->kind, K::kStruct);
  ASSERT_EQ(named->fields.size(), 2u);  // the positional 2 is gone, a later a replaces
  EXPECT_EQ(named->fields[0].first, "a");
  EXPECT_EQ(named->fields[0].second.text, "3");
  EXPECT_EQ(named->field("b")->text, "x");

  // Bare values keep their spelling: "-1.5e3" and ".5" stay text, and no number is formed that
  // could change their digits.
  auto bare = parse_lightroom_table_text("{ true, false, -1.5e3, INF, .5 }");
  ASSERT_TRUE(bare);
  std::vector<std::string> texts;
  for (const auto& v : bare->list) texts.push_back(v.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"true", "false", "-1.5e3", "INF", ".5"}));
  // Comma, semicolon and plain white space all part two values, and doubled, leading or trailing
  // separators add no empty entry.
  for (const char* two : {"{1;2}", "{1 ;2}", "{1 2}", "{,1,,2,}"}) {
    auto v = parse_lightroom_table_text(two);
    ASSERT_TRUE(v) << two;
    EXPECT_EQ(v->list.size(), 2u) << two;
  }
  // A word such as true is a key when an equals sign follows it, and a value otherwise.
  EXPECT_EQ(parse_lightroom_table_text("{ true = 1 }")->field("true")->text, "1");
  EXPECT_EQ(parse_lightroom_table_text("ZSTR 'abc'")->text, "abc");
  EXPECT_EQ(parse_lightroom_table_text("'say \"hi\"'")->text, "say \"hi\"");
  // Escapes are decimal and take at most three digits: \65 is A, \q is just q, and \0123 is byte
  // 12 (0x0c) followed by a literal 3. The expected string is joined from two parts because C++
  // would read \x0c3 as one longer hex escape.
  EXPECT_EQ(parse_lightroom_table_text("'\\65\\q\\0123'")->text, std::string("Aq\x0c") + "3");
  EXPECT_TRUE(parse_lightroom_table_text("{1}\n  \n"));

  // The nesting limit is tested from both sides: 63 open braces are read, and the one more added
  // below makes 64 and is refused.
  std::string deep;
  for (int i = 0; i < 63; ++i) deep += "{";
  for (int i = 0; i < 63; ++i) deep += "}";
  EXPECT_TRUE(parse_lightroom_table_text(deep));
  EXPECT_EQ(error_of("{" + deep + "}"), "Lightroom table nesting too deep");
}

TEST(LightroomTable, RefusesWhatItDoesNotKnow) {
  // Each row pins the exact message. The one for "{ a = }" ends in a space because no word stands
  // before the brace. ZSTRING gets the ZSTR message, so the prefix is matched without looking for
  // the end of the word. \256 is one above the largest byte, and hex numbers are not values here.
  const std::pair<const char*, const char*> cases[] = {
      {"{ name }", "Unsupported Lightroom value name"},
      {"{ a = }", "Unsupported Lightroom value "},
      {"{ a =", "Unexpected end of Lightroom table"},
      {"{ 1,", "Unterminated Lightroom table"},
      {"", "Unexpected end of Lightroom table"},
      {"ZSTR 5", "Expected a string after ZSTR"},
      {"ZSTRING 'x'", "Expected a string after ZSTR"},
      {"Zebra", "Unsupported Lightroom value Zebra"},
      {"'\\256'", "Invalid escape"},
      {"'abc\\", "Unterminated escape"},
      {"'abc", "Unterminated Lightroom string"},
      {"{1} x", "Trailing text after Lightroom table"},
      {"0x10", "Unsupported Lightroom value 0x10"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(text), message) << text;
  // The decimal escape yields a raw byte, and the finished string must still be valid UTF-8. Only
  // the refusal is checked, not its wording.
  EXPECT_NE(error_of("'\\200'"), "(read)");  // a lone byte 200 is not UTF-8
}

TEST(DevelopText, SplitsFieldsAndRefusesMalformedText) {
  // The split goes one level deep: commas inside quotes or inner braces do not end a field. A key
  // may start with a digit, and a comma after the last field is allowed.
  auto f =
      parse_lightroom_develop_settings("s = { A = 1, B = \"x, y\", T = { 1, 2 }, 2012K = 3, }");
  ASSERT_TRUE(f) << f.error().message;
  // Values come back as raw source text, so the string still has its quotes and the table its
  // braces. Whoever uses a field has to decode it.
  EXPECT_EQ(f->at("B"), "\"x, y\"");
  EXPECT_EQ(f->at("T"), "{ 1, 2 }");
  EXPECT_EQ(f->at("2012K"), "3");
  // A repeated key is an error here, while the table reader lets the later one replace the first.
  // A byte order mark is not skipped, so the text must begin with the assignment itself.
  const std::pair<std::string, const char*> cases[] = {
      {"t = {}", "Expected Lightroom settings table"},
      {"\xEF\xBB\xBFs = {}", "Expected Lightroom settings table"},
      {"s {}", "Expected settings assignment"},
      {"s = { A = 1", "Malformed settings table"},
      {"s = { A = } }", "Unbalanced Develop table"},
      {"s = { A = \"x }", "Unterminated Develop value"},
      {"s = { A }", "Malformed Develop field"},
      {"s = { A-B = 1 }", "Invalid Develop key"},
      {"s = { A = 1, A = 2 }", "Duplicate Develop field A"},
  };
  for (const auto& [text, message] : cases) {
    auto r = parse_lightroom_develop_settings(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
  // The value of A alone holds 128 nested braces, which is past the limit of this splitter; the
  // table reader above already stops at 64.
  std::string deep = "s = { A = ";
  for (int i = 0; i < 128; ++i) deep += "{";
  for (int i = 0; i < 128; ++i) deep += "}";
  EXPECT_EQ(parse_lightroom_develop_settings(deep + " }").error().message,
            "Develop nesting too deep");
}

// Reports a failed import with its text but does not stop the test, since the ASSERT macros need a
// function that returns void. The caller then goes on with empty settings. The error message is
// only evaluated when the check fails, so a good result is never asked for its error.
ImportedSettings import(const std::string& text) {
  auto r = lightroom_text_to_crs_settings(text);
  EXPECT_TRUE(r) << text << ": " << r.error().message;
  return r ? *r : ImportedSettings{};
}

TEST(DevelopText, ImportsScalarsLooksListsAndCurves) {
  auto s = import(
      "s = { Exposure2012 = 0.35, ConvertToGrayscale = true, CameraProfile = \"Adobe "
      "Standard\\n\", ToneCurvePV2012 = { 0, 0, 255, 255 }, Look = { Name = \"Vivid\", UUID = "
      "\"ABC\", Amount = 1.5, Parameters = { ConvertToGrayscale = TRUE } }, PointColors = { " +
      std::string(37, '1').replace(0, 37, "") +
      "-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 2, 2, "
      "2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2 }, Other = { x = 1 }, CustomTint = 5 }");
  const CrsProperties& p = s.settings.settings;
  // Scalars keep the spelling of the source, "0.35" and "true", while quoted strings lose their
  // quotes and have their escapes decoded, so the profile name ends in a real newline.
  EXPECT_EQ(p.at("Exposure2012"), "0.35");
  EXPECT_EQ(p.at("ConvertToGrayscale"), "true");
  EXPECT_EQ(p.at("CameraProfile"), "Adobe Standard\n");
  // The flat list is taken in x, y pairs and divided by 255: 0, 0, 255, 255 becomes the points (0,
  // 0) and (1, 1).
  EXPECT_EQ(s.settings.curves.at("ToneCurvePV2012"),
            (std::vector<std::array<float, 2>>{{0, 0}, {1, 1}}));
  // The look table is taken apart: its name has a member of its own, and the other parts become
  // flat properties with a TrevanokeLook prefix. TRUE inside Parameters is rewritten as "True",
  // unlike the top-level value.
  EXPECT_EQ(s.settings.look_name, "Vivid");
  EXPECT_EQ(p.at("TrevanokeLookUUID"), "ABC");
  EXPECT_EQ(p.at("TrevanokeLookAmount"), "1.5");
  EXPECT_EQ(p.at("TrevanokeLookGrayscale"), "True");
  // One semicolon means that the flat list of numbers was cut into two groups.
  EXPECT_EQ(std::count(p.at("PointColors").begin(), p.at("PointColors").end(), ';'), 1);
  // CustomTint is dropped silently: it is not among the properties, and the exact warning list
  // below names only Other.
  EXPECT_FALSE(p.contains("CustomTint"));
  EXPECT_EQ(s.warnings, std::vector<std::string>{"Other"});
  EXPECT_TRUE(s.settings.sidecar);

  // An amount of 3 would be 300%, beyond the 200% limit. That costs a warning and the amount, not
  // the whole import.
  auto refused = import("s = { Look = { Name = \"L\", Amount = 3 } }");
  EXPECT_EQ(refused.warnings,
            std::vector<std::string>{"Profile Amount 3 is outside 0–200%; rendered at 100%"});
  // A semicolon does not part fields here, so everything after "A =" is one value and no valid
  // literal. Single quotes do not make a string either, although the table reader takes them. A
  // curve needs an even count of numbers, and three leave a point without its y.
  const std::pair<const char*, const char*> failures[] = {
      {"s = { A = 1; B = 2 }", "Unsupported literal for A"},
      {"s = { A = 'x' }", "Unsupported literal for A"},
      {"s = { A = }", "Unsupported literal for A"},
      {"s = { ToneCurvePV2012 = { 0, 0, 255 } }", "Invalid ToneCurvePV2012"},
      {"s = { ToneCurvePV2012 = { 0, 0, x, 255 } }", "invalid float literal"},
  };
  for (const auto& [text, message] : failures) {
    auto r = lightroom_text_to_crs_settings(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
  // Structured fields differ by content: a correction that is not a table gives a warning that
  // starts with the field name, while the retouch list is kept as a tree for the later import of
  // local corrections.
  auto structured =
      import("s = { GradientBasedCorrections = { x }, RetouchAreas = { { a = 1 } } }");
  ASSERT_EQ(structured.warnings.size(), 1u);
  EXPECT_TRUE(structured.warnings[0].starts_with("GradientBasedCorrections: "));
  EXPECT_TRUE(structured.settings.structured.contains("RetouchAreas"));
}

TEST(DevelopText, ConvertsLegacyToneSliders) {
  struct Case {
    const char* fields;
    // Compared as a whole map, so a legacy slider left in the output, or an additional property,
    // fails the row.
    CrsProperties want;
  };
  // The process version changes the result: Clarity 50 becomes 25 under 6.0 but 10 under 5.0,
  // while a negative value passes unchanged. Contrast 25 is neutral and writes nothing.
  // Exposure2012 wins over Exposure when both are given under 6.7. An angle without crop edges
  // gets the full rectangle 0, 0, 1, 1, unless HasCrop is false.
  const Case cases[] = {
      {"ProcessVersion = \"5.0\", FillLight = 100, Exposure2012 = 2",
       {{"ProcessVersion", "5.0"},
        {"Exposure2012", "1"},
        {"Highlights2012", "-50"},
        {"Shadows2012", "50"}}},
      {"ProcessVersion = \"5.0\", Shadows = 0", {{"ProcessVersion", "5.0"}, {"Blacks2012", "25"}}},
      {"ProcessVersion = \"5.0\", Shadows = 100",
       {{"ProcessVersion", "5.0"}, {"Blacks2012", "-24"}}},
      {"ProcessVersion = \"6.0\", Contrast = 25", {{"ProcessVersion", "6.0"}}},
      {"ProcessVersion = \"6.0\", Contrast = 100",
       {{"ProcessVersion", "6.0"}, {"Contrast2012", "100"}}},
      {"ProcessVersion = \"6.0\", Exposure = -999999",
       {{"ProcessVersion", "6.0"}, {"Exposure2012", "-999999"}}},
      {"ProcessVersion = \"6.0\", Clarity = 50",
       {{"ProcessVersion", "6.0"}, {"Clarity2012", "25"}}},
      {"ProcessVersion = \"5.0\", Clarity = 50",
       {{"ProcessVersion", "5.0"}, {"Clarity2012", "10"}}},
      {"ProcessVersion = \"6.0\", Clarity = -20",
       {{"ProcessVersion", "6.0"}, {"Clarity2012", "-20"}}},
      {"ProcessVersion = \"6.0\", Brightness = 75, AutoTone = true",
       {{"ProcessVersion", "6.0"}, {"AutoTone", "true"}}},
      {"ProcessVersion = \"6.7\", Exposure = 1, Exposure2012 = 0.5",
       {{"ProcessVersion", "6.7"}, {"Exposure2012", "0.5"}}},
      {"CropAngle = 2",
       {{"CropAngle", "2"},
        {"CropLeft", "0"},
        {"CropTop", "0"},
        {"CropRight", "1"},
        {"CropBottom", "1"}}},
      {"CropAngle = 2, HasCrop = false", {{"CropAngle", "2"}, {"HasCrop", "false"}}},
  };
  for (const Case& c : cases) {
    const auto s = import(std::string("s = { ") + c.fields + " }");
    EXPECT_EQ(s.settings.settings, c.want) << c.fields;
  }
  // A legacy slider that is not a number is left out with a warning; the import itself succeeds.
  EXPECT_EQ(import("s = { ProcessVersion = \"5.0\", Exposure = \"x\" }").warnings,
            std::vector<std::string>{"Exposure: x is not a number"});
}

TEST(DevelopText, GrayscaleEditsAndRealTemplates) {
  // Dereferences the result unchecked, so pass only text that is known to split.
  auto edit = [](const char* text) { return *parse_lightroom_develop_settings(text); };
  EXPECT_FALSE(lightroom_edit_is_grayscale({}));
  EXPECT_TRUE(lightroom_edit_is_grayscale(edit("s = { ConvertToGrayscale = true }")));
  // The field must hold the literal true; a 1 does not count.
  EXPECT_FALSE(lightroom_edit_is_grayscale(edit("s = { ConvertToGrayscale = 1 }")));
  // A named look with Parameters of its own decides the matter: these do not set grayscale, so the
  // top-level true loses. The next check has the same Parameters but no Name, and there the
  // top-level value stands.
  EXPECT_FALSE(
      lightroom_edit_is_grayscale(edit("s = { ConvertToGrayscale = true, Look = { Name = \"L\", "
                                       "Parameters = { Exposure = 1 } } }")));
  EXPECT_TRUE(lightroom_edit_is_grayscale(
      edit("s = { ConvertToGrayscale = true, Look = { Parameters = { Exposure = 1 } } }")));

  const fs::path file = "../shared/xmpsamples/presets/pk_Acros_Red.lrtemplate";
  // The skip returns from the test at this point, after the checks above have already run. The
  // path is relative, so the working directory decides whether the sample is found.
  if (!fs::exists(file)) GTEST_SKIP() << "no xmpsamples";
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // A develop preset template keeps the develop settings under value.settings.
  auto outer = parse_lightroom_develop_settings(text.str());
  ASSERT_TRUE(outer) << outer.error().message;
  // Each split opens one level and leaves inner tables as raw text. Putting "s = " in front makes
  // such a table an assignment again, which is the form the splitter demands; the next level needs
  // the same.
  auto value = parse_lightroom_develop_settings("s = " + outer->at("value"));
  ASSERT_TRUE(value) << value.error().message;
  auto s = lightroom_text_to_crs_settings("s = " + value->at("settings"));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->settings.settings.at("CameraProfile"), "Camera ACROS+R FILTER");
  EXPECT_EQ(s->settings.settings.at("EnableCalibration"), "true");
  EXPECT_EQ(s->settings.settings.at("ProcessVersion"), "6.7");
  // The local-adjustment template reads as a table too.
  std::ifstream sky("../shared/xmpsamples/presets/pk_Sky_enhancer_local.lrtemplate");
  std::stringstream sky_text;
  sky_text << sky.rdbuf();
  auto sky_fields = parse_lightroom_develop_settings(sky_text.str());
  ASSERT_TRUE(sky_fields);
  // The table reader takes the bare table, so no "s = " is put in front here.
  auto adjust = parse_lightroom_table_text(sky_fields->at("value"));
  ASSERT_TRUE(adjust) << adjust.error().message;
  // All digits of the source survive because the value is still text.
  EXPECT_EQ(adjust->field("dehaze")->text, "0.25753998756409");
}

}  // namespace
}  // namespace trevanoke::interop
