// Tests of the strict JSON parser, the writers and the typed readers with their exact texts.
#include "trevanoke/base/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace trevanoke::base::json {
namespace {

// Covers the JSON module from text to typed values and back. Text becomes a Value through parse,
// either in stream style, which keeps order, repeats and places, or in tree style, which sorts
// keys, keeps the last value and has no places. Typed readers then turn a Value into scalars,
// arrays, records or enumerations, and writers turn values into text. Failures are compared by
// their exact text, so a change of wording, line or column fails here. The parse_ok, parse_error
// and error_of helpers serve all the sections.
Value parse_ok(std::string_view text, ReadStyle style = ReadStyle::kStream) {
  ParseOptions options;
  options.style = style;
  auto r = parse(text, options);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : Value();
}

// A text that parses gives a marker instead of an error, so the caller's comparison fails and
// shows it. Every refusal must also be of the syntax kind, as type and range errors belong to the
// typed readers.
std::string parse_error(std::string_view text, ReadStyle style = ReadStyle::kStream) {
  ParseOptions options;
  options.style = style;
  auto r = parse(text, options);
  if (r) return "<parsed>";
  EXPECT_EQ(r.error().kind, JsonErrorKind::kSyntax);
  return r.error().to_string();
}

// Gives every typed reader's result one string form, so that a single table can compare readers
// with different result types.
template <class T>
std::string error_of(const JsonResult<T>& r) {
  if (r) return "<ok>";
  return r.error().to_string();
}

// ---------------------------------------------------------------------------------------------
// Parsing

TEST(JsonParse, KeepsNumberKinds) {
  // The integers sit on the edges of 64 bits. 18446744073709551615 is 2^64 - 1 and stays unsigned,
  // one more becomes a float, and so does one less than the lowest signed value.
  Value v = parse_ok(R"([0, 18446744073709551615, -1, -9223372036854775808, 1.0, 2e3, -0,
                        18446744073709551616, -9223372036854775809, 1e-400])");
  const Array& a = v.as_array();
  ASSERT_EQ(a.size(), 10u);
  EXPECT_EQ(a[0].number_kind(), NumberKind::kUnsigned);
  EXPECT_EQ(a[1].as_unsigned(), UINT64_MAX);
  EXPECT_EQ(a[2].number_kind(), NumberKind::kSigned);
  EXPECT_EQ(a[2].as_signed(), -1);
  EXPECT_EQ(a[3].as_signed(), INT64_MIN);
  EXPECT_EQ(a[4].number_kind(), NumberKind::kFloat);  // 1.0 stays a float
  EXPECT_EQ(a[5].as_double(), 2000.0);
  EXPECT_EQ(a[5].number_kind(), NumberKind::kFloat);
  EXPECT_EQ(a[6].number_kind(), NumberKind::kFloat);  // -0 is the float -0.0
  // The sign bit is tested because -0.0 == 0.0 is true and would hide a lost sign.
  EXPECT_TRUE(std::signbit(a[6].as_double()));
  EXPECT_EQ(a[7].number_kind(), NumberKind::kFloat);  // beyond 64 bits
  EXPECT_EQ(a[7].as_double(), 18446744073709551616.0);
  EXPECT_EQ(a[8].number_kind(), NumberKind::kFloat);
  EXPECT_EQ(a[9].as_double(), 0.0);  // underflow reads as zero
}

TEST(JsonParse, ReadsDoublesCorrectlyRounded) {
  // The compiler rounds the same literal, so equality here means the parser picked the nearest
  // double.
  EXPECT_EQ(parse_ok("0.1").as_double(), 0.1);
  // The smallest normal double, the largest finite one and the smallest subnormal follow, where a
  // parser that scales by powers of ten tends to be off by one step.
  EXPECT_EQ(parse_ok("2.2250738585072014e-308").as_double(), 2.2250738585072014e-308);
  EXPECT_EQ(parse_ok("1.7976931348623157e308").as_double(), 1.7976931348623157e308);
  EXPECT_EQ(parse_ok("4.9e-324").as_double(), 4.9e-324);
  EXPECT_EQ(parse_ok("123456789012345678901234567890").as_double(),
            123456789012345678901234567890.0);
}

TEST(JsonParse, DecodesStrings) {
  Value v = parse_ok(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20AC", "\ud83d\ude00", "é€😀"])");
  const Array& a = v.as_array();
  EXPECT_EQ(a[0].as_string(), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(a[2].as_string(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(a[3].as_string(), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // The expected string is built with a length, since a plain literal would end at the zero byte.
  EXPECT_EQ(parse_ok(R"("\u0000")").as_string(), std::string(1, '\0'));
}

TEST(JsonParse, SyntaxErrorsNameTheFaultAndPlace) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"a\":1}{}", "trailing characters at line 1 column 8"},
      {"{\n  \"a\": 1\n}\n\n  2", "trailing characters at line 5 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[x]", "expected value at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\xC3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},          // overlong
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},      // surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // > U+10FFFF
      {"[1,\r\n 2] x", "trailing characters at line 2 column 5"},  // lines count line feeds
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},     // no BOM
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.error) << c.text;
    // The value-tree style reports syntax errors alike.
    EXPECT_EQ(parse_error(c.text, ReadStyle::kTree), c.error) << c.text;
  }
}

TEST(JsonParse, LimitsNesting) {
  // 127 levels pass, and the 128th opening bracket is refused as soon as it is met, so the error
  // column is 128.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).has_value());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each round adds five characters, so the 128th brace stands at 127 * 5 + 1 = 636. Objects count
  // towards the limit just as arrays do.
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
  // Far deeper input fails the same way without exhausting the stack.
  EXPECT_EQ(parse_error(std::string(1000000, '[')),
            "recursion limit exceeded at line 1 column 128");
  ParseOptions shallow;
  // The limit itself is already too deep: with 3, two levels pass and three fail, which matches
  // the default behaviour above.
  shallow.max_depth = 3;
  EXPECT_TRUE(parse("[[1]]", shallow).has_value());
  EXPECT_FALSE(parse("[[[1]]]", shallow).has_value());
}

TEST(JsonParse, StreamStyleKeepsOrderRepeatsAndPlaces) {
  // The line breaks inside the text make the places differ in line as well as in column.
  Value v = parse_ok("{\"b\": 1,\n \"a\": [true, \"x\"],\n \"b\": 2}");
  const Object& o = v.as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].key, "b");
  EXPECT_EQ(v.find("b")->as_unsigned(), 2u);  // find gives the last entry
  EXPECT_EQ(v.start(), (Position{1, 1}));
  EXPECT_EQ(v.end(), (Position{3, 8}));
  // The place of a key is its closing quote, which is where duplicate and unknown field errors
  // point.
  EXPECT_EQ(o[1].key_end, (Position{2, 4}));
  EXPECT_EQ(o[1].value.start(), (Position{2, 7}));
  EXPECT_EQ(o[1].value.end(), (Position{2, 17}));
  EXPECT_EQ(o[1].value.as_array()[1].start(), (Position{2, 14}));
  EXPECT_EQ(o[1].value.as_array()[1].end(), (Position{2, 16}));
}

TEST(JsonParse, TreeStyleSortsKeysAndKeepsTheLastValue) {
  // The repeated b and z are there to be merged. The sort compares decoded keys, so the escaped
  // key counts as the bytes C3 A9 and comes last.
  Value v = parse_ok(R"({"b": 1, "\u00e9": 0, "a": {"z": 1, "y": 2, "z": 3}, "b": 2, "Z": 9})",
                     ReadStyle::kTree);
  const Object& o = v.as_object();
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[0].key, "Z");  // byte order: upper case first, then lower, then non-ASCII
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].key, "b");
  EXPECT_EQ(o[2].value.as_unsigned(), 2u);
  EXPECT_EQ(o[3].key, "\xC3\xA9");
  const Object& inner = o[1].value.as_object();
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner[0].key, "y");
  EXPECT_EQ(inner[1].value.as_unsigned(), 3u);
  // Errors read from such a tree therefore end without a line and column.
  EXPECT_FALSE(v.start().known());
}

TEST(JsonParse, ValueEditingHelpers) {
  Value v = parse_ok(R"({"a": 1, "b": 2, "a": 3})");
  // One call removes both entries named a, so the second call finds nothing and returns false.
  EXPECT_TRUE(v.erase("a"));
  EXPECT_FALSE(v.erase("a"));
  EXPECT_EQ(v.find("a"), nullptr);
  EXPECT_EQ(write(v), R"({"b":2})");
  // A signed value that is not negative equals the unsigned one, so the way a number was built
  // does not matter.
  EXPECT_EQ(Value::signed_integer(5), Value::unsigned_integer(5));
  // Integers and floats stay different even when equal in size, as they are written differently: 1
  // and 1.0.
  EXPECT_NE(Value::unsigned_integer(1), Value::number(1.0));
  // One side has places and the other has none, so equality must look at content only.
  EXPECT_EQ(parse_ok("[1, {\"a\": null}]"), parse_ok("[1,{\"a\":null}]", ReadStyle::kTree));
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(JsonWrite, FormatsF32Shortest) {
  struct Case {
    float value;
    std::string_view text;
  };
  // The text is the shortest that reads back to the same float, with ".0" added to whole numbers
  // so that they stay floats. Plain notation covers 0.000001 up to 1000000000000.0, and 1e-7 and
  // 1e13 switch to an exponent, positive ones with a plus sign. The smallest subnormal needs one
  // digit, 1e-45. JSON has no NaN or infinity, so these become null.
  const Case cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.0f, "1.0"},
      {0.35f, "0.35"},
      {0.1f, "0.1"},
      {-2.5f, "-2.5"},
      {12.0f, "12.0"},
      {0.25f, "0.25"},
      {0.000001f, "0.000001"},
      {0.0000012f, "0.0000012"},
      {1e-7f, "1e-7"},
      {2.5e-9f, "2.5e-9"},
      {1000000000000.0f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {2.5e13f, "2.5e+13"},
      {1.5e13f, "1.5e+13"},
      {16777216.0f, "16777216.0"},
      {181.81818f, "181.81818"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
}

// The f64 form as the writer appends it.
std::string format_f64(double d) {
  std::string s;
  append_f64(s, d);
  return s;
}

// The switch to an exponent differs from the f32 form: 0.000001 is already 1e-6 here, while 1e15
// is still written out in full.
TEST(JsonWrite, FormatsF64Shortest) {
  EXPECT_EQ(format_f64(0.1), "0.1");
  EXPECT_EQ(format_f64(2.5), "2.5");
  EXPECT_EQ(format_f64(1.0), "1.0");
  EXPECT_EQ(format_f64(0.00001), "0.00001");
  EXPECT_EQ(format_f64(0.000001), "1e-6");
  EXPECT_EQ(format_f64(1e15), "1000000000000000.0");
  EXPECT_EQ(format_f64(1e16), "1e+16");
  // A float widened to double is not the double nearest 0.1, so many more digits are needed to
  // read it back exactly.
  EXPECT_EQ(format_f64(0.1f), "0.10000000149011612");
  EXPECT_EQ(format_f64(std::nan("")), "null");
}

TEST(JsonWrite, RoundTripsFloatsExactly) {
  // A fixed seed repeats the same numbers in every run. They are used as raw bit patterns, so
  // subnormals, both signs and all exponents turn up.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint32_t bits = static_cast<uint32_t>(rng());
    float f = std::bit_cast<float>(bits);
    // NaN and infinity are written as null, which read_f32 refuses, so they cannot take part.
    if (!std::isfinite(f)) continue;
    std::string text = format_f32(f);
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    auto back = read_f32(*v);
    ASSERT_TRUE(back.has_value());
    // Bits are compared and not values, since 0.0 and -0.0 compare equal.
    EXPECT_EQ(std::bit_cast<uint32_t>(*back), bits) << text;
    double d = std::bit_cast<double>((uint64_t{rng()} << 32) | rng());
    if (!std::isfinite(d)) continue;
    std::string dtext = format_f64(d);
    auto dv = parse(dtext);
    ASSERT_TRUE(dv.has_value()) << dtext;
    EXPECT_EQ(std::bit_cast<uint64_t>(dv->as_double()), std::bit_cast<uint64_t>(d)) << dtext;
  }
}

TEST(JsonWrite, EscapesStringsExactly) {
  std::string out;
  // The length 18 is given because the text holds a zero byte, where a view made from the bare
  // literal would stop.
  append_quoted(out, std::string_view("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\0e\xC3\xA9", 18));
  // Only the quote, the backslash and bytes below 0x20 are escaped, with the short form where JSON
  // has one. The slash, 0x7f and UTF-8 bytes pass through as they are.
  EXPECT_EQ(out, std::string("\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\\u0000e\xC3\xA9\""));
}

TEST(JsonWrite, CompactAndPrettyLayouts) {
  Value v = parse_ok(R"({"a": [1, -2, 2.5, true, null, "s"], "b": {}, "c": [], "d": {"e": [[]]}})");
  EXPECT_EQ(write(v), R"({"a":[1,-2,2.5,true,null,"s"],"b":{},"c":[],"d":{"e":[[]]}})");
  // Pretty form indents by two spaces per level, but an empty array or object stays on one line,
  // even when nested.
  EXPECT_EQ(write(v, Style::kPretty),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    -2,\n"
            "    2.5,\n"
            "    true,\n"
            "    null,\n"
            "    \"s\"\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"e\": [\n"
            "      []\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(write(Value::string("x")), "\"x\"");
  EXPECT_EQ(write(Value::array(), Style::kPretty), "[]");
}

// The writer puts in the commas and colons itself. The caller must pair each key with one value,
// and each begin with its end.
TEST(JsonWrite, StreamsRecordsFieldByField) {
  Writer w;
  w.begin_object();
  w.field_u64("schema", 11);
  w.field_u64("pipeline", 11);
  w.key("recipe");
  w.begin_object();
  w.field_bool("lens_builtin", true);
  // A NaN still writes its key, with null as the value, so the record keeps all its fields.
  w.field_f32("exposure", std::numeric_limits<float>::quiet_NaN());
  w.key("wb");
  w.begin_array();
  w.f32(1.0f);
  w.f32(0.5f);
  // Integers and floats may share an array: -3 gets no ".0", while 1.0f is written as 1.0.
  w.i64(-3);
  w.end_array();
  w.field_string("name", "a\"b");
  w.key("preset_settings");
  w.begin_object();
  w.end_object();
  w.end_object();
  w.end_object();
  EXPECT_EQ(w.text(), R"({"schema":11,"pipeline":11,"recipe":{"lens_builtin":true,"exposure":null,)"
                      R"("wb":[1.0,0.5,-3],"name":"a\"b","preset_settings":{}}})");
}

// ---------------------------------------------------------------------------------------------
// Typed reading: scalars

TEST(JsonRead, ScalarErrorTextsAndPlaces) {
  // Holding the reader as a function pointer lets one table mix readers of different types.
  struct Case {
    std::string_view text;
    std::string (*read)(const Value&);
    std::string_view error;
  };
  // The unary plus turns a lambda without captures into a plain function pointer.
  auto f32 = +[](const Value& v) { return error_of(read_f32(v)); };
  auto u8 = +[](const Value& v) { return error_of(read_u8(v)); };
  auto u32 = +[](const Value& v) { return error_of(read_u32(v)); };
  auto u64 = +[](const Value& v) { return error_of(read_u64(v)); };
  auto i32 = +[](const Value& v) { return error_of(read_i32(v)); };
  auto boolean = +[](const Value& v) { return error_of(read_bool(v)); };
  auto str = +[](const Value& v) { return error_of(read_string(v)); };
  const Case cases[] = {
      {R"("a")", f32, R"(invalid type: string "a", expected f32 at line 1 column 3)"},
      {R"(  "a\"b\\\n\t\u0001")", f32,
       R"(invalid type: string "a\"b\\\n\t\u{1}", expected f32 at line 1 column 20)"},
      {"null", f32, "invalid type: null, expected f32 at line 1 column 4"},
      {"true", f32, "invalid type: boolean `true`, expected f32 at line 1 column 4"},
      {"[1]", f32, "invalid type: sequence, expected f32 at line 1 column 0"},
      {"\n {}", f32, "invalid type: map, expected f32 at line 2 column 1"},
      {"300", u8, "invalid value: integer `300`, expected u8 at line 1 column 3"},
      {"-1", u32, "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"224.0", u32, "invalid type: floating point `224.0`, expected u32 at line 1 column 5"},
      {"1e3", u64, "invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
      {"2.5e20", u64, "invalid type: floating point `2.5e20`, expected u64 at line 1 column 6"},
      {"1e-7", u8, "invalid type: floating point `1e-7`, expected u8 at line 1 column 4"},
      {"2147483648", i32, "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {"5", boolean, "invalid type: integer `5`, expected a boolean at line 1 column 1"},
      {"1.5", str, "invalid type: floating point `1.5`, expected a string at line 1 column 3"},
      {"false", str, "invalid type: boolean `false`, expected a string at line 1 column 5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.read(parse_ok(c.text)), c.error) << c.text;
  }
  // Value trees carry no places.
  EXPECT_EQ(error_of(read_f32(parse_ok("null", ReadStyle::kTree))),
            "invalid type: null, expected f32");
}

TEST(JsonRead, NumbersConvert) {
  EXPECT_EQ(*read_f32(parse_ok("1")), 1.0f);
  EXPECT_EQ(*read_f32(parse_ok("-3")), -3.0f);
  EXPECT_EQ(*read_f32(parse_ok("0.1")), 0.1f);
  EXPECT_EQ(*read_f32(parse_ok("1e0")), 1.0f);
  // This is valid JSON and a finite double, so only the narrowing to float makes it infinite. By
  // contrast 1e400 exceeds a double and already fails in the parser.
  EXPECT_EQ(*read_f32(parse_ok("1e39")), std::numeric_limits<float>::infinity());
  EXPECT_EQ(*read_f32(parse_ok("-1e39")), -std::numeric_limits<float>::infinity());
  // Just above the largest float still rounds to it; from half a step on it is infinite.
  EXPECT_EQ(*read_f32(parse_ok("3.4028235e38")), std::numeric_limits<float>::max());
  // The largest float is about 3.40282347e38 and the rounding limit about 3.40282357e38. This
  // value lies below that limit and rounds down, while the next one lies above it.
  EXPECT_EQ(*read_f32(parse_ok("3.40282356e38")), std::numeric_limits<float>::max());
  EXPECT_EQ(*read_f32(parse_ok("3.4028236e38")), std::numeric_limits<float>::infinity());
  // 2^64 - 1 has no exact float and rounds to 2^64, as the literal on the other side does.
  EXPECT_EQ(*read_f32(parse_ok("18446744073709551615")), 18446744073709551615.0f);
  EXPECT_EQ(*read_u8(parse_ok("255")), 255);
  EXPECT_EQ(*read_u64(parse_ok("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(*read_i64(parse_ok("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(*read_i32(parse_ok("-5")), -5);
  EXPECT_EQ(*read_f64(parse_ok("7")), 7.0);
  EXPECT_EQ(*read_string(parse_ok("\"x\"")), "x");
  EXPECT_EQ(*read_bool(parse_ok("false")), false);
  // The inner reader runs only when the value is not null. The outer result reports errors, the
  // inner optional tells null from a value.
  auto opt = read_optional(parse_ok("null"), [](const Value& v) { return read_f32(v); });
  ASSERT_TRUE(opt.has_value());
  EXPECT_FALSE(opt->has_value());
  auto some = read_optional(parse_ok("2"), [](const Value& v) { return read_f32(v); });
  EXPECT_EQ(some->value(), 2.0f);
}

// ---------------------------------------------------------------------------------------------
// Typed reading: arrays

TEST(JsonRead, FixedArraysByStyle) {
  const std::string twelve = "[1,2,3,4,5,6,7,8,9,10,11,12]";
  const std::string fourteen = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14]";
  // A short array is reported at its closing bracket, here the 28th character.
  EXPECT_EQ(error_of(read_f32_array<13>(parse_ok(twelve))),
            "invalid length 12, expected an array of length 13 at line 1 column 28");
  // A stream read takes thirteen elements and meets the next one at column 32, so it speaks of
  // trailing characters. A tree knows its length beforehand and names it.
  EXPECT_EQ(error_of(read_f32_array<13>(parse_ok(fourteen))),
            "trailing characters at line 1 column 32");
  EXPECT_EQ(error_of(read_f32_array<13>(parse_ok(fourteen, ReadStyle::kTree))),
            "invalid length 14, expected fewer elements in array");
  EXPECT_EQ(error_of(read_f32_array<13>(parse_ok(twelve, ReadStyle::kTree))),
            "invalid length 12, expected an array of length 13");
  EXPECT_EQ(error_of(read_f32_array<3>(parse_ok("{\"a\":1}", ReadStyle::kTree))),
            "invalid type: map, expected an array of length 3");
  // The caller picks the wording for an array that is too long. This one names the wanted count,
  // and the next case shows the singular "1 element".
  EXPECT_EQ(error_of(read_fixed_array(parse_ok("[1,2,3,4,5]", ReadStyle::kTree), 4,
                                      TooLong::kElementsInSequence)),
            "invalid length 5, expected 4 elements in sequence");
  EXPECT_EQ(error_of(read_fixed_array(parse_ok("[1,2]", ReadStyle::kTree), 1,
                                      TooLong::kElementsInSequence)),
            "invalid length 2, expected 1 element in sequence");
  // An element's error comes before the length check only when the length fits.
  EXPECT_EQ(error_of(read_f32_array<2>(parse_ok("[1, null]"))),
            "invalid type: null, expected f32 at line 1 column 8");
  // Integers are accepted as floats, so the two kinds may be mixed in one array.
  auto ok = read_f32_array<3>(parse_ok("[0.5, 1, -2]"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[2], -2.0f);
  EXPECT_EQ(error_of(read_f32_list(parse_ok("\"x\""))),
            R"(invalid type: string "x", expected a sequence at line 1 column 3)");
  // List readers nest by passing one as the element reader. An inner empty list is a valid
  // element.
  auto lists = read_list(parse_ok("[[1],[]]"), [](const Value& v) { return read_f32_list(v); });
  ASSERT_TRUE(lists.has_value());
  EXPECT_EQ(lists->size(), 2u);
  EXPECT_TRUE((*lists)[1].empty());
}

// ---------------------------------------------------------------------------------------------
// Typed reading: records (the shape of the header's example)

struct FeatureScaler {
  std::vector<float> mean, std;
};

// read_record matches keys or positions to kFields and calls back with the index of the field, so
// the case numbers must follow the order of that array. An error returns at once and the partly
// filled record is dropped.
JsonResult<FeatureScaler> read_feature_scaler(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"mean"}, {"std"}};
  static constexpr RecordSpec kSpec{"FeatureScaler", kFields};
  FeatureScaler out;
  TREVANOKE_TRY(read_record(v, kSpec, [&](std::size_t field, const Value& x) -> JsonStatus {
    switch (field) {
      case 0: {
        TREVANOKE_ASSIGN_OR_RETURN(out.mean, read_f32_list(x));
        break;
      }
      case 1: {
        TREVANOKE_ASSIGN_OR_RETURN(out.std, read_f32_list(x));
        break;
      }
    }
    return {};
  }));
  return out;
}

// A record with defaulted and optional fields: the last may be left out of the array form.
struct Sample {
  std::string key;
  std::optional<std::array<float, 2>> base;
  bool raw = false;
  uint64_t when = 0;
};

// base may be missing or null and when falls back to 0. raw is required, although its member has
// an initialiser. The way unknown keys are treated is a parameter, so both policies can be tried
// on one record.
JsonResult<Sample> read_sample(const Value& v, UnknownKeys unknown = UnknownKeys::kIgnore) {
  static constexpr FieldSpec kFields[] = {
      {"key"}, {"base", Presence::kOptional}, {"raw"}, {"when", Presence::kDefaulted}};
  RecordSpec spec{"Sample", kFields, unknown};
  Sample out;
  TREVANOKE_TRY(read_record(v, spec, [&](std::size_t field, const Value& x) -> JsonStatus {
    switch (field) {
      case 0: {
        TREVANOKE_ASSIGN_OR_RETURN(out.key, read_string(x));
        break;
      }
      case 1: {
        // A null gives an empty optional, and anything else must be an array of exactly two
        // numbers.
        TREVANOKE_ASSIGN_OR_RETURN(
            out.base, read_optional(x, [](const Value& y) { return read_f32_array<2>(y); }));
        break;
      }
      case 2: {
        TREVANOKE_ASSIGN_OR_RETURN(out.raw, read_bool(x));
        break;
      }
      case 3: {
        TREVANOKE_ASSIGN_OR_RETURN(out.when, read_u64(x));
        break;
      }
    }
    return {};
  }));
  return out;
}

TEST(JsonRecord, ReadsObjectsAndArrays) {
  // The keys come in another order than in the spec, and the unknown one holds nested content that
  // must be skipped whole.
  auto s = read_feature_scaler(parse_ok(R"({"std": [2], "extra": {"x": [1]}, "mean": [1, 0.5]})"));
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(s->mean, (std::vector<float>{1.0f, 0.5f}));
  EXPECT_EQ(s->std, (std::vector<float>{2.0f}));
  auto a = read_feature_scaler(parse_ok("[[1], [2, 3]]"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->std.size(), 2u);

  auto sample = read_sample(parse_ok(R"({"key": "k", "raw": true})"));
  ASSERT_TRUE(sample.has_value());
  EXPECT_FALSE(sample->base.has_value());
  EXPECT_EQ(sample->when, 0u);
  auto null_base = read_sample(parse_ok(R"({"key": "k", "base": null, "raw": true})"));
  ASSERT_TRUE(null_base.has_value());
  EXPECT_FALSE(null_base->base.has_value());
  // Three elements are enough, because the fourth field, when, has a default.
  auto positional = read_sample(parse_ok(R"(["k", [1, 2], false])"));
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ((*positional->base)[1], 2.0f);
  auto full = read_sample(parse_ok(R"(["k", null, false, 7])"));
  EXPECT_EQ(full->when, 7u);
}

TEST(JsonRecord, ErrorTextsAndPlaces) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Of several missing fields the first in spec order is named, so "{}" reports mean. The third
  // element of "[[1],[2],[3]]" is trailing text at column 10, where its bracket opens.
  const Case scaler_cases[] = {
      {R"({"mean":[1.0]})", "missing field `std` at line 1 column 14"},
      {"{}", "missing field `mean` at line 1 column 2"},
      {R"({"mean":[],"mean":[]})", "duplicate field `mean` at line 1 column 17"},
      // The reader goes in text order: a bad value before a repeat reports the value.
      {R"({"std":"x","std":[]})", R"(invalid type: string "x", expected a sequence at line 1 )"
                                  R"(column 10)"},
      {"[[1]]",
       "invalid length 1, expected struct FeatureScaler with 2 elements at line 1 "
       "column 5"},
      {"[]",
       "invalid length 0, expected struct FeatureScaler with 2 elements at line 1 "
       "column 2"},
      {"[[1],[2],[3]]", "trailing characters at line 1 column 10"},
      {"5", "invalid type: integer `5`, expected struct FeatureScaler at line 1 column 1"},
      {"null", "invalid type: null, expected struct FeatureScaler at line 1 column 4"},
      {"\"s\"", "invalid type: string \"s\", expected struct FeatureScaler at line 1 column 3"},
      {"{\n  \"mean\": [1],\n  \"std\": [true]\n}",
       "invalid type: boolean `true`, expected f32 at line 3 column 14"},
  };
  for (const Case& c : scaler_cases) {
    EXPECT_EQ(error_of(read_feature_scaler(parse_ok(c.text))), c.error) << c.text;
  }
  // A record left out in the middle of the array form: the place of the first missing field
  // that may not be left out.
  EXPECT_EQ(error_of(read_sample(parse_ok(R"(["k"])"))),
            "invalid length 1, expected struct Sample with 4 elements at line 1 column 5");
  // The place is the closing quote of the unknown key, column 26.
  EXPECT_EQ(
      error_of(read_sample(parse_ok(R"({"key":"k","raw":true,"zz":1})"), UnknownKeys::kRefuse)),
      "unknown field `zz`, expected one of `key`, `base`, `raw`, `when` at line 1 column 26");
  // Value trees: no places, and a longer array is "fewer elements".
  EXPECT_EQ(error_of(read_feature_scaler(parse_ok(R"({"mean":[1.0]})", ReadStyle::kTree))),
            "missing field `std`");
  EXPECT_EQ(error_of(read_feature_scaler(parse_ok("[[1],[2],[3]]", ReadStyle::kTree))),
            "invalid length 3, expected fewer elements in array");
  // Records read from buffered entries name the wanted count.
  static constexpr FieldSpec kFour[] = {{"film"}, {"base"}, {"dmin"}, {"dmax"}};
  RecordSpec negative{"NegativeConversion", kFour};
  // This changes only the text for arrays that are too long. The short array further down still
  // gets the usual struct wording.
  negative.too_long = TooLong::kElementsInSequence;
  // Accepts any value, so the errors can come only from the element count.
  auto any = [](std::size_t, const Value&) -> JsonStatus { return {}; };
  EXPECT_EQ(error_of(read_record(parse_ok("[1,2,3,4,5]", ReadStyle::kTree), negative, any)),
            "invalid length 5, expected 4 elements in sequence");
  EXPECT_EQ(error_of(read_record(parse_ok("[1,2]", ReadStyle::kTree), negative, any)),
            "invalid length 2, expected struct NegativeConversion with 4 elements");
}

TEST(JsonRecord, UnknownKeysRefusedOrKept) {
  static constexpr FieldSpec kOne[] = {{"a"}};
  static constexpr FieldSpec kTwo[] = {{"a"}, {"b", Presence::kDefaulted}};
  auto ignore = [](std::size_t, const Value&) -> JsonStatus { return {}; };
  Value v = parse_ok(R"({"a": 1, "x": [1, {"y": 2}]})");
  // The list of names changes with its length: one name stands alone, two are joined by "or",
  // three or more follow "one of", and an empty spec says there are no fields.
  EXPECT_EQ(error_of(read_record(v, RecordSpec{"One", kOne, UnknownKeys::kRefuse}, ignore)),
            "unknown field `x`, expected `a` at line 1 column 12");
  EXPECT_EQ(error_of(read_record(v, RecordSpec{"Two", kTwo, UnknownKeys::kRefuse}, ignore)),
            "unknown field `x`, expected `a` or `b` at line 1 column 12");
  EXPECT_EQ(error_of(read_record(v, RecordSpec{"None", {}, UnknownKeys::kRefuse}, ignore)),
            "unknown field `a`, there are no fields at line 1 column 4");
  std::vector<std::string> kept;
  // Receives the whole entry, key and nested value, so a caller can keep what it does not know and
  // write it back later.
  auto keep = [&](const Member& m) -> JsonStatus {
    kept.push_back(m.key + "=" + write(m.value));
    return {};
  };
  // The field a goes to the first callback and only x reaches keep.
  ASSERT_TRUE(read_record(v, RecordSpec{"One", kOne}, ignore, keep).has_value());
  EXPECT_EQ(kept, (std::vector<std::string>{R"(x=[1,{"y":2}])"}));
  // Repeats of unknown keys are not refused; repeats of fields are.
  Value rep = parse_ok(R"({"x": 1, "x": 2, "a": 0})");
  EXPECT_TRUE(read_record(rep, RecordSpec{"One", kOne}, ignore).has_value());
  // Without the array form a positional record is an invalid type.
  RecordSpec no_array{"One", kOne, UnknownKeys::kIgnore, false};
  EXPECT_EQ(error_of(read_record(parse_ok("[1]"), no_array, ignore)),
            "invalid type: sequence, expected struct One at line 1 column 0");
}

TEST(JsonRecord, ManyFields) {
  std::vector<std::string> names;
  // Seventy names are more than a 64-bit mask could track, so repeats must still be noticed past
  // field 63. All names are stored before the specs are made from them, so no later growth of the
  // vector can move a string a spec refers to.
  for (int i = 0; i < 70; ++i) names.push_back("f" + std::to_string(i));
  std::vector<FieldSpec> fields;
  for (const std::string& n : names) fields.push_back(FieldSpec{n, Presence::kDefaulted});
  RecordSpec spec{"Big", fields};
  std::size_t count = 0;
  auto on = [&](std::size_t, const Value&) -> JsonStatus {
    ++count;
    return {};
  };
  // Absent fields cause no call, so the three entries give a count of 3.
  EXPECT_TRUE(read_record(parse_ok(R"({"f0": 1, "f69": 2, "f68": 3})"), spec, on).has_value());
  EXPECT_EQ(count, 3u);
  // The repeated key is field 69, beyond the first 64.
  EXPECT_EQ(error_of(read_record(parse_ok(R"({"f69": 1, "f69": 2})"), spec, on)),
            "duplicate field `f69` at line 1 column 16");
}

// ---------------------------------------------------------------------------------------------
// Typed reading: enumerations

constexpr std::string_view kStages[] = {"built-in-starter", "stage1-kernel-ridge",
                                        "stage2-vision-ridge", "stage3-onnx-end-to-end"};

TEST(JsonEnum, UnitVariants) {
  // The result is a position in the list of names, so reordering the list changes what a caller
  // gets.
  EXPECT_EQ(*read_unit_enum(parse_ok("\"stage1-kernel-ridge\""), kStages), 1u);
  // A unit variant may also be written as an object with one key and null content.
  EXPECT_EQ(*read_unit_enum(parse_ok(R"({"stage2-vision-ridge": null})"), kStages), 2u);
  // Names must match exactly, including case.
  EXPECT_EQ(error_of(read_unit_enum(parse_ok("\"Stage1-kernel-ridge\""), kStages)),
            "unknown variant `Stage1-kernel-ridge`, expected one of `built-in-starter`, "
            "`stage1-kernel-ridge`, `stage2-vision-ridge`, `stage3-onnx-end-to-end` at line 1 "
            "column 21");
  EXPECT_EQ(
      error_of(read_unit_enum(parse_ok("\"grey\"", ReadStyle::kTree), {"colour", "black_white"})),
      "unknown variant `grey`, expected `colour` or `black_white`");
  // Any content other than null is refused, even when the variant name is known.
  EXPECT_EQ(error_of(read_unit_enum(parse_ok(R"({"Custom": 1})", ReadStyle::kTree),
                                    {"Default", "Auto", "Custom"})),
            "invalid type: integer `1`, expected unit");
  EXPECT_EQ(error_of(read_unit_enum(parse_ok(R"({"Custom": 1})"), {"Default", "Auto", "Custom"})),
            "invalid type: integer `1`, expected unit at line 1 column 12");
  EXPECT_EQ(error_of(read_unit_enum(parse_ok("\"x\""), {"a"})),
            "unknown variant `x`, expected `a` at line 1 column 3");
  // Wrong shapes, by style.
  EXPECT_EQ(error_of(read_unit_enum(parse_ok("5", ReadStyle::kTree), kStages)),
            "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(error_of(read_unit_enum(parse_ok("{}", ReadStyle::kTree), kStages)),
            "invalid value: map, expected map with a single key");
  // Neither key is a known name, yet the count of keys is checked first and decides the error.
  EXPECT_EQ(error_of(read_unit_enum(parse_ok(R"({"a":null,"b":null})", ReadStyle::kTree), kStages)),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(error_of(read_unit_enum(parse_ok(" 5"), kStages)), "expected value at line 1 column 2");
}

TEST(JsonEnum, TaggedVariants) {
  // The kind says what must follow the name: struct and newtype variants need content, a unit
  // variant stands alone.
  static constexpr VariantSpec kShapes[] = {{"Brush", VariantKind::kStruct},
                                            {"Linear", VariantKind::kStruct},
                                            {"Radial", VariantKind::kStruct},
                                            {"ColorRange", VariantKind::kStruct},
                                            {"LuminanceRange", VariantKind::kStruct},
                                            {"Bitmap", VariantKind::kNewtype},
                                            {"None", VariantKind::kUnit}};
  // The result holds a pointer to the content that is read further down, so the parsed value is
  // kept in a variable. For "None" below only the index is used.
  Value radial = parse_ok(R"({"Radial":{"center":[0.5,0.5]}})", ReadStyle::kTree);
  auto r = read_tagged_enum(radial, kShapes);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->index, 2u);
  ASSERT_NE(r->content, nullptr);
  EXPECT_TRUE(r->content->is_object());
  EXPECT_EQ(read_tagged_enum(parse_ok("\"None\""), kShapes)->index, 6u);
  // The name is known, so the error is about the missing content and names the kind that was
  // expected.
  EXPECT_EQ(error_of(read_tagged_enum(parse_ok("\"Radial\"", ReadStyle::kTree), kShapes)),
            "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(error_of(read_tagged_enum(parse_ok("\"Bitmap\"", ReadStyle::kTree), kShapes)),
            "invalid type: unit variant, expected newtype variant");
  // The span stops before None, so the error lists six names and does not offer the unit variant.
  EXPECT_EQ(error_of(read_tagged_enum(parse_ok(R"({"Ellipse": {}})", ReadStyle::kTree),
                                      std::span(kShapes, 6))),
            "unknown variant `Ellipse`, expected one of `Brush`, `Linear`, `Radial`, "
            "`ColorRange`, `LuminanceRange`, `Bitmap`");
  EXPECT_EQ(error_of(read_tagged_enum(parse_ok(R"({"Ellipse": {}})"), std::span(kShapes, 6))),
            "unknown variant `Ellipse`, expected one of `Brush`, `Linear`, `Radial`, "
            "`ColorRange`, `LuminanceRange`, `Bitmap` at line 1 column 10");
}

TEST(JsonEnum, InternallyTagged) {
  constexpr std::string_view kKinds[] = {"point", "area"};
  // The tag may stand anywhere in the object, here after x. Only its index comes back, so the
  // other fields are left for the caller to read.
  EXPECT_EQ(
      *read_internally_tagged(parse_ok(R"({"x": 1, "type": "area"})"), "type", kKinds, "Sample"),
      1u);
  // As with records, a missing tag is reported at the closing brace.
  EXPECT_EQ(error_of(read_internally_tagged(parse_ok(R"({"x": 1})"), "type", kKinds, "Sample")),
            "missing field `type` at line 1 column 8");
  EXPECT_EQ(
      error_of(read_internally_tagged(parse_ok(R"({"type": "line"})"), "type", kKinds, "Sample")),
      "unknown variant `line`, expected `point` or `area` at line 1 column 15");
  EXPECT_EQ(
      error_of(read_internally_tagged(parse_ok("[]", ReadStyle::kTree), "type", kKinds, "Sample")),
      "invalid type: sequence, expected internally tagged enum Sample");
}

// A colour sample: a bare colour, or an object with the colours of an area.
struct StoredSample {
  std::vector<std::array<float, 3>> colours;
  bool area = false;
};

// Two readers are tried on the same value, and each returns a full StoredSample or an error. A
// bare array of three numbers fits only the first and an object only the second, so the order
// cannot change the result.
JsonResult<StoredSample> read_stored_sample(const Value& v) {
  auto point = [](const Value& x) -> JsonResult<StoredSample> {
    TREVANOKE_ASSIGN_OR_RETURN(auto c, read_f32_array<3>(x));
    return StoredSample{{c}, false};
  };
  auto area = [](const Value& x) -> JsonResult<StoredSample> {
    // Unknown keys are ignored by default, so an object without "area" fails because the field is
    // missing and not because of its other keys.
    static constexpr FieldSpec kFields[] = {{"area"}};
    StoredSample out{{}, true};
    TREVANOKE_TRY(
        read_record(x, RecordSpec{"Area", kFields}, [&](std::size_t, const Value& y) -> JsonStatus {
          TREVANOKE_ASSIGN_OR_RETURN(
              out.colours, read_list(y, [](const Value& z) { return read_f32_array<3>(z); }));
          return {};
        }));
    return out;
  };
  return read_untagged<StoredSample>(v, "StoredSample", point, area);
}

TEST(JsonEnum, UntaggedAlternatives) {
  auto p = read_stored_sample(parse_ok("[0.5, 0.01, -0.02]", ReadStyle::kTree));
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->area);
  auto a = read_stored_sample(
      parse_ok(R"({"area": [[0.5, 0.4, 0.3], [0.6, 0.4, 0.3]]})", ReadStyle::kTree));
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->area);
  EXPECT_EQ(a->colours.size(), 2u);
  // These fail for different reasons: a colour of two numbers, no area key, wrong types, and an
  // area holding a short colour. The reasons are dropped, and one text without a place covers them
  // all.
  for (std::string_view bad :
       {"[0.5, 0.4]", R"({"colors": []})", "null", "\"x\"", R"({"area": [[1, 2]]})"}) {
    EXPECT_EQ(error_of(read_stored_sample(parse_ok(bad, ReadStyle::kTree))),
              "data did not match any variant of untagged enum StoredSample")
        << bad;
  }
}

// ---------------------------------------------------------------------------------------------
// Errors across module boundaries

Result<float> exposure_of(std::string_view text) {
  // The function returns the base Result, so JSON errors are converted on their way out through
  // the macro.
  TREVANOKE_ASSIGN_OR_RETURN(Value doc, parse(text));
  // Points into doc, so it may be used only while doc is alive. A missing key gives null and needs
  // its own error.
  const Value* e = doc.find("exposure");
  if (e == nullptr) return fail(ErrorKind::kInvalid, "No exposure");
  TREVANOKE_ASSIGN_OR_RETURN(float f, read_f32(*e));
  return f;
}

TEST(JsonError, ConvertsToBaseError) {
  EXPECT_EQ(*exposure_of(R"({"exposure": 1})"), 1.0f);
  auto syntax = exposure_of("{} x");
  ASSERT_FALSE(syntax.has_value());
  // Text that is not JSON counts as corrupt, while well-formed JSON with a wrong value counts as
  // invalid. In both cases the message keeps its line and column.
  EXPECT_EQ(syntax.error().kind, ErrorKind::kCorrupt);
  EXPECT_EQ(syntax.error().message, "trailing characters at line 1 column 4");
  auto data = exposure_of(R"({"exposure": "1"})");
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().kind, ErrorKind::kInvalid);
  EXPECT_EQ(data.error().message, R"(invalid type: string "1", expected f32 at line 1 column 16)");
}

}  // namespace
}  // namespace trevanoke::base::json
