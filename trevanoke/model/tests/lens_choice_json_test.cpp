/*
 * Fixes the JSON form of a lens profile choice: the texts its readers accept, the exact text its
 * writer produces and the wording of each refusal. Two kinds of reader are covered. One takes an
 * already parsed value, which the tests get from tree(), and its errors are compared by message;
 * the other takes raw text, and its errors also carry line and column. A calibration may be
 * written inline or as the id of a stored one, and an id can be resolved only while a catalog
 * context is in scope.
 */
#include "trevanoke/model/lens_choice_json.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/model/recipe_assets.h"
#include "trevanoke/model/tests/json_test_support.h"

namespace trevanoke::model {
namespace {

using testing::tree;
using testing::written;

// The explicit template argument gives written() a concrete function to deduce its type from; the
// bare template name would not compile.
std::string write_choice(const LensProfileChoice& c) {
  return written(json::write_value<LensProfileChoice>, c);
}

// Spelled exactly as the writer does it, with 1.0 rather than 1 and no key for the empty mounts,
// because it serves both as input and as part of the expected output. The provenance below follows
// the same rule, and there the empty note is written.
const std::string kLens = R"({"maker":"Canon","model":"EF 50mm f/1.8","crop":1.0,"aspect":1.5})";
const std::string kProvenance =
    R"({"source":"Lensfun","database":2,"attribution":"a","license":"CC-BY-SA 3.0","license_uri":"u","note":""})";

// Expects a refusal and returns its message. If the text is read after all, the expectation fails
// and the fixed text keeps error() from being called on a success.
std::string ref_error(const std::string& text) {
  auto r = deserialize_lens_profile_ref(tree(text));
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string("(read)") : r.error().message;
}

// Everything around the fragment is valid, so a refusal can only come from the calibration. The
// fragment goes in as it is and may be an object, an array or a quoted id.
std::string with_calibration(const std::string& calibration) {
  return R"({"lensfun":{"lens":)" + kLens + R"(,"calibration":)" + calibration +
         R"(,"provenance":)" + kProvenance + "}}";
}

TEST(LensChoiceJson, SetupAndChoiceForms) {
  EXPECT_EQ(write_choice(LensProfileChoice{LensProfileSetup::kAuto, std::nullopt}),
            R"({"setup":"Auto"})");
  // A variant may be given as a bare name or as a one-key object whose value is null; any other
  // value in the object is refused.
  EXPECT_EQ(deserialize_lens_setup(tree(R"({"Custom":null})")).value(), LensProfileSetup::kCustom);
  EXPECT_EQ(deserialize_lens_setup(tree(R"({"Custom":1})")).error().message,
            "invalid type: integer `1`, expected unit");
  // Variant names are case-sensitive, so `auto` is not `Auto`.
  EXPECT_EQ(deserialize_lens_setup(tree(R"("auto")")).error().message,
            "unknown variant `auto`, expected one of `Default`, `Auto`, `Custom`");
  EXPECT_EQ(deserialize_lens_setup(tree("3")).error().message,
            "invalid type: integer `3`, expected string or map");
  // A null id means no id, the unknown key is skipped and the missing setup takes its default, so
  // this equals an empty choice. An empty array does too.
  EXPECT_EQ(json::read_value<LensProfileChoice>(tree(R"({"id":null,"other":1})")).value(),
            LensProfileChoice{});
  EXPECT_EQ(json::read_value<LensProfileChoice>(tree("[]")).value(), LensProfileChoice{});

  // An imported profile's identity leaves empty texts and a false flag out.
  const auto id = deserialize_lens_profile_ref(tree("{}"));
  // There are two layers to check before `**id`: the result says that the text was read, the
  // optional inside it that there is an identity.
  ASSERT_TRUE(id.has_value() && id->has_value());
  EXPECT_EQ(std::get<LensProfileId>(**id), LensProfileId{});
  // The name is written even when empty, unlike the other texts.
  EXPECT_EQ(write_choice(LensProfileChoice{LensProfileSetup::kDefault, **id}),
            R"({"setup":"Default","id":{"name":""}})");
  const LensProfileChoice full{LensProfileSetup::kCustom,
                               LensProfileRef(LensProfileId{"Lens", "lens.lcp", "ab", true})};
  const std::string text = write_choice(full);
  EXPECT_EQ(
      text,
      R"({"setup":"Custom","id":{"name":"Lens","filename":"lens.lcp","digest":"ab","embedded":true}})");
  EXPECT_EQ(json::read_value<LensProfileChoice>(tree(text)).value(), full);
  // An array fills the fields in order, name then filename, and those left out keep their
  // defaults. There are four fields, so the fifth element below is refused.
  EXPECT_EQ(std::get<LensProfileId>(**deserialize_lens_profile_ref(tree(R"(["n","f"])"))).filename,
            "f");
  EXPECT_EQ(ref_error(R"(["n","f","d",true,1])"),
            "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(ref_error("5"), "invalid type: integer `5`, expected struct LensProfileId");
  EXPECT_EQ(ref_error(R"({"embedded":1})"), "invalid type: integer `1`, expected a boolean");
}

TEST(LensChoiceJson, LensfunChoiceRoundTrips) {
  LensfunChoice choice;
  choice.lens = {"Canon", "EF 50mm f/1.8", {}, 1.0f, 1.5f};
  choice.provenance = {"Lensfun", 2, "a", "CC-BY-SA 3.0", "u", ""};
  LensProfileChoice c{LensProfileSetup::kCustom, LensProfileRef(choice)};
  // Calibration, label and camera are unset at this point, and their keys are absent rather than
  // null.
  const std::string bare = write_choice(c);
  EXPECT_EQ(bare, R"({"setup":"Custom","id":{"lensfun":{"lens":)" + kLens + R"(,"provenance":)" +
                      kProvenance + "}}}");
  EXPECT_EQ(json::read_value<LensProfileChoice>(tree(bare)).value(), c);

  auto cal = std::make_shared<LensfunCalibration>();
  cal->crop = 1.0f;
  cal->aspect = 1.5f;
  cal->centre = {0.0f, 0.1f};
  cal->focal = {50.0f, 50.0f};
  // A kPoly3 row is written with one coefficient, so its two trailing zeros don't appear, while
  // kPtlens writes all three. The type was never changed from its default and is missing from the
  // text as well.
  cal->distortion = {{50.0f, {DistortionModelKind::kPoly3, -0.012f, 0, 0}},
                     {35.0f, {DistortionModelKind::kPtlens, 0.01f, -0.02f, 0.03f}}};
  cal->tca = {{50.0f, {TcaModelKind::kPoly3, 1.0f, 1.0f, 0.1f, 0.2f, 0.3f, 0.4f}}};
  cal->vignetting = {{50.0f, 1.8f, 1000.0f, -0.5f, 0.1f, 0.0f}};
  choice.calibration = cal;
  choice.label = "Nifty fifty";
  choice.lens.mounts = {"Canon EF"};
  // Of the two flags only the one that is true reaches the text, as `from_exif`; the false one is
  // left out.
  choice.camera = LensfunCamera{"Canon", "EOS 30D", 1.6f, 1.5f, true, false};
  c.id = LensProfileRef(choice);
  const std::string text = write_choice(c);
  EXPECT_NE(
      text.find(R"("calibration":{"crop":1.0,"aspect":1.5,"centre":[0.0,0.1],"focal":[50.0,50.0],)"
                R"("distortion":[{"focal":50.0,"model":{"poly3":[-0.012]}},)"
                R"({"focal":35.0,"model":{"ptlens":[0.01,-0.02,0.03]}}],)"
                R"("tca":[{"focal":50.0,"model":{"poly3":[1.0,1.0,0.1,0.2,0.3,0.4]}}],)"
                R"("vignetting":[[50.0,1.8,1000.0,-0.5,0.1,0.0]]})"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find(
          R"("camera":{"make":"Canon","model":"EOS 30D","crop":1.6,"aspect":1.5,"from_exif":true},)"),
      std::string::npos);
  // Reading builds a new calibration object, so this equality holds only because calibrations are
  // compared by content and not by pointer.
  EXPECT_EQ(json::read_value<LensProfileChoice>(tree(text)).value(), c);
}

TEST(LensChoiceJson, CalibrationForms) {
  auto read_cal = [](const std::string& cal) {
    auto r = deserialize_lens_profile_ref(tree(with_calibration(cal)));
    EXPECT_TRUE(r.has_value()) << cal << (r ? "" : r.error().message);
    // Copies the calibration out, since the result that owns it ends with the lambda. After a
    // failed read an empty one is returned and the test goes on.
    return r ? *std::get<LensfunChoice>(**r).calibration : LensfunCalibration{};
  };
  // Holds the required fields without the outer braces, so each case can append its own key. Crop
  // is an integer on purpose: it is read as a float and written back as 2.0.
  const std::string base = R"("crop":2,"aspect":1.5,"focal":[10,20])";
  const LensfunCalibration plain =
      read_cal("{" + base + R"(,"type":"rectilinear","centre":[0,0]})");
  EXPECT_EQ(plain.crop, 2.0f);
  EXPECT_EQ(plain.type, LensType(LensProjection::kRectilinear));
  json::Writer w;
  write_lensfun_calibration(w, plain);
  // Rectilinear and a centre of 0,0 are the defaults, so they vanish from the text although the
  // input spelled them out.
  EXPECT_EQ(w.text(), R"({"crop":2.0,"aspect":1.5,"focal":[10.0,20.0]})");
  EXPECT_EQ(read_cal("{" + base + R"(,"type":"fisheye_thoby"})").type,
            LensType(LensProjection::kFisheyeThoby));
  EXPECT_EQ(read_cal("{" + base + R"(,"type":{"equisolid":null}})").type,
            LensType(LensProjection::kEquisolid));
  // A name that isn't one of the known lower-case projections is kept as text instead of being
  // refused; only a value of the wrong kind, such as the 3 below, fails.
  EXPECT_EQ(read_cal("{" + base + R"(,"type":"Fisheye"})").type, LensType(std::string("Fisheye")));

  // Each pair is a calibration and the message expected after the common prefix. Unlike the
  // objects around it, a calibration refuses unknown keys. Rows may also be arrays, which must
  // then have their full length, and a list that is present may not be null.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{" + base + R"(,"type":3})", "data did not match any variant of untagged enum LensType"},
      {"{" + base + R"(,"notes":1})",
       "unknown field `notes`, expected one of `crop`, `aspect`, `type`, `centre`, `focal`, "
       "`distortion`, `tca`, `vignetting`"},
      {R"({"crop":2,"aspect":1.5})", "missing field `focal`"},
      {"{" + base + R"(,"distortion":[{"focal":50,"model":"poly3"}]})",
       "invalid type: unit variant, expected newtype variant"},
      {"{" + base + R"(,"distortion":[{"focal":50,"model":{"poly3":[0.01,0.02]}}]})",
       "invalid length 2, expected fewer elements in array"},
      {"{" + base + R"(,"distortion":[{"focal":50,"model":{"poly7":[0.01]}}]})",
       "unknown variant `poly7`, expected one of `poly3`, `poly5`, `ptlens`"},
      {"{" + base + R"(,"tca":[{"focal":50,"model":{"cubic":[1]}}]})",
       "unknown variant `cubic`, expected `linear` or `poly3`"},
      {"{" + base + R"(,"tca":[{"focal":50,"model":{"linear":[1,1]},"x":1}]})",
       "unknown field `x`, expected `focal` or `model`"},
      {"{" + base + R"(,"tca":[5]})", "invalid type: integer `5`, expected struct TcaRow"},
      {"{" + base + R"(,"distortion":[[50]]})",
       "invalid length 1, expected struct DistortionRow with 2 elements"},
      {"{" + base + R"(,"vignetting":[[1,2,3]]})",
       "invalid length 3, expected an array of length 6"},
      {"{" + base + R"(,"vignetting":null})", "invalid type: null, expected a sequence"},
      {"{" + base + R"(,"centre":[0]})", "invalid length 1, expected an array of length 2"},
      {"[1]",
       "invalid type: sequence, expected a Lensfun calibration, a stored calibration's id or null"},
      {"\"cal-1\"", "a catalog recipe read outside its catalog"},
  };
  // No catalog context is active in this test, which is why the last case, a stored id, is
  // refused. StoredCalibrationSharesTheCatalogsValue reads the same id inside one.
  for (const auto& [cal, message] : cases) {
    EXPECT_EQ(ref_error(with_calibration(cal)), "Lensfun lens profile: " + message) << cal;
  }
}

TEST(LensChoiceJson, LensfunChoiceRefusals) {
  // The first two cases show that any other key beside `lensfun` is refused before its content is
  // looked at: the empty object lacks a lens, but that isn't what gets reported. In the array
  // forms, the length named is the position of the first missing field without a default, so an
  // array holding just a lens gives 4, where provenance belongs, and not 1. The integer
  // 9223372036854775808 is one more than an i64 can hold.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"lensfun":{"lens":)" + kLens + R"(,"provenance":)" + kProvenance + R"(},"name":"x"})",
       "a Lensfun lens profile with Adobe profile fields"},
      {R"({"lensfun":{},"anything":1})", "a Lensfun lens profile with Adobe profile fields"},
      {R"({"lensfun":{"lens":)" + kLens + "}}", "Lensfun lens profile: missing field `provenance`"},
      {R"({"lensfun":5})",
       "Lensfun lens profile: invalid type: integer `5`, expected struct LensfunChoice"},
      {R"({"lensfun":[]})",
       "Lensfun lens profile: invalid length 0, expected struct LensfunChoice with 5 elements"},
      {R"({"lensfun":[)" + kLens + "]}",
       "Lensfun lens profile: invalid length 4, expected struct LensfunChoice with 5 elements"},
      {R"({"lensfun":{"lens":{"maker":"C","model":"M","crop":1},"provenance":)" + kProvenance +
           "}}",
       "Lensfun lens profile: missing field `aspect`"},
      {R"({"lensfun":{"lens":["C","M",[],1],"provenance":)" + kProvenance + "}}",
       "Lensfun lens profile: invalid length 4, expected struct LensfunLens with 5 elements"},
      {R"({"lensfun":{"lens":)" + kLens + R"(,"camera":["C"],"provenance":)" + kProvenance + "}}",
       "Lensfun lens profile: invalid length 1, expected struct LensfunCamera with 6 elements"},
      {R"({"lensfun":{"lens":)" + kLens + R"(,"camera":5,"provenance":)" + kProvenance + "}}",
       "Lensfun lens profile: invalid type: integer `5`, expected struct LensfunCamera"},
      {R"({"lensfun":{"lens":)" + kLens +
           R"(,"provenance":{"source":"s","database":2.0,"attribution":"","license":"","license_uri":"","note":""}}})",
       "Lensfun lens profile: invalid type: floating point `2.0`, expected i64"},
      {R"({"lensfun":{"lens":)" + kLens +
           R"(,"provenance":{"source":"s","database":9223372036854775808,"attribution":"","license":"","license_uri":"","note":""}}})",
       "Lensfun lens profile: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"lensfun":{"lens":)" + kLens + R"(,"provenance":["s",1]}})",
       "Lensfun lens profile: invalid length 2, expected struct Provenance with 6 elements"},
      {R"({"lensfun":{"lens":{"maker":"C","model":"M","mounts":[1],"crop":1,"aspect":1},"provenance":)" +
           kProvenance + "}}",
       "Lensfun lens profile: invalid type: integer `1`, expected a string"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(ref_error(text), message) << text;
  // Unknown keys of the choice, lens, camera and provenance are ignored.
  EXPECT_TRUE(
      deserialize_lens_profile_ref(
          tree(R"({"lensfun":{"lens":{"maker":"C","model":"M","crop":2,"aspect":1,"x":1},"y":2,)"
               R"("camera":{"make":"C","model":"M","crop":1,"z":1},"provenance":)" +
               kProvenance + "}}"))
          .has_value());
}

TEST(LensChoiceJson, StoredCalibrationSharesTheCatalogsValue) {
  auto stored = std::make_shared<const LensfunCalibration>(LensfunCalibration{.crop = 1.5f});
  auto context = std::make_shared<CatalogContext>();
  context->entries.emplace("cal-1", CatalogEntry(CatalogValue(stored)));
  // Needs a name: an unnamed temporary would end with this statement and the reads below would
  // find no catalog.
  ScopedCatalogContext scope(context);
  auto r = deserialize_lens_profile_ref(tree(with_calibration("\"cal-1\"")));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Compares addresses, so a copy with equal content would fail: recipes that name the same id
  // share one calibration.
  EXPECT_EQ(std::get<LensfunChoice>(**r).calibration.get(), stored.get());
  // An id the catalog lacks is refused, and the message names it.
  EXPECT_NE(ref_error(with_calibration("\"cal-2\"")).find("cal-2"), std::string::npos);
}

TEST(LensChoiceJson, ListReaders) {
  EXPECT_TRUE(deserialize_text_list(tree("[]"))->empty());
  // Null doesn't stand for an empty list.
  EXPECT_EQ(deserialize_text_list(tree("null")).error().message,
            "invalid type: null, expected a sequence");
  // A row has nine numbers, so index 8 is the last, and a tenth is refused below.
  EXPECT_EQ(deserialize_recipe_seq(tree("[[1,2,3,4,5,6,7,8,9]]"))->at(0)[8], 9.0f);
  EXPECT_EQ(deserialize_recipe_seq(tree("[[1,2,3,4,5,6,7,8,9,10]]")).error().message,
            "invalid length 10, expected fewer elements in array");
  // Integers, negatives and exponents are all read as floats; 2e3 becomes 2000.
  const auto triples = deserialize_table_values(tree("[[1,2,3],[0.5,-1,2e3]]"));
  ASSERT_TRUE(triples);
  EXPECT_EQ(triples->at(0), (std::array<float, 3>{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(triples->at(1)[2], 2000.0f);
  EXPECT_EQ(deserialize_table_values(tree("[[1,2]]")).error().message,
            "invalid length 2, expected an array of length 3");
}

// The text forms: the streaming reader's places and trailing-characters rule.
TEST(LensChoiceJson, TextListReaders) {
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  // Uses the full error text, place included, and empty text for success so that it can be
  // compared with Case::error.
  const auto error_of = [](const auto& r) { return r ? std::string() : r.error().to_string(); };
  // A third number in a pair is reported as trailing characters, where the parsed-value readers
  // complain about the length. Column 7 in `[[0,0,0]]` is that third number: the reader has
  // already passed the comma. For `[[0]]`, column 4 is the bracket that closes the short pair.
  for (const Case& c : {
           Case{"[]", ""},
           Case{" [[0,0],[1,1]] ", ""},
           Case{"[[0,0,0]]", "trailing characters at line 1 column 7"},
           Case{"[[0]]", "invalid length 1, expected an array of length 2 at line 1 column 4"},
           Case{"[[0,\"a\"]]", "invalid type: string \"a\", expected f32 at line 1 column 7"},
           Case{"null", "invalid type: null, expected a sequence at line 1 column 4"},
           Case{"   ", "EOF while parsing a value at line 1 column 3"},
       }) {
    EXPECT_EQ(error_of(deserialize_profile_json_seq(c.text)), c.error) << c.text;
  }
  EXPECT_EQ(deserialize_profile_json_seq("[[0,0],[1,1]]")->size(), 2u);
  EXPECT_EQ(deserialize_table_values_json("[[1,2,3]]")->at(0)[1], 2.0f);
  EXPECT_EQ(error_of(deserialize_table_values_json("[[1,2,3,4]]")),
            "trailing characters at line 1 column 9");
  EXPECT_EQ(*deserialize_text_list_json(R"(["Canon EF", "Nikon F"])"),
            (std::vector<std::string>{"Canon EF", "Nikon F"}));
  EXPECT_EQ(error_of(deserialize_text_list_json("[1]")),
            "invalid type: integer `1`, expected a string at line 1 column 2");
  // A list deeper than the nesting budget fails with the reader's recursion limit.
  EXPECT_NE(error_of(deserialize_text_list_json(std::string(200, '[') + std::string(200, ']')))
                .find("recursion limit exceeded"),
            std::string::npos);
  // A long list is read completely.
  std::string many = "[";
  // The list is only two levels deep, so its 200000 pairs test length without coming near the
  // nesting limit.
  for (int i = 0; i < 200000; ++i) many += i == 0 ? "[1,2]" : ",[1,2]";
  many += "]";
  EXPECT_EQ(deserialize_profile_json_seq(many)->size(), 200000u);

  // Null is a successful read that holds no number, so the first `*` opens the result and yields
  // an empty optional.
  EXPECT_EQ(*deserialize_optional_u32_json("null"), std::nullopt);
  // The largest u32, 2^32 − 1; one more is refused below.
  EXPECT_EQ(*deserialize_optional_u32_json(" 4294967295"), 4294967295u);
  EXPECT_EQ(error_of(deserialize_optional_u32_json("4294967296")),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(error_of(deserialize_optional_u32_json("-1")),
            "invalid value: integer `-1`, expected u32 at line 1 column 2");
  // A fraction is the wrong type, whereas −1 and 4294967296 are integers out of range and get the
  // `invalid value` wording.
  EXPECT_EQ(error_of(deserialize_optional_u32_json("1.5")),
            "invalid type: floating point `1.5`, expected u32 at line 1 column 3");
}

}  // namespace
}  // namespace trevanoke::model
