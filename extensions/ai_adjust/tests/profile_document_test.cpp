/*
 * Checks the JSON form of a profile: what is written, what may be missing when it is read, and
 * what is refused with which message. The tests build a full profile in memory, format it and
 * parse the text back, so a field handled by only one of the two sides shows up as a difference.
 * Refused documents are made either by damaging that profile before formatting or by editing the
 * text. Saving to disk and the making of ids from names are covered at the end.
 */
#include "extensions/ai_adjust/profile_document.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

namespace pelquora::ai_adjust {
namespace {

namespace fs = std::filesystem;

// Mean, deviation and every weight row have the same length `d`, with one row for each slider. The
// parser refuses a scaler whose two lengths differ, so a new test should change them together
// unless the mismatch is its subject.
RidgeModel small_model(std::size_t d) {
  RidgeModel m;
  m.scaler.mean.assign(d, 0.5f);
  m.scaler.std.assign(d, 2.0f);
  m.baseline[0] = 0.1f;
  m.linear_weights.assign(kSliderCount, std::vector<float>(d, 0.25f));
  m.lambda = 8.0f;
  m.val_mae[3] = 1.5f;
  return m;
}

// Sets fields to values that differ from their defaults, since a field left at its default could
// be dropped by the writer without the round trip noticing.
PelquoraProfile full_profile() {
  PelquoraProfile p;
  p.id = "wedding";
  p.name = "Wedding \"Warm\"";
  p.stage = ProfileStage::kStage3;
  p.sample_count = 2;
  p.created_unix = 1;
  // The largest 64-bit unsigned value: reading it through a signed integer or a double would
  // change it.
  p.updated_unix = 18446744073709551615ull;
  p.baseline_hsl[5] = -3.0f;
  p.stage1 = small_model(3);
  // One row of kernel weights goes with one support vector, and the vector has three values to
  // match the model's three inputs.
  p.stage1->kernel_alpha.push_back(SliderValues{});
  p.stage1->support_vectors.push_back({1, 2, 3});
  p.stage1->kernel_gamma = 0.25f;
  p.stage1->kernel_blend = 0.5f;
  p.stage2 = Stage2Model{"encoder.onnx", "", 224, 512, 0.7f, small_model(515)};
  p.stage3 = Stage3Model{"net.onnx", "ab", 256, {{1}, {2}}, small_model(2), {}, true};
  TrainingSample s;
  s.key = "00112233445566778899aabbccddeeff";
  s.features = {0.1f, 0.2f};
  s.stage3_base = SliderValues{};
  p.samples = {s, s};
  return p;
}

TEST(ProfileDocument, RoundTripsAndLeavesOutWhatIsAbsentOrEmpty) {
  PelquoraProfile bare;
  bare.id = "bare";
  bare.name = "Bare";
  const std::string text = format_profile_json(bare);
  for (const char* key : {"\"stage1\"", "\"stage2\"", "\"stage3\"", "\"samples\""}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
  // The text ends at the closing brace, without a line feed.
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"id\": \"bare\",\n"));
  // Comparing the parse result with the profile also fails when parsing failed, so no separate
  // check for an error is needed.
  EXPECT_EQ(parse_profile_text(text, "p"), bare);

  const PelquoraProfile full = full_profile();
  const std::string full_text = format_profile_json(full);
  EXPECT_EQ(parse_profile_text(full_text, "p"), full);
  // A sample without an embedding writes none, and its digests stay out while empty.
  EXPECT_EQ(full_text.find("\"vision_embedding\""), std::string::npos);
  EXPECT_NE(full_text.find("\"stage3_base\""), std::string::npos);
  // The shortest float form.
  EXPECT_NE(full_text.find("0.7"), std::string::npos);
}

TEST(ProfileDocument, MissingOptionalFieldsTakeTheirDefaults) {
  // The unknown field "future" is skipped, so documents with additional fields still load, and a
  // null stage reads as an absent one.
  const auto p = parse_profile_text(
      R"({"version": 1, "id": "a", "name": "A", "stage": "built-in-starter", "sample_count": 0,
          "created_unix": 0, "updated_unix": 0, "future": [1, 2], "stage1": null})",
      "p");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->author, "");
  EXPECT_EQ(p->baseline_hsl, HslValues{});
  EXPECT_FALSE(p->stage1);
  EXPECT_TRUE(p->samples.empty());
}

// Documents written before the kernel part existed have no kernel_gamma or kernel_blend.
TEST(ProfileDocument, AModelWithoutKernelSettingsReadsThemAsZero) {
  std::string text = format_profile_json(full_profile());
  for (const std::string key : {"\"kernel_gamma\"", "\"kernel_blend\""}) {
    // Removes the whole line of the key, from the line feed before it up to the next one, in every
    // model of the profile. This relies on the writer putting one field on a line and on neither
    // key being the last of its object, where a comma would be left dangling.
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) {
      const std::size_t line = text.rfind('\n', at);
      text.erase(line, text.find('\n', at) - line);
    }
  }
  ASSERT_EQ(text.find("kernel_gamma"), std::string::npos);
  const auto p = parse_profile_text(text, "p");
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE(p->stage1);
  EXPECT_EQ(p->stage1->kernel_gamma, 0.0f);
  EXPECT_EQ(p->stage1->kernel_blend, 0.0f);
}

TEST(ProfileDocument, RefusesInvalidDocumentsWithTheirReason) {
  const std::string head =
      R"("id": "a", "name": "A", "stage": "built-in-starter", "sample_count": 0, "created_unix": 0, "updated_unix": 0)";
  // The version goes in as raw text, so a case can pass a negative or fractional number; `more` is
  // appended behind the last field.
  auto doc = [&](std::string_view version, std::string_view more = "") {
    return fmt::format("{{\"version\": {}, {}{}}}", version, head, more);
  };
  RidgeModel mismatched = small_model(96);
  // Leaves 96 means against 95 deviations, the two numbers the message reports.
  mismatched.scaler.std.pop_back();
  PelquoraProfile with_mismatch = full_profile();
  with_mismatch.stage1 = mismatched;
  PelquoraProfile with_nan = full_profile();
  with_nan.stage1->scaler.mean[0] = std::numeric_limits<float>::quiet_NaN();
  PelquoraProfile spaces = full_profile();
  // An id of blanks counts as empty.
  spaces.id = "   ";
  // Network inputs past the ceiling would cost hundreds of MiB a photo, or fail to allocate.
  PelquoraProfile huge_stage3 = full_profile();
  huge_stage3.stage3->input_size = 4096;
  PelquoraProfile huge_stage2 = full_profile();
  huge_stage2.stage2->input_size = 60000;
  struct Case {
    std::string text;
    std::string starts;
  };
  const Case cases[] = {
      {doc("2"), "invalid Pelquora profile p: unsupported Pelquora profile version 2"},
      {doc("-1"), "invalid Pelquora profile p: invalid value"},
      {doc("1.0"), "invalid Pelquora profile p: invalid type"},
      {format_profile_json(spaces), "invalid Pelquora profile p: profile id must not be empty"},
      {format_profile_json(huge_stage3),
       "invalid Pelquora profile p: stage3 input_size 4096 is larger than 1024"},
      {format_profile_json(huge_stage2),
       "invalid Pelquora profile p: stage2 input_size 60000 is larger than 1024"},
      {format_profile_json(with_mismatch),
       "invalid Pelquora profile p: stage1 scaler length mismatch: mean=96 vs std=95"},
      // The NaN was written as null, which no float reads.
      {format_profile_json(with_nan), "invalid Pelquora profile p: invalid type: null"},
      {doc("1", R"(, "stage": "stage9")"), "invalid Pelquora profile p: duplicate field `stage`"},
      {R"({"version": 1, "id": "a"})", "invalid Pelquora profile p: missing field `name`"},
      {doc("1") + " x", "invalid Pelquora profile p: trailing characters"},
  };
  // Only the start of each message is compared. The "p" in it is the name passed to the parser,
  // which in real use tells the reader which document failed.
  for (const Case& c : cases) {
    const auto p = parse_profile_text(c.text, "p");
    ASSERT_FALSE(p) << c.text;
    EXPECT_TRUE(p.error().starts_with(c.starts)) << p.error();
  }
  std::string unknown_stage = doc("1");
  // 16 is the length of "built-in-starter", so just the name between the quotes is replaced.
  unknown_stage.replace(unknown_stage.find("built-in-starter"), 16, "stage4");
  EXPECT_TRUE(parse_profile_text(unknown_stage, "p").error().find("unknown variant `stage4`") !=
              std::string::npos);
}

TEST(ProfileDocument, SavesIntoANewFolderAtomicallyAndReadsBack) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("pq-profile-{}", ::getpid());
  fs::remove_all(dir);
  const fs::path path = dir / "profiles" / "wedding.pqprofile";
  const PelquoraProfile p = full_profile();
  ASSERT_TRUE(save_profile_json(path, p));
  EXPECT_EQ(parse_profile_json(path), p);
  // One entry in the folder means that the temporary file was moved into place and not left beside
  // the profile.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
  // Two names for the same target differ even within one process, and the process id keeps two
  // processes apart, so concurrent saves never write into the same temporary file. The name
  // extends the target's own path, which keeps both in one folder.
  const fs::path a = next_atomic_temp_path(path);
  const fs::path b = next_atomic_temp_path(path);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.string().starts_with(path.string() + fmt::format(".tmp-{}-", ::getpid())));
  EXPECT_TRUE(parse_profile_json(dir / "missing").error().starts_with("could not read "));
  fs::remove_all(dir);
}

TEST(ProfileDocument, SlugsOfNames) {
  // A run of other characters becomes one hyphen, and none stays at either end: the leading
  // non-ASCII letter vanishes and the dash joins "ber" and "film". The literal is split because a
  // hex escape would otherwise swallow the letters b, e and F as digits. Slugs stop at 48
  // characters; in the last case the 48th would be a hyphen, which is dropped, leaving 47.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Wedding Portraits 2024", "wedding-portraits-2024"},
      {"  \xc3\x9c"
       "ber\xe2\x80\x94"
       "Film!!  ",
       "ber-film"},
      {"!!!", "custom-profile"},
      {"", "custom-profile"},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefgh",
       "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuv"},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstu vw",
       "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstu"},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(slugify_profile_id(name), slug) << name;
}

}  // namespace
}  // namespace pelquora::ai_adjust
