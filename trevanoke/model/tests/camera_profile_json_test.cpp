/*
 * Checks the JSON forms of camera profiles and of the enhanced looks and look settings nested in
 * them: key order and number text on writing, accepted shapes and error wording on reading. A
 * profile is read either straight from text, where keys are met as written and errors carry a
 * place, or from a parsed tree, where keys come in byte order and errors have no place. Many
 * refusal cases edit the text written for minimal_profile, so they depend on the writer's exact
 * output.
 */
#include "trevanoke/model/camera_profile_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "trevanoke/model/tests/json_test_support.h"

namespace trevanoke::model {
namespace {

using testing::tree;

// The optional parts stay unset and forward2 stays zero, which keeps the written text short.
// Refusals searches that text for exact pieces such as "kelvin1":2856.0, so a changed value here
// must be changed there too.
CameraProfile minimal_profile() {
  CameraProfile p;
  p.name = "Adobe Standard";
  p.camera = "Canon EOS 30D";
  p.copyright = "c";
  p.forward1 = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  p.kelvin1 = 2856.0f;
  p.kelvin2 = 6504.0f;
  p.tone = {{0, 0}, {1, 1}};
  return p;
}

// Gives a JSON array of n zeros. Enhanced curves must have exactly 4097 samples, too many to write
// out in a test.
std::string samples_text(std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]";
}

// Uses the text reader, whose message ends with the place. A repeated name key, for example, is
// reported at column 31, its closing quote: 25 characters precede the key, which fills columns 26
// to 31. On an unexpected success the helper returns "(read)", because a result that holds a value
// has no error to ask for.
std::string profile_error(const std::string& text) {
  auto p = deserialize_camera_profile_json(text);
  EXPECT_FALSE(p.has_value()) << text;
  return p ? std::string("(read)") : p.error().to_string();
}

// The text is parsed into a tree first, so it must be valid JSON; the refusal then comes from the
// profile reader alone.
std::string value_error(const std::string& text) {
  auto p = deserialize_camera_profile_value(tree(text));
  EXPECT_FALSE(p.has_value()) << text;
  return p ? std::string("(read)") : p.error().to_string();
}

// Unset matrices and tables are written as null, but matrix_calibration_signature, black_render
// and dynamic_range are left out at their defaults and appear once they are set.
TEST(CameraProfileJson, MinimalProfileWritesFifteenKeys) {
  EXPECT_EQ(serialize_camera_profile(minimal_profile()),
            R"({"name":"Adobe Standard","camera":"Canon EOS 30D","copyright":"c","color1":null,)"
            R"("calibration_signature":"","color2":null,"forward1":[[1.0,0.0,0.0],[0.0,1.0,0.0],)"
            R"([0.0,0.0,1.0]],"forward2":[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]],)"
            R"("kelvin1":2856.0,"kelvin2":6504.0,"hue1":null,"hue2":null,"look":null,)"
            R"("tone":[[0.0,0.0],[1.0,1.0]],"exposure":0.0})");
  CameraProfile p = minimal_profile();
  p.black_render = BlackRender::kNone;
  p.dynamic_range = ProfileDynamicRange::kHigh;
  p.matrix_calibration_signature = "sig\"\n";
  const std::string text = serialize_camera_profile(p);
  // The optional signature has a fixed place between calibration_signature and color2, and its
  // quote and newline are escaped.
  EXPECT_NE(
      text.find(R"("calibration_signature":"","matrix_calibration_signature":"sig\"\n","color2")"),
      std::string::npos);
  EXPECT_NE(text.find(R"("exposure":0.0,"black_render":"None","dynamic_range":"high"})"),
            std::string::npos);
  EXPECT_EQ(*deserialize_camera_profile_json(text), p);
}

TEST(CameraProfileJson, NumberText) {
  // Whole numbers keep a ".0" so that they stay floating point. Plain decimals still serve at 1e12
  // and 1e-6, while 1.25e13 and 1e-7 take an exponent, with a plus sign when it is positive. JSON
  // has no NaN or infinity, so both become null.
  const std::vector<std::pair<float, std::string>> cases = {{6500.0f, "6500.0"},
                                                            {0.0f, "0.0"},
                                                            {-0.0f, "-0.0"},
                                                            {1e-7f, "1e-7"},
                                                            {1.5e-7f, "1.5e-7"},
                                                            {1.25e13f, "1.25e+13"},
                                                            {1e12f, "1000000000000.0"},
                                                            {1e-6f, "0.000001"},
                                                            {0.001f, "0.001"},
                                                            {12.5f, "12.5"},
                                                            {std::nanf(""), "null"},
                                                            {-INFINITY, "null"}};
  for (const auto& [value, text] : cases) {
    CameraProfile p = minimal_profile();
    p.exposure = value;
    const std::string out = serialize_camera_profile(p);
    // Exposure is the last key of this profile, so matching up to the closing brace pins the whole
    // number: text that went on with more digits would not match.
    EXPECT_NE(out.find("\"exposure\":" + text + "}"), std::string::npos) << text << " in " << out;
  }
}

TEST(CameraProfileJson, FullProfileRoundTripsByteForByte) {
  CameraProfile p = minimal_profile();
  p.color1 = Matrix3{0.5f, 0.1f, -0.1f, 0, 1, 0, 0, 0, 1};
  p.hue1 = Table{{2, 1, 1}, {{1.5f, 1.0f, 1.0f}, {0.0f, 0.9f, 1.1f}}, true};
  p.look = Table{{1, 1, 1}, {}, false};
  Enhanced e;
  e.uuid = "ABCDEF";
  e.base_name = "Adobe Standard";
  e.camera_look = "look";
  e.contrast = 0.25f;
  e.amount = AmountRange{0.0f, 2.0f};
  e.table = Table{{1, 1, 1}, {{0, 1, 1}}, false};
  e.channels = std::array<SampledCurve, 3>{identity_sampled_curve(), identity_sampled_curve(),
                                           identity_sampled_curve()};
  e.settings.toning = Toning{{0.5f, 0.5f}, {0, 0}, 0};
  e.settings.vignette = Vignette{-0.2f, 0.5f, 0.5f, 0, 0, 1};
  e.settings.shadow_tint = 0.1f;
  p.enhanced = e;
  const std::string text = serialize_camera_profile(p);
  auto from_text = deserialize_camera_profile_json(text);
  ASSERT_TRUE(from_text.has_value()) << from_text.error().to_string();
  EXPECT_EQ(*from_text, p);
  auto from_tree = deserialize_camera_profile_value(tree(text));
  ASSERT_TRUE(from_tree.has_value()) << from_tree.error().to_string();
  EXPECT_EQ(*from_tree, p);
  // Comparing floats cannot tell -0.0 from 0.0, so the text is compared as well; it also shows
  // that writing what was read changes nothing.
  EXPECT_EQ(serialize_camera_profile(*from_tree), text);
}

TEST(CameraProfileJson, Refusals) {
  const std::string base = serialize_camera_profile(minimal_profile());
  // Replaces the first occurrence of a piece of the written profile. If the writer's format
  // changes and the piece is gone, the expectation fails with the piece's text, and replace then
  // throws because the position is npos.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = base;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    t.replace(at, from.size(), to);
    return t;
  };
  // Reader of a parsed value (errors without place).
  EXPECT_EQ(value_error(with("\"kelvin1\":2856.0", "\"kelvin1\":\"2856\"")),
            R"(invalid type: string "2856", expected f32)");
  // Table dimensions must be written as integers: 90.0 is refused for its type although its value
  // is whole, and -1 for its value.
  EXPECT_EQ(
      value_error(with("\"look\":null", R"("look":{"dims":[90.0,1,1],"data":[],"srgb":false})")),
      "invalid type: floating point `90.0`, expected usize");
  EXPECT_EQ(
      value_error(with("\"look\":null", R"("look":{"dims":[-1,1,1],"data":[],"srgb":false})")),
      "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(value_error(with("\"look\":null", R"("look":{"dims":[1,1],"data":[],"srgb":false})")),
            "invalid length 2, expected an array of length 3");
  EXPECT_EQ(
      value_error(with("\"look\":null", R"("look":{"dims":[1,1,1],"data":[],"srgb":false,"x":1})")),
      "unknown field `x`, expected one of `dims`, `data`, `srgb`");
  // Arrays of fixed length word the two failures differently: one that is too short names the
  // length expected, one that is too long gives its own length. The same holds for the matrix, for
  // a row inside it and for a tone point.
  EXPECT_EQ(value_error(with("[[1.0,0.0,0.0],[0.0,1.0,0.0],[0.0,0.0,1.0]]", "[[1,0,0],[0,1,0]]")),
            "invalid length 2, expected an array of length 3");
  EXPECT_EQ(value_error(with("[[1.0,0.0,0.0],[0.0,1.0,0.0],[0.0,0.0,1.0]]",
                             "[[1,0,0],[0,1,0],[0,0,1],[0,0,0]]")),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(value_error(with("[[1.0,0.0,0.0],", "[[1.0,0.0,0.0,0.0],")),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(value_error(with("\"tone\":[[0.0,0.0],", "\"tone\":[[0.0,0.0,0.0],")),
            "invalid length 3, expected fewer elements in array");
  // Keys are matched by exact case. Capitals sort before small letters in byte order, so "Name" is
  // met before the valid keys.
  EXPECT_NE(value_error(with("{\"name\"", "{\"Name\":1,\"name\""))
                .find("unknown field `Name`, expected one of `name`, `camera`"),
            std::string::npos);
  EXPECT_EQ(value_error(R"({"camera":"c","copyright":"c"})"), "missing field `name`");
  // Keys of a parsed value come in byte order: "aaa" is met before "copyright".
  EXPECT_NE(value_error(with("\"copyright\":\"c\"", "\"copyright\":1,\"aaa\":1"))
                .find("unknown field `aaa`"),
            std::string::npos);
  EXPECT_NE(profile_error(with("\"copyright\":\"c\"", "\"copyright\":1,\"aaa\":1"))
                .find("invalid type: integer `1`, expected a string at line 1"),
            std::string::npos);
  // A variant is either its exact name as a string or a map with that name as its single key and
  // null as the value. The next cases break these rules one at a time: wrong case, a value other
  // than null, and two keys.
  EXPECT_EQ(value_error(with("\"exposure\":0.0", R"("exposure":0.0,"black_render":"none")")),
            "unknown variant `none`, expected `Auto` or `None`");
  EXPECT_EQ(value_error(with("\"exposure\":0.0", R"("exposure":0.0,"black_render":{"None":1})")),
            "invalid type: integer `1`, expected unit");
  EXPECT_EQ(value_error(with("\"exposure\":0.0",
                             R"("exposure":0.0,"black_render":{"None":null,"Auto":null})")),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(deserialize_camera_profile_value(
                tree(with("\"exposure\":0.0", R"("exposure":0.0,"black_render":{"None":null})")))
                ->black_render,
            BlackRender::kNone);
  // The text reader refuses a repeated key and reports places.
  EXPECT_EQ(profile_error(with("\"camera\"", "\"name\":\"x\",\"camera\"")),
            "duplicate field `name` at line 1 column 31");
  // An empty tone curve is read without complaint, so code that uses the curve cannot count on the
  // reader for a first point.
  EXPECT_TRUE(
      deserialize_camera_profile_value(tree(with("\"tone\":[[0.0,0.0],[1.0,1.0]]", "\"tone\":[]")))
          .has_value());
}

TEST(CameraProfileJson, ArrayFormInText) {
  // The array form gives the values by position, without keys. These 17 must be present;
  // black_render and dynamic_range, the last two of 19, may be left off. The closing bracket is
  // missing so that the cases can append to it.
  std::string seventeen =
      R"(["n","c","x",null,null,"",null,null,[[1,0,0],[0,1,0],[0,0,1]],[[1,0,0],[0,1,0],[0,0,1]],2856,6504,null,null,null,[],0)";
  auto p = deserialize_camera_profile_json(seventeen + "]");
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(p->kelvin2, 6504.0f);
  EXPECT_TRUE(deserialize_camera_profile_json(seventeen + R"(,"None","high"])").has_value());
  // Cutting at the last comma drops exposure and leaves 16 values. The message is compared over
  // its first 65 characters, which end just before the place.
  EXPECT_EQ(profile_error(seventeen.substr(0, seventeen.rfind(',')) + "]").substr(0, 65),
            "invalid length 16, expected struct CameraProfile with 19 elements");
  EXPECT_NE(profile_error(seventeen + R"(,"None","high",1])").find("trailing characters"),
            std::string::npos);
  // A saved recipe's profile must be an object.
  EXPECT_EQ(deserialize_camera_profile_value(tree(seventeen + "]")).error().message,
            "invalid type: sequence, expected struct CameraProfile");
}

TEST(EnhancedJson, FormsAndDefaults) {
  const std::string curve = samples_text(4097);
  auto e = json::read_value<std::optional<Enhanced>>(
      tree(R"({"uuid":"u","base_name":"","curve":)" + curve + "}"));
  ASSERT_TRUE(e.has_value() && e->has_value()) << e.error().to_string();
  const Enhanced& got = **e;
  EXPECT_EQ(got.settings, LookSettings{});
  const std::string text = serialize_enhanced(got);
  // With zero amounts and default settings, contrast, blacks and settings are left out, while
  // highlights, shadows, clarity and monochrome are written even at zero or false.
  EXPECT_EQ(
      text.substr(0, 104),
      R"({"uuid":"u","base_name":"","highlights":0.0,"shadows":0.0,"clarity":0.0,"monochrome":false,"curve":[0.0,)");
  EXPECT_EQ(text.find("settings"), std::string::npos);

  // Thirteen values, ending with the curve, are enough; the last two of the 15 may be missing.
  std::string arr = R"(["u","",null,0,0,0,0,0,false,null,null,null,)" + curve;
  EXPECT_TRUE(json::read_value<std::optional<Enhanced>>(tree(arr + "]")).has_value());
  // The length reported is the index of the first required value that is missing, not the number
  // given. Here five values are given and those up to index 11 can be defaulted, so the reader
  // stops at the curve, index 12. An empty array stops at uuid, index 0.
  EXPECT_EQ(json::read_value<std::optional<Enhanced>>(tree(R"(["u","",null,0,0])")).error().message,
            "invalid length 12, expected struct Enhanced with 15 elements");
  EXPECT_EQ(json::read_value<std::optional<Enhanced>>(tree("[]")).error().message,
            "invalid length 0, expected struct Enhanced with 15 elements");
  EXPECT_EQ(json::read_value<std::optional<Enhanced>>(tree(R"({"base_name":""})")).error().message,
            "missing field `uuid`");
  EXPECT_EQ(json::read_value<std::optional<Enhanced>>(
                tree(R"({"uuid":"u","base_name":"","curve":)" + samples_text(4096) + "}"))
                .error()
                .message,
            "invalid length 4096, expected 4097 curve samples");
  // Null does not count as an absent curve; it is refused as a value of the wrong type.
  EXPECT_EQ(
      json::read_value<std::optional<Enhanced>>(tree(R"({"uuid":"u","base_name":"","curve":null})"))
          .error()
          .message,
      "invalid type: null, expected a sequence");
  EXPECT_EQ(json::read_value<std::optional<Enhanced>>(
                tree(R"({"uuid":"u","base_name":"","curve":)" + curve + ",\"channels\":[" + curve +
                     "," + curve + "]}"))
                .error()
                .message,
            "invalid length 2, expected an array of length 3");
  EXPECT_EQ(json::read_value<std::optional<Enhanced>>(
                tree(R"({"uuid":"u","base_name":"","curve":)" + curve + R"(,"UUID":1})"))
                .error()
                .message.substr(0, 22),
            "unknown field `UUID`, ");
  EXPECT_EQ(json::read_value<std::optional<Enhanced>>(tree("5")).error().message,
            "invalid type: integer `5`, expected struct Enhanced");
  // Null is accepted here because the value read is an optional, and it yields no Enhanced rather
  // than an error.
  EXPECT_FALSE(json::read_value<std::optional<Enhanced>>(tree("null"))->has_value());

  Enhanced zero = got;
  // Negative zero counts as zero, so contrast is still left out. NaN is not equal to zero, so
  // blacks is written below, as null.
  zero.contrast = -0.0f;
  zero.blacks = 0.0f;
  EXPECT_EQ(serialize_enhanced(zero).find("contrast"), std::string::npos);
  zero.blacks = std::nanf("");
  EXPECT_NE(serialize_enhanced(zero).find("\"blacks\":null"), std::string::npos);
}

// Accepts text that begins with "RGB"; rfind with position 0 looks at the start alone. It keeps
// the whole text in table_text, which is what the writer puts out again.
base::Result<std::shared_ptr<const RgbTable>> test_decoder(std::string_view text) {
  if (text.rfind("RGB", 0) != 0) return base::fail(base::ErrorKind::kCorrupt, "Not an RGB table");
  auto t = std::make_shared<RgbTable>();
  t->table_text = std::string(text);
  t->divisions = 2;
  return std::shared_ptr<const RgbTable>(t);
}

TEST(EnhancedJson, RgbLookUsesTheInstalledDecoder) {
  const json::Value v = tree(R"({"table":"RGB:abc","look_amount":0.5,"amount":0.5})");
  // The decoder is shared by the whole process, so it is cleared first to make the refusal
  // independent of earlier tests.
  set_rgb_table_decoder(nullptr);
  EXPECT_EQ(deserialize_rgb_look_value(v).error().message,
            "RGB tables cannot be read in this build");
  set_rgb_table_decoder(test_decoder);
  auto look = deserialize_rgb_look_value(v);
  ASSERT_TRUE(look.has_value() && look->has_value());
  EXPECT_EQ((*look)->table->table_text, "RGB:abc");
  EXPECT_EQ(deserialize_rgb_look_value(tree(R"({"table":"xyz","look_amount":0.5,"amount":0.5})"))
                .error()
                .message,
            "Not an RGB table");
  EXPECT_EQ(
      deserialize_rgb_look_value(tree(R"({"table":"RGB","look_amount":0.5})")).error().message,
      "missing field `amount`");
  Enhanced e;
  e.uuid = "u";
  e.rgb = **look;
  // The look is written from the kept table text, without an encoder, and stands just before the
  // curve.
  EXPECT_NE(serialize_enhanced(e).find(
                R"("rgb":{"table":"RGB:abc","look_amount":0.5,"amount":0.5},"curve")"),
            std::string::npos);
  // Uninstalls the test decoder so that tests run later in this process do not find it.
  set_rgb_table_decoder(nullptr);
}

TEST(LookSettingsJson, FormsAndWriting) {
  EXPECT_EQ(*deserialize_look_settings_value(tree("{}")), LookSettings{});
  EXPECT_EQ(*deserialize_look_settings_value(tree("[]")), LookSettings{});
  // A short array fills the leading fields and leaves the rest at their defaults, unlike Toning
  // below, which needs its three values. Too many entries are still refused: the next case has 13.
  EXPECT_EQ(deserialize_look_settings_value(tree("[0.5]"))->exposure, 0.5f);
  EXPECT_EQ(
      deserialize_look_settings_value(
          tree(
              R"([0,0,[[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0]],[0,0,0,0],[0.25,0.5,0.75],null,null,0,0,0,[[0,0],[0,0],[0,0]],0,0])"))
          .error()
          .message,
      "invalid length 13, expected fewer elements in array");
  EXPECT_EQ(deserialize_look_settings_value(tree(R"({"exposure":1})"))->exposure, 1.0f);
  // Null is refused for a plain number, while the optional toning below takes it to mean none.
  EXPECT_EQ(deserialize_look_settings_value(tree(R"({"exposure":null})")).error().message,
            "invalid type: null, expected f32");
  EXPECT_EQ(
      deserialize_look_settings_value(tree(R"({"Exposure":1})")).error().message.substr(0, 26),
      "unknown field `Exposure`, ");
  // The number 1e40 is beyond the float range, whose largest value is about 3.4e38, and is read as
  // infinity instead of being refused.
  EXPECT_TRUE(std::isinf(deserialize_look_settings_value(tree(R"({"exposure":1e40})"))->exposure));
  EXPECT_EQ(
      deserialize_look_settings_value(tree(R"({"toning":{"shadows":[0,0],"highlights":[0,0]}})"))
          .error()
          .message,
      "missing field `balance`");
  EXPECT_EQ(deserialize_look_settings_value(tree(R"({"toning":[[0,0]]})")).error().message,
            "invalid length 1, expected struct Toning with 3 elements");
  EXPECT_FALSE(deserialize_look_settings_value(tree(R"({"toning":null})"))->toning);
  // The text stops before the style value; the cases add that value and the two closing braces.
  // Style must be an integer from 0 to 255, so 1.0 fails by type and 256 by range.
  const std::string vignette =
      R"({"vignette":{"amount":0,"midpoint":0,"feather":0,"roundness":0,"highlights":0,"style":)";
  EXPECT_EQ(deserialize_look_settings_value(tree(vignette + "1.0}}")).error().message,
            "invalid type: floating point `1.0`, expected u8");
  EXPECT_EQ(deserialize_look_settings_value(tree(vignette + "256}}")).error().message,
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(deserialize_look_settings_value(tree(vignette + "0}}"))->vignette->style, 0);
  EXPECT_EQ(deserialize_look_settings_value(tree(R"({"hsl":[[0,0]]})")).error().message,
            "invalid length 1, expected an array of length 8");

  json::Writer w;
  json::write_value(w, LookSettings{});
  EXPECT_EQ(
      w.text(),
      R"({"exposure":0.0,"saturation":0.0,"hsl":[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0],)"
      R"([0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]],)"
      R"("parametric":[0.0,0.0,0.0,0.0],"splits":[0.25,0.5,0.75],"toning":null,"vignette":null})");
  EXPECT_EQ(*deserialize_look_settings_value(tree(w.text())), LookSettings{});
  LookSettings s;
  // Negative zero is left out like zero. One calibration value that is not zero is enough to write
  // all three pairs, so 0.1 appears among zeros.
  s.whites = -0.0f;
  s.texture = 0.5f;
  s.calibration[1][0] = 0.1f;
  json::Writer w2;
  json::write_value(w2, s);
  EXPECT_EQ(w2.text().find("whites"), std::string::npos);
  EXPECT_NE(w2.text().find(
                R"("vignette":null,"texture":0.5,"calibration":[[0.0,0.0],[0.1,0.0],[0.0,0.0]]})"),
            std::string::npos);
}

// A profile gets the default curve of 1025 points when it is named "Embedded" and has neither
// color1 nor a look. The cases break one condition at a time and restore it before the next; the
// profile's own two points then stay.
TEST(CameraProfileJson, EmbeddedProfileDefaultCurve) {
  CameraProfile p = minimal_profile();
  p.name = "Embedded";
  EXPECT_EQ(embedded_profile_default_curve(p).tone.size(), 1025u);
  p.color1 = Matrix3{};
  EXPECT_EQ(embedded_profile_default_curve(p).tone.size(), 2u);
  p.color1.reset();
  p.look = Table{};
  EXPECT_EQ(embedded_profile_default_curve(p).tone.size(), 2u);
  p.look.reset();
  p.name = "Adobe Standard";
  EXPECT_EQ(embedded_profile_default_curve(p).tone.size(), 2u);
}

}  // namespace
}  // namespace trevanoke::model
