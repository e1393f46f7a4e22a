/*
 * Pins the JSON that the application's payload types are read from and written to. A test parses a
 * text, hands the value to a reader and checks the fields or the exact error message; for writing
 * it fills a struct and compares the text of to_json, key order, nulls and number format included.
 * The tests share no changing state, only two helpers and a constant text with the required
 * sliders, which some of them edit by exact substring. A renamed key, a changed default or a
 * reworded message therefore shows up here as a failure.
 */
#include "app/payloads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "trevanoke/base/json.h"

namespace pelquora::app {
namespace {

// A text that does not parse records a failure and gives a default value, so the test goes on
// without dereferencing an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Runs a reader that is expected to fail and returns its bare message. If the reader succeeds,
// that is recorded and the empty string returned, which equals none of the expected messages, so
// the caller's comparison fails too.
template <class T, class F>
std::string read_error(F&& read, std::string_view text) {
  auto r = read(parse(text));
  EXPECT_FALSE(r) << text;
  return r ? std::string() : r.error().message_only();
}

// The twelve sliders that have no default. The tests below find parts of this text by exact match
// and insert new keys before its last character, so it must stay free of spaces and end with the
// closing brace.
constexpr std::string_view kRequiredSliders =
    R"({"exposure":1,"contrast":0,"highlights":0,"shadows":0,"whites":0,"blacks":0,)"
    R"("temperature":5000,"asShotTemperature":5000,"tint":0,"asShotTint":0,"vibrance":0,"saturation":0})";

TEST(EditSliders, MissingOptionalFieldsTakeTheirDefaults) {
  auto e = read_edit_sliders(parse(kRequiredSliders));
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->exposure, 1.0f);  // the whole number 1
  // A missing hsl becomes 24 zeros and not an empty list.
  EXPECT_EQ(e->hsl, std::vector<float>(24, 0.0f));
  // The default crop edges span the whole frame, 0 to 1 both ways, while hasCrop stays false.
  EXPECT_EQ(e->crop_right, 1.0f);
  EXPECT_EQ(e->crop_bottom, 1.0f);
  EXPECT_FALSE(e->has_crop);
  EXPECT_FALSE(e->crop_touched);
  // Writing puts out each key, also those that were missing on input, and a whole number gets a
  // decimal: exposure 1 comes back as 1.0.
  EXPECT_EQ(to_json(*e),
            R"({"exposure":1.0,"contrast":0.0,"highlights":0.0,"shadows":0.0,"whites":0.0,)"
            R"("blacks":0.0,"temperature":5000.0,"asShotTemperature":5000.0,"tint":0.0,)"
            R"("asShotTint":0.0,"vibrance":0.0,"saturation":0.0,"texture":0.0,"clarity":0.0,)"
            R"("dehaze":0.0,"hsl":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,)"
            R"(0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0],"hasCrop":false,"cropLeft":0.0,"cropTop":0.0,)"
            R"("cropRight":1.0,"cropBottom":1.0,"straighten":0.0,"cropTouched":false})");
}

TEST(EditSliders, ReadingRules) {
  auto read = [](const json::Value& v) { return read_edit_sliders(v); };
  // Both contrast and tint are missing here; the message names contrast, the earlier of the two.
  EXPECT_EQ(
      read_error<EditSliders>(
          read,
          R"({"exposure":1,"highlights":0,"shadows":0,"whites":0,"blacks":0,)"
          R"("temperature":1,"asShotTemperature":1,"asShotTint":0,"vibrance":0,"saturation":0})"),
      "missing field `contrast`");
  std::string no_as_shot_tint(kRequiredSliders);
  // The 15 characters are the comma, the quoted key, the colon and the 0, so the rest is still
  // valid JSON.
  no_as_shot_tint.replace(no_as_shot_tint.find(",\"asShotTint\":0"), 15, "");
  EXPECT_EQ(read_error<EditSliders>(read, no_as_shot_tint), "missing field `asShotTint`");
  std::string text_exposure(kRequiredSliders);
  // Replaces the 12 characters of the exposure pair. A number in quotes is not converted, it is
  // refused.
  text_exposure.replace(text_exposure.find("\"exposure\":1"), 12, "\"exposure\":\"1\"");
  EXPECT_EQ(read_error<EditSliders>(read, text_exposure),
            "invalid type: string \"1\", expected f32");

  std::string with_hsl(kRequiredSliders);
  with_hsl.insert(with_hsl.size() - 1, R"(,"hsl":[1,2.5,-3],"exposure2":true)");
  auto e = read_edit_sliders(parse(with_hsl));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->hsl, (std::vector<float>{1, 2.5f, -3}));  // any length, unknown key ignored

  std::string null_in_hsl(kRequiredSliders);
  // Null is no number inside the list either. As the writer turns a non-finite element into null,
  // such a list does not read back.
  null_in_hsl.insert(null_in_hsl.size() - 1, R"(,"hsl":[1,null])");
  EXPECT_EQ(read_error<EditSliders>(read, null_in_hsl), "invalid type: null, expected f32");

  std::string twice(kRequiredSliders);
  // The parser lets the repeated key through, as parse would otherwise record a failure; it is the
  // reader that refuses it, so neither value silently wins.
  twice.insert(twice.size() - 1, R"(,"exposure":2)");
  EXPECT_EQ(read_error<EditSliders>(read, twice), "duplicate field `exposure`");

  std::string huge(kRequiredSliders);
  huge.replace(huge.find("\"exposure\":1"), 12, "\"exposure\":12");
  EXPECT_EQ(read_edit_sliders(parse(huge))->exposure, 12.0f);  // no clamping here
}

// JSON has no way to write infinity or NaN, so null takes their place and the text stays
// parseable.
TEST(EditSliders, NonFiniteNumbersAreWrittenAsNull) {
  EditSliders e;
  e.exposure = std::numeric_limits<float>::infinity();
  e.hsl = {std::nanf("")};
  std::string text = to_json(e);
  EXPECT_TRUE(text.starts_with(R"({"exposure":null,)")) << text;
  EXPECT_NE(text.find(R"("hsl":[null])"), std::string::npos);
}

// A variant can be given as a bare string or as an object with that one key and a null value.
// Names are case-sensitive, and a value other than null, a second key or a number is refused.
TEST(DngMode, Forms) {
  EXPECT_EQ(*read_dng_mode(parse(R"("embed")")), DngMode::kEmbed);
  EXPECT_EQ(*read_dng_mode(parse(R"({"sidecar":null})")), DngMode::kSidecar);
  auto read = [](const json::Value& v) { return read_dng_mode(v); };
  EXPECT_EQ(read_error<DngMode>(read, R"("Embed")"),
            "unknown variant `Embed`, expected `embed` or `sidecar`");
  EXPECT_FALSE(read_dng_mode(parse(R"({"embed":true})")));
  EXPECT_FALSE(read_dng_mode(parse(R"({"embed":null,"sidecar":null})")));
  EXPECT_FALSE(read_dng_mode(parse("1")));
}

// Optional values left unset are written as null, but unset strings such as camera and label as
// "". The start and the end of the text are compared separately, which leaves out the sliders
// inside edits.
TEST(PhotoEntry, AbsentValuesAreNullAndKeysKeepTheirOrder) {
  PhotoEntry p;
  p.id = "0123456789abcdef0123";
  p.filename = "a.cr3";
  p.path = "/s/a.cr3";
  p.is_raw = true;
  p.width = 6000;
  p.height = 4000;
  p.flag = -1;
  p.rating = 5;
  p.rev = 7;
  std::string text = to_json(p);
  std::string expected_start =
      R"({"id":"0123456789abcdef0123","filename":"a.cr3","path":"/s/a.cr3","isRaw":true,)"
      R"("width":6000,"height":4000,"capturedUnix":null,"camera":"","lens":"","iso":null,)"
      R"("aperture":null,"shutter":null,"flag":-1,"rating":5,"label":"","edits":{)";
  EXPECT_TRUE(text.starts_with(expected_start)) << text;
  EXPECT_TRUE(text.ends_with(
      R"("edited":false,"xmpSynced":false,"xmpError":null,"saveError":null,"cull":null,"rev":7})"))
      << text;
}

TEST(SessionSnapshot, NoFolderOpen) {
  SessionSnapshot s;
  // The C++ literal holds single backslashes; the expected raw string shows them doubled, as JSON
  // escapes them.
  s.recent_folders = {"C:\\shoots\\a", "/b"};
  EXPECT_EQ(
      to_json(s),
      R"({"folder":null,"photos":[],"recentFolders":["C:\\shoots\\a","/b"],)"
      R"("collection":null,"lastCullSummary":null,"folderRunHistory":null,"skippedFiles":[]})");
}

TEST(CollectionEntry, AllTwentyOneKeys) {
  CollectionEntry c;
  c.id = "c1";
  c.name = "Wedding";
  c.tags = {"a"};
  c.status = "new";
  c.last_tab = "cull";
  // A negative time must come out as it is, so the field has to be signed.
  c.created_at = -1;
  EXPECT_EQ(
      to_json(c),
      R"({"id":"c1","name":"Wedding","folderPath":"","shootDate":"","notes":"","tags":["a"],)"
      R"("profileId":null,"status":"new","lastTab":"cull","archived":false,"photoCount":0,)"
      R"("pickedCount":0,"editedCount":0,"hasCover":false,"coverRev":0,"galleryUrl":null,)"
      R"("galleryTitle":null,"createdAt":-1,"updatedAt":0,"lastOpenedAt":0,"folderOnline":false})");
  // Only two of the seven values are set. The others are null and not 0, so a count that was never
  // taken differs from a count of zero, unlike photoCount above.
  FolderRunHistory h;
  h.last_cull_at = 10;
  h.last_cull_engine = "Basic";
  EXPECT_EQ(
      to_json(h),
      R"({"lastCullAt":10,"lastCullEngine":"Basic","lastCullAnalyzed":null,"lastCullKeepers":null,)"
      R"("lastEditAt":null,"lastEditProfile":null,"lastEditCount":null})");
}

TEST(CollectionInputs, Reading) {
  // Only name and folderPath are required; an unknown key is ignored and the rest take empty
  // defaults.
  auto c = read_create_collection_input(parse(R"({"name":"N","folderPath":"/f","other":1})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->shoot_date, "");
  EXPECT_TRUE(c->tags.empty());
  EXPECT_FALSE(c->profile_id);
  EXPECT_FALSE(c->last_tab);
  auto create = [](const json::Value& v) { return read_create_collection_input(v); };
  EXPECT_EQ(read_error<CreateCollectionInput>(create, R"({"name":"N"})"),
            "missing field `folderPath`");
  // Notes may be left out but not be null, whereas lastTab below accepts null as absent.
  EXPECT_EQ(
      read_error<CreateCollectionInput>(create, R"({"name":"N","folderPath":"/f","notes":null})"),
      "invalid type: null, expected a string");
  EXPECT_EQ(
      read_error<CreateCollectionInput>(create, R"({"name":"N","folderPath":"/f","notes":3})"),
      "invalid type: integer `3`, expected a string");
  EXPECT_TRUE(
      read_create_collection_input(parse(R"({"name":"N","folderPath":"/f","lastTab":null})")));
  // The array gives the values in field order, name first, and the fields after the last one given
  // take their defaults.
  EXPECT_TRUE(read_create_collection_input(parse(R"(["N","/f"])")));  // positional form

  // The profile has three cases that must stay apart: no key keeps the current one, null clears it
  // and a string sets it. Folding null into absent would leave no way to remove a profile.
  auto keep = read_update_collection_input(parse(R"({"id":"c"})"));
  ASSERT_TRUE(keep);
  EXPECT_EQ(keep->profile_id.kind, ProfileIdChange::Kind::kKeep);
  EXPECT_FALSE(keep->name);
  auto clear = read_update_collection_input(parse(R"({"id":"c","profileId":null,"name":null})"));
  EXPECT_EQ(clear->profile_id.kind, ProfileIdChange::Kind::kClear);
  EXPECT_FALSE(clear->name);  // null is the same as absent for the other fields
  auto set = read_update_collection_input(parse(R"({"id":"c","profileId":"p","archived":true})"));
  EXPECT_EQ(set->profile_id.kind, ProfileIdChange::Kind::kSet);
  EXPECT_EQ(set->profile_id.value, "p");
  EXPECT_EQ(set->archived, true);
  auto update = [](const json::Value& v) { return read_update_collection_input(v); };
  EXPECT_EQ(read_error<UpdateCollectionInput>(update, R"({"id":"c","archived":"yes"})"),
            "invalid type: string \"yes\", expected a boolean");
  // The id is the one required field of an update, as the first text of this group shows by giving
  // nothing else.
  EXPECT_EQ(read_error<UpdateCollectionInput>(update, R"({"name":"x"})"), "missing field `id`");
}

TEST(CullResult, StoredFormsReadBack) {
  // A stored result without burstGroupId, vlmQualityScore and qualityTags. It must still read, so
  // those three may be missing.
  constexpr std::string_view kOld =
      R"({"status":"blurry","sharpnessScore":0.25,"faceCount":1,)"
      R"("faces":[{"bbox":[0.1,0.2,0.3,0.4],"sharpness":0.5,"eyesOpenScore":0.9,"eyesClosed":false}],)"
      R"("romanticCoupleExempt":false,"burstBest":true,"reason":"Soft focus"})";
  auto r = read_cull_result(parse(kOld));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, CullStatus::kBlurry);
  EXPECT_FALSE(r->burst_group_id);
  EXPECT_FALSE(r->vlm_quality_score);
  EXPECT_TRUE(r->quality_tags.empty());
  std::string written = to_json(*r);
  // The three missing keys are now written, as null, null and an empty list, each in its fixed
  // place. The fractions keep their short form, 0.1 and not a longer expansion.
  EXPECT_EQ(
      written,
      R"({"status":"blurry","sharpnessScore":0.25,"faceCount":1,)"
      R"("faces":[{"bbox":[0.1,0.2,0.3,0.4],"sharpness":0.5,"eyesOpenScore":0.9,"eyesClosed":false}],)"
      R"("romanticCoupleExempt":false,"burstGroupId":null,"burstBest":true,"reason":"Soft focus",)"
      R"("vlmQualityScore":null,"qualityTags":[]})");
  EXPECT_EQ(*read_cull_result(parse(written)), *r);  // round trip

  auto read = [](const json::Value& v) { return read_cull_result(v); };
  std::string no_reason(kOld);
  // Cuts the 22 characters of the reason pair with its leading comma. Unlike the three keys above,
  // reason has no default.
  no_reason.replace(no_reason.find(R"(,"reason":"Soft focus")"), 22, "");
  EXPECT_EQ(read_error<CullResult>(read, no_reason), "missing field `reason`");
  std::string three(kOld);
  // A face box must have exactly four numbers; a shorter one is refused and not padded.
  three.replace(three.find("[0.1,0.2,0.3,0.4]"), 17, "[0.1,0.2,0.3]");
  EXPECT_EQ(read_error<CullResult>(read, three), "invalid length 3, expected an array of length 4");
  std::string status(kOld);
  status.replace(status.find("\"blurry\""), 8, "\"sharp\"");
  EXPECT_EQ(read_error<CullResult>(read, status),
            "unknown variant `sharp`, expected one of `keep`, `romanticClosedEyes`, `review`, "
            "`blurry`, `closedEyes`, `lowQuality`, `duplicate`");
}

// A summary without the vision model's counts reads them as 0, and its score and notes as absent.
// Written again, it has all of those keys.
TEST(CullSummary, FromBeforeTheVisionModel) {
  auto s = read_cull_summary(parse(
      R"({"analyzed":3,"keep":1,"romanticKept":0,"blurry":1,"closedEyes":1,"lowQuality":0,)"
      R"("duplicates":0,"review":0,"faceDetectorActive":true,"localVlmActive":false,"engineUsed":"Basic"})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->vlm_reviewed, 0u);
  EXPECT_EQ(s->vlm_rescued_eyes, 0u);
  EXPECT_FALSE(s->vlm_avg_score);
  EXPECT_TRUE(to_json(*s).ends_with(
      R"("engineUsed":"Basic","vlmReviewed":0,"vlmRescuedEyes":0,"vlmAvgScore":null,)"
      R"("vlmError":null,"faceDetectorNote":null})"));
  EXPECT_FALSE(s->vlm_error);
  EXPECT_FALSE(s->face_detector_note);
}

TEST(CullOptions, DefaultsAndEnumerations) {
  auto d = read_cull_options(parse("{}"));
  ASSERT_TRUE(d);
  // Reading an empty object must equal a default-constructed struct, so the two sets of defaults
  // cannot drift apart; the lines below pin three of the numbers.
  EXPECT_EQ(*d, CullOptions{});
  EXPECT_EQ(d->quality_threshold, 0.36f);
  EXPECT_EQ(d->eyes_closed_threshold, 0.314f);
  EXPECT_EQ(d->selection_stars, 5);
  // This name is still accepted and read as the basic engine, though the message for an unknown
  // name does not list it.
  EXPECT_EQ(read_cull_options(parse(R"({"engineMode":"appleNeuralEngine"})"))->engine_mode,
            CullEngineMode::kBasic);
  EXPECT_EQ(read_cull_options(parse(R"({"engineMode":"localVisionModel"})"))->engine_mode,
            CullEngineMode::kLocalVisionModel);
  // The mark mode takes the object form with null, while engineMode below accepts only a string.
  EXPECT_EQ(read_cull_options(parse(R"({"markMode":{"star":null}})"))->mark_mode,
            CullMarkMode::kStar);
  // The reader sets no upper limit on the stars: 9 is kept as it is.
  EXPECT_EQ(read_cull_options(parse(R"({"selectionStars":9})"))->selection_stars, 9);
  auto read = [](const json::Value& v) { return read_cull_options(v); };
  EXPECT_EQ(read_error<CullOptions>(read, R"({"engineMode":{"basic":null}})"),
            "invalid type: map, expected a string");
  EXPECT_EQ(read_error<CullOptions>(read, R"({"engineMode":"fast"})"),
            "unknown variant `fast`, expected `basic` or `localVisionModel`");
  // A fraction is refused for a whole-number field, neither rounded nor cut to 4.
  EXPECT_EQ(read_error<CullOptions>(read, R"({"selectionStars":4.5})"),
            "invalid type: floating point `4.5`, expected i32");
  EXPECT_EQ(read_error<CullOptions>(read, R"({"markMode":"stars"})"),
            "unknown variant `stars`, expected `flag` or `star`");
}

TEST(AiPayloads, OptionsAndModes) {
  auto o = read_auto_adjust_options(parse("{}"));
  EXPECT_EQ(*o, AutoAdjustOptions{});
  EXPECT_TRUE(o->vision_assist);
  EXPECT_EQ(read_auto_adjust_options(parse(R"({"cropMode":{"ruleOfThirds":null}})"))->crop_mode,
            CropMode::kRuleOfThirds);
  // The object form of a variant allows only null as its value, so true is an error here.
  EXPECT_FALSE(read_auto_adjust_options(parse(R"({"cropMode":{"ruleOfThirds":true}})")));
  EXPECT_FALSE(read_auto_adjust_options(parse(R"({"visionAssist":1})")));
  // In the positional form false is the first field, vision_assist, and the crop mode that is not
  // given becomes off.
  EXPECT_EQ(*read_auto_adjust_options(parse("[false]")),
            (AutoAdjustOptions{false, CropMode::kOff}));
  EXPECT_EQ(*read_external_edit_mode(parse(R"("copy")")), ExternalEditMode::kCopy);
  // With three variants the message says "expected one of" and lists them; with two, as for the
  // mark mode, it joins them with "or".
  auto mode = [](const json::Value& v) { return read_external_edit_mode(v); };
  EXPECT_EQ(read_error<ExternalEditMode>(mode, R"("Adjusted")"),
            "unknown variant `Adjusted`, expected one of `adjusted`, `copy`, `original`");
}

TEST(ExternalEditorConfig, ReadingWritingAndColourSpace) {
  // The second editor is given as an array, path first and then name, and the writer turns it into
  // an object like the first. Without a colorSpace the configuration takes prophoto.
  auto c = read_external_editor_config(
      parse(R"({"editors":[{"path":"/usr/bin/gimp","name":"GIMP"},["/x","X"]]})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->color_space, "prophoto");
  EXPECT_EQ(c->editors.size(), 2u);
  EXPECT_EQ(
      to_json(*c),
      R"({"editors":[{"path":"/usr/bin/gimp","name":"GIMP"},{"path":"/x","name":"X"}],"colorSpace":"prophoto"})");
  auto read = [](const json::Value& v) { return read_external_editor_config(v); };
  EXPECT_EQ(read_error<ExternalEditorConfig>(read, R"({"colorSpace":"srgb"})"),
            "missing field `editors`");
  EXPECT_EQ(read_error<ExternalEditorConfig>(read, R"({"editors":[{"path":"/x"}]})"),
            "missing field `name`");
  // Letter case, surrounding white space and the underscore do not matter. A name that is not
  // recognised gives prophoto and no error, so the caller always gets a usable value.
  EXPECT_EQ(normalize_editor_color_space("AdobeRGB"), "adobeRgb");
  EXPECT_EQ(normalize_editor_color_space("  adobe_rgb \t"), "adobeRgb");
  EXPECT_EQ(normalize_editor_color_space("SRGB"), "srgb");
  EXPECT_EQ(normalize_editor_color_space("Display P3"), "prophoto");
}

// Default-constructed records with one field set, so the expected texts also pin the written
// defaults: empty strings, false, 0, and null for the unset exposureMae.
TEST(AiPayloads, WrittenRecords) {
  ProfileSummary p;
  p.id = "p";
  EXPECT_EQ(
      to_json(p),
      R"({"id":"p","name":"","author":"","notes":"","isStarter":false,"isActive":false,)"
      R"("isTrained":false,"sampleCount":0,"stageLabel":"","exposureMae":null,"updatedUnix":0})");
  TrainingResult t;
  t.canceled_early = true;
  EXPECT_EQ(
      to_json(t),
      R"({"profileId":"","profileName":"","added":0,"updated":0,"totalSamples":0,"skipped":0,)"
      R"("stageLabel":"","canceledEarly":true,"reusedSaved":0,"smartPreviewsUsed":0})");
  LocalVlmStatus s;
  // The size is above 2147483647, the largest signed 32-bit number, so a narrower signed field
  // would write a wrong value here.
  s.total_bytes = 2968982988;
  EXPECT_EQ(
      to_json(s),
      R"({"supportedOnPlatform":false,"installed":false,"downloading":false,"serverRunning":false,)"
      R"("modelName":"","totalBytes":2968982988,"downloadedBytes":0,"diskUsageBytes":0,"installDir":""})");
}

}  // namespace
}  // namespace pelquora::app
