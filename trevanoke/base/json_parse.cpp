// The strict JSON parser: text to a value tree with places, syntax errors with line and column.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "trevanoke/base/json.h"
#include "trevanoke/base/text.h"

namespace trevanoke::base::json {
namespace {

// Syntax error texts. Users see them with their place, so keep the wording stable.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Returns -1 for a byte that is not a hex digit, so callers test the sign before using the result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A recursive descent parser that makes one pass over the text. parse_value picks a routine by the
// first byte, and arrays and objects call back into it for their contents. The routines share the
// cursor i_ and the line bookkeeping. The first error goes straight up to parse_document, so the
// parser is never resumed after a failure.
class Parser {
 public:
  // The parser keeps only a pointer and a length, so the text must stay alive until parse_document
  // returns. Strings are copied into the tree.
  Parser(std::string_view text, const ParseOptions& options)
      : p_(text.data()),
        n_(text.size()),
        remaining_depth_(options.max_depth),
        tree_(options.style == ReadStyle::kTree) {}

  JsonResult<Value> parse_document() {
    Value v;
    TREVANOKE_TRY(parse_value(v));
    skip_whitespace();
    // One document holds exactly one value: `1 2` fails here with the place of the `2`.
    if (i_ < n_) return std::unexpected(peek_error(kTrailingCharacters));
    return v;
  }

 private:
  // The place of byte index i as the reader reports it: the number of bytes of the line before
  // i. Only valid for i on the current line.
  Position position_of(std::size_t i) const {
    // line_start_ is the index of the current line's first byte. With line_start_ at 10 and i at
    // 13 the column is 3.
    return Position{line_, static_cast<uint32_t>(i - line_start_)};
  }
  // The column of the byte at index i (1-based).
  Position at_byte(std::size_t i) const { return position_of(i + 1); }

  // An error at the byte about to be read (or at the end).
  JsonError peek_error(std::string_view message) const {
    // The byte at i_ gets its 1-based column. At the end of the text min() holds the index at n_,
    // so the error names the last byte instead of a column past it: for `[1` that is column 2.
    return JsonError{JsonErrorKind::kSyntax, std::string(message),
                     position_of(std::min(n_, i_ + 1))};
  }
  // An error just after the last byte read.
  JsonError error_here(std::string_view message) const {
    // i_ already stands after the offending text, so the number of bytes before it equals the
    // 1-based column of the last byte consumed.
    return JsonError{JsonErrorKind::kSyntax, std::string(message), position_of(i_)};
  }

  // The only place that advances line_ and line_start_. That is enough because a raw newline is
  // accepted nowhere but between tokens: strings refuse bytes below 0x20.
  void skip_whitespace() {
    while (i_ < n_) {
      char c = p_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else {
        return;
      }
    }
  }

  // Records where a scalar begins and ends, both as inclusive 1-based columns. A scalar never
  // crosses a line, so the current line_start_ is right for both ends.
  void mark(Value& v, std::size_t first, std::size_t last) const {
    // Tree-style values stay without places, and the typed readers take a missing place as the
    // sign to use the value-tree rules.
    if (tree_) return;
    v.set_positions(at_byte(first), at_byte(last));
  }

  // Matches the rest of a literal whose first letter is already consumed. `nul` fails as an end of
  // input and `nux` at the `x`. What follows the literal is not looked at here: in `nullx` the `x`
  // is refused by whoever reads next.
  JsonStatus parse_ident(std::string_view rest) {
    for (char c : rest) {
      if (i_ >= n_) return std::unexpected(peek_error(kEofValue));
      if (p_[i_] != c) return std::unexpected(peek_error(kExpectedIdent));
      ++i_;
    }
    return {};
  }

  // Skips leading whitespace, then chooses by one byte. On success i_ stands just after the value.
  // On failure `out` must not be used.
  JsonStatus parse_value(Value& out) {
    skip_whitespace();
    if (i_ >= n_) return std::unexpected(peek_error(kEofValue));
    std::size_t first = i_;
    char c = p_[i_];
    switch (c) {
      case 'n':
        ++i_;
        TREVANOKE_TRY(parse_ident("ull"));
        out = Value();
        break;
      case 't':
        ++i_;
        TREVANOKE_TRY(parse_ident("rue"));
        out = Value::boolean(true);
        break;
      case 'f':
        ++i_;
        TREVANOKE_TRY(parse_ident("alse"));
        out = Value::boolean(false);
        break;
      case '"': {
        std::string s;
        TREVANOKE_TRY(parse_string(s));
        out = Value::string(std::move(s));
        break;
      }
      case '[':
        // Containers return directly and bypass mark() below: they may span lines, so they have to
        // compute their start from the line data saved at the opening bracket.
        return parse_array(out);
      case '{':
        return parse_object(out);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          TREVANOKE_TRY(parse_number(out));
          break;
        }
        return std::unexpected(peek_error(kExpectedValue));
    }
    mark(out, first, i_ - 1);
    return {};
  }

  // Counts one level of nesting and so bounds the recursion. The level that brings the counter to
  // 0 is refused: with max_depth 3, `[[1]]` goes 3, 2, 1 and passes, while a third bracket fails.
  // A max_depth of 1 admits scalars only. It runs before the bracket is consumed, so the error
  // points at the bracket.
  JsonStatus enter() {
    if (--remaining_depth_ == 0) return std::unexpected(peek_error(kRecursionLimit));
    return {};
  }

  JsonStatus parse_array(Value& out) {
    TREVANOKE_TRY(enter());
    std::size_t first = i_;
    // Saved now because skip_whitespace moves line_ and line_start_ when the array runs over
    // several lines.
    uint32_t first_line = line_;
    std::size_t first_line_start = line_start_;
    ++i_;  // '['
    Array items;
    skip_whitespace();
    if (i_ < n_ && p_[i_] == ']') {
      ++i_;
    } else {
      while (true) {
        // The element is parsed in place. The reference stays good during the call because nested
        // arrays fill vectors of their own.
        items.emplace_back();
        TREVANOKE_TRY(parse_value(items.back()));
        skip_whitespace();
        if (i_ >= n_) return std::unexpected(peek_error(kEofList));
        char c = p_[i_];
        if (c == ']') {
          ++i_;
          break;
        }
        if (c != ',') return std::unexpected(peek_error(kExpectedListCommaOrEnd));
        ++i_;
        skip_whitespace();
        // Checked here because parse_value would report the `]` of `[1,]` as a missing value
        // instead of a trailing comma.
        if (i_ < n_ && p_[i_] == ']') return std::unexpected(peek_error(kTrailingComma));
      }
    }
    // Gives the level back, so siblings do not add up: `[[],[]]` needs no more depth than `[[]]`.
    // Error paths skip this, as the parse ends there.
    ++remaining_depth_;
    out = Value::array(std::move(items));
    if (!tree_) {
      out.set_positions(Position{first_line, static_cast<uint32_t>(first - first_line_start + 1)},
                        at_byte(i_ - 1));
      // Stores how a fixed-length read should report surplus elements. For arrays read from text
      // that is a syntax-like message at the first extra element.
      out.set_too_long(TooLong::kTrailingCharacters);
    }
    return {};
  }

  // Same scheme as parse_array, with a key and a colon before each value. Outside tree style the
  // members keep their text order and repeated keys stay in, which lets the record reader report a
  // duplicate.
  JsonStatus parse_object(Value& out) {
    TREVANOKE_TRY(enter());
    std::size_t first = i_;
    uint32_t first_line = line_;
    std::size_t first_line_start = line_start_;
    ++i_;  // '{'
    Object members;
    skip_whitespace();
    if (i_ < n_ && p_[i_] == '}') {
      ++i_;
    } else {
      while (true) {
        skip_whitespace();
        if (i_ >= n_) return std::unexpected(peek_error(kEofObject));
        if (p_[i_] != '"') return std::unexpected(peek_error(kKeyMustBeString));
        members.emplace_back();
        Member& m = members.back();
        TREVANOKE_TRY(parse_string(m.key));
        // i_ is just past the closing quote, so this is the column of that quote. Messages about
        // unknown or duplicate fields use it.
        if (!tree_) m.key_end = at_byte(i_ - 1);
        skip_whitespace();
        if (i_ >= n_) return std::unexpected(peek_error(kEofObject));
        if (p_[i_] != ':') return std::unexpected(peek_error(kExpectedColon));
        ++i_;
        TREVANOKE_TRY(parse_value(m.value));
        skip_whitespace();
        if (i_ >= n_) return std::unexpected(peek_error(kEofObject));
        char c = p_[i_];
        if (c == '}') {
          ++i_;
          break;
        }
        if (c != ',') return std::unexpected(peek_error(kExpectedObjectCommaOrEnd));
        ++i_;
        skip_whitespace();
        // Without this check the `}` of `{"a":1,}` would be reported at the top of the loop as a
        // key that is not a string.
        if (i_ < n_ && p_[i_] == '}') return std::unexpected(peek_error(kTrailingComma));
      }
    }
    ++remaining_depth_;
    if (tree_) sort_and_keep_last(members);
    out = Value::object(std::move(members));
    if (!tree_) {
      out.set_positions(Position{first_line, static_cast<uint32_t>(first - first_line_start + 1)},
                        at_byte(i_ - 1));
    }
    return {};
  }

  // A map-like object: entries sorted by key bytes, a repeated key keeping its last value.
  static void sort_and_keep_last(Object& members) {
    // Fewer than two members are already sorted and unique.
    if (members.size() < 2) return;
    bool sorted_unique = true;
    for (std::size_t k = 1; k < members.size(); ++k) {
      // Strictly ascending keys prove order and uniqueness at once, so input that is already
      // sorted skips the sort.
      if (!(members[k - 1].key < members[k].key)) {
        sorted_unique = false;
        break;
      }
    }
    if (sorted_unique) return;
    // The sort must be stable: equal keys have to keep their text order for the last one to win.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    std::size_t w = 0;
    for (std::size_t r = 0; r < members.size(); ++r) {
      // Drops an entry when the next one has the same key. b:1, a:2, b:3 sorts to a:2, b:1, b:3
      // and leaves a:2, b:3.
      if (r + 1 < members.size() && members[r + 1].key == members[r].key) continue;
      // The test avoids moving a member onto itself while nothing has been dropped yet.
      if (w != r) members[w] = std::move(members[r]);
      ++w;
    }
    members.resize(w);
  }

  // Reads exactly four hex digits, so the result lies in 0 to 0xFFFF. On failure i_ stays on the
  // byte that was refused.
  JsonStatus parse_hex4(uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= n_) return std::unexpected(peek_error(kEofString));
      int h = hex_value(p_[i_]);
      if (h < 0) return std::unexpected(peek_error(kInvalidEscape));
      out = out * 16 + static_cast<uint32_t>(h);
      ++i_;
    }
    return {};
  }

  JsonStatus parse_escape(std::string& out) {
    // p_[i_] is the byte after the backslash.
    if (i_ >= n_) return std::unexpected(peek_error(kEofString));
    char c = p_[i_++];
    switch (c) {
      case '"':
        out.push_back('"');
        return {};
      case '\\':
        out.push_back('\\');
        return {};
      case '/':
        out.push_back('/');
        return {};
      case 'b':
        out.push_back('\b');
        return {};
      case 'f':
        out.push_back('\f');
        return {};
      case 'n':
        out.push_back('\n');
        return {};
      case 'r':
        out.push_back('\r');
        return {};
      case 't':
        out.push_back('\t');
        return {};
      case 'u': {
        uint32_t cp = 0;
        TREVANOKE_TRY(parse_hex4(cp));
        // A trailing surrogate cannot come first. All four digits are consumed by now, so the
        // error names the last of them.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error_here(kInvalidCodePoint));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ + 1 >= n_ || p_[i_] != '\\' || p_[i_ + 1] != 'u') {
            if (i_ >= n_) return std::unexpected(peek_error(kEofString));
            return std::unexpected(peek_error(kUnexpectedEndOfHexEscape));
          }
          i_ += 2;
          uint32_t low = 0;
          TREVANOKE_TRY(parse_hex4(low));
          if (low < 0xDC00 || low > 0xDFFF) {
            return std::unexpected(error_here(kLoneLeadingSurrogate));
          }
          // Each half carries 10 bits. For D83D and DE00: 0x3D shifted by 10 is 0xF400, the low
          // half gives 0x200, and adding 0x10000 makes 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        return {};
      }
      default:
        // Steps back onto the unknown escape letter so that the error points at it and not at the
        // byte after.
        --i_;
        return std::unexpected(at_error(i_, kInvalidEscape));
    }
  }

  JsonError at_error(std::size_t byte, std::string_view message) const {
    return JsonError{JsonErrorKind::kSyntax, std::string(message), at_byte(byte)};
  }

  // p_[i_] is the opening quote. Leaves i_ after the closing quote.
  JsonStatus parse_string(std::string& out) {
    ++i_;
    // The caller's string is reused, so old content has to go before the first run is appended.
    out.clear();
    while (true) {
      std::size_t run = i_;
      // Fast scan over plain ASCII.
      while (i_ < n_) {
        unsigned char c = static_cast<unsigned char>(p_[i_]);
        // These bytes end a run: the quote, the backslash, control characters, and the first byte
        // of a multi-byte sequence. Everything before them is appended in one piece.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(p_ + run, i_ - run);
      if (i_ >= n_) return std::unexpected(peek_error(kEofString));
      unsigned char c = static_cast<unsigned char>(p_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c == '\\') {
        ++i_;
        TREVANOKE_TRY(parse_escape(out));
        continue;
      }
      if (c < 0x20) return std::unexpected(at_error(i_, kControlCharacter));
      // Text outside ASCII is checked one character at a time and copied unchanged, so strings in
      // the tree hold valid UTF-8.
      const Utf8Step step = decode_utf8(std::string_view(p_, n_), i_);
      if (!step.valid) return std::unexpected(at_error(i_, kInvalidCodePoint));
      out.append(p_ + i_, step.length);
      i_ += step.length;
    }
  }

  // Walks the number grammar by hand and gathers the integer part as it goes. Plain integers that
  // fit become integer values. Fractions, exponents and oversized integers go to from_chars over
  // the same bytes.
  JsonStatus parse_number(Value& out) {
    std::size_t first = i_;
    bool negative = false;
    if (p_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= n_) return std::unexpected(peek_error(kEofValue));
    char c = p_[i_];
    if (c < '0' || c > '9') return std::unexpected(peek_error(kInvalidNumber));
    uint64_t significand = 0;
    bool overflow = false;
    if (c == '0') {
      ++i_;
      // A leading zero stands alone: `01` is refused at the `1`, while `0`, `0.5` and `0e1` pass.
      if (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') {
        return std::unexpected(peek_error(kInvalidNumber));
      }
    } else {
      while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') {
        uint64_t d = static_cast<uint64_t>(p_[i_] - '0');
        // Tests before multiplying whether the next digit still fits in 64 bits. For
        // 18446744073709551615 the last step compares 1844674407370955161 with the same limit and
        // passes; a final 6 lowers the limit by one and sets the flag. The wrapped significand is
        // then never used.
        if (significand > (UINT64_MAX - d) / 10) overflow = true;
        significand = significand * 10 + d;
        ++i_;
      }
    }
    bool is_float = overflow;
    if (i_ < n_ && p_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= n_) return std::unexpected(peek_error(kEofValue));
      if (p_[i_] < '0' || p_[i_] > '9') return std::unexpected(peek_error(kInvalidNumber));
      while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
      if (i_ >= n_) return std::unexpected(peek_error(kEofValue));
      if (p_[i_] < '0' || p_[i_] > '9') return std::unexpected(peek_error(kInvalidNumber));
      while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
    }
    if (!is_float) {
      if (!negative) {
        out = Value::unsigned_integer(significand);
        return {};
      }
      // An integer zero has no sign, so `-0` is kept as the float -0.0.
      if (significand == 0) {
        out = Value::number(-0.0);
        return {};
      }
      // The negative range reaches one further than the positive. For 2^63 the unsigned
      // subtraction wraps to the bit pattern of INT64_MIN, without negating a signed value that
      // does not exist.
      if (significand <= static_cast<uint64_t>(INT64_MAX) + 1) {
        out = Value::signed_integer(static_cast<int64_t>(0 - significand));
        return {};
      }
      // A negative integer beyond 64 bits reads as a float.
    }
    double d = 0.0;
    auto res = std::from_chars(p_ + first, p_ + i_, d);
    // from_chars gives the same code for too large and too small and leaves d unset, so the text
    // itself has to tell which it was. `1e400` is an error; `1e-400` reads as zero with its sign
    // kept.
    if (res.ec == std::errc::result_out_of_range) {
      if (decimal_magnitude(first) > 0) return std::unexpected(error_here(kNumberOutOfRange));
      d = negative ? -0.0 : 0.0;  // underflow
    } else if (res.ec != std::errc() || res.ptr != p_ + i_) {
      return std::unexpected(error_here(kInvalidNumber));
    }
    out = Value::number(d);
    return {};
  }

  // Rough decimal exponent of the number text from first to i_ (positive: huge, negative:
  // tiny), used only to tell overflow from underflow.
  long decimal_magnitude(std::size_t first) const {
    std::size_t k = first;
    if (p_[k] == '-') ++k;
    long int_digits = 0;
    bool leading = true;
    long leading_frac_zeros = 0;
    while (k < i_ && p_[k] >= '0' && p_[k] <= '9') {
      if (!(leading && p_[k] == '0')) {
        leading = false;
        ++int_digits;
      }
      ++k;
    }
    if (k < i_ && p_[k] == '.') {
      ++k;
      while (k < i_ && p_[k] >= '0' && p_[k] <= '9') {
        // Counts the zeros between the point and the first nonzero digit, and only when the
        // integer part is zero: 0.0012 gives 2.
        if (int_digits == 0 && leading && p_[k] == '0')
          ++leading_frac_zeros;
        else
          leading = false;
        ++k;
      }
    }
    long exponent = 0;
    if (k < i_ && (p_[k] == 'e' || p_[k] == 'E')) {
      ++k;
      bool neg = false;
      if (k < i_ && (p_[k] == '+' || p_[k] == '-')) neg = p_[k++] == '-';
      while (k < i_ && p_[k] >= '0' && p_[k] <= '9') {
        // Stops growing once the value is far beyond any double, so a very long exponent cannot
        // overflow the long.
        if (exponent < 100000000) exponent = exponent * 10 + (p_[k] - '0');
        ++k;
      }
      if (neg) exponent = -exponent;
    }
    // `1e400` gives 1 + 400 = 401 and `0.001e-400` gives -2 - 400 = -402. Only the sign matters to
    // the caller.
    return (int_digits > 0 ? int_digits : -leading_frac_zeros) + exponent;
  }

  const char* p_;
  std::size_t n_;
  // Index of the next unread byte. It never passes n_, and most errors take their column from it.
  std::size_t i_ = 0;
  uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  // Levels still open to enter() plus one, since reaching 0 is the refusal.
  uint32_t remaining_depth_;
  bool tree_;
};

}  // namespace

JsonResult<Value> parse(std::string_view text, const ParseOptions& options) {
  // enter() decrements before it compares, so a start value of 0 would wrap around and lift the
  // limit altogether.
  if (options.max_depth == 0) {
    return std::unexpected(
        JsonError{JsonErrorKind::kSyntax, std::string(kRecursionLimit), Position{1, 0}});
  }
  Parser parser(text, options);
  return parser.parse_document();
}

}  // namespace trevanoke::base::json
