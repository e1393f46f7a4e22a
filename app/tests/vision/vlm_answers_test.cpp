// The model's answers as typed results, over a table of answers written the way vision models
// really answer: JSON inside prose and code fences, reasoning blocks, trailing commas, wrong
// types, several objects, odd labels and numbers out of range.
#include <gtest/gtest.h>

#include <cmath>

#include "app/vision/vlm_answers.h"

namespace pelquora::app::vision {
namespace {

using Tags = std::vector<std::string>;

// Feeds literal answer strings to the parsers and compares the typed results field by field. The
// first test walks one table through parse_vlm_cull_review, and a shorter one then checks the
// boolean flags that go with the tags. The error test covers answers with no usable object, for
// both the cull and the lighting parser. The lighting test checks limits and trimming, and the
// last test calls the helpers for labels, reasoning text and object candidates directly, so a
// failure there points at the step rather than at the whole parse.
struct CullCase {
  std::string_view what;
  // Owned text, because the last row builds its answer by joining temporaries; a view would dangle
  // once the table is built.
  std::string answer;
  // The score after limiting to 1 to 10, or 7 where the answer gives no usable one.
  float score;
  Tags tags;
  VlmEyeState eye = VlmEyeState::kUnclassified;
  // Refers to string literals, so the view stays valid for the whole test.
  std::string_view reason = "";
};

TEST(VlmAnswersTest, CullReviewsFromRealWorldAnswers) {
  // With several objects the last acceptable one counts, and a bad field of a known name rejects
  // its whole object. In the repeated-key row, {"score": 9, "score": 8} is dropped and the earlier
  // score of 3 stands. A number too large for a float, such as 1e39, counts as absent and gives 7,
  // while 0 and 12 are pulled to 1 and 10.
  const CullCase cases[] = {
      {"plain object",
       R"({"score": 8, "focus": "sharp", "eyeState": "open", "reason": "Nice"})",
       8,
       {},
       VlmEyeState::kOpen,
       "Nice"},
      {"prose around a code fence",
       "Here is my review:\n```json\n{\"score\": 6.5, \"focus\": \"Slightly Blurry\"}\n```\nHope "
       "this helps!",
       6.5f,
       {"Missed Focus / Blur"}},
      {"reasoning with braces first",
       "<think>The user wants {score} as JSON, like {\"score\": 1}. Let me look.</think>\n"
       "{\"score\": 9, \"expression\": \"natural\"}",
       9,
       {}},
      {"trailing comma in the last object: the earlier one is used",
       R"({"score": 4} and corrected: {"score": 5, "framing": "cut_off_head",})",
       4,
       {}},
      {"a trailing-comma object before a good one", R"({"score": 3,} {"score": 3})", 3, {}},
      {"second object gives the score as a string", R"({"score": 5} {"score": "9"})", 5, {}},
      {"badBlur as a string is rejected",
       R"({"score": 2, "badBlur": true} {"score": 9, "badBlur": "false"})",
       2,
       {"Missed Focus / Blur"}},
      {"repeated key is rejected", R"({"score": 3} {"score": 9, "score": 8})", 3, {}},
      {"eyeState and eye_state together count as repeated",
       R"({"eye_state": "open"} {"eyeState": "blink", "eye_state": "open"})",
       7,
       {},
       VlmEyeState::kOpen},
      {"eye_state alone",
       R"({"eye_state": "Eyes Closed"})",
       7,
       {"Blink"},
       VlmEyeState::kAccidentalBlink},
      {"string with braces and escaped quotes",
       R"(x {"reason": "a \"}\" inside {", "score": 7.5} y)",
       7.5f,
       {},
       VlmEyeState::kUnclassified,
       "a \"}\" inside {"},
      {"only eyeState with capitals and a space",
       R"({"eyeState": "Romantic Closed"})",
       7,
       {},
       VlmEyeState::kRomanticClosed},
      {"happy squint", R"({"eyeState": "happy-squint"})", 7, {}, VlmEyeState::kSquint},
      {"unknown eye state", R"({"eyeState": "winking"})", 7, {}},
      {"dark-muddy lighting", R"({"lighting": "Dark-Muddy"})", 7, {"Dark / Muddy Light"}},
      {"blown out", R"({"lighting": "blown_out"})", 7, {"Blown Highlights"}},
      {"harsh", R"({"lighting": "harsh shadows on face"})", 7, {"Harsh Shadows"}},
      {"badLighting with good light",
       R"({"badLighting": true, "lighting": "good"})",
       7,
       {"Bad Lighting"}},
      {"cut off framing", R"({"framing": "cut_off_head"})", 7, {"Cut-Off Framing"}},
      {"cluttered accidental", R"({"framing": "cluttered_accidental"})", 7, {"Weak Framing"}},
      {"badComposition", R"({"badComposition": true})", 7, {"Weak Framing"}},
      {"blink once",
       R"({"eyeState": "accidental_blink", "expression": "blink"})",
       7,
       {"Blink"},
       VlmEyeState::kAccidentalBlink},
      {"every problem in order",
       R"({"lighting": "dark", "framing": "accidental", "expression": "mid-talk grimace", "focus": "out of focus", "eyeState": "closed"})",
       7,
       {"Missed Focus / Blur", "Blink", "Awkward Expression", "Dark / Muddy Light", "Weak Framing"},
       VlmEyeState::kAccidentalBlink},
      {"score 0", R"({"score": 0})", 1, {}},
      {"score 12", R"({"score": 12})", 10, {}},
      {"score too large for f32", R"({"score": 1e39})", 7, {}},
      {"nulls are absent",
       R"({"score": null, "focus": null, "badBlur": null, "reason": null})",
       7,
       {}},
      {"integer score and unknown keys of any type",
       R"({"score": 6, "extra": [1, {"x": 2}], "confidence": "high"})",
       6,
       {}},
      {"nested object inside the candidate", R"({"score": 5, "meta": {"score": "x"}})", 5, {}},
      {"unbalanced trailing object ignored", R"({"score": 4} {"score": 9)", 4, {}},
      {"reason trimmed and cut to 64 characters",
       "{\"reason\": \"   " + std::string(70, 'r') + "  \"}",
       7,
       {},
       VlmEyeState::kUnclassified,
       std::string_view("rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr")},
  };
  for (const CullCase& c : cases) {
    // The rows share the same assertion lines, so the trace is what names the failing row.
    SCOPED_TRACE(c.what);
    auto r = parse_vlm_cull_review(c.answer);
    // Must come before the dereferences below. A failure here leaves the whole test, so later rows
    // are not run.
    ASSERT_TRUE(r) << r.error();
    EXPECT_FLOAT_EQ(r->score, c.score);
    // Quality maps scores 1 to 10 onto 0 to 1: a score of 5.5 gives 0.5, and the default 7 gives
    // 6/9. The expected score is already limited, so quality has to be derived after the limiting.
    EXPECT_FLOAT_EQ(r->quality, (c.score - 1.0f) / 9.0f);
    // Vector equality checks order and repeats too: a blink reported by both eyeState and
    // expression must give a single tag.
    EXPECT_EQ(r->tags, c.tags);
    EXPECT_EQ(r->eye_verdict, c.eye);
    EXPECT_EQ(r->reason, c.reason);
  }
}

TEST(VlmAnswersTest, CullFlagsFollowTheLabels) {
  // Four fields each name a problem and eyeState is left out, so blink is the one flag that must
  // stay false.
  auto r = parse_vlm_cull_review(
      R"({"focus": "blurry", "expression": "awkward", "lighting": "muddy", "framing": "cut off"})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->missed_focus);
  EXPECT_FALSE(r->blink);
  EXPECT_TRUE(r->awkward_expression);
  EXPECT_TRUE(r->bad_lighting);
  EXPECT_TRUE(r->bad_framing);
  auto romantic = parse_vlm_cull_review(R"({"eyeState": "Romantic Closed"})");
  ASSERT_TRUE(romantic);
  // No score is given, so the default 7 applies: (7 - 1) / 9 = 2/3.
  EXPECT_FLOAT_EQ(romantic->quality, 2.0f / 3.0f);
  // Eyes closed on purpose are a verdict of their own and must not raise the blink flag.
  EXPECT_FALSE(romantic->blink);
}

TEST(VlmAnswersTest, AnAnswerWithoutAUsableObjectQuotesItsFirst120Characters) {
  // 35 characters of prose and 200 dots, 235 in all; the quote keeps the prose and the first 85
  // dots.
  const std::string long_prose = "I cannot review this image because " + std::string(200, '.');
  struct Case {
    std::string answer;
    std::string quoted;
  };
  // An object that is present but unusable, through a trailing comma or a score of the wrong type,
  // ends in the same error as no object at all.
  const Case cases[] = {
      {long_prose, long_prose.substr(0, 120)},
      {R"({"score": 3,})", R"({"score": 3,})"},
      {R"({"score": "high"})", R"({"score": "high"})"},
      {"", ""},
      // Reasoning with an object, then none after the marker: only the text after it counts;
      // the quote is of the whole answer.
      {R"(<think>{"score": 5}</think> no idea)", R"(<think>{"score": 5}</think> no idea)"},
      // Counted in characters, not bytes.
      {std::string(130, 'a') + "", std::string(120, 'a')},
  };
  for (const Case& c : cases) {
    auto r = parse_vlm_cull_review(c.answer);
    // error() may only be called on a result without a value, so this has to stop the test first.
    ASSERT_FALSE(r) << c.answer;
    EXPECT_EQ(r.error(), "No valid VLM cull JSON in response: " + c.quoted);
  }
  // The é is the 120th character but takes two bytes in UTF-8, so a cut at 120 bytes would split
  // it. The lighting parser quotes by the same rule under its own message.
  const std::string accents = std::string(119, 'e') + "é and more";
  auto r = parse_vlm_lighting_advice(accents);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No valid VLM lighting JSON in response: " + std::string(119, 'e') + "é");
}

TEST(VlmAnswersTest, LightingAdviceIsBoundedAndTrimmed) {
  auto a = parse_vlm_lighting_advice(
      "Sure! {\"scene\": \"  backlit golden hour portrait on the beach  \", \"note\": \"  lift "
      "shadows  \", \"exposure\": 2, \"shadows\": -40}");
  ASSERT_TRUE(a) << a.error();
  // The 32nd character is the space after "on", and it is kept: the text is not trimmed again
  // after the cut.
  EXPECT_EQ(a->scene, "backlit golden hour portrait on ");  // trimmed, then 32 characters
  EXPECT_EQ(a->note, "lift shadows");
  // Values beyond a limit are pulled to it rather than rejected: 2 becomes 0.65 and shadows of -40
  // become -15.
  EXPECT_FLOAT_EQ(a->exposure, 0.65f);
  EXPECT_FLOAT_EQ(a->shadows, -15.0f);
  // Fields missing from the answer read as exactly zero, meaning no adjustment.
  EXPECT_EQ(a->warmth, 0.0f);
  EXPECT_EQ(a->tint, 0.0f);
  EXPECT_EQ(a->highlights, 0.0f);

  // Three objects compete: the one inside the reasoning is cut away, the last is rejected for its
  // string exposure, and the middle one is used. Its exposure of -3 stops at -0.55, so the
  // exposure range is not symmetric around zero.
  auto b = parse_vlm_lighting_advice(
      R"(<think>{"exposure": 0.1}</think>{"exposure": -3, "warmth": 0.4, "tint": -7, "highlights": 50, "shadows": 1e39} {"exposure": "0.2"})");
  ASSERT_TRUE(b) << b.error();
  EXPECT_FLOAT_EQ(b->exposure, -0.55f);
  EXPECT_FLOAT_EQ(b->warmth, 0.4f);
  EXPECT_FLOAT_EQ(b->tint, -1.0f);
  EXPECT_FLOAT_EQ(b->highlights, 10.0f);
  EXPECT_EQ(b->shadows, 0.0f);  // not finite
}

TEST(VlmAnswersTest, LabelsAndReasoningHelpers) {
  EXPECT_EQ(normalize_vlm_label(std::nullopt), "");
  // Outer white space goes, letters become lower case, and both the hyphen and the inner space
  // become underscores.
  EXPECT_EQ(normalize_vlm_label("  Out-Of Focus\t"), "out_of_focus");
  EXPECT_EQ(normalize_vlm_label("ÉCLAIR"), "Éclair");  // ASCII letters only
  // The cut is made after the last marker, so "b" is dropped as well.
  EXPECT_EQ(strip_model_reasoning("a</think>b</think>c"), "c");
  EXPECT_EQ(strip_model_reasoning("no marker"), "no marker");
  // Candidates are found by matching braces, not by parsing: {x {y}} is returned although it is
  // not JSON. A closing brace before any object is skipped, one inside a string does not end its
  // object, and an object left open is dropped.
  EXPECT_EQ(extract_json_candidates(R"(} {"a": "}"} {x {y}} {open)"),
            (std::vector<std::string_view>{R"({"a": "}"})", "{x {y}}"}));
}

}  // namespace
}  // namespace pelquora::app::vision
