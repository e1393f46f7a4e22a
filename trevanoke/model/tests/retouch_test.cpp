/*
 * Checks the validators for retouch operations and red-eye corrections: their limits, their error
 * texts and the order in which faults are reported. heal_spot(), patch(), generated() and
 * red_eye() build values that pass; the tests spoil parts of such a value and compare the message
 * with the expected one, so a failing row points at the part it changed. Messages and limits are
 * pinned here, and a change to either in the validators has to be made in these rows too. One test
 * looks at copying instead: a copied operation shares its stroke storage.
 */
#include "trevanoke/model/retouch.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace trevanoke::model {
namespace {

// NaN compares false with every number, so a check that only asks whether a value is below or
// above its limits would let it through. The rows that use it need a check that fails on NaN.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const std::string kId = "sha256:" + std::string(64, 'b');

// Turns a status into one comparable string, so a row can expect "ok" or an exact message in the
// same way. error() is read only when the status has failed.
std::string message_of(const base::Status& s) {
  return s ? std::string("ok") : s.error().message;
}

RetouchOp heal_spot() {
  RetouchOp op;
  op.mode = RetouchMode::kHeal;
  op.shape = RetouchShape::Spot{{0.42f, 0.61f}, 0.02f};
  op.feather = 0.5f;
  op.opacity = 1.0f;
  op.offset = {0.05f, 0.0f};
  return op;
}

RetouchPatch patch() {
  RetouchPatch p;
  p.id = kId;
  p.width = 64;
  p.height = 32;
  p.rect = {0.1f, 0.1f, 0.3f, 0.2f};
  p.generator = "inpaint";
  p.model = "small-v1";
  return p;
}

// Starts from heal_spot() but clears the offset, since a generated spot with an offset is refused,
// and adds the patch this mode demands.
RetouchOp generated() {
  RetouchOp op = heal_spot();
  op.mode = RetouchMode::kGenerate;
  op.offset = {0.0f, 0.0f};
  op.patch = patch();
  return op;
}

// Repeats one point n times; the limits count points, not distinct places.
PointList points(std::size_t n, MaskPoint p = {0.5f, 0.5f}) {
  return PointList(std::vector<MaskPoint>(n, p));
}

TEST(RetouchCheck, SettingsComeFirst) {
  EXPECT_TRUE(validate_retouch_op(heal_spot()));
  struct Case {
    float feather, opacity;
    MaskPoint offset;
    const char* expected;
  };
  // The first two rows hold the inclusive limits: 0 and 1 for feather and opacity, 2 and -2 for
  // the offset. The others step just outside one limit or use NaN.
  const Case cases[] = {
      {0.0f, 0.0f, {2.0f, -2.0f}, "ok"},
      {1.0f, 1.0f, {0.0f, 0.0f}, "ok"},
      {0.5f, 1.0f, {2.001f, 0.0f}, "Invalid spot removal settings"},
      {kNaN, 1.0f, {0.0f, 0.0f}, "Invalid spot removal settings"},
      {0.5f, 1.01f, {0.0f, 0.0f}, "Invalid spot removal settings"},
  };
  for (const Case& c : cases) {
    RetouchOp op = heal_spot();
    op.feather = c.feather;
    op.opacity = c.opacity;
    op.offset = c.offset;
    EXPECT_EQ(message_of(validate_retouch_op(op)), c.expected);
  }
  // A generated spot without a patch but with bad settings reports the settings.
  RetouchOp op = generated();
  op.patch.reset();
  op.feather = 2.0f;
  EXPECT_EQ(message_of(validate_retouch_op(op)), "Invalid spot removal settings");
}

TEST(RetouchCheck, GeneratedSpot) {
  EXPECT_TRUE(validate_retouch_op(generated()));
  // Builds a new operation on every call, so a change made for one row cannot leak into the next.
  auto with = [](auto change) {
    RetouchOp op = generated();
    change(op);
    return message_of(validate_retouch_op(op));
  };
  auto with_patch = [&](auto change) { return with([&](RetouchOp& op) { change(*op.patch); }); };
  EXPECT_EQ(with([](RetouchOp& op) { op.patch.reset(); }), "A generated spot has no patch");
  // -0.0f equals 0.0f, so a negative zero still counts as no offset, while even 0.0001f in the
  // next row is refused.
  EXPECT_EQ(with([](RetouchOp& op) { op.offset = {-0.0f, 0.0f}; }), "ok");
  EXPECT_EQ(with([](RetouchOp& op) {
              op.offset = {0.0001f, 0.0f};
            }),
            "A generated spot copies from nowhere");
  EXPECT_EQ(with_patch([](RetouchPatch& p) { p.rect = {0, 0, 1, 1}; }), "ok");
  // The rectangle holds two corners, not a corner and a size: the third value must exceed the
  // first and the fourth the second. Taken as a size, 0.5 + 0.5 would still fit the image; as
  // corners the width is 0.5 - 0.5 = 0, which is refused.
  EXPECT_EQ(with_patch([](RetouchPatch& p) {
              p.rect = {0.5f, 0, 0.5f, 1};
            }),
            "Invalid generated patch placement");
  EXPECT_EQ(with_patch([](RetouchPatch& p) {
              p.rect = {-0.1f, 0, 0.5f, 1};
            }),
            "Invalid generated patch placement");
  EXPECT_EQ(with_patch([](RetouchPatch& p) {
              p.rect = {0, 0.5f, 1, 0.4f};
            }),
            "Invalid generated patch placement");
  EXPECT_EQ(with_patch([](RetouchPatch& p) { p.width = 2048, p.height = 2048; }), "ok");
  // A side of zero is refused with the same text as the first size above 2048.
  for (std::uint32_t bad : {0u, 2049u}) {
    EXPECT_EQ(with_patch([&](RetouchPatch& p) { p.height = bad; }),
              "A generated patch is at most 2048 pixels along either side");
  }
  // Upper-case digits after the prefix are refused, while the next row accepts 32 lower-case ones
  // without a prefix.
  EXPECT_EQ(with_patch([](RetouchPatch& p) { p.id = "sha256:" + std::string(64, 'B'); }),
            "Invalid generated patch id");
  EXPECT_EQ(with_patch([](RetouchPatch& p) { p.id = std::string(32, 'c'); }), "ok");
}

TEST(RetouchCheck, PatchTexts) {
  auto with_patch = [](auto change) {
    RetouchOp op = generated();
    change(*op.patch);
    return message_of(validate_retouch_op(op));
  };
  const char* provenance = "Invalid generated patch provenance";
  const char* summary = "Invalid generated patch summary";
  EXPECT_EQ(with_patch([](RetouchPatch& p) { p.generator = std::string(256, 'g'); }), "ok");
  EXPECT_EQ(with_patch([](RetouchPatch& p) { p.generator = std::string(257, 'g'); }), provenance);
  EXPECT_EQ(with_patch([](RetouchPatch& p) { p.generator = ""; }), provenance);
  EXPECT_EQ(with_patch([](RetouchPatch& p) { p.model = "a\tb"; }), provenance);
  // The bytes C2 85 encode U+0085, a control character outside ASCII. The literal is split because
  // a hex escape takes in every hex digit that follows it, so the letter b would otherwise become
  // part of the escape.
  EXPECT_EQ(with_patch([](RetouchPatch& p) {
              p.model =
                  "a\xc2\x85"
                  "b";
            }),
            provenance);
  EXPECT_EQ(with_patch([](RetouchPatch& p) { p.model = "a\x7f"; }), provenance);
  EXPECT_EQ(with_patch([](RetouchPatch& p) { p.model = "caf\xc3\xa9"; }), "ok");
  EXPECT_EQ(with_patch([](RetouchPatch& p) { p.model = "bad \xff utf-8"; }), provenance);
  EXPECT_EQ(with_patch([](RetouchPatch& p) { p.summary = "A removed lamp post"; }), "ok");
  // patch() leaves the summary unset, which passes, but a summary that is present must not be
  // empty or begin or end with white space. Unicode spaces count as well: C2 A0 is U+00A0 and E3
  // 80 80 is U+3000.
  EXPECT_EQ(with_patch([](RetouchPatch& p) { p.summary = " leading"; }), summary);
  EXPECT_EQ(with_patch([](RetouchPatch& p) { p.summary = "trailing\n"; }), summary);
  EXPECT_EQ(with_patch([](RetouchPatch& p) { p.summary = "no-break\xc2\xa0"; }), summary);
  EXPECT_EQ(with_patch([](RetouchPatch& p) { p.summary = "ideographic\xe3\x80\x80"; }), summary);
  EXPECT_EQ(with_patch([](RetouchPatch& p) { p.summary = ""; }), summary);
  EXPECT_EQ(with_patch([](RetouchPatch& p) { p.summary = std::string(257, 's'); }), summary);
  EXPECT_EQ(with_patch([](RetouchPatch& p) { p.summary = "tab\tinside"; }), summary);
}

// Every ill-formed UTF-8 form is refused in the provenance texts; well-formed text of every
// sequence length is kept.
TEST(RetouchCheck, PatchProvenanceUtf8Forms) {
  auto with_model = [](std::string model) {
    RetouchOp op = generated();
    op.patch->model = std::move(model);
    return message_of(validate_retouch_op(op));
  };
  const char* provenance = "Invalid generated patch provenance";
  // In order: two overlong forms of "/", a surrogate, a value above U+10FFFF, a lead byte that
  // UTF-8 never uses, a sequence cut off at the end, a lone continuation byte, and a sequence
  // broken by a letter.
  for (const char* bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                          "\xf5\x80\x80\x80", "a\xe2\x82", "\x80", "\xe2\x82z"}) {
    EXPECT_EQ(with_model(bad), provenance) << bad;
  }
  // Sequences of two, three and four bytes; the last is U+10FFFF, the highest code point there is.
  for (const char* good : {"\xc2\xa9", "\xe2\x82\xac", "\xf0\x9f\x93\xb7", "\xf4\x8f\xbf\xbf"}) {
    EXPECT_EQ(with_model(good), "ok") << good;
  }
}

TEST(RetouchCheck, PatchOnlyOnGeneratedSpotsAndBeforeTheShape) {
  RetouchOp op = heal_spot();
  op.patch = patch();
  // The patch and the shape are both wrong here, so the message tells which of the two is judged
  // first.
  op.shape = RetouchShape::Spot{{9.0f, 9.0f}, 0.0f};
  EXPECT_EQ(message_of(validate_retouch_op(op)), "Only a generated spot has a patch");
  // ai_denoise and the patch fields are not looked at for a heal spot without patch.
  EXPECT_TRUE(validate_retouch_op(heal_spot()));
}

TEST(RetouchCheck, Shapes) {
  auto check = [](RetouchMode mode, RetouchShape shape) {
    // Picks the starting value by mode, so everything except the shape is already valid and the
    // message can only come from the shape.
    RetouchOp op = mode == RetouchMode::kGenerate ? generated() : heal_spot();
    op.mode = mode;
    op.shape = std::move(shape);
    return message_of(validate_retouch_op(op));
  };
  using S = RetouchShape;
  const auto clone = RetouchMode::kClone;
  const auto gen = RetouchMode::kGenerate;
  EXPECT_EQ(check(clone, S::Strokes{SharedList<PointList>({points(1)}), 0.1f}),
            "Only a generated spot is painted in several strokes");
  EXPECT_EQ(check(gen, S::Strokes{SharedList<PointList>({points(4000), points(96)}), 0.1f}), "ok");
  const char* strokes_error = "Invalid strokes of a generated spot";
  // 4000 + 97 = 4097 points: the limit of 4096 holds for all strokes together, though neither
  // stroke reaches it alone. The row above, 4000 + 96, just fits.
  EXPECT_EQ(check(gen, S::Strokes{SharedList<PointList>({points(4000), points(97)}), 0.1f}),
            strokes_error);
  // One empty stroke spoils the list even beside a filled one.
  EXPECT_EQ(check(gen, S::Strokes{SharedList<PointList>({points(3), PointList()}), 0.1f}),
            strokes_error);
  EXPECT_EQ(check(gen, S::Strokes{SharedList<PointList>(), 0.1f}), strokes_error);
  EXPECT_EQ(check(gen, S::Strokes{SharedList<PointList>({points(3, {2.5f, 0})}), 0.1f}),
            strokes_error);
  EXPECT_EQ(check(gen, S::Strokes{SharedList<PointList>({points(3)}), 0.6f}), strokes_error);

  EXPECT_EQ(check(clone, S::Brush{points(4096), 0.5f}), "ok");
  EXPECT_EQ(check(clone, S::Brush{points(4097), 0.1f}), "Invalid spot removal brush");
  EXPECT_EQ(check(clone, S::Brush{PointList(), 0.1f}), "Invalid spot removal brush");
  EXPECT_EQ(check(clone, S::Brush{points(2), 0.50001f}), "Invalid spot removal brush");
  EXPECT_EQ(check(clone, S::Brush{points(2), 0.0f}), "Invalid spot removal brush");
  EXPECT_EQ(check(gen, S::Brush{points(2), 0.1f}), "ok");

  EXPECT_EQ(check(clone, S::Spot{{2.0f, 2.0f}, 0.0001f}), "ok");
  EXPECT_EQ(check(clone, S::Spot{{2.5f, 0.5f}, 0.1f}), "Invalid spot");
  EXPECT_EQ(check(clone, S::Spot{{0.5f, 0.5f}, kNaN}), "Invalid spot");
}

TEST(RetouchRecords, CopiesShareStrokeLists) {
  RetouchOp op = generated();
  op.shape = RetouchShape::Strokes{SharedList<PointList>({points(10), points(5)}), 0.1f};
  const RetouchOp copy = op;
  const auto& a = std::get<RetouchShape::Strokes>(op.shape.value).strokes;
  const auto& b = std::get<RetouchShape::Strokes>(copy.shape.value).strokes;
  // The outer list and the point list inside it are both shared, so copying an operation with long
  // strokes does not copy its points.
  EXPECT_TRUE(a.shares_storage_with(b));
  EXPECT_TRUE(a[0].shares_storage_with(b[0]));
  EXPECT_EQ(op, copy);
  EXPECT_EQ(op.shape.variant_name(), "Strokes");
}

RedEyeOp red_eye() {
  RedEyeOp op;
  op.center = {0.31f, 0.4f};
  op.radius = {0.012f, 0.01f};
  op.pupil_size = 0.5f;
  op.darken = 0.5f;
  return op;
}

TEST(RedEyeCheck, Bounds) {
  EXPECT_TRUE(validate_red_eye(red_eye()));
  auto with = [](auto change) {
    RedEyeOp op = red_eye();
    change(op);
    return message_of(validate_red_eye(op));
  };
  const char* bad = "Invalid red eye correction";
  // The limits are inclusive: 0.25 for a radius, 0.95 either way for the correlation, and 0 and 1
  // for pupil size and darkening. A radius of zero on one axis is enough to refuse the correction.
  EXPECT_EQ(with([](RedEyeOp& o) { o.radius = {0.25f, 0.0001f}; }), "ok");
  EXPECT_EQ(with([](RedEyeOp& o) { o.radius = {0.26f, 0.01f}; }), bad);
  EXPECT_EQ(with([](RedEyeOp& o) { o.radius = {0.01f, 0.0f}; }), bad);
  EXPECT_EQ(with([](RedEyeOp& o) { o.correlation = 0.95f; }), "ok");
  EXPECT_EQ(with([](RedEyeOp& o) { o.correlation = -0.95f; }), "ok");
  EXPECT_EQ(with([](RedEyeOp& o) { o.correlation = 0.96f; }), bad);
  EXPECT_EQ(with([](RedEyeOp& o) { o.pupil_size = 0.0f, o.darken = 1.0f; }), "ok");
  EXPECT_EQ(with([](RedEyeOp& o) { o.pupil_size = 1.0f, o.darken = 0.0f; }), "ok");
  EXPECT_EQ(with([](RedEyeOp& o) { o.darken = kNaN; }), bad);
  EXPECT_EQ(with([](RedEyeOp& o) { o.center = {-2.0f, 2.1f}; }), bad);
}

TEST(RedEyeCheck, PetCatchLight) {
  auto pet = [](float rho, std::optional<MaskPoint> catchlight) {
    RedEyeOp op = red_eye();
    op.kind = RedEyeKind::Pet{catchlight};
    op.correlation = rho;
    return static_cast<bool>(validate_red_eye(op));
  };
  // The numbers beside these rows are (x*x - 2*rho*x*y + y*y) / (1 - rho*rho), which may not
  // exceed 1. For 0.8, 0.8 and rho 0 that is 0.64 + 0.64 = 1.28; with rho 0.5 it is (1.28 - 0.64)
  // / 0.75 = 0.853, so the same point now lies inside.
  EXPECT_TRUE(pet(0.0f, MaskPoint{1.0f, 0.0f}));
  EXPECT_FALSE(pet(0.0f, MaskPoint{0.8f, 0.8f}));  // 1.28
  EXPECT_TRUE(pet(0.5f, MaskPoint{0.8f, 0.8f}));   // 0.853
  EXPECT_TRUE(pet(0.0f, std::nullopt));
  EXPECT_FALSE(pet(0.0f, MaskPoint{kNaN, 0.0f}));
  EXPECT_TRUE(pet(0.0f, MaskPoint{1.00004f, 0.0f}));  // within the tolerance
}

}  // namespace
}  // namespace trevanoke::model
