// Tests of the field descriptors: the generic record reader and writer with the reader's exact
// texts, the positional form, write conditions, hooks, range checks and panel resets.
#include "trevanoke/base/json_fields.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace trevanoke::base::json {
namespace {

// Exercises records that describe their JSON form once, in visit_fields_of, and are then read,
// written, range-checked and reset from that one list. The sample records mix the options a field
// can carry, so that each shows up in a written text, an error text or a reset value. Most checks
// parse a text with tree(), pass the value to read_described and compare the record or the exact
// error; writing goes the other way through write_described. The order of the v(field(...)) calls
// matters, since it sets the order of written keys and the meaning of positions in the array form.
enum class Style : std::uint8_t { kPlain, kBold };
constexpr std::string_view kStyleNames[] = {"plain", "bold"};

// A value type with its own form, found by argument-dependent lookup: a code 1 or 2.
struct Level {
  int code = 1;
  friend bool operator==(const Level&, const Level&) = default;
};
// The unused Tag argument lets overload resolution choose this reader by result type, as return
// types take no part in it. read_u8 runs first and refuses negative, fractional and over-large
// numbers with its own texts, so the check below sees only 0 to 255.
JsonResult<Level> json_read(Tag<Level>, const Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(std::uint8_t c, read_u8(v));
  // The value is handed to the error so that it can carry a place: for a level of 3 the text ends
  // in the line and column of that 3.
  if (c < 1 || c > 2) return std::unexpected(custom_error("Unsupported level", v));
  return Level{c};
}
void json_write(Writer& w, const Level& l) {
  w.u64(static_cast<std::uint64_t>(l.code));
}

// A nested record with its own ranges and panel. Outer gives its inner field no range or panel, so
// checks and resets on an Outer have to reach these by descending.
struct Inner {
  float x = 0.5f;
  std::array<float, 2> pair{};
  static constexpr RecordShape json_shape{"Inner", UnknownKeys::kRefuse};
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("x", self.x).range(0, 1, "Invalid inner").panel(1));
    // The range applies to each element of the array, so one element of -1.5 fails the whole
    // field.
    v(field("pair", self.pair).range(-1, 1, "Invalid pair"));
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Must stay the inverse of write_doubled, or a round trip changes the value: 4.0 in memory is
// written as 8.0 and halved back to 4.0.
JsonResult<float> read_halved(const Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(float f, read_f32(v));
  return f / 2;
}
void write_doubled(Writer& w, const float& f) {
  w.f32(f * 2);
}

// One record with nearly every field option. The shape makes fields defaulted, so a missing key
// leaves the member initialiser in place unless the field itself says otherwise. Unknown keys are
// refused, and the error lists the eleven names in the order given below.
struct Outer {
  std::string name;
  std::uint32_t count = 0;
  bool on = true;
  float gain = 1.0f;
  Style style = Style::kPlain;
  Level level;
  std::vector<Inner> items;
  std::optional<float> limit;
  std::map<std::string, std::string> tags;
  Inner inner;
  float halved = 0.0f;
  static constexpr RecordShape json_shape{"Outer", UnknownKeys::kRefuse, Presence::kDefaulted};
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("name", self.name).required());
    // The second argument is the value a reset of panel 2 puts here. It is separate from the
    // initialiser 0, which is what a missing key leaves.
    v(field("count", self.count).panel(2, 7u));
    // Reading and construction differ here on purpose: a new Outer has this on, while a text
    // without the key turns it off. Because of that the field must be written even when it holds
    // its initial value, so it has no omit_default.
    v(field("on", self.on).absent(false));
    // Leaving out the default loses nothing, because a missing key reads back as the same 1.0.
    v(field("gain", self.gain).omit_default().range(0, 2, "Invalid gain").panel(2));
    // A fresh reset takes the value of a newly built record and ignores the defaults passed to the
    // reset.
    v(field("style", self.style).names(kStyleNames).panel_fresh(2));
    v(field("level", self.level));
    v(field("items", self.items).omit_default());
    v(field("limit", self.limit).omit_default());
    v(field("tags", self.tags).omit_default());
    v(field("inner", self.inner));
    v(field("halved", self.halved).read(read_halved).write(write_doubled));
  }
  friend bool operator==(const Outer&, const Outer&) = default;
};

// A text that does not parse is recorded as a failure and replaced by an empty Value, so the
// caller goes on. ASSERT macros cannot be used here, as they return without a value.
Value tree(std::string_view text, ReadStyle style = ReadStyle::kStream) {
  ParseOptions options;
  options.style = style;
  auto r = parse(text, options);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? std::move(*r) : Value();
}

std::string written(const Outer& o) {
  Writer w;
  write_described(w, o);
  return w.take();
}

// Success gives a marker that equals no error text, so an input that is wrongly accepted shows up
// as an ordinary mismatch.
std::string read_error(std::string_view text, ReadStyle style = ReadStyle::kStream) {
  auto r = read_described<Outer>(tree(text, style));
  return r ? "<ok>" : r.error().to_string();
}

TEST(JsonFields, WritesInDeclarationOrderAndLeavesOutDefaults) {
  Outer o;
  o.name = "a";
  // gain, items, limit and tags are missing because they hold their defaults and have
  // omit_default. count is written as 0 because it lacks that option.
  EXPECT_EQ(written(o), R"({"name":"a","count":0,"on":true,"style":"plain","level":1,)"
                        R"("inner":{"x":0.5,"pair":[0.0,0.0]},"halved":0.0})");
  o.gain = NAN;  // never equal to the default, so written (as null)
  o.items.push_back(Inner{0.25f, {1, -1}});
  o.limit = 3.0f;
  o.tags["k"] = "v";
  o.style = Style::kBold;
  o.level.code = 2;
  o.halved = 1.5f;
  // The halved member holds 1.5 and appears as 3.0, which shows that the custom writer ran.
  EXPECT_EQ(written(o), R"({"name":"a","count":0,"on":true,"gain":null,"style":"bold","level":2,)"
                        R"("items":[{"x":0.25,"pair":[1.0,-1.0]}],"limit":3.0,"tags":{"k":"v"},)"
                        R"("inner":{"x":0.5,"pair":[0.0,0.0]},"halved":3.0})");
}

TEST(JsonFields, RoundTripAndAbsentValues) {
  Outer o;
  o.name = "b";
  o.count = 9;
  o.gain = 0.75f;
  // The second item is all defaults and must still come back, as dropping it would change the
  // length of the list.
  o.items = {Inner{1, {0.5f, 0.25f}}, Inner{}};
  o.limit = 2.0f;
  o.tags = {{"a", "1"}, {"b", "2"}};
  o.halved = 4.0f;
  auto back = read_described<Outer>(tree(written(o)));
  ASSERT_TRUE(back) << back.error().to_string();
  // The numbers are exact in binary, so whole records can be compared without a tolerance.
  EXPECT_EQ(*back, o);
  // Absent keys keep the defaults, except `on`, which reads as off.
  auto minimal = read_described<Outer>(tree(R"({"name":"c"})"));
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->on);
  EXPECT_EQ(minimal->gain, 1.0f);
  EXPECT_EQ(minimal->inner, Inner{});
}

// A record whose fields are required unless they say otherwise: one with an absent value may
// still be missing, in the object and in the positional form.
struct Strict {
  float a = 0.0f;
  float b = 0.0f;
  static constexpr RecordShape json_shape{"Strict", UnknownKeys::kIgnore, Presence::kRequired};
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("a", self.a));
    v(field("b", self.b).absent(0.5f));
  }
};

TEST(JsonFields, AFieldWithAnAbsentValueMayBeMissingFromAStrictRecord) {
  // The array form fills fields by position, so [1] sets a and leaves b out. Both texts must give
  // b its absent value 0.5 and not the initialiser 0.
  for (const char* text : {R"({"a":1})", "[1]"}) {
    auto r = read_described<Strict>(tree(text));
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_EQ(r->a, 1.0f);
    EXPECT_EQ(r->b, 0.5f);
  }
  // A missing field is reported at the closing brace, here the seventh character, since only there
  // is it known to be missing.
  EXPECT_EQ(read_described<Strict>(tree(R"({"b":1})")).error().to_string(),
            "missing field `a` at line 1 column 7");
  EXPECT_EQ(read_described<Strict>(tree(R"({"a":1,"b":2})"))->b, 2.0f);
}

TEST(JsonFields, ErrorTextsAreTheRecordReaders) {
  // Texts are compared whole, places included. Key errors point at the closing quote of the key
  // and scalar errors at the last character of the value. A list given for tags is refused before
  // it is entered, so its place is column 19, just before the bracket.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","colour":1})",
       "unknown field `colour`, expected one of `name`, `count`, `on`, `gain`, `style`, `level`, "
       "`items`, `limit`, `tags`, `inner`, `halved` at line 1 column 20"},
      {R"({"name":"a","count":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"name":"a","gain":"x"})",
       "invalid type: string \"x\", expected f32 at line 1 column 22"},
      {R"({"name":"a","style":"odd"})",
       "unknown variant `odd`, expected `plain` or `bold` at line 1 column 25"},
      {R"({"name":"a","level":3})", "Unsupported level at line 1 column 21"},
      {R"({"name":"a","inner":{"y":1}})",
       "unknown field `y`, expected `x` or `pair` at line 1 column 24"},
      {R"({"name":"a","inner":{"pair":[1]}})",
       "invalid length 1, expected an array of length 2 at line 1 column 31"},
      {R"({"name":"a","tags":[]})", "invalid type: sequence, expected a map at line 1 column 19"},
      {R"(5)", "invalid type: integer `5`, expected struct Outer at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
  // A tree read keeps no places.
  EXPECT_EQ(read_error(R"({"name":"a","gain":true})", ReadStyle::kTree),
            "invalid type: boolean `true`, expected f32");
}

TEST(JsonFields, PositionalForm) {
  // Four elements fill name, count, on and gain. The other fields may be missing, so the short
  // array is accepted.
  auto r = read_described<Outer>(tree(R"(["p", 3, true, 0.5])"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->name, "p");
  EXPECT_EQ(r->count, 3u);
  EXPECT_EQ(r->gain, 0.5f);
  // Only name is required, but the text gives the full count of 11.
  EXPECT_EQ(read_error("[]"),
            "invalid length 0, expected struct Outer with 11 elements at line 1 "
            "column 2");
  // Eleven elements are read and the twelfth, the 9 at column 46, is reported as trailing text.
  EXPECT_EQ(read_error(R"(["p",0,true,1,"plain",1,[],null,{},{"x":0},0,9])"),
            "trailing characters at line 1 column 46");
}

// Shows the two kinds of field that the generic code passes back to its caller: a known key with
// custom handling, and a holder for entries that match no field.
struct Kept {
  float a = 0.0f;
  int marker = 0;  // read and written by the caller under the key "m"
  std::map<std::string, Value> rest;
  static constexpr RecordShape json_shape{"Kept"};
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("a", self.a));
    v(field("m", self.marker).custom());
    v(field("rest", self.rest).other());
  }
};

TEST(JsonFields, CustomAndOtherFields) {
  Kept k;
  const Value v = tree(R"({"z":1,"m":7,"a":2})");
  std::vector<std::string> unknown;
  // The first callback gets the entries of custom fields, the second the entries no field claims.
  // Both write into k while read_fields fills its plain fields, so each member is set in one place
  // only.
  auto st = read_fields(
      v, k, Kept::json_shape,
      [&](std::string_view key, const Value& x) -> JsonStatus {
        EXPECT_EQ(key, "m");
        TREVANOKE_ASSIGN_OR_RETURN(k.marker, read_i32(x));
        return {};
      },
      [&](const Member& m) -> JsonStatus {
        unknown.push_back(m.key);
        k.rest[m.key] = m.value;
        return {};
      });
  ASSERT_TRUE(st);
  EXPECT_EQ(k.a, 2.0f);
  EXPECT_EQ(k.marker, 7);
  EXPECT_EQ(unknown, std::vector<std::string>{"z"});
  Writer w;
  w.begin_object();
  // Writes entries only, so the caller opens and closes the object. The callback runs when the
  // walk reaches a custom or other field, which is why the output follows the declaration order a,
  // m, z although the text read began with z.
  write_field_entries(w, k, [&](std::string_view key) {
    if (key == "m") w.field_u64("m", static_cast<std::uint64_t>(k.marker));
    if (key == "rest") {
      for (const auto& [key2, value] : k.rest) w.key(key2), w.value(value);
    }
  });
  w.end_object();
  EXPECT_EQ(w.take(), R"({"a":2.0,"m":7,"z":1})");
}

// A tagged variant whose wrapper converts implicitly from each alternative, as the model's shape
// types do: an alternative must still be written in its own form, not through the wrapper's.
struct Dot {
  float r = 0.0f;
  // The name is inserted after "expected struct" in error texts, which gives "struct variant
  // Mark::Dot". The last flag refuses the array form, so {"Dot":[1]} is an error.
  static constexpr RecordShape json_shape{"variant Mark::Dot", UnknownKeys::kIgnore,
                                          Presence::kRequired, /*accept_array=*/false};
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("r", self.r));
  }
  friend bool operator==(const Dot&, const Dot&) = default;
};
struct Blank {
  friend bool operator==(const Blank&, const Blank&) = default;
};
struct Mark {
  std::variant<Blank, Dot> value;
  template <class S>
  Mark(S s) : value(std::move(s)) {}  // NOLINT: implicit on purpose
  Mark() = default;
  friend bool operator==(const Mark&, const Mark&) = default;
};
// Names are tied to the alternatives of MarkVariant by position alone, so both lists must keep the
// same order.
constexpr VariantSpec kMarkVariants[] = {{"Blank", VariantKind::kUnit},
                                         {"Dot", VariantKind::kStruct}};
using MarkVariant = std::variant<Blank, Dot>;
JsonResult<Mark> json_read(Tag<Mark>, const Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(MarkVariant m, read_tagged_variant<MarkVariant>(v, kMarkVariants));
  Mark out;
  out.value = std::move(m);
  return out;
}
void json_write(Writer& w, const Mark& m) {
  write_tagged_variant(w, m.value, kMarkVariants);
}

struct Marks {
  std::vector<Mark> marks;
  std::string label;
  static constexpr RecordShape json_shape{"Marks"};
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("marks", self.marks));
    // A label of one character or fewer is not written, so "x" is lost on a round trip while "xy"
    // is kept.
    v(field("label", self.label).write_if([](const std::string& s) { return s.size() > 1; }));
  }
  friend bool operator==(const Marks&, const Marks&) = default;
};

TEST(JsonFields, TaggedVariantsAndWriteConditions) {
  Marks m;
  m.marks = {Mark(Blank{}), Mark(Dot{0.5f})};
  m.label = "x";
  Writer w;
  write_described(w, m);
  EXPECT_EQ(w.text(), R"({"marks":["Blank",{"Dot":{"r":0.5}}]})");
  auto back = read_described<Marks>(tree(w.text()));
  ASSERT_TRUE(back) << back.error().to_string();
  // Only the marks are compared, because the label "x" was left out and comes back empty.
  EXPECT_EQ(back->marks, m.marks);
  m.label = "xy";
  Writer w2;
  write_described(w2, m);
  EXPECT_EQ(w2.text(), R"({"marks":["Blank",{"Dot":{"r":0.5}}],"label":"xy"})");
  auto error = [](std::string_view text) {
    auto r = read_described<Marks>(tree(text));
    return r ? "<ok>" : r.error().to_string();
  };
  // A bare string is enough for a unit variant such as Blank, but Dot has fields and needs an
  // object with its content.
  EXPECT_EQ(error(R"({"marks":["Dot"]})"),
            "invalid type: unit variant, expected struct variant at line 1 column 15");
  EXPECT_EQ(error(R"({"marks":[{"Dot":[1]}]})"),
            "invalid type: sequence, expected struct variant Mark::Dot at line 1 column 17");
  EXPECT_EQ(error(R"({"marks":["Line"]})"),
            "unknown variant `Line`, expected `Blank` or `Dot` at line 1 column 16");
}

TEST(JsonFields, RangeChecksByMessage) {
  Outer o;
  EXPECT_TRUE(fields_within(o, "Invalid gain"));
  EXPECT_TRUE(fields_within(o, "Invalid inner"));
  // NaN and infinity must fail as well as plain values outside 0 to 2. The check on the other
  // message shows that only fields carrying the message asked for are examined.
  for (float bad : {-0.1f, 2.5f, NAN, INFINITY}) {
    o.gain = bad;
    EXPECT_FALSE(fields_within(o, "Invalid gain")) << bad;
    EXPECT_TRUE(fields_within(o, "Invalid inner"));
  }
  o.gain = 2.0f;  // closed range
  EXPECT_TRUE(fields_within(o, "Invalid gain"));
  o.inner.pair[1] = -1.5f;  // nested record, array element
  EXPECT_FALSE(fields_within(o, "Invalid pair"));
  EXPECT_TRUE(fields_within(o, "Invalid inner"));
}

TEST(JsonFields, PanelResets) {
  // These differ from what a new Outer holds, so each reset below shows its source: gain must
  // become 1.5 and not 1.0, and style must become plain although both records say bold.
  Outer defaults;
  defaults.gain = 1.5f;
  defaults.style = Style::kBold;
  defaults.inner.x = 0.125f;
  Outer o;
  o.count = 3;
  o.gain = 0.25f;
  o.style = Style::kBold;
  o.name = "kept";
  o.inner.x = 0.75f;
  reset_panel_fields(o, defaults, 2);
  EXPECT_EQ(o.count, 7u);              // fixed value
  EXPECT_EQ(o.gain, 1.5f);             // from the defaults given
  EXPECT_EQ(o.style, Style::kPlain);   // fresh, whatever the defaults
  EXPECT_EQ(o.name, "kept");           // no panel
  EXPECT_EQ(o.inner.x, 0.75f);         // another panel
  reset_panel_fields(o, defaults, 1);  // reaches into the nested record
  EXPECT_EQ(o.inner.x, 0.125f);
}

}  // namespace
}  // namespace trevanoke::base::json
