/*
 * Checks how retouch and red-eye operations are read from JSON and written back. Where the input
 * already has the writer's form, the output must equal it character for character, which pins key
 * order, number format and left-out keys. Refused input goes through error_of, which gives "ok"
 * for success and otherwise an error text that is searched for its telling part.
 */
#include "trevanoke/model/retouch_json.h"

#include <gtest/gtest.h>

#include <string>

#include "trevanoke/model/tests/json_test_support.h"

namespace trevanoke::model {
namespace {

using testing::error_of;
using testing::parse;
using testing::written;

std::string op_text(const RetouchOp& op) {
  return written(write_retouch_op, op);
}

std::string red_eye_text(const RedEyeOp& op) {
  return written(write_red_eye_op, op);
}

// The prefix is followed by 64 hex digits, the length of a SHA-256 digest. Reading also takes the
// short id "x" used below, but the operation with this id is passed to validate_retouch_op as
// well.
const std::string kId = "sha256:" + std::string(64, 'c');

TEST(RetouchJson, HealSpotRoundTrips) {
  const std::string text =
      R"({"mode":"Heal","shape":{"Spot":{"center":[0.42,0.61],"radius":0.02}},"feather":0.5,"opacity":1.0,"offset":[0.05,0.0]})";
  auto op = deserialize_retouch_op(parse(text));
  ASSERT_TRUE(op) << op.error().to_string();
  EXPECT_EQ(op->mode, RetouchMode::kHeal);
  EXPECT_FALSE(op->patch);
  EXPECT_TRUE(validate_retouch_op(*op));
  // The text matches only if the float nearest 0.42 is written as 0.42 and not with the digits of
  // a double, and if no patch key appears for an operation without one.
  EXPECT_EQ(op_text(*op), text);
}

TEST(RetouchJson, GeneratedSpotWithPatch) {
  // The literal is split so that kId can be set into it. The second stroke has a single point,
  // which is valid.
  const std::string text =
      R"({"mode":"Generate","shape":{"Strokes":{"strokes":[[[0.1,0.1],[0.2,0.2]],[[0.5,0.5]]],"radius":0.03}},"feather":0.0,"opacity":1.0,"offset":[0.0,0.0],"patch":{"id":")" +
      kId +
      R"(","width":64,"height":32,"rect":[0.1,0.1,0.3,0.2],"generator":"inpaint","model":"small-v1","ai_denoise":true,"summary":"A lamp post"}})";
  auto op = deserialize_retouch_op(parse(text));
  ASSERT_TRUE(op) << op.error().to_string();
  ASSERT_TRUE(op->patch);
  EXPECT_TRUE(op->patch->ai_denoise);
  EXPECT_EQ(op->patch->summary, "A lamp post");
  EXPECT_TRUE(validate_retouch_op(*op));
  EXPECT_EQ(op_text(*op), text);

  // Without ai_denoise and summary: read as false / none and not written back.
  auto patch = deserialize_retouch_patch(parse(
      R"({"id":"x","width":1,"height":2,"rect":[0,0,1,1],"generator":"g","model":"m","summary":null})"));
  // There are two layers: the outer one says that reading succeeded, the inner one that there is a
  // patch. A JSON null, tried below, succeeds with no patch.
  ASSERT_TRUE(patch && *patch);
  EXPECT_FALSE((*patch)->ai_denoise);
  EXPECT_FALSE((*patch)->summary);
  json::Writer w;
  json::write_value(w, **patch);
  // The output differs from the input on purpose: the whole numbers in rect gain a decimal, and
  // the null summary disappears.
  EXPECT_EQ(
      w.take(),
      R"({"id":"x","width":1,"height":2,"rect":[0.0,0.0,1.0,1.0],"generator":"g","model":"m"})");
  auto none = deserialize_retouch_patch(parse("null"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(RetouchJson, Refusals) {
  const char* spot = R"("shape":{"Spot":{"center":[0.5,0.5],"radius":0.02}})";
  // Builds a complete operation and appends extra before the closing brace, so extra must bring
  // its own leading comma. The call with an empty extra has to succeed, which shows that later
  // refusals are due to what was added.
  auto op_with = [&](std::string extra) {
    return std::string(R"({"mode":"Clone",)") + spot +
           R"(,"feather":0.5,"opacity":1,"offset":[0,0])" + extra + "}";
  };
  EXPECT_EQ(error_of(deserialize_retouch_op, op_with("")), "ok");
  EXPECT_EQ(error_of(deserialize_retouch_op, op_with(R"(,"patch":null)")), "ok");
  EXPECT_NE(error_of(deserialize_retouch_op, op_with(R"(,"extra":1)"))
                .find("unknown field `extra`, expected one of `mode`, `shape`, `feather`, "
                      "`opacity`, `offset`, `patch`"),
            std::string::npos);
  // The base text already has a feather, so even an equal second value is refused.
  EXPECT_NE(error_of(deserialize_retouch_op, op_with(R"(,"feather":0.5)")).find("duplicate field"),
            std::string::npos);
  EXPECT_NE(error_of(deserialize_retouch_op, R"({"mode":"Heal"})").find("missing field `shape`"),
            std::string::npos);
  EXPECT_NE(error_of(deserialize_retouch_mode, R"("heal")").find("unknown variant `heal`"),
            std::string::npos);
  EXPECT_NE(error_of(deserialize_retouch_shape, R"({"Circle":{}})")
                .find("expected one of `Spot`, `Brush`, `Strokes`"),
            std::string::npos);
  EXPECT_NE(error_of(deserialize_retouch_shape, R"({"Spot":{"center":[0.5,0.5]}})")
                .find("missing field `radius`"),
            std::string::npos);
  // Unknown keys inside a shape are ignored, while the operation and the patch refuse theirs.
  EXPECT_EQ(error_of(deserialize_retouch_shape,
                     R"({"Brush":{"points":[[0.5,0.5]],"radius":0.1,"unknown":true}})"),
            "ok");
  EXPECT_NE(
      error_of(deserialize_retouch_patch,
               R"({"id":"x","width":1,"height":2,"rect":[0,0,1],"generator":"g","model":"m"})"),
      "ok");
  // The width must be a whole number; 1.5 is refused, not rounded.
  EXPECT_NE(
      error_of(deserialize_retouch_patch,
               R"({"id":"x","width":1.5,"height":2,"rect":[0,0,1,1],"generator":"g","model":"m"})"),
      "ok");
  EXPECT_NE(
      error_of(
          deserialize_retouch_patch,
          R"({"id":"x","width":1,"height":2,"rect":[0,0,1,1],"generator":"g","model":"m","seed":4})")
          .find("unknown field `seed`"),
      std::string::npos);
}

TEST(RedEyeJson, DefaultsKindsAndWriting) {
  const std::string text =
      R"({"kind":"Red","center":[0.31,0.4],"radius":[0.012,0.01],"correlation":0.0,"pupil_size":0.5,"darken":0.5})";
  auto op = deserialize_red_eye_op(parse(text));
  ASSERT_TRUE(op);
  EXPECT_EQ(red_eye_text(*op), text);

  // Leaves out kind and correlation and adds a note. Being equal to the full operation shows that
  // the two default to Red and 0, and that an unknown key is skipped here, unlike in a retouch
  // operation.
  auto minimal = deserialize_red_eye_op(parse(
      R"({"center":[0.31,0.4],"radius":[0.012,0.01],"pupil_size":0.5,"darken":0.5,"note":"x"})"));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, *op);

  auto pet = deserialize_red_eye_kind(parse(R"({"Pet":{}})"));
  ASSERT_TRUE(pet);
  ASSERT_TRUE(pet->is_pet());
  EXPECT_FALSE(std::get<RedEyeKind::Pet>(pet->value).catchlight);
  RedEyeOp pet_op = *op;
  pet_op.kind = *pet;
  // A missing catchlight is written as null, whereas a patch without a summary drops the key.
  EXPECT_NE(red_eye_text(pet_op).find(R"("kind":{"Pet":{"catchlight":null}})"), std::string::npos);
  // Both coordinates are exact in binary, so the comparison after the round trip cannot fail
  // through rounding.
  pet_op.kind = RedEyeKind::Pet{MaskPoint{0.25f, -0.5f}};
  auto back = deserialize_red_eye_op(parse(red_eye_text(pet_op)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pet_op);

  // Red is written as a bare string, but Pet needs its object, even an empty one.
  EXPECT_NE(error_of(deserialize_red_eye_kind, R"("Pet")"), "ok");
  EXPECT_NE(error_of(deserialize_red_eye_kind, R"("Cat")").find("expected `Red` or `Pet`"),
            std::string::npos);
  // Unlike kind and correlation, pupil_size has no default.
  EXPECT_NE(
      error_of(deserialize_red_eye_op, R"({"center":[0.3,0.4],"radius":[0.01,0.01],"darken":0.5})")
          .find("missing field `pupil_size`"),
      std::string::npos);
}

}  // namespace
}  // namespace trevanoke::model
