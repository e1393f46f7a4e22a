/*
 * Checks that mask shapes, components, adjustments and groups survive the trip from JSON text to
 * records and back, and that malformed text is refused with the right message. Text goes through
 * parse, then through a deserialize function or read_value, which gives a value or an error; a
 * writer then turns the value back into text for comparison. Refusal tests use error_of, which
 * folds the outcome into one string, "ok" on success. Reading settles only form and type: limits
 * on values belong to the validate functions, which a caller runs as a separate step.
 */
#include "trevanoke/model/mask_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "trevanoke/model/tests/json_test_support.h"

namespace trevanoke::model {
namespace {

using testing::error_of;
using testing::parse;
using testing::written;

// Gives the shape's JSON as a string, so that tests can compare it byte for byte with the text it
// was read from.
std::string shape_text(const MaskShape& s) {
  return written(json::write_value<MaskShape>, s);
}

std::string group_text(const MaskGroup& g) {
  return written(write_mask_group, g);
}

// Floats are written in a short decimal form that reads back to the same float: 0.1f comes out as
// 0.1 and not as 0.10000000149, and a whole number keeps its point, as in 30.0.
TEST(MaskShapeJson, RadialReadsAndWritesBack) {
  const std::string text =
      R"({"Radial":{"center":[0.5,0.5],"radii":[0.25,0.1],"angle":30.0,"feather":0.5}})";
  auto shape = deserialize_mask_shape(parse(text));
  ASSERT_TRUE(shape);
  const auto& r = std::get<MaskShape::Radial>(shape->value);
  EXPECT_EQ(r.radii[1], 0.1f);
  EXPECT_EQ(r.angle, 30.0f);
  EXPECT_EQ(shape_text(*shape), text);
}

// The comparison is on text, so each entry must already be in the writer's own form: its key
// order, no spaces, and whole floats spelled 1.0. An entry with "flow":1 would read well but come
// back as 1.0 and fail.
TEST(MaskShapeJson, EveryVariantRoundTrips) {
  // In the ColorRange entry a bare triple is a single colour, while an object with the key area
  // holds a list of colours. One samples array may mix both.
  const std::string texts[] = {
      R"({"Brush":{"strokes":[{"points":[[0.1,0.2],[0.3,0.4]],"radius":0.05,"feather":0.5,"flow":1.0,"density":0.8,"erase":false,"auto_mask":true}]}})",
      R"({"Brush":{"strokes":[]}})",
      R"({"Linear":{"from":[0.0,0.5],"to":[1.0,0.5]}})",
      R"({"ColorRange":{"samples":[[0.5,0.01,-0.02],{"area":[[0.5,0.01,-0.02],[0.6,0.0,0.0]]}],"amount":0.3}})",
      R"({"LuminanceRange":{"low":0.2,"high":0.8,"falloff":[0.1,0.0]}})",
      R"({"Bitmap":{"id":"0123456789abcdef0123456789abcdef","width":640,"height":480,"sampling":1}})",
      R"({"Bitmap":{"id":"x","width":1,"height":2,"sampling":1,"source":{"feature":"subject","model":"seg-v2","input":"preview"}}})",
  };
  for (const std::string& text : texts) {
    auto shape = deserialize_mask_shape(parse(text));
    // The streamed operands are evaluated only when the assertion fails, so error() is not called
    // on a good result.
    ASSERT_TRUE(shape) << text << ": " << shape.error().to_string();
    EXPECT_EQ(shape_text(*shape), text);
  }
}

TEST(MaskShapeJson, Refusals) {
  // Column 9 is the closing quote of "Spline": the name is refused as soon as it has been read,
  // before its content matters.
  EXPECT_EQ(error_of(deserialize_mask_shape, R"({"Spline":{}})"),
            "unknown variant `Spline`, expected one of `Brush`, `Linear`, `Radial`, "
            "`ColorRange`, `LuminanceRange`, `Bitmap` at line 1 column 9");
  EXPECT_NE(error_of(deserialize_mask_shape, R"("Linear")"), "ok");
  // A shape with fields of its own must be given as an object. Bitmap differs, since its record
  // can also be read from an array.
  EXPECT_NE(error_of(deserialize_mask_shape, R"({"Linear":[[0,0],[1,1]]})"), "ok");
  // Column 24 is the brace that closes the inner object. A missing field is known only once that
  // object ends.
  EXPECT_EQ(error_of(deserialize_mask_shape, R"({"Linear":{"from":[0,0]}})"),
            "missing field `to` at line 1 column 24");
  // Unknown keys: ignored in a shape's object, refused in a brush stroke.
  EXPECT_EQ(error_of(deserialize_mask_shape, R"({"Linear":{"from":[0,0],"to":[1,1],"x":1}})"),
            "ok");
  // Column 94 is the closing quote of "x", so the refusal points at the key and not at its value.
  EXPECT_EQ(
      error_of(
          json::read_value<BrushStroke>,
          R"({"points":[],"radius":0.1,"feather":0,"flow":1,"density":1,"erase":false,"auto_mask":false,"x":1})"),
      "unknown field `x`, expected one of `points`, `radius`, `feather`, `flow`, "
      "`density`, `erase`, `auto_mask` at line 1 column 94");
  // Both radius entries hold the same value, and the stroke is still refused: a repeated key is an
  // error whatever it carries.
  EXPECT_NE(
      error_of(
          json::read_value<BrushStroke>,
          R"({"points":[],"radius":0.1,"radius":0.1,"feather":0,"flow":1,"density":1,"erase":false,"auto_mask":false})"),
      "ok");
  // A pair of the wrong length, a width with a decimal point, a non-boolean erase.
  EXPECT_NE(error_of(deserialize_mask_shape, R"({"Linear":{"from":[0,0,0],"to":[1,1]}})"), "ok");
  EXPECT_NE(
      error_of(json::read_value<BitmapMask>, R"({"id":"x","width":12.0,"height":1,"sampling":1})"),
      "ok");
  // The width is unsigned, so a negative number is refused and not converted.
  EXPECT_NE(
      error_of(json::read_value<BitmapMask>, R"({"id":"x","width":-1,"height":1,"sampling":1})"),
      "ok");
  // 4294967296 is one more than the largest 32-bit unsigned value. It must be refused, since
  // wrapping would turn it into 0.
  EXPECT_NE(error_of(json::read_value<BitmapMask>,
                     R"({"id":"x","width":4294967296,"height":1,"sampling":1})"),
            "ok");
  EXPECT_NE(
      error_of(
          json::read_value<BrushStroke>,
          R"({"points":[],"radius":0.1,"feather":0,"flow":1,"density":1,"erase":0,"auto_mask":false})"),
      "ok");
}

// A bare variant name is refused by the variant's form: five shapes carry their fields directly,
// Bitmap carries one BitmapMask record.
TEST(MaskShapeJson, BareVariantNamesAreRefusedByTheirForm) {
  // Pairs each bare name with the form its error must mention. The expected column is the length
  // of the text, so "Brush" with its quotes gives column 7.
  const std::pair<const char*, const char*> cases[] = {
      {R"("Brush")", "struct variant"},          {R"("Linear")", "struct variant"},
      {R"("Radial")", "struct variant"},         {R"("ColorRange")", "struct variant"},
      {R"("LuminanceRange")", "struct variant"}, {R"("Bitmap")", "newtype variant"},
  };
  for (const auto& [text, form] : cases) {
    EXPECT_EQ(error_of(deserialize_mask_shape, text),
              std::string("invalid type: unit variant, expected ") + form + " at line 1 column " +
                  std::to_string(std::string_view(text).size()))
        << text;
  }
}

TEST(MaskShapeJson, NumbersAndSamples) {
  // An integer coordinate reads as a float; a huge one as an infinity that the check refuses.
  auto linear = deserialize_mask_shape(parse(R"({"Linear":{"from":[1,0],"to":[1e39,0]}})"));
  ASSERT_TRUE(linear);
  const auto& l = std::get<MaskShape::Linear>(linear->value);
  EXPECT_EQ(l.from[0], 1.0f);
  EXPECT_TRUE(std::isinf(l.to[0]));
  EXPECT_EQ(validate_mask_shape(*linear).error().message, "Invalid linear gradient");

  auto point = json::read_value<StoredSample>(parse("[0.5, 0.01, -0.02]"));
  ASSERT_TRUE(point);
  EXPECT_FALSE(point->is_area());
  auto area = json::read_value<StoredSample>(parse(R"({"area": [[0.5, 0.01, -0.02]]})"));
  ASSERT_TRUE(area);
  ASSERT_TRUE(area->is_area());
  EXPECT_EQ(std::get<StoredSample::Area>(area->value).colors.size(), 1u);
  // Two numbers fit neither the triple nor the area object. As the form is chosen by trying the
  // content, the error names the enum and not the missing third number.
  EXPECT_EQ(error_of(json::read_value<StoredSample>, "[0.5, 0.01]"),
            "data did not match any variant of untagged enum StoredSample at line 1 column 11");
  // The key in the text is area; colors is only the name of the C++ member and is not accepted.
  EXPECT_NE(error_of(json::read_value<StoredSample>, R"({"colors": []})"), "ok");
}

// A null source, a missing key and an array that stops after sampling all read as no source. On
// writing they become the same text, with the key left out and never written as null.
TEST(MaskShapeJson, BitmapSourceAbsentOrNull) {
  for (const char* text :
       {R"({"Bitmap":{"id":"x","width":1,"height":1,"sampling":1,"source":null}})",
        R"({"Bitmap":{"id":"x","width":1,"height":1,"sampling":1}})",
        R"({"Bitmap":["x",1,1,1]})"}) {
    auto shape = deserialize_mask_shape(parse(text));
    ASSERT_TRUE(shape) << text;
    EXPECT_FALSE(std::get<BitmapMask>(shape->value).source);
    EXPECT_EQ(shape_text(*shape), R"({"Bitmap":{"id":"x","width":1,"height":1,"sampling":1}})");
  }
  // The positional order is feature, model, input, as in the object form, so the third string
  // lands in input.
  auto src = deserialize_bitmap_source(parse(R"(["a","b","c"])"));
  ASSERT_TRUE(src);
  EXPECT_EQ(src->input, "c");
}

TEST(MaskGroupJson, EmptyObjectGivesDefaults) {
  auto g = deserialize_mask_group(parse("{}"));
  ASSERT_TRUE(g);
  // The defaults come from MaskGroup itself, so changing a member's default there also changes how
  // short texts are read.
  EXPECT_EQ(*g, MaskGroup{});
  EXPECT_FALSE(mask_group_has_effect(*g));
  // Fields at their default values are still written out in full. Adding a field to the group or
  // to its adjustment changes this text.
  EXPECT_EQ(
      group_text(*g),
      R"({"name":"","components":[],"invert":false,"amount":1.0,"adjust":{"temperature":0.0,"tint":0.0,"exposure":0.0,"contrast":0.0,"highlights":0.0,"shadows":0.0,"whites":0.0,"blacks":0.0,"texture":0.0,"clarity":0.0,"dehaze":0.0,"hue":0.0,"saturation":0.0,"sharpness":0.0,"noise":0.0,"color":[0.0,0.0]},"hidden":false})");
}

TEST(MaskGroupJson, ComponentsAndInvertAfter) {
  const char* with_false =
      R"([{"op":"Subtract","invert":true,"opacity":0.1,"shape":{"Linear":{"from":[0,0],"to":[1,1]}},"invert_after":false}])";
  auto components = deserialize_mask_components(parse(with_false));
  ASSERT_TRUE(components);
  ASSERT_EQ(components->size(), 1u);
  EXPECT_EQ((*components)[0].op, MaskOp::kSubtract);
  EXPECT_EQ((*components)[0].opacity, 0.1f);
  MaskGroup g;
  g.components = *components;
  // An explicit false is accepted on reading but leaves no trace on writing; the key appears only
  // when the flag is true.
  EXPECT_EQ(group_text(g).find("invert_after"), std::string::npos);
  g.components[0].invert_after = true;
  const std::string text = group_text(g);
  // The searched text ends with the component's closing brace, which fixes invert_after as the
  // last key, after shape.
  EXPECT_NE(
      text.find(R"("shape":{"Linear":{"from":[0.0,0.0],"to":[1.0,1.0]}},"invert_after":true})"),
      std::string::npos);
  auto back = deserialize_mask_group(parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, g);

  // A component given as an array may leave out invert_after only.
  auto positional = deserialize_mask_component(
      parse(R"(["Intersect",false,1,{"Linear":{"from":[0,0],"to":[1,1]}}])"));
  ASSERT_TRUE(positional);
  EXPECT_FALSE(positional->invert_after);
  // Three elements leave out the shape as well. Only the final invert_after has a default in the
  // positional form.
  EXPECT_NE(error_of(deserialize_mask_component, R"(["Add",false,1])"), "ok");
  // Each text leaves out one of op, invert, opacity and shape, so none of them can quietly gain a
  // default.
  for (const char* missing :
       {R"({"invert":false,"opacity":1,"shape":{"Linear":{"from":[0,0],"to":[1,1]}}})",
        R"({"op":"Add","opacity":1,"shape":{"Linear":{"from":[0,0],"to":[1,1]}}})",
        R"({"op":"Add","invert":false,"shape":{"Linear":{"from":[0,0],"to":[1,1]}}})",
        R"({"op":"Add","invert":false,"opacity":1})"}) {
    EXPECT_NE(error_of(deserialize_mask_component, missing).find("missing field"),
              std::string::npos)
        << missing;
  }
  // Operation names are case-sensitive: "Add" is known, "add" is not.
  EXPECT_NE(error_of(deserialize_mask_op, R"("add")"), "ok");
}

TEST(MaskGroupJson, AdjustRules) {
  EXPECT_NE(
      error_of(deserialize_local_adjust, R"({"feather":0.5})").find("unknown field `feather`"),
      std::string::npos);
  // The group refuses unknown keys just as its adjustment does, while a shape's object ignores
  // them.
  EXPECT_NE(error_of(deserialize_mask_group, R"({"feather":0.5})").find("unknown field `feather`"),
            std::string::npos);
  // A colour needs exactly two values: one is not padded and a third is not dropped.
  EXPECT_NE(error_of(deserialize_local_adjust, R"({"color":[0.25]})"), "ok");
  EXPECT_NE(error_of(deserialize_local_adjust, R"({"color":[0.25,0.5,0]})"), "ok");
  // Null does not stand for the default; a field that should keep its default has to be left out.
  EXPECT_NE(error_of(deserialize_local_adjust, R"({"exposure":null})"), "ok");
  EXPECT_NE(error_of(deserialize_local_adjust, R"({"exposure":"1"})"), "ok");
  EXPECT_NE(error_of(deserialize_local_adjust, R"({"tint":0.1,"tint":0.2})")
                .find("duplicate field `tint`"),
            std::string::npos);
  auto a = deserialize_local_adjust(parse(R"({"exposure":0.1,"color":[0.25,0]})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->exposure, 0.1f);
  EXPECT_TRUE(validate_mask_adjustment(*a));
  // The positional form: leading fields, the rest defaulted.
  auto p = deserialize_local_adjust(parse("[0.5, -0.5]"));
  // Positions follow the written key order, so 0.5 goes to temperature and -0.5 to tint, while
  // exposure and the rest stay at 0.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tint, -0.5f);
  EXPECT_EQ(p->exposure, 0.0f);
}

TEST(MaskGroupJson, GroupsWriteIntoTheCallersArrayAndKeepFloats) {
  MaskGroup a;
  a.name = "Sky \"blue\"";
  a.amount = 0.1f;
  a.hidden = true;
  a.adjust.exposure = 0.1f;
  MaskGroup b;
  b.components.push_back(MaskComponent{
      MaskOp::kAdd, false, 1.0f, MaskShape::LuminanceRange{0.1f, 0.9f, {0.05f, 0.05f}}, false});
  const MaskGroup groups[] = {a, b};
  json::Writer w;
  w.begin_array();
  // Only the elements are written here. The caller opens and closes the array, without which the
  // text would not parse.
  write_mask_groups(groups, w);
  w.end_array();
  const std::string text = w.take();
  EXPECT_EQ(text.find(' '), text.find("Sky \\\"blue\\\"") + 3);  // compact: only the name's space
  auto parsed = parse(text);
  ASSERT_TRUE(parsed.is_array());
  ASSERT_EQ(parsed.as_array().size(), 2u);
  auto back_a = deserialize_mask_group(parsed.as_array()[0]);
  auto back_b = deserialize_mask_group(parsed.as_array()[1]);
  ASSERT_TRUE(back_a && back_b);
  EXPECT_EQ(*back_a, a);
  EXPECT_EQ(*back_b, b);
  EXPECT_NE(text.find(R"("amount":0.1)"), std::string::npos);
}

}  // namespace
}  // namespace trevanoke::model
