/*
 * Checks the text helpers for UTF-8, white space, control characters, ASCII case and number
 * parsing against tables of inputs with expected results, and sweeps the small domains in full.
 * Sign and rounding are compared as bit patterns, because == cannot tell -0.0 from 0.0. Refusals
 * are compared by exact message, so a change of wording in the parsers breaks these tests. The
 * lossy decoding test reads its output back through decode_utf8, so a fault in that decoder shows
 * up there too.
 */
#include "trevanoke/base/text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace trevanoke::base {
namespace {

// The code points of a UTF-8 text (which must be well formed).
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8(text, i);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one. After a failure the walk goes on by the step's length.
    EXPECT_TRUE(step.valid);
    out.push_back(step.code_point);
    i += step.length;
  }
  return out;
}

// The same code point stands for replaced bytes and for a U+FFFD that was really in the input, so
// the row EF BF BD expects it from well-formed text.
constexpr char32_t R = kReplacementCharacter;

// In the first row, F1 80 80 is cut short by E1, E1 80 by C2, and C2 by the letter b, which gives
// three marks for six bytes. The later 80 and 80 BF cannot start a sequence, so each of those
// bytes gets a mark of its own.
TEST(Text, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    // A std::string rather than a char pointer, so that the row with an embedded NUL keeps its
    // three bytes.
    std::string bytes;
    std::vector<char32_t> expected;
  };
  const Case cases[] = {
      // The example of the Unicode standard's U+FFFD substitution section.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       {'a', R, R, R, 'b', R, 'c', R, R, 'd'}},
      // Overlong forms: the lead byte cannot start them, so every byte stands alone.
      {"\xC0\xAF", {R, R}},
      {"\xE0\x80\xAF", {R, R, R}},
      {"\xF0\x8F\xBF\xBF", {R, R, R, R}},
      // A surrogate and a value above U+10FFFF.
      {"\xED\xA0\x80", {R, R, R}},
      {"\xF4\x90\x80\x80", {R, R, R, R}},
      // Truncated sequences are one subpart each, also at the end of the text.
      {"\xF0\x9F\x98", {R}},
      {"\xE2\x82", {R}},
      {"\xE2\x82"
       "x",
       {R, 'x'}},
      {"\xC2\x41", {R, 'A'}},
      {"\xE1\x80\x41", {R, 'A'}},
      {"\xF1\x80\x80\x41", {R, 'A'}},
      // Bytes that never start a sequence.
      {"\x80", {R}},
      {"\xF5\x80", {R, R}},
      {"\xFF\xFE", {R, R}},
      // Well-formed boundaries stay as they are.
      {"\xE0\xA0\x80", {0x800}},
      {"\xED\x9F\xBF", {0xD7FF}},
      {"\xEE\x80\x80", {0xE000}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\xF4\x8F\xBF\xBF", {0x10FFFF}},
      {"\xEF\xBF\xBD", {R}},
      {std::string("a\0b", 3), {'a', 0, 'b'}},
      {"", {}},
  };
  for (const Case& c : cases) {
    const std::string out = utf8_lossy(c.bytes);
    // Comes before code_points, which needs well-formed text.
    EXPECT_TRUE(is_valid_utf8(out));
    EXPECT_EQ(code_points(out), c.expected) << testing::PrintToString(c.bytes);
  }
  // Validation must refuse what the decoder would replace: an encoded surrogate, and a sequence
  // cut off by the end of the text.
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
  EXPECT_FALSE(is_valid_utf8("abc\xE2\x82"));
  EXPECT_TRUE(is_valid_utf8("Caf\xC3\xA9"));
}

TEST(Text, EveryScalarValueRoundTripsAndNoSurrogateDecodes) {
  std::string s;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // append_utf8 adds to what is there, so the reused string has to be emptied for each code
    // point.
    s.clear();
    append_utf8(s, c);
    const Utf8Step step = decode_utf8(s, 0);
    if (c >= 0xD800 && c <= 0xDFFF) {
      // Surrogates are encoded as U+FFFD, so the step decoded above is valid but does not give
      // back c; the checks below would fail for them.
      ASSERT_EQ(s, "\xEF\xBF\xBD") << std::hex << static_cast<uint32_t>(c);
      continue;
    }
    ASSERT_TRUE(step.valid) << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(step.code_point, c);
    // The decoder must take all the bytes the encoder wrote, so an encoding is exactly one
    // sequence.
    ASSERT_EQ(step.length, s.size());
    ASSERT_EQ(utf8_lossy(s), s);
  }
  // Every two-byte string either decodes as written or comes out as valid UTF-8 with U+FFFD.
  for (int a = 0; a < 256; ++a) {
    // All 65536 pairs: C3 A9 is well formed and must come back unchanged, while C3 41 must come
    // out as U+FFFD followed by A.
    for (int b = 0; b < 256; ++b) {
      const std::string in{static_cast<char>(a), static_cast<char>(b)};
      const std::string out = utf8_lossy(in);
      ASSERT_TRUE(is_valid_utf8(out));
      if (is_valid_utf8(in)) {
        ASSERT_EQ(out, in);
      }
    }
  }
}

TEST(Text, WhiteSpaceIsTheFullUnicodeProperty) {
  // U+2000, U+2005 and U+200A stand for the whole run U+2000 to U+200A. With its 11 members in
  // place of these 3, the 17 entries make up the 25 counted below.
  const std::vector<char32_t> white = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,
                                       0x85,   0xA0,   0x1680, 0x2000, 0x2005, 0x200A,
                                       0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  int count = 0;
  // Each bool adds 0 or 1, so the total catches extra code points that the list above would not
  // reveal.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) count += is_white_space(c);
  EXPECT_EQ(count, 25);  // the property has 25 code points
  // Look-alikes that are not White_Space.
  for (char32_t c : {0x00u, 0x08u, 0x0Eu, 0x1Cu, 0x1Fu, 0x200Bu, 0x180Eu, 0xFEFFu, 0x2060u}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(Text, TrimAndSplitUseUnicodeWhiteSpace) {
  // U+3000 ideographic space, U+00A0 no-break space, U+2028 line separator, U+0085 next line.
  const std::string ideo = "\xE3\x80\x80";
  const std::string nbsp = "\xC2\xA0";
  const std::string ls = "\xE2\x80\xA8";
  const std::string nel = "\xC2\x85";
  // Only the ends are trimmed: the no-break space between EOS and R5 stays, although it is white
  // space itself.
  EXPECT_EQ(trim(ideo + " \t Canon EOS" + nbsp + "R5\r\n" + ls + nel), "Canon EOS" + nbsp + "R5");
  EXPECT_EQ(trim_start("  a b  "), "a b  ");
  EXPECT_EQ(trim_end("  a b  "), "  a b");
  EXPECT_EQ(trim(" \t\n "), "");
  EXPECT_EQ(trim(""), "");
  // U+200B zero width space and U+FEFF are not white space; ill-formed bytes stop the trim, and a
  // trailing continuation byte is never read as part of a space.
  EXPECT_EQ(trim("\xE2\x80\x8B"
                 "a"),
            "\xE2\x80\x8B"
            "a");
  // The ill-formed byte counts as text, so trimming stops at it from both sides.
  EXPECT_EQ(trim(" \xFF "), "\xFF");
  // E3 80 is the beginning of U+3000 without its last byte, and must not be taken for the space.
  EXPECT_EQ(trim_end("a\xE3\x80"), "a\xE3\x80");
  EXPECT_EQ(trim_end("a\x80\x80"), "a\x80\x80");

  using V = std::vector<std::string_view>;
  // A run of mixed white space separates once and leaves no empty pieces. The parentheses keep the
  // preprocessor from splitting the braced list at its commas into more macro arguments.
  EXPECT_EQ(split_white_space("  1 2\t\t3" + ideo + "4" + nbsp), (V{"1", "2", "3", "4"}));
  EXPECT_EQ(split_white_space(""), V{});
  EXPECT_EQ(split_white_space(" \n "), V{});
  EXPECT_EQ(split_white_space("one"), V{"one"});
  // An ill-formed byte belongs to the piece it touches and does not separate.
  EXPECT_EQ(split_white_space("a\xFF b"), (V{"a\xFF", "b"}));
}

TEST(Text, ControlCharactersAreC0AndC1) {
  // The sweep goes past U+009F, so both edges of the upper range are covered: U+007E and U+00A0
  // must be refused, U+007F and U+009F accepted.
  for (char32_t c = 0; c < 0x200; ++c) {
    EXPECT_EQ(is_control(c), c <= 0x1F || (c >= 0x7F && c <= 0x9F))
        << std::hex << static_cast<uint32_t>(c);
  }
  EXPECT_FALSE(is_control(0x200B));
  EXPECT_FALSE(is_control(0x2028));
  EXPECT_TRUE(has_control_character("tab\there"));
  // C2 9F decodes to U+009F, the last C1 control; C2 A0 below is U+00A0, the first code point
  // after them.
  EXPECT_TRUE(has_control_character("c1 \xC2\x9F"));
  EXPECT_TRUE(has_control_character("del \x7F"));
  EXPECT_FALSE(has_control_character("plain \xC2\xA0 text"));
  // A lone C1 byte is ill-formed, not a control character.
  EXPECT_FALSE(has_control_character("\x85"));
}

TEST(Text, AsciiCaseHelpers) {
  // The two bytes of the accented capital pass through unchanged, as only A to Z are folded.
  EXPECT_EQ(ascii_lowercase("IMG_1.CR3 \xC3\x89"), "img_1.cr3 \xC3\x89");
  EXPECT_EQ(ascii_uppercase("Nikon z8"), "NIKON Z8");
  EXPECT_TRUE(equals_ignore_ascii_case("NeF", "nef"));
  // A prefix is not a match; the lengths must agree.
  EXPECT_FALSE(equals_ignore_ascii_case("nef", "ne"));
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));  // only ASCII folds
}

// Exposes the sign of zero and lets neighbouring values be counted: bits(1.0f) + 1 is the next
// float above 1.
uint32_t bits(float f) {
  return std::bit_cast<uint32_t>(f);
}
uint64_t bits(double d) {
  return std::bit_cast<uint64_t>(d);
}

TEST(Text, FloatsAcceptTheStandardGrammar) {
  struct Case {
    const char* text;
    double value;
  };
  const Case cases[] = {
      {"0", 0.0},     {"+1", 1.0},         {"-2.5", -2.5},  {"1.", 1.0},
      {".5", 0.5},    {"-.5", -0.5},       {"1e3", 1000.0}, {"1E+3", 1000.0},
      {"25e-1", 2.5}, {"0001.2500", 1.25}, {"1.5E-0", 1.5}, {"123456789", 123456789.0},
  };
  for (const Case& c : cases) {
    auto d = parse_f64(c.text);
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(*d, c.value) << c.text;
    auto f = parse_f32(c.text);
    ASSERT_TRUE(f.has_value()) << c.text;
    // Every value in the table is exact as a double, so the cast rounds just once. 123456789 is
    // not exact as a float and becomes 123456792 on both sides.
    EXPECT_EQ(*f, static_cast<float>(c.value)) << c.text;
  }
  // Signed zero keeps its sign.
  EXPECT_EQ(bits(*parse_f64("-0")), bits(-0.0));
  EXPECT_EQ(bits(*parse_f32("-0.0e5")), bits(-0.0f));
}

TEST(Text, FloatWordsInAnyCase) {
  for (const char* t : {"inf", "INF", "Infinity", "+infinity", "iNfInItY"}) {
    auto d = parse_f64(t);
    ASSERT_TRUE(d.has_value()) << t;
    EXPECT_EQ(*d, std::numeric_limits<double>::infinity()) << t;
  }
  EXPECT_EQ(*parse_f32("-Inf"), -std::numeric_limits<float>::infinity());
  for (const char* t : {"nan", "NaN", "+NAN", "-nan"}) {
    auto f = parse_f32(t);
    ASSERT_TRUE(f.has_value()) << t;
    EXPECT_TRUE(std::isnan(*f)) << t;
    // A NaN is unequal even to itself, so it needs isnan instead of EXPECT_EQ.
    EXPECT_TRUE(std::isnan(*parse_f64(t))) << t;
  }
  // The minus sign is kept on a NaN too, in its sign bit.
  EXPECT_TRUE(std::signbit(*parse_f64("-nan")));
}

TEST(Text, FloatRefusals) {
  // Empty text has a message of its own; a lone sign or any other bad text gets the general one.
  EXPECT_EQ(parse_f64("").error().message, "cannot parse float from empty string");
  EXPECT_EQ(parse_f32("").error().kind, ErrorKind::kInvalid);
  // The rows cover missing digits, an exponent without digits, surrounding spaces, doubled signs,
  // hexadecimal, separators, near misses of the words, and a full-width digit one (EF BC 91).
  for (const char* t :
       {"+",  "-",   ".",    "e5",    ".e5",          "1e",    "1e+",    "1.5e-",   " 1",
        "1 ", "+-1", "--1",  "0x10",  "1,5",          "1_000", "nan(1)", "infinit", "infinityy",
        "in", "na",  "1..2", "1.2.3", "\xEF\xBC\x91", "1e5.5", "e",      "+.e1"}) {
    auto d = parse_f64(t);
    ASSERT_FALSE(d.has_value()) << t;
    EXPECT_EQ(d.error().message, "invalid float literal") << t;
    EXPECT_EQ(d.error().kind, ErrorKind::kInvalid);
    EXPECT_FALSE(parse_f32(t).has_value()) << t;
  }
}

TEST(Text, FloatsAreCorrectlyRounded) {
  // Halfway between 1 + 2^-23 and 1 + 2^-22: ties to even goes up; just below goes down.
  EXPECT_EQ(bits(*parse_f32("1.000000178813934326171875")), bits(1.0f) + 2);
  // The text lies just under the tie at 1 + 1.5 * 2^-23, so the digits at its far end decide;
  // dropping them would round up to the neighbour.
  EXPECT_EQ(bits(*parse_f32("1.00000017881393432617187499")), bits(1.0f) + 1);
  // Parsed as f32 directly, not through f64 (which would round twice).
  EXPECT_EQ(*parse_f32("1.00000005960464477539062500001"), std::nextafter(1.0f, 2.0f));
  // 2^53 + 1 lies halfway between two doubles, and the tie goes to the even one, 2^53.
  EXPECT_EQ(*parse_f64("9007199254740993"), 9007199254740992.0);
  // Lies between the largest subnormal and the smallest normal double, slightly nearer the
  // subnormal.
  EXPECT_EQ(*parse_f64("2.2250738585072011e-308"), 2.2250738585072009e-308);
  EXPECT_EQ(*parse_f64("0.1"), 0.1);
  EXPECT_EQ(*parse_f32("0.1"), 0.1f);
  EXPECT_EQ(*parse_f64("3.141592653589793238462643383279502884197169399375105820974944592307"),
            3.141592653589793);
  // Subnormals.
  EXPECT_EQ(*parse_f64("4.9e-324"), std::numeric_limits<double>::denorm_min());
  // The smallest float is about 1.4e-45. 1e-45 is more than half of it and rounds up, while 1e-46
  // in the next test is less than half and becomes zero.
  EXPECT_EQ(*parse_f32("1e-45"), std::numeric_limits<float>::denorm_min());
}

TEST(Text, FloatsBeyondTheRangeBecomeInfinityOrZero) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(*parse_f64("1e400"), inf);
  EXPECT_EQ(*parse_f64("-1e400"), -inf);
  // The exponent alone does not decide: 0.001e312 is 1e309, above the largest double, and
  // 1000e-330 below is 1e-327, under half the smallest one.
  EXPECT_EQ(*parse_f64("0.001e312"), inf);
  // The exponent does not fit 64 bits, so it must be capped while it is read and not wrap around.
  EXPECT_EQ(*parse_f64("1e99999999999999999999"), inf);
  EXPECT_EQ(*parse_f64("1.7976931348623157e308"), std::numeric_limits<double>::max());
  EXPECT_EQ(*parse_f64("1e-400"), 0.0);
  EXPECT_EQ(bits(*parse_f64("-1e-400")), bits(-0.0));
  EXPECT_EQ(*parse_f64("1000e-330"), 0.0);
  // A zero stays zero however large its exponent is.
  EXPECT_EQ(*parse_f64("0e99999"), 0.0);
  // The largest float is about 3.40282347e38 and rounding reaches infinity from about
  // 3.40282357e38, so this text overflows and the next one rounds to the maximum.
  EXPECT_EQ(*parse_f32("3.4028236e38"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(*parse_f32("3.4028235e38"), std::numeric_limits<float>::max());
  EXPECT_EQ(*parse_f32("1e-46"), 0.0f);
  EXPECT_EQ(*parse_f32("1e39"), std::numeric_limits<float>::infinity());
}

TEST(Text, IntegersOfEveryWidth) {
  EXPECT_EQ(*parse_int<uint8_t>("255"), 255);
  // Leading zeros do not count towards the width of the type.
  EXPECT_EQ(*parse_int<uint8_t>("+0000255"), 255);
  EXPECT_EQ(*parse_int<int8_t>("-128"), -128);
  EXPECT_EQ(*parse_int<int8_t>("127"), 127);
  EXPECT_EQ(*parse_int<int16_t>("-32768"), -32768);
  EXPECT_EQ(*parse_int<uint16_t>("65535"), 65535);
  EXPECT_EQ(*parse_int<int32_t>("-2147483648"), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(*parse_int<uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(*parse_int<int64_t>("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*parse_int<int64_t>("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(*parse_int<uint64_t>("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*parse_int<int32_t>("-0"), 0);
  // Where int64_t is long, long long is still a separate type, and the template must accept it as
  // well.
  EXPECT_EQ(*parse_int<long long>("-17"), -17);
  // Every value of the 8- and 16-bit types round-trips.
  for (int v = -128; v <= 127; ++v) ASSERT_EQ(*parse_int<int8_t>(std::to_string(v)), v);
  for (int v = 0; v <= 65535; ++v) ASSERT_EQ(*parse_int<uint16_t>(std::to_string(v)), v);
  // Steps of 7 take a sample of the signed range.
  for (int v = -32768; v <= 32767; v += 7) ASSERT_EQ(*parse_int<int16_t>(std::to_string(v)), v);
}

TEST(Text, IntegerErrorsComeInReadingOrder) {
  struct Case {
    const char* text;
    std::string_view message;
  };
  // Generic, because each width has its own result type. A failed ASSERT leaves only the lambda,
  // so the remaining cases still run.
  auto check = [](auto parsed, const Case& c) {
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().message, c.message) << c.text;
  };
  // For "999x", 99 fits but the third 9 makes 999, over 255, before the x is reached; for "2x99"
  // the x is met while the value is still 2.
  const Case u8_cases[] = {
      {"", kIntEmptyMessage},
      {"+", kIntInvalidDigitMessage},
      {"-", kIntInvalidDigitMessage},
      {"-0", kIntInvalidDigitMessage},  // no minus sign for unsigned types
      {"-1", kIntInvalidDigitMessage},
      {" 1", kIntInvalidDigitMessage},
      {"1 ", kIntInvalidDigitMessage},
      {"++1", kIntInvalidDigitMessage},
      {"1.0", kIntInvalidDigitMessage},
      {"0x1", kIntInvalidDigitMessage},
      {"\xD9\xA1", kIntInvalidDigitMessage},  // ARABIC-INDIC DIGIT ONE
      {"256", kIntTooLargeMessage},
      {"1000", kIntTooLargeMessage},
      {"999x", kIntTooLargeMessage},  // the overflow comes before the bad digit
      {"2x99", kIntInvalidDigitMessage},
  };
  for (const Case& c : u8_cases) check(parse_int<uint8_t>(c.text), c);
  // With a minus sign an overflow is reported as too small, without one as too large. -129 and 128
  // are the first values outside on either side.
  const Case i8_cases[] = {
      {"-129", kIntTooSmallMessage},    {"128", kIntTooLargeMessage},
      {"-1000", kIntTooSmallMessage},   {"+-1", kIntInvalidDigitMessage},
      {"-+1", kIntInvalidDigitMessage},
  };
  for (const Case& c : i8_cases) check(parse_int<int8_t>(c.text), c);
  // From here each text is one past a limit of its type.
  check(parse_int<int64_t>("9223372036854775808"), {"9223372036854775808", kIntTooLargeMessage});
  check(parse_int<int64_t>("-9223372036854775809"), {"-9223372036854775809", kIntTooSmallMessage});
  check(parse_int<uint64_t>("18446744073709551616"), {"18446744073709551616", kIntTooLargeMessage});
  check(parse_int<uint32_t>("4294967296"), {"4294967296", kIntTooLargeMessage});
  check(parse_int<int32_t>("-2147483649"), {"-2147483649", kIntTooSmallMessage});
  EXPECT_EQ(parse_int<int32_t>("").error().kind, ErrorKind::kInvalid);
  EXPECT_EQ(parse_int<int32_t>("x").error().kind, ErrorKind::kInvalid);
  // Overflow has an error kind of its own, while empty text and bad digits share kInvalid.
  EXPECT_EQ(parse_int<int32_t>("99999999999").error().kind, ErrorKind::kTooLarge);
}

}  // namespace
}  // namespace trevanoke::base
