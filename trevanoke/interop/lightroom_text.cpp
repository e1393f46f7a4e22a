/*
 * Text is read in two ways: a recursive reader builds nested values through a shared Cursor, while
 * a flat scan cuts an edit into top-level fields and leaves each value as raw text.
 * lightroom_text_to_crs_settings runs the flat scan, then picks a decoder for each field by its
 * key and first character. A Look and its Parameters go through the flat scan again, with "s = "
 * put in front. Legacy tone values wait in a separate map until the last field is read, since the
 * conversion mixes several of them. XMP text skips the field decoders but shares the legacy steps.
 */
#include "trevanoke/interop/lightroom_text.h"

#include <fmt/format.h>
#include <cmath>

#include "trevanoke/base/json.h"
#include "trevanoke/base/text.h"
#include "trevanoke/interop/crs_keys.h"
#include "trevanoke/model/tone_curve.h"

namespace trevanoke::interop {
namespace {

using base::ErrorKind;
using base::fail;

// The default argument is evaluated at the call, so passing `where` on makes the error carry the
// caller's location and not this helper's.
std::unexpected<base::Error> failure(std::string message,
                                     std::source_location where = std::source_location::current()) {
  return fail(ErrorKind::kCorrupt, std::move(message), where);
}

// ----- the table reader

bool is_table_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
bool name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool name_char(char c) {
  return name_start(c) || (c >= '0' && c <= '9');
}

// One read position, shared by reference through the recursive calls. peek does no bounds check,
// so at_end has to be tested first. `depth` counts the tables open at the moment, and `text` is a
// view whose characters must outlive the cursor.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;
  int depth = 0;
  bool at_end() const { return pos >= text.size(); }
  char peek() const { return text[pos]; }
  void skip_space() {
    while (!at_end() && is_table_space(peek())) ++pos;
  }
};

// Expects the cursor on the opening quote, single or double; only the same character closes the
// string. On success the cursor ends just past the closing quote.
base::Result<std::string> read_lightroom_string(Cursor& c) {
  const char quote = c.peek();
  ++c.pos;
  std::string out;
  while (true) {
    if (c.at_end()) return fail(ErrorKind::kCorrupt, "Unterminated Lightroom string");
    const char ch = c.peek();
    ++c.pos;
    if (ch == quote) break;
    if (ch != '\\') {
      out += ch;
      continue;
    }
    if (c.at_end()) return fail(ErrorKind::kCorrupt, "Unterminated escape");
    const char e = c.peek();
    ++c.pos;
    if (e == 'n' || e == '\n') {
      out += '\n';
    } else if (e == 'r') {
      out += '\r';
    } else if (e == 't') {
      out += '\t';
    } else if (e >= '0' && e <= '9') {
      // A decimal escape takes up to three digits and yields one byte: `\65` gives `A`, and
      // `\0651` gives `A` followed by `1`. Values above 255 do not fit a byte and are refused.
      int v = e - '0';
      for (int i = 1; i < 3 && !c.at_end() && c.peek() >= '0' && c.peek() <= '9'; ++i) {
        v = v * 10 + (c.peek() - '0');
        ++c.pos;
      }
      if (v > 255) return fail(ErrorKind::kCorrupt, "Invalid escape");
      out += static_cast<char>(v);
    } else {
      // Any other escaped character stands for itself, which covers quotes and the backslash.
      out += e;
    }
  }
  // Checked on the finished string, because one character can be spelled as several byte escapes:
  // `\195\169` is valid only once both bytes are in place.
  if (!base::is_valid_utf8(out)) {
    return fail(ErrorKind::kCorrupt, "invalid utf-8 sequence in Lightroom string");
  }
  return out;
}

LightroomValue text_value(std::string s) {
  LightroomValue v;
  v.kind = LightroomValue::Kind::kText;
  v.text = std::move(s);
  return v;
}

base::Result<LightroomValue> parse_lightroom_table(Cursor& c);

// Expects the cursor on `{`. Named and positional entries are collected side by side and the kind
// is settled at the closing brace: one named entry is enough to return the struct, without the
// positional entries, and `{}` comes back as an empty list.
base::Result<LightroomValue> read_table(Cursor& c) {
  // The 64th open table is refused, which bounds the recursion. The error paths leave the count as
  // it is, because an error ends the whole read.
  if (++c.depth > kMaxLightroomTableDepth) {
    return fail(ErrorKind::kCorrupt, "Lightroom table nesting too deep");
  }
  ++c.pos;
  LightroomValue list;
  list.kind = LightroomValue::Kind::kList;
  LightroomValue fields;
  fields.kind = LightroomValue::Kind::kStruct;
  while (true) {
    c.skip_space();
    if (c.at_end()) return fail(ErrorKind::kCorrupt, "Unterminated Lightroom table");
    const char ch = c.peek();
    // Separators are skipped wherever an entry could start, so `{1,,2;}` holds two entries.
    if (ch == ',' || ch == ';') {
      ++c.pos;
      continue;
    }
    if (ch == '}') {
      ++c.pos;
      --c.depth;
      return fields.fields.empty() ? list : fields;
    }
    const std::size_t start = c.pos;
    std::optional<std::string> name;
    // A name counts as a key only if `=` follows it, with spaces allowed between. The cursor does
    // not move until that is known, so in `{true}` the word is still there to be read as a value.
    if (name_start(ch)) {
      std::size_t end = c.pos;
      while (end < c.text.size() && name_char(c.text[end])) ++end;
      if (end < c.text.size()) {
        std::size_t after = end;
        while (after < c.text.size() && is_table_space(c.text[after])) ++after;
        if (after < c.text.size() && c.text[after] == '=') {
          name = std::string(c.text.substr(start, end - start));
          c.pos = after + 1;
        }
      }
    }
    if (!name) c.pos = start;
    TREVANOKE_ASSIGN_OR_RETURN(LightroomValue v, parse_lightroom_table(c));
    if (name) {
      fields.set_field(std::move(*name), std::move(v));
    } else {
      list.list.push_back(std::move(v));
    }
  }
}

bool is_decimal_literal(std::string_view run) {
  return base::parse_f64(run).has_value();
}

base::Result<LightroomValue> parse_lightroom_table(Cursor& c) {
  c.skip_space();
  if (c.at_end()) return fail(ErrorKind::kCorrupt, "Unexpected end of Lightroom table");
  const char ch = c.peek();
  if (ch == '"' || ch == '\'') {
    TREVANOKE_ASSIGN_OR_RETURN(std::string s, read_lightroom_string(c));
    return text_value(std::move(s));
  }
  // The prefix adds nothing to the result: `ZSTR "a"` and `"a"` give the same value.
  if (c.text.substr(c.pos).starts_with("ZSTR")) {
    c.pos += 4;
    c.skip_space();
    if (c.at_end() || (c.peek() != '"' && c.peek() != '\'')) {
      return fail(ErrorKind::kCorrupt, "Expected a string after ZSTR");
    }
    TREVANOKE_ASSIGN_OR_RETURN(std::string s, read_lightroom_string(c));
    return text_value(std::move(s));
  }
  if (ch == '{') return read_table(c);
  std::size_t end = c.pos;
  // The character that stops the run is left unread, so read_table still sees the comma or brace
  // that ends the entry.
  while (end < c.text.size()) {
    const char b = c.text[end];
    if (is_table_space(b) || b == ',' || b == ';' || b == '=' || b == '}') break;
    ++end;
  }
  const std::string_view run = c.text.substr(c.pos, end - c.pos);
  c.pos = end;
  // Numbers are tested but kept as written, so `1.50` stays `1.50`. A bare word such as `nil` is
  // refused.
  if (run == "true" || run == "false" || is_decimal_literal(run)) {
    return text_value(std::string(run));
  }
  return fail(ErrorKind::kCorrupt, fmt::format("Unsupported Lightroom value {}", run));
}

// ----- the develop-settings text

base::Status add_develop_field(DevelopFields& fields, std::string_view field) {
  field = base::trim(field);
  // Empty pieces are accepted, which lets a table be empty or end in a comma.
  if (field.empty()) return {};
  // Only the first `=` splits the field, so the value may hold more of them, as in `Look = { Name
  // = "x" }`.
  const std::size_t eq = field.find('=');
  if (eq == std::string_view::npos) return failure("Malformed Develop field");
  const std::string_view key = base::trim(field.substr(0, eq));
  if (key.empty() || !std::all_of(key.begin(), key.end(), name_char)) {
    return failure("Invalid Develop key");
  }
  const std::string_view value = base::trim(field.substr(eq + 1));
  // emplace leaves an existing entry alone and reports it, so a repeated key is an error and not a
  // matter of which came last.
  if (!fields.emplace(std::string(key), std::string(value)).second) {
    return failure(fmt::format("Duplicate Develop field {}", key));
  }
  return {};
}

std::string_view strip_double_quotes(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// Takes the text with its quotes still on. Escapes follow JSON here, unlike in
// read_lightroom_string, so there are no decimal byte escapes.
base::Result<std::string> json_string(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) return fail(ErrorKind::kCorrupt, v.error().to_string());
  if (!v->is_string()) return fail(ErrorKind::kCorrupt, "invalid type: expected a string");
  return v->as_string();
}

// The shortest text that reads back as the same 64-bit value, without an exponent.
std::string shortest_f64(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of("eE") != std::string::npos) s = fmt::format("{:f}", v);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

std::string shortest_f32(float v) {
  return shortest_f64(static_cast<double>(v));
}

std::string error_chain(const base::Error& e) {
  return e.message;
}

bool legacy_key(std::string_view k) {
  return k == "Exposure" || k == "Contrast" || k == "Shadows" || k == "Clarity" ||
         k == "FillLight" || k == "Brightness" || k == "HighlightRecovery";
}
namespace k = crs_keys;

// The process-2012 tone keys the legacy tone values convert into.
bool tone2012_key(std::string_view key) {
  for (const CrsKey* row : {&k::kExposure, &k::kContrast, &k::kHighlights, &k::kShadows,
                            &k::kWhites, &k::kBlacks, &k::kClarity}) {
    if (row->key == key) return true;
  }
  return false;
}
bool dropped_key(std::string_view k) {
  return k == "CustomTemperature" || k == "CustomTint" || k == "OverrideLookVignette" ||
         k == "CropConstrainAspectRatio";
}
bool structured_key(std::string_view k) {
  return k == "RedEyeInfo" || k == "RetouchInfo" || k == "RetouchAreas" ||
         k == "PaintBasedCorrections" || k == "GradientBasedCorrections" ||
         k == "MaskGroupBasedCorrections" || k == "CircularGradientBasedCorrections";
}

using LegacyToneValues = std::map<std::string, double, std::less<>>;

// Keeps or drops one scalar by the process version; legacy tone values are set aside.
void legacy_filter(bool legacy, const std::string& key, std::string text, CrsProperties& out,
                   LegacyToneValues& tone, std::vector<std::string>& warnings) {
  // These keys never reach `out`. In a legacy edit the number waits in `tone` for the conversion;
  // in a newer edit the key is dropped without a warning.
  if (legacy_key(key)) {
    if (!legacy) return;
    auto v = base::parse_f64(text);
    if (v) {
      tone[key] = *v;
    } else {
      warnings.push_back(fmt::format("{}: {} is not a number", key, text));
    }
    return;
  }
  // Newer tone keys are removed from a legacy edit because the conversion does not store contrast,
  // shadows and the like when they come out as 0. A leftover value would then survive in their
  // place.
  if ((legacy && tone2012_key(key)) || dropped_key(key)) return;
  out.insert_or_assign(key, std::move(text));
}

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
double round_away(double v) {
  return std::round(v);
}

// Computes the newer tone values from the legacy ones and writes them into `props`. Missing inputs
// fall back to neutral values, so an empty `t` stores nothing. Needs the complete map, as exposure
// alone draws on three inputs.
void convert_legacy_tone_settings(CrsProperties& props, const LegacyToneValues& t,
                                  bool older_than_2010) {
  // An AutoTone that is missing or cannot be read counts as off.
  const bool auto_tone = read_crs_bool(props, "AutoTone").value_or(std::nullopt) == true;
  auto value = [&](std::string_view key) -> std::optional<double> {
    auto it = t.find(key);
    // -999999 counts as not given in the sums. Exposure also passes it through unchanged further
    // down, past the rounding and the clamp.
    if (it == t.end() || it->second == -999999.0) return std::nullopt;
    return it->second;
  };
  const double E = value("Exposure").value_or(0.0);
  // Brightness 50 is neutral: 100 adds 1 to the exposure and 0 takes 1 away.
  const double b = value("Brightness") ? (*value("Brightness") - 50.0) / 50.0 : 0.0;
  const double F = value("FillLight").value_or(0.0);
  const double S = value("Shadows").value_or(5.0);
  const double C = value("Clarity").value_or(0.0);
  const auto K = value("Contrast");
  const auto R = value("HighlightRecovery");
  // FillLight adds exposure in three slopes that flatten at 25 and 50. A value of 60 gives 0.5 +
  // 0.25 + 0.05 = 0.8.
  const double f = 0.02 * std::min(F, 25.0) + 0.01 * (std::min(std::max(F, 25.0), 50.0) - 25.0) +
                   0.005 * (std::max(F, 50.0) - 50.0);
  auto exposure_it = t.find("Exposure");
  const bool exposure_placeholder = exposure_it != t.end() && exposure_it->second == -999999.0;
  // Rounded to two decimals, then limited. Exposure 0.5, Brightness 75 and FillLight 10 give 0.5 +
  // 0.5 + 0.2 = 1.2.
  const double exposure = exposure_placeholder
                              ? -999999.0
                              : std::clamp(round_away(100.0 * (E + b + f)) / 100.0, -5.0, 5.0);
  // Contrast 25 is neutral: 40 gives 20, and 100 gives 100. Anything below -50 stops at -100.
  const double contrast = K ? std::clamp(round_away((*K - 25.0) * 4.0 / 3.0), -100.0, 100.0) : 0.0;
  // FillLight also feeds highlights and shadows with opposite signs, fractions cut off: 31 gives
  // -15 and 15.
  const double highlights = -std::trunc(F * 0.5);
  const double shadows = std::trunc(std::clamp(F * 0.5, 0.0, 100.0));
  const double whites = R ? -*R : 0.0;
  // Shadows 5 is neutral, with a steeper slope below it than above: 0 gives 25, while 25 gives -5.
  const double blacks = S <= 5.0 ? (5.0 - S) * 5.0 : round_away((5.0 - S) * 0.25);
  // Only positive clarity is scaled: 47 becomes 23, or 9 with the older flag, while -47 stays -47.
  const double clarity = C > 0.0 ? std::trunc(C * (older_than_2010 ? 0.2 : 0.5)) : C;
  const bool exposure_given = exposure_it != t.end();
  auto store = [&](std::string_view key, double v, bool keep) {
    // Adding 0.0 turns a negative zero into a plain one. An Exposure of -0.004 rounds to -0 and
    // would otherwise be stored with its sign.
    if (keep) props.insert_or_assign(std::string(key), shortest_f64(v + 0.0));
  };
  // A given Exposure is stored even when the result is 0. One that comes only from Brightness or
  // FillLight is stored if it is not 0 and AutoTone is off.
  store(k::kExposure.key, exposure, exposure_given || (exposure != 0.0 && !auto_tone));
  store(k::kContrast.key, contrast, contrast != 0.0);
  store(k::kHighlights.key, highlights, highlights != 0.0);
  store(k::kShadows.key, shadows, shadows != 0.0);
  store(k::kWhites.key, whites, whites != 0.0);
  store(k::kBlacks.key, blacks, blacks != 0.0);
  store(k::kClarity.key, clarity, clarity != 0.0);
}

// Flattens a brace list into one string with `; ` between the entries. The caller has already seen
// the opening brace, so only the closing one is tested. Numbers keep their spelling, and strings
// are decoded.
base::Result<std::string> read_list(std::string_view key, std::string_view value) {
  auto cause = [&](std::string reason) -> base::Result<std::string> {
    return fail(ErrorKind::kCorrupt, fmt::format("Unsupported {} encoding: {}", key, reason));
  };
  if (!value.ends_with('}')) return cause("Expected a list");
  std::string_view body = base::trim(value.substr(1, value.size() - 2));
  std::vector<std::string> items;
  while (!body.empty()) {
    if (body.front() == '"') {
      std::size_t i = 1;
      bool escaped = false;
      // Looks for the closing quote while stepping over escaped characters, so `\"` inside the
      // string does not end it.
      for (; i < body.size(); ++i) {
        if (escaped) {
          escaped = false;
        } else if (body[i] == '\\') {
          escaped = true;
        } else if (body[i] == '"') {
          break;
        }
      }
      if (i >= body.size()) return cause("Unterminated string");
      auto s = json_string(body.substr(0, i + 1));
      if (!s) return cause(s.error().message);
      items.push_back(std::move(*s));
      body.remove_prefix(i + 1);
    } else {
      const std::size_t comma = body.find(',');
      const std::string_view item = base::trim(body.substr(0, comma));
      if (!base::parse_f64(item)) return cause("Expected a number");
      items.emplace_back(item);
      // The comma stays in `body`, so the shared step below removes it after numbers and strings
      // alike.
      body = comma == std::string_view::npos ? std::string_view() : body.substr(comma);
    }
    body = base::trim_start(body);
    if (!body.empty() && body.front() == ',') body.remove_prefix(1);
    body = base::trim_start(body);
  }
  std::vector<std::string> entries;
  const bool bare = std::none_of(items.begin(), items.end(), [](const std::string& s) {
    return s.find(',') != std::string::npos;
  });
  // When no item holds a comma, the items are single values and are grouped by 19: 38 of them give
  // two entries, and a last short group is kept. Otherwise each item is already a whole entry.
  if (key == "PointColors" && bare) {
    for (std::size_t i = 0; i < items.size(); i += 19) {
      std::string entry;
      for (std::size_t j = i; j < std::min(items.size(), i + 19); ++j) {
        if (j > i) entry += ", ";
        entry += items[j];
      }
      entries.push_back(std::move(entry));
    }
  } else {
    entries = std::move(items);
  }
  return fmt::format("{}", fmt::join(entries, "; "));
}

base::Result<std::vector<std::array<float, 2>>> read_tone_curve(std::string_view key,
                                                                std::string_view value) {
  while (!value.empty() && (value.front() == '{' || value.front() == '}')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '{' || value.back() == '}')) value.remove_suffix(1);
  std::vector<float> numbers;
  for (std::string_view piece : split_crs_list(value)) {
    if (piece.empty()) continue;
    TREVANOKE_ASSIGN_OR_RETURN(const float v, base::parse_f32(piece));
    numbers.push_back(v);
  }
  // The numbers are x, y pairs, and a curve needs at least two points.
  if (numbers.size() % 2 != 0 || numbers.size() < 4) {
    return fail(ErrorKind::kCorrupt, fmt::format("Invalid {}", key));
  }
  model::Curve curve = model::Curve::identity();
  curve.points.clear();
  // Scales 0 to 255 down to 0 to 1: `0, 0, 128, 140, 255, 255` becomes (0, 0), about (0.502,
  // 0.549), and (1, 1). Validation runs on the scaled points, and its error is passed to the
  // caller.
  for (std::size_t i = 0; i < numbers.size(); i += 2) {
    curve.points.push_back({numbers[i] / 255.0f, numbers[i + 1] / 255.0f});
  }
  TREVANOKE_TRY(model::validate_curve(curve));
  std::vector<std::array<float, 2>> points;
  for (const model::CurvePoint& p : curve.points) points.push_back({p.x, p.y});
  return points;
}

// Expects `value` to start with `{`. An empty Look changes nothing. A Look that cannot be split,
// or a Name or UUID that is not a JSON string, fails the import, while a bad Amount only adds a
// warning and leaves the amount unset.
base::Status read_look(std::string_view value, CrsSettings& s, std::vector<std::string>& warnings) {
  if (base::trim(value.substr(1, value.size() >= 2 ? value.size() - 2 : 0)).empty()) return {};
  TREVANOKE_ASSIGN_OR_RETURN(const DevelopFields look,
                             parse_lightroom_develop_settings("s = " + std::string(value)));
  if (auto it = look.find("Name"); it != look.end()) {
    TREVANOKE_ASSIGN_OR_RETURN(s.look_name, json_string(it->second));
  }
  if (auto it = look.find("UUID"); it != look.end()) {
    TREVANOKE_ASSIGN_OR_RETURN(std::string uuid, json_string(it->second));
    s.settings.insert_or_assign("TrevanokeLookUUID", std::move(uuid));
  }
  if (auto flag = lightroom_settings_flag(look)) {
    s.settings.insert_or_assign("TrevanokeLookGrayscale", *flag);
  }
  if (auto it = look.find("Amount"); it != look.end()) {
    auto amount = parse_profile_amount(strip_double_quotes(it->second));
    if (amount) {
      s.settings.insert_or_assign("TrevanokeLookAmount", shortest_f32(*amount));
    } else {
      warnings.push_back(error_chain(amount.error()) + "; rendered at 100%");
    }
  }
  return {};
}

}  // namespace

base::Result<LightroomValue> parse_lightroom_table_text(std::string_view text) {
  Cursor c{text};
  TREVANOKE_ASSIGN_OR_RETURN(LightroomValue v, parse_lightroom_table(c));
  c.skip_space();
  // Spaces may follow the value, but `{1} 2` is refused.
  if (!c.at_end()) return fail(ErrorKind::kCorrupt, "Trailing text after Lightroom table");
  return v;
}

base::Result<DevelopFields> parse_lightroom_develop_settings(std::string_view text) {
  if (text.size() >= kMaxDevelopSettingsBytes) {
    return fail(ErrorKind::kTooLarge, "Develop settings too large");
  }
  std::string_view rest = base::trim(text);
  if (!rest.starts_with('s'))
    return fail(ErrorKind::kNotThisFormat, "Expected Lightroom settings table");
  rest = base::trim_start(rest.substr(1));
  if (!rest.starts_with('=')) return fail(ErrorKind::kCorrupt, "Expected settings assignment");
  rest = base::trim_start(rest.substr(1));
  if (!rest.starts_with('{') || !rest.ends_with('}') || rest.size() < 2) {
    return fail(ErrorKind::kCorrupt, "Malformed settings table");
  }
  const std::string_view body = rest.substr(1, rest.size() - 2);
  DevelopFields fields;
  char quote = 0;
  bool escaped = false;
  int depth = 0;
  std::size_t start = 0;
  // Cuts the body at commas that lie outside quotes and inner braces. Inside quotes, braces and
  // commas are plain text, and a backslash protects the next character. A semicolon does not
  // separate fields here, though it does in the table reader.
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char ch = body[i];
    if (quote) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == quote) {
        quote = 0;
      }
      continue;
    }
    if (ch == '"' || ch == '\'') {
      quote = ch;
    } else if (ch == '{') {
      if (++depth > kMaxDevelopDepth) return failure("Develop nesting too deep");
    } else if (ch == '}') {
      // Catches text whose outer braces do not belong together: `s = {a=1}, b={2}` starts and ends
      // correctly, but its first `}` has no partner inside the body.
      if (--depth < 0) return failure("Unbalanced Develop table");
    } else if (ch == ',' && depth == 0) {
      TREVANOKE_TRY(add_develop_field(fields, body.substr(start, i - start)));
      start = i + 1;
    }
  }
  if (quote || depth != 0) return failure("Unterminated Develop value");
  // The last field has no comma to trigger it in the loop, so it is added here.
  TREVANOKE_TRY(add_develop_field(fields, body.substr(start)));
  return fields;
}

// Missing or unreadable Parameters give nothing, so no flag is stored. Readable Parameters without
// ConvertToGrayscale give "False". Both `1` and `true` count as on, quoted or not, and `true` in
// any letter case.
std::optional<std::string> lightroom_settings_flag(const DevelopFields& look) {
  auto it = look.find("Parameters");
  if (it == look.end()) return std::nullopt;
  auto params = parse_lightroom_develop_settings("s = " + it->second);
  if (!params) return std::nullopt;
  std::string_view grey;
  if (auto g = params->find("ConvertToGrayscale"); g != params->end()) grey = g->second;
  grey = strip_double_quotes(base::trim(grey));
  return std::string(grey == "1" || base::equals_ignore_ascii_case(grey, "true") ? "True"
                                                                                 : "False");
}

// A Look with a Name and readable Parameters decides alone, even when it says "False" and the
// edit's own key is true. Otherwise the edit's ConvertToGrayscale counts, and only as a bare
// `true`.
bool lightroom_edit_is_grayscale(const DevelopFields& edit) {
  if (edit.empty()) return false;
  if (auto it = edit.find("Look"); it != edit.end() && it->second.starts_with('{')) {
    auto look = parse_lightroom_develop_settings("s = " + it->second);
    if (look && look->contains("Name")) {
      if (auto flag = lightroom_settings_flag(*look)) return *flag == "True";
    }
  }
  auto it = edit.find("ConvertToGrayscale");
  return it != edit.end() && base::trim(it->second) == "true";
}

base::Result<ImportedSettings> lightroom_text_to_crs_settings(std::string_view text) {
  std::string_view lead = text;
  while (lead.starts_with("\xEF\xBB\xBF")) lead.remove_prefix(3);
  lead = base::trim_start(lead);
  ImportedSettings out;
  CrsSettings& s = out.settings;
  LegacyToneValues tone;
  if (lead.starts_with('<')) {
    TREVANOKE_ASSIGN_OR_RETURN(s, read_xmp_sidecar("sidecar.xmp", text, true));
    out.warnings = s.warnings;
    bool legacy = false;
    bool older = false;
    if (auto it = s.settings.find("ProcessVersion"); it != s.settings.end()) {
      // Both sides are compared as floats, so a version written as 6.7 is not below 6.7f. Version
      // 5.0 sets both flags and 6.6 sets only `legacy`; a missing or unreadable version sets
      // neither.
      if (auto pv = base::parse_f32(it->second)) {
        legacy = *pv < 6.7f;
        older = *pv < 5.7f;
      }
    }
    // Filtered into a second map, because keys are dropped while the first is being walked.
    CrsProperties filtered;
    for (auto& [key, value] : s.settings)
      legacy_filter(legacy, key, value, filtered, tone, out.warnings);
    s.settings = std::move(filtered);
    if (legacy) convert_legacy_tone_settings(s.settings, tone, older);
    return out;
  }
  TREVANOKE_ASSIGN_OR_RETURN(const DevelopFields fields, parse_lightroom_develop_settings(text));
  s.name = "Imported Lightroom edit";
  s.sidecar = true;
  bool legacy = false;
  bool older = false;
  if (auto it = fields.find("ProcessVersion"); it != fields.end()) {
    if (auto pv = base::parse_f32(strip_double_quotes(it->second))) {
      legacy = *pv < 6.7f;
      older = *pv < 5.7f;
    }
  }
  // Tables are handled by key, and failures differ: a bad Look, list or tone curve ends the
  // import, whereas a bad structured table is left out with a warning.
  for (const auto& [key, value] : fields) {
    if (value.starts_with('{')) {
      if (key == "Look") {
        TREVANOKE_TRY(read_look(value, s, out.warnings));
      } else if (key == "PointColors" || key == "ColorVariance") {
        TREVANOKE_ASSIGN_OR_RETURN(std::string joined, read_list(key, value));
        s.settings.insert_or_assign(key, std::move(joined));
      } else if (structured_key(key)) {
        auto v = parse_lightroom_table_text(value);
        if (!v) {
          out.warnings.push_back(fmt::format("{}: {}", key, error_chain(v.error())));
        } else if (!v->empty()) {
          s.structured.insert_or_assign(key, std::move(*v));
        }
      } else if (key.starts_with("ToneCurve") && key.find("Name") == std::string::npos) {
        TREVANOKE_ASSIGN_OR_RETURN(auto curve, read_tone_curve(key, value));
        // Reached by tables that no decoder above takes. An empty one is ignored; otherwise its
        // key becomes the warning.
        s.curves.insert_or_assign(key, std::move(curve));
      } else if (!base::trim(std::string_view(value).substr(1, value.size() - 2)).empty()) {
        out.warnings.push_back(key);
      }
      continue;
    }
    std::string converted;
    if (value.starts_with('"')) {
      auto str = json_string(value);
      if (!str) {
        return fail(ErrorKind::kCorrupt,
                    fmt::format("Unsupported string encoding in {}: {}", key, str.error().message));
      }
      // Top-level strings must use double quotes; a single-quoted value ends up as an unsupported
      // literal.
      converted = std::move(*str);
    } else if (value == "true" || value == "false" || base::parse_f64(value)) {
      converted = value;
    } else {
      return fail(ErrorKind::kCorrupt, fmt::format("Unsupported literal for {}", key));
    }
    legacy_filter(legacy, key, std::move(converted), s.settings, tone, out.warnings);
  }
  // Runs after the loop, when all legacy values have been collected.
  if (legacy) convert_legacy_tone_settings(s.settings, tone, older);
  const auto has_crop = read_crs_bool(s.settings, "HasCrop");
  // Only an explicit false turns the crop off: an absent HasCrop is an empty optional, which does
  // not equal false.
  const bool crop_off = has_crop && *has_crop == false;
  static constexpr std::pair<std::string_view, std::string_view> kEdges[] = {
      {"CropLeft", "0"}, {"CropTop", "0"}, {"CropRight", "1"}, {"CropBottom", "1"}};
  const bool any = s.settings.contains("CropAngle") ||
                   std::any_of(std::begin(kEdges), std::end(kEdges),
                               [&](const auto& e) { return s.settings.contains(e.first); });
  if (!crop_off && any) {
    // try_emplace keeps the edges that are there. With only CropLeft at 0.1, the others become 0,
    // 1 and 1; with only CropAngle, the edges cover the full frame.
    for (const auto& [key, fallback] : kEdges) s.settings.try_emplace(std::string(key), fallback);
  }
  return out;
}

}  // namespace trevanoke::interop
