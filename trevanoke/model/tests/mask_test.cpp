/*
 * Tests the limits on mask records, the question whether a group changes the picture at all, and
 * the way records are copied and compared. Small builders make records that pass, and a test then
 * breaks one field and compares the message of the validate function. A group is checked in a
 * fixed order, and the first failure is the one reported: component count, amount, name, the
 * components from first to last, then the adjustment. Validity and effect are separate questions,
 * so a group can pass the check and still do nothing.
 */
#include "trevanoke/model/mask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace trevanoke::model {
namespace {

// Every ordered comparison with NaN is false, so a test written as "below the minimum or above the
// maximum" would let it through. The NaN cases hold the checks to refusing it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The long form of a bitmap id: the prefix and 64 lowercase hex digits. Being a default argument
// of bitmap, it is read when a test calls that function.
const std::string kId = "sha256:" + std::string(64, 'a');

// Turns success into "ok", so that a table can hold passing and failing cases in one column.
std::string message_of(const base::Status& s) {
  return s ? std::string("ok") : s.error().message;
}

// Sets only the shape and the opacity; the operation and both invert flags keep the defaults of
// MaskComponent.
MaskComponent component(MaskShape shape, float opacity = 1.0f) {
  MaskComponent c;
  c.shape = std::move(shape);
  c.opacity = opacity;
  return c;
}

MaskGroup group_with(MaskShape shape) {
  MaskGroup g;
  g.components.push_back(component(std::move(shape)));
  return g;
}

// Puts all points at the centre and keeps the other fields in range, so a refusal can come only
// from the point count or the radius. With 0 points the stroke is invalid by design.
BrushStroke stroke(std::size_t points, float radius = 0.05f) {
  BrushStroke s;
  s.points = PointList(std::vector<MaskPoint>(points, MaskPoint{0.5f, 0.5f}));
  s.radius = radius;
  s.feather = 0.5f;
  s.flow = 1.0f;
  s.density = 1.0f;
  return s;
}

MaskShape brush(std::vector<BrushStroke> strokes) {
  return MaskShape::Brush{std::move(strokes)};
}

// Lies well inside all limits, so a test that changes one field knows which one caused the
// refusal.
MaskShape::Radial radial() {
  return {{0.5f, 0.5f}, {0.25f, 0.1f}, 30.0f, 0.5f};
}
MaskShape::ColorRange color_range(std::vector<StoredSample> samples, float amount = 0.5f) {
  return {std::move(samples), amount};
}
StoredSample point_sample(float l = 0.5f) {
  return StoredSample{OklabColor{l, 0.01f, -0.02f}};
}
// All n colours are alike, so a bad l spoils each of them, and n alone tests the size of the area.
StoredSample area_sample(std::size_t n, float l = 0.5f) {
  return StoredSample{StoredSample::Area{std::vector<OklabColor>(n, OklabColor{l, 0.0f, 0.0f})}};
}
// The defaults form a valid mask, and the arguments run from the sizes to the id so that a case
// spells out only what it breaks.
BitmapMask bitmap(std::uint32_t w = 100, std::uint32_t h = 80, std::uint32_t sampling = 1,
                  std::string id = kId) {
  return BitmapMask{std::move(id), w, h, sampling, std::nullopt};
}

TEST(MaskGroupCheck, DefaultGroupPassesAndHasNoEffect) {
  MaskGroup g;
  EXPECT_EQ(g.amount, 1.0f);
  EXPECT_TRUE(validate_mask_group(g));
  EXPECT_TRUE(validate_mask_adjustment(g.adjust));
  EXPECT_FALSE(mask_group_has_effect(g));
}

TEST(MaskGroupCheck, ComponentCountComesFirst) {
  MaskGroup g;
  // 32 components are the most a group may hold, and the next one added tips it over.
  for (int i = 0; i < 32; ++i) g.components.push_back(component(MaskShape::Linear{}));
  EXPECT_TRUE(validate_mask_group(g));
  g.components.push_back(component(MaskShape::Linear{}));
  // The group now has three faults at once: 33 components, a NaN amount and a name of 300 bytes.
  // The message proves that the count is looked at before the other two.
  g.amount = kNaN;
  g.name = std::string(300, 'x');
  EXPECT_EQ(message_of(validate_mask_group(g)), "Too many mask components");
}

TEST(MaskGroupCheck, GroupFieldsInOrder) {
  struct Case {
    float amount;
    std::string name;
    const char* expected;
  };
  // The amount may run from 0 to 2 with both ends included, and -0.0 passes because it compares
  // equal to 0. The NaN case also has a name that is too long, which shows that the amount is
  // checked before the name.
  const Case cases[] = {
      {2.0f, "", "ok"},
      {2.0001f, "", "Invalid mask amount"},
      {-0.0f, "", "ok"},
      {-0.001f, "", "Invalid mask amount"},
      {kInf, "", "Invalid mask amount"},
      {kNaN, std::string(300, 'x'), "Invalid mask amount"},
      {1.0f, std::string(256, 'a'), "ok"},
      {1.0f,
       [] {
         std::string s;
         // The limit of 256 counts bytes. Counted in characters, these 129 would pass.
         for (int i = 0; i < 129; ++i) s += "\xc3\xa9";  // 258 bytes, 129 characters
         return s;
       }(),
       "Mask name too long"},
  };
  for (const Case& c : cases) {
    MaskGroup g;
    g.amount = c.amount;
    g.name = c.name;
    EXPECT_EQ(message_of(validate_mask_group(g)), c.expected) << c.amount;
  }
}

TEST(MaskGroupCheck, FirstFailingComponentWinsAndAdjustComesLast) {
  MaskGroup g;
  // An opacity of 0 is valid, so at first the only fault in this group is the exposure, which is
  // above 4.
  g.components.push_back(component(MaskShape::Linear{}, 0.0f));
  g.components.push_back(component(MaskShape::Linear{}, 1.0f));
  g.adjust.exposure = 5.0f;
  EXPECT_EQ(message_of(validate_mask_group(g)), "Invalid mask adjustment");
  // The exposure is still wrong, but the component's message wins because components are checked
  // before the adjustment.
  g.components.push_back(component(MaskShape::Linear{{5.0f, 0.0f}, {0.0f, 0.0f}}));
  EXPECT_EQ(message_of(validate_mask_group(g)), "Invalid linear gradient");
  // Inserted at index 1, ahead of the bad gradient that now sits at index 3. The walk stops at the
  // first failing component, so the opacity is reported.
  g.components.insert(g.components.begin() + 1, component(radial(), kNaN));
  EXPECT_EQ(message_of(validate_mask_group(g)), "Invalid mask opacity");
  // The adjustment is checked with no components too.
  MaskGroup empty;
  empty.adjust.hue = 181.0f;
  EXPECT_EQ(message_of(validate_mask_group(empty)), "Invalid mask adjustment");
}

TEST(MaskShapeCheck, Brush) {
  EXPECT_EQ(message_of(validate_mask_shape(brush({}))), "ok");
  EXPECT_EQ(message_of(validate_mask_shape(brush(std::vector<BrushStroke>(2000, stroke(1))))),
            "ok");
  // These strokes have no points and would each fail on their own. The message shows that the
  // number of strokes is tested first.
  EXPECT_EQ(message_of(validate_mask_shape(brush(std::vector<BrushStroke>(2001, stroke(0))))),
            "Too many brush strokes");

  struct Case {
    BrushStroke s;
    const char* expected;
  };
  // Starts from a valid stroke of three points and applies one change, so each case has a single
  // cause.
  auto with = [](auto change) {
    BrushStroke s = stroke(3);
    change(s);
    return s;
  };
  // A stroke needs 1 to 4096 points with coordinates from -4 to 4, so a point may lie well outside
  // the frame. A radius of 0.0001 passes and 0 does not, while feather, flow and density may all
  // be 0.
  const Case cases[] = {
      {stroke(0), "Invalid brush stroke"},
      {stroke(4096), "ok"},
      {stroke(4097), "Invalid brush stroke"},
      {stroke(1, 0.0001f), "ok"},
      {stroke(1, 0.0f), "Invalid brush stroke"},
      {stroke(1, 0.50001f), "Invalid brush stroke"},
      {with([](BrushStroke& s) {
         s.points = PointList({{4.0f, -4.0f}});
       }),
       "ok"},
      {with([](BrushStroke& s) {
         s.points = PointList({{4.01f, 0.0f}});
       }),
       "Invalid brush stroke"},
      {with([](BrushStroke& s) {
         s.points = PointList({{0.0f, kNaN}});
       }),
       "Invalid brush stroke"},
      {with([](BrushStroke& s) { s.feather = 1.01f; }), "Invalid brush stroke"},
      {with([](BrushStroke& s) { s.flow = -0.01f; }), "Invalid brush stroke"},
      {with([](BrushStroke& s) { s.density = kNaN; }), "Invalid brush stroke"},
      {with([](BrushStroke& s) { s.feather = 0.0f, s.flow = 0.0f, s.density = -0.0f; }), "ok"},
  };
  for (const Case& c : cases) {
    // The valid stroke in front makes sure that the check goes on past the first stroke.
    EXPECT_EQ(message_of(validate_mask_shape(brush({stroke(1), c.s}))), c.expected);
  }
}

TEST(MaskShapeCheck, Gradients) {
  // A gradient whose two ends coincide is accepted, so code that divides by its length must handle
  // 0.
  EXPECT_TRUE(validate_mask_shape(MaskShape::Linear{{0.3f, 0.3f}, {0.3f, 0.3f}}));
  EXPECT_TRUE(validate_mask_shape(MaskShape::Linear{{-4.0f, 4.0f}, {4.0f, -4.0f}}));
  EXPECT_EQ(message_of(validate_mask_shape(MaskShape::Linear{{0.0f, 0.0f}, {0.0f, kInf}})),
            "Invalid linear gradient");

  auto with = [](auto change) {
    MaskShape::Radial r = radial();
    change(r);
    return MaskShape(r);
  };
  // The angle may go a full turn either way, with -360 itself included.
  EXPECT_TRUE(validate_mask_shape(with([](auto& r) { r.angle = -360.0f; })));
  // Radii share the upper limit of 4 but must stay above 0, so code may divide by them.
  EXPECT_TRUE(validate_mask_shape(with([](auto& r) { r.radii = {4.0f, 0.0001f}; })));
  EXPECT_TRUE(validate_mask_shape(with([](auto& r) { r.feather = 0.0f; })));
  // Each shape breaks one rule: angle, first radius, second radius, centre, feather.
  for (const MaskShape& bad : {with([](auto& r) { r.angle = 360.5f; }), with([](auto& r) {
                                 r.radii = {0.0f, 0.1f};
                               }),
                               with([](auto& r) {
                                 r.radii = {0.1f, 4.01f};
                               }),
                               with([](auto& r) {
                                 r.center = {4.5f, 0.0f};
                               }),
                               with([](auto& r) { r.feather = 1.5f; })}) {
    EXPECT_EQ(message_of(validate_mask_shape(bad)), "Invalid radial gradient");
  }
}

TEST(MaskShapeCheck, ColorRange) {
  EXPECT_TRUE(validate_mask_shape(color_range({point_sample(-2.0f)})));
  // An area of 4 colours and an amount of 1 are both still allowed, as are 5 samples in the next
  // case.
  EXPECT_TRUE(validate_mask_shape(color_range({area_sample(4), point_sample()}, 1.0f)));
  EXPECT_TRUE(validate_mask_shape(color_range(std::vector<StoredSample>(5, point_sample()))));
  // Both lists have a lower and an upper bound: 0 or 6 samples are refused, and so is an area of 0
  // or 5 colours. Colours inside an area are checked like single ones, as the NaN case shows.
  const MaskShape bad[] = {
      color_range({}),
      color_range(std::vector<StoredSample>(6, point_sample())),
      color_range({area_sample(0)}),
      color_range({area_sample(5)}),
      color_range({point_sample(2.5f)}),
      color_range({area_sample(2, kNaN)}),
      color_range({point_sample()}, 1.01f),
  };
  for (const MaskShape& s : bad)
    EXPECT_EQ(message_of(validate_mask_shape(s)), "Invalid color range");
}

TEST(MaskShapeCheck, LuminanceRange) {
  using L = MaskShape::LuminanceRange;
  // Low may equal high, which leaves a band of no width, and each falloff may be anything from 0
  // to 1.
  EXPECT_TRUE(validate_mask_shape(L{0.4f, 0.4f, {0.0f, 1.0f}}));
  EXPECT_TRUE(validate_mask_shape(L{-0.0f, 1.0f, {0.2f, 0.2f}}));
  // The first case has both ends in range but in the wrong order. The NaN cases matter since "low
  // above high" is false for NaN.
  for (const L& bad :
       {L{0.6f, 0.4f, {0.1f, 0.1f}}, L{kNaN, 0.4f, {0.1f, 0.1f}}, L{0.2f, kNaN, {0.1f, 0.1f}},
        L{0.2f, 1.1f, {0.1f, 0.1f}}, L{0.2f, 0.4f, {-0.1f, 0.1f}}, L{0.2f, 0.4f, {0.1f, 1.5f}}}) {
    EXPECT_EQ(message_of(validate_mask_shape(bad)), "Invalid luminance range");
  }
}

TEST(MaskShapeCheck, Bitmap) {
  EXPECT_TRUE(validate_mask_shape(bitmap(4096, 4096)));
  // The short form of an id is 32 hex digits without a prefix.
  EXPECT_TRUE(validate_mask_shape(bitmap(1, 1, 1, std::string(32, '0'))));
  // Sides run from 1 to 4096, and a sampling of 0 or 2 is refused. The long id with capital hex
  // digits fails too, so an id has to be lowercase.
  const BitmapMask bad[] = {
      bitmap(0, 10),
      bitmap(4097, 10),
      bitmap(10, 0),
      bitmap(10, 4097),
      bitmap(10, 10, 0),
      bitmap(10, 10, 2),
      bitmap(10, 10, 1, "sha256:" + std::string(64, 'A')),
      bitmap(10, 10, 1, ""),
  };
  for (const BitmapMask& b : bad) {
    EXPECT_EQ(message_of(validate_mask_shape(b)), "Invalid bitmap mask");
  }
}

TEST(MaskAdjustment, Bounds) {
  struct Case {
    // A pointer to member lets a table row name the field that it sets.
    float LocalAdjust::*field;
    float value;
    bool ok;
  };
  // Exposure allows 4 either way and hue 180, while contrast and noise show the limit of 1. Each
  // end is included, and the smallest step past it is refused.
  const Case cases[] = {
      {&LocalAdjust::exposure, 4.0f, true},     {&LocalAdjust::exposure, -4.0f, true},
      {&LocalAdjust::exposure, 4.0001f, false}, {&LocalAdjust::hue, 180.0f, true},
      {&LocalAdjust::hue, 180.5f, false},       {&LocalAdjust::contrast, 1.0f, true},
      {&LocalAdjust::contrast, 1.0001f, false}, {&LocalAdjust::noise, -1.0f, true},
      {&LocalAdjust::temperature, kNaN, false}, {&LocalAdjust::sharpness, kInf, false},
      {&LocalAdjust::hue, kNaN, false},         {&LocalAdjust::exposure, -kInf, false},
  };
  for (const Case& c : cases) {
    LocalAdjust a;
    a.*c.field = c.value;
    EXPECT_EQ(static_cast<bool>(validate_mask_adjustment(a)), c.ok) << c.value;
  }
  LocalAdjust a;
  a.color = {1.0f, -0.0f};
  EXPECT_TRUE(validate_mask_adjustment(a));
  // No tolerance is given below 0: even -0.000001 is refused, while -0.0 above passes.
  a.color = {0.25f, -0.000001f};
  EXPECT_EQ(message_of(validate_mask_adjustment(a)), "Invalid mask adjustment");
  a.color = {kNaN, 0.5f};
  EXPECT_FALSE(validate_mask_adjustment(a));
}

TEST(MaskGroupEffect, NeedsVisibleComponentsAmountAndAValue) {
  MaskGroup g = group_with(radial());
  EXPECT_FALSE(mask_group_has_effect(g));
  g.adjust.color = {0.25f, 0.0f};  // hue alone does nothing
  EXPECT_FALSE(mask_group_has_effect(g));
  g.adjust.color = {0.25f, 0.5f};
  EXPECT_TRUE(mask_group_has_effect(g));
  g.adjust = {};
  // NaN != 0 is true, so a broken value counts as an effect here and is left for validation to
  // refuse.
  g.adjust.noise = kNaN;  // counts as non-zero
  EXPECT_TRUE(mask_group_has_effect(g));
  g.adjust = {};
  g.adjust.exposure = 0.5f;
  EXPECT_TRUE(mask_group_has_effect(g));
  // An amount of 0 is valid and switches the group off, which is why the two functions disagree.
  g.amount = 0.0f;
  EXPECT_TRUE(validate_mask_group(g));
  EXPECT_FALSE(mask_group_has_effect(g));
  g.amount = 1.0f;
  g.hidden = true;
  EXPECT_FALSE(mask_group_has_effect(g));
  g.hidden = false;
  g.components.clear();
  EXPECT_FALSE(mask_group_has_effect(g));
}

TEST(MaskGroupEffect, NegativeZeroAndANanAmountHaveNoEffect) {
  MaskGroup g = group_with(radial());
  // -0.0 compares equal to 0, so neither this nor the colour's second value counts as a change.
  g.adjust.exposure = -0.0f;
  g.adjust.color = {0.7f, -0.0f};
  EXPECT_FALSE(correction_has_effect(g));
  g.adjust.noise = 0.2f;  // noise alone is an effect
  EXPECT_TRUE(correction_has_effect(g));
  // A NaN amount goes the other way from a NaN adjustment: it turns the group off, although noise
  // is still set.
  g.amount = kNaN;
  EXPECT_FALSE(correction_has_effect(g));
}

TEST(MaskRecords, CopiesShareStrokePointsAndCompareByValue) {
  MaskGroup g = group_with(brush({stroke(100)}));
  const MaskGroup copy = g;
  const auto& a = std::get<MaskShape::Brush>(g.components[0].shape.value).strokes[0].points;
  const auto& b = std::get<MaskShape::Brush>(copy.components[0].shape.value).strokes[0].points;
  // Copying a group does not copy its stroke points, which keeps copies of long strokes cheap. The
  // two lists share one storage.
  EXPECT_TRUE(a.shares_storage_with(b));
  EXPECT_EQ(g, copy);

  // Equal content in separate storage is equal; a NaN equals nothing.
  MaskGroup rebuilt = group_with(brush({stroke(100)}));
  EXPECT_EQ(g, rebuilt);
  g.adjust.tint = kNaN;
  // A group with a NaN differs even from itself, so code that uses == to notice changes sees one
  // each time.
  EXPECT_NE(g, g);
  EXPECT_EQ(MaskShape(radial()).variant_name(), "Radial");
  EXPECT_EQ(MaskShape(bitmap()).variant_name(), "Bitmap");
}

}  // namespace
}  // namespace trevanoke::model
