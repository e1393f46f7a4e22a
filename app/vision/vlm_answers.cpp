/*
 * Both parsers share one path: `find_object` drops the reasoning, cuts the rest into
 * brace-balanced candidates and tries them from last to first against a table of expected keys.
 * The parser then turns the loose fields into tags, flags and numbers held within fixed ranges,
 * and returns an error when no candidate fits. The fields point into the parsed document, so that
 * document stays in the parser's own frame until the last field has been read.
 */
#include "app/vision/vlm_answers.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "trevanoke/base/json.h"
#include "trevanoke/base/text.h"

namespace pelquora::app::vision {

namespace json = trevanoke::base::json;
namespace base = trevanoke::base;

namespace {

enum class Kind { kNumber, kString, kBool };

// One object's values by key: a present key has its type (null counts as absent).
struct Fields {
  // Keyed by the `field` of the `KeySpec`, not by the spelling in the JSON. The pointers belong to
  // the document given to `read_candidate` and hold only while it lives unchanged.
  std::map<std::string, const json::Value*, std::less<>> values;

  std::optional<float> number(std::string_view key) const {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    auto f = json::read_f32(*it->second);
    return f ? std::optional<float>(*f) : std::nullopt;
  }
  std::optional<std::string_view> text(std::string_view key) const {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    // No type test is needed, because `read_candidate` stores only values that fit their
    // `KeySpec`. It follows that a key must be asked for with the type its table gives.
    return std::string_view(it->second->as_string());
  }
  bool flag(std::string_view key) const {
    auto it = values.find(key);
    return it != values.end() && it->second->as_bool();
  }
};

struct KeySpec {
  std::string_view key;
  Kind kind;
  // Keys that name the same field ("eyeState" and "eye_state").
  std::string_view field;
};

// Reads a candidate as the expected object: every present key has its type, no field twice;
// other keys are skipped. Null keeps the field absent.
std::optional<Fields> read_candidate(const json::Value& doc, std::span<const KeySpec> specs) {
  if (!doc.is_object()) return std::nullopt;
  Fields fields;
  std::vector<std::string_view> seen;
  for (const json::Member& m : doc.as_object()) {
    auto spec =
        std::find_if(specs.begin(), specs.end(), [&](const KeySpec& s) { return s.key == m.key; });
    if (spec == specs.end()) continue;
    // Tested before the null check, so {"eyeState": null, "eye_state": "open"} is refused as well:
    // both keys name one field.
    if (std::find(seen.begin(), seen.end(), spec->field) != seen.end()) return std::nullopt;
    seen.push_back(spec->field);
    const json::Value& v = m.value;
    if (v.is_null()) continue;
    const bool fits = (spec->kind == Kind::kNumber && v.is_number()) ||
                      (spec->kind == Kind::kString && v.is_string()) ||
                      (spec->kind == Kind::kBool && v.is_bool());
    // One value of the wrong type refuses the whole candidate, as {"score": "8"} does;
    // `find_object` then tries the object before it.
    if (!fits) return std::nullopt;
    fields.values[std::string(spec->field)] = &v;
  }
  return fields;
}

// The last candidate, from the end, that reads as the expected object; the parsed document is
// kept alive in `doc`.
std::optional<Fields> find_object(std::string_view answer, std::span<const KeySpec> specs,
                                  json::Value& doc) {
  const std::vector<std::string_view> candidates =
      extract_json_candidates(strip_model_reasoning(answer));
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    auto parsed = json::parse(*it);
    if (!parsed) continue;
    // Moved into the caller's document before the fields are read, since they must not point into
    // `parsed`, which ends with this round of the loop. Overwriting a refused candidate is
    // harmless, as its fields are already gone.
    doc = std::move(*parsed);
    if (auto fields = read_candidate(doc, specs)) return fields;
  }
  return std::nullopt;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

float limited(std::optional<float> v, float lo, float hi) {
  // `std::clamp` would let NaN through, hence the test. An infinite value gives 0 too, not the
  // nearer limit.
  if (!v || !std::isfinite(*v)) return 0.0f;
  return std::clamp(*v, lo, hi);
}

std::string trimmed_prefix(std::optional<std::string_view> text, std::size_t count) {
  if (!text) return {};
  // Trimming comes first so that leading blanks do not use up the count.
  return first_characters(base::trim(*text), count);
}

constexpr KeySpec kCullKeys[] = {
    {"score", Kind::kNumber, "score"},
    {"focus", Kind::kString, "focus"},
    {"expression", Kind::kString, "expression"},
    {"lighting", Kind::kString, "lighting"},
    {"framing", Kind::kString, "framing"},
    {"eyeState", Kind::kString, "eyeState"},
    {"eye_state", Kind::kString, "eyeState"},
    {"badBlur", Kind::kBool, "badBlur"},
    {"badExpression", Kind::kBool, "badExpression"},
    {"badComposition", Kind::kBool, "badComposition"},
    {"badLighting", Kind::kBool, "badLighting"},
    {"reason", Kind::kString, "reason"},
};

constexpr KeySpec kLightKeys[] = {
    {"scene", Kind::kString, "scene"},
    {"note", Kind::kString, "note"},
    {"exposure", Kind::kNumber, "exposure"},
    {"warmth", Kind::kNumber, "warmth"},
    {"tint", Kind::kNumber, "tint"},
    {"shadows", Kind::kNumber, "shadows"},
    {"highlights", Kind::kNumber, "highlights"},
};

// Compares whole labels, unlike the substring tests on the other labels, and expects text from
// `normalize_vlm_label`: "Happy Squint" arrives as "happy_squint" and gives `kSquint`. A label
// outside the table, the empty one included, stays unclassified.
VlmEyeState eye_verdict_of(std::string_view eye) {
  struct Row {
    std::string_view text;
    VlmEyeState verdict;
  };
  static constexpr Row kRows[] = {
      {"open", VlmEyeState::kOpen},
      {"eyes_open", VlmEyeState::kOpen},
      {"looking_down", VlmEyeState::kOpen},
      {"laughing", VlmEyeState::kSquint},
      {"happy_squint", VlmEyeState::kSquint},
      {"joyful_squint", VlmEyeState::kSquint},
      {"laughing_squint", VlmEyeState::kSquint},
      {"romantic", VlmEyeState::kRomanticClosed},
      {"romantic_closed", VlmEyeState::kRomanticClosed},
      {"romantic_embrace", VlmEyeState::kRomanticClosed},
      {"blink", VlmEyeState::kAccidentalBlink},
      {"closed", VlmEyeState::kAccidentalBlink},
      {"eyes_closed", VlmEyeState::kAccidentalBlink},
      {"accidental_blink", VlmEyeState::kAccidentalBlink},
  };
  for (const Row& row : kRows) {
    if (row.text == eye) return row.verdict;
  }
  return VlmEyeState::kUnclassified;
}

}  // namespace

std::string_view strip_model_reasoning(std::string_view answer) {
  constexpr std::string_view kMarker = "</think>";
  const std::size_t at = answer.rfind(kMarker);
  return at == std::string_view::npos ? answer : answer.substr(at + kMarker.size());
}

// Scans bytes and tracks the brace depth; nested objects stay inside their outer one, so `a
// {"x":{"y":1}} b` gives the single candidate `{"x":{"y":1}}`. An object that is never closed
// gives none. The results are views into `text` and must not outlive it.
std::vector<std::string_view> extract_json_candidates(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t depth = 0;
  std::size_t start = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      // Quotes count only inside an object; otherwise a lone quote in the prose would hide the
      // objects after it.
      if (depth > 0) in_string = true;
    } else if (c == '{') {
      if (depth == 0) start = i;
      ++depth;
    } else if (c == '}') {
      if (depth == 1) out.push_back(text.substr(start, i - start + 1));
      // A stray closing brace at depth 0 is ignored; lowering the unsigned depth there would wrap
      // it round.
      if (depth > 0) --depth;
    }
  }
  return out;
}

std::string normalize_vlm_label(std::optional<std::string_view> text) {
  if (!text) return {};
  std::string out = base::ascii_lowercase(base::trim(*text));
  // Makes the spellings of a label meet: " Out-of Focus " becomes "out_of_focus". Each blank is
  // replaced singly, so two in a row give two underscores.
  for (char& c : out) {
    if (c == ' ' || c == '-') c = '_';
  }
  return out;
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    // Steps at least one byte, so the loop moves on even if decoding reports a length of 0; the
    // `min` below keeps the cut within the text.
    pos += std::max<std::size_t>(1, base::decode_utf8(text, pos).length);
  }
  return std::string(text.substr(0, std::min(pos, text.size())));
}

std::expected<VlmCullReview, std::string> parse_vlm_cull_review(std::string_view answer) {
  json::Value doc;
  auto raw = find_object(answer, kCullKeys, doc);
  if (!raw)
    return std::unexpected("No valid VLM cull JSON in response: " + first_characters(answer, 120));
  const std::string focus = normalize_vlm_label(raw->text("focus"));
  const std::string expression = normalize_vlm_label(raw->text("expression"));
  const std::string lighting = normalize_vlm_label(raw->text("lighting"));
  const std::string framing = normalize_vlm_label(raw->text("framing"));
  const std::string eye = normalize_vlm_label(raw->text("eyeState"));

  VlmCullReview r;
  r.eye_verdict = eye_verdict_of(eye);
  // Keeps the tags in the order of the checks below and adds none twice.
  auto tag = [&r](std::string text) {
    if (std::find(r.tags.begin(), r.tags.end(), text) == r.tags.end())
      r.tags.push_back(std::move(text));
  };
  // The model's explicit flag or a telling word in its label is enough, so "motion blur" counts
  // even without `badBlur`.
  r.missed_focus =
      raw->flag("badBlur") || contains(focus, "blur") || contains(focus, "out_of_focus");
  if (r.missed_focus) tag("Missed Focus / Blur");
  r.blink = r.eye_verdict == VlmEyeState::kAccidentalBlink || contains(expression, "blink");
  if (r.blink) tag("Blink");
  r.awkward_expression = raw->flag("badExpression") || contains(expression, "awkward") ||
                         contains(expression, "mid_talk") || contains(expression, "grimace");
  if (r.awkward_expression) tag("Awkward Expression");
  r.bad_lighting = raw->flag("badLighting") || contains(lighting, "dark") ||
                   contains(lighting, "muddy") || contains(lighting, "blown") ||
                   contains(lighting, "harsh");
  // Gives one lighting tag at most, by precedence: a label with both "harsh" and "blown" gives
  // "Blown Highlights". The last branch is reached when `badLighting` is set but the label holds
  // none of the words.
  if (r.bad_lighting) {
    if (contains(lighting, "blown")) {
      tag("Blown Highlights");
    } else if (contains(lighting, "dark") || contains(lighting, "muddy")) {
      tag("Dark / Muddy Light");
    } else if (contains(lighting, "harsh")) {
      tag("Harsh Shadows");
    } else {
      tag("Bad Lighting");
    }
  }
  r.bad_framing = raw->flag("badComposition") || contains(framing, "cut_off") ||
                  contains(framing, "cluttered") || contains(framing, "accidental");
  if (r.bad_framing) tag(contains(framing, "cut_off") ? "Cut-Off Framing" : "Weak Framing");

  const std::optional<float> score = raw->number("score");
  // A missing or non-finite score counts as 7; others are clamped, so 14 becomes 10 and 0 becomes
  // 1.
  r.score = std::clamp(score && std::isfinite(*score) ? *score : 7.0f, 1.0f, 10.0f);
  // Maps 1..10 onto 0..1: a score of 7 gives 6/9, about 0.67.
  r.quality = std::clamp((r.score - 1.0f) / 9.0f, 0.0f, 1.0f);
  r.reason = trimmed_prefix(raw->text("reason"), 64);
  return r;
}

std::expected<VlmLightingAdvice, std::string> parse_vlm_lighting_advice(std::string_view answer) {
  json::Value doc;
  auto raw = find_object(answer, kLightKeys, doc);
  if (!raw) {
    return std::unexpected("No valid VLM lighting JSON in response: " +
                           first_characters(answer, 120));
  }
  VlmLightingAdvice a;
  a.scene = trimmed_prefix(raw->text("scene"), 32);
  a.note = trimmed_prefix(raw->text("note"), 64);
  // Here and below an absent number gives 0 and an excessive one the nearer limit: an exposure of
  // 2.0 becomes 0.65.
  a.exposure = limited(raw->number("exposure"), -0.55f, 0.65f);
  a.warmth = limited(raw->number("warmth"), -1.0f, 1.0f);
  a.tint = limited(raw->number("tint"), -1.0f, 1.0f);
  a.shadows = limited(raw->number("shadows"), -15.0f, 22.0f);
  a.highlights = limited(raw->number("highlights"), -22.0f, 10.0f);
  return a;
}

}  // namespace pelquora::app::vision
