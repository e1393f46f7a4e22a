// set_adjustment's range checks and code mapping, the range messages, saved recipes, and Camera
// Raw settings applied to a recipe.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/interop/xmp_sidecar.h"
#include "trevanoke/model/saved_recipe.h"

namespace trevanoke::core {
namespace {

std::unique_ptr<OpenedPhoto> photo_of_kind(bool rendered) {
  auto p = std::make_unique<OpenedPhoto>();
  p->summary.rendered = rendered;
  p->info.rendered = rendered;
  return p;
}

TEST(RecipeOps, RangeMessages) {
  EXPECT_EQ(adjustment_range_message(Adjustment::Contrast),
            "Contrast must be between -100 and +100");
  EXPECT_EQ(adjustment_range_message(Adjustment::Temperature),
            "Temp must be between 2000 and 50000");
  EXPECT_EQ(adjustment_range_message(Adjustment::Exposure),
            "Exposure must be between -8.00 and +8.00");
  EXPECT_EQ(adjustment_range_message(Adjustment::SharpeningAmount),
            "Amount must be between 0 and 150");
  EXPECT_EQ(adjustment_range_message(Adjustment::Midtone), "Midtone must be between 0.10 and 4.00");
}

TEST(RecipeOps, SetAdjustmentAcceptsTheClosedRangeOnly) {
  struct Case {
    bool rendered;
    Adjustment code;
    float value;
    std::optional<std::string> error;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {false, Adjustment::Exposure, 8.0f, std::nullopt},
      {false, Adjustment::Exposure, -8.0f, std::nullopt},
      {false, Adjustment::Exposure, 8.0001f, "Exposure must be between -8.00 and +8.00"},
      {false, Adjustment::Exposure, nan, "Exposure must be between -8.00 and +8.00"},
      {false, Adjustment::Contrast, inf, "Contrast must be between -100 and +100"},
      // A rendered photo's Temp is the relative one.
      {true, Adjustment::Temperature, 6500.0f, "Temp must be between -100 and +100"},
      {true, Adjustment::Temperature, 30.0f, std::nullopt},
      {false, Adjustment::Temperature, 6500.0f, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto photo_ptr = photo_of_kind(c.rendered);
    const OpenedPhoto& photo = *photo_ptr;
    model::Recipe recipe = model::default_recipe();
    const model::Recipe before = recipe;
    auto r = set_adjustment(photo, recipe, c.code, c.value);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), *c.error);
      EXPECT_EQ(r.error().kind, ErrorKind::of(ErrorKind::kInvalid));
      EXPECT_TRUE(model::recipe_equals(recipe, before)) << "a refused value changed the recipe";
    } else {
      EXPECT_TRUE(r) << r.error().display();
    }
  }
}

TEST(RecipeOps, FieldsAndWhiteBalanceSideEffects) {
  const auto rendered_ptr = photo_of_kind(true);
  const OpenedPhoto& rendered = *rendered_ptr;
  model::Recipe r = model::default_recipe();
  ASSERT_TRUE(set_adjustment(rendered, r, Adjustment::Temperature, 30.0f));
  EXPECT_EQ(r.incremental_temperature, 30.0f);
  EXPECT_EQ(r.temperature, model::default_recipe().temperature);

  // Code 13 on a raw photo stays code 13.
  const auto raw_ptr = photo_of_kind(false);
  const OpenedPhoto& raw = *raw_ptr;
  model::Recipe q = model::default_recipe();
  ASSERT_TRUE(set_adjustment(raw, q, Adjustment::IncrementalTemperature, 50.0f));
  EXPECT_EQ(q.incremental_temperature, 50.0f);

  // An unchanged temperature keeps the multipliers; a changed one recomputes them.
  model::Recipe w = model::default_recipe();
  w.wb = {1.5f, 1.0f, 2.0f};
  ASSERT_TRUE(set_adjustment(raw, w, Adjustment::Temperature, w.temperature));
  EXPECT_EQ(w.wb, (std::array<float, 3>{1.5f, 1.0f, 2.0f}));
  ASSERT_TRUE(set_adjustment(raw, w, Adjustment::Temperature, 3000.0f));
  EXPECT_NE(w.wb, (std::array<float, 3>{1.5f, 1.0f, 2.0f}));

  model::Recipe s = model::default_recipe();
  s.straighten = 2.0f;
  s.straighten_auto = model::AutoStraighten::pending(2.0f);
  ASSERT_TRUE(set_adjustment(raw, s, Adjustment::Straighten, 2.0f));
  EXPECT_TRUE(s.straighten_auto.has_value());
  ASSERT_TRUE(set_adjustment(raw, s, Adjustment::Straighten, 3.0f));
  EXPECT_FALSE(s.straighten_auto.has_value());
}

// A slider of a switched-off panel switches that panel back on (and only that one); any other
// change, an unchanged value or a refused one leaves the switches as they were.
TEST(RecipeOps, EditingASwitchedOffPanelSwitchesItBackOn) {
  using model::Panel;
  struct Case {
    Adjustment code;
    float value;
    std::vector<Panel> off_after;
  };
  const model::Recipe defaults = model::default_recipe();
  // Ranges are stored as fractions: Amount 0..1 reads 0..150 on screen.
  const std::vector<Case> cases = {
      {Adjustment::SharpeningAmount, 0.8f, {Panel::kTransform, Panel::kEffects}},
      {Adjustment::GrainAmount, 0.4f, {Panel::kDetail, Panel::kTransform}},
      {Adjustment::TransformVertical, 0.2f, {Panel::kDetail, Panel::kEffects}},
      // Outside the switched-off panels, unchanged, and refused: nothing is switched on.
      {Adjustment::Exposure, 1.0f, {Panel::kDetail, Panel::kTransform, Panel::kEffects}},
      {Adjustment::SharpeningAmount,
       *model::recipe_setting_field(16, defaults),
       {Panel::kDetail, Panel::kTransform, Panel::kEffects}},
      {Adjustment::GrainAmount, 2.0f, {Panel::kDetail, Panel::kTransform, Panel::kEffects}},
  };
  const auto raw_ptr = photo_of_kind(false);
  for (const Case& c : cases) {
    model::Recipe r = defaults;
    for (Panel p : {Panel::kDetail, Panel::kEffects, Panel::kTransform}) r.panels.insert(p);
    const bool accepted = set_adjustment(*raw_ptr, r, c.code, c.value).has_value();
    EXPECT_EQ(accepted, c.value <= 1.0f) << adjustment_info(c.code).name;
    EXPECT_EQ(r.panels.panels(), c.off_after) << adjustment_info(c.code).name << " " << c.value;
  }

  // With an earlier edit of the panel already kept, the second edit of the same panel still
  // differs from its previous recipe only in that panel, so it is switched on again.
  model::Recipe edited = defaults;
  edited.panels.insert(Panel::kEffects);
  edited.effects.grain = 0.2f;
  ASSERT_TRUE(set_adjustment(*raw_ptr, edited, Adjustment::GrainSize, 0.4f));
  EXPECT_TRUE(edited.panels.empty());
  EXPECT_EQ(edited.effects.grain, 0.2f);
}

TEST(RecipeOps, SavedRecipeIsValidatedWhenLoaded) {
  auto text = model::write_saved_recipe(model::default_recipe());
  ASSERT_TRUE(text);
  auto back = load_saved_recipe(*text);
  ASSERT_TRUE(back) << back.error().alternate();
  EXPECT_TRUE(model::recipe_equals(*back, model::default_recipe()));

  auto broken = load_saved_recipe("{not json");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ErrorKind::of(ErrorKind::kInvalid));

  model::Recipe out_of_range = model::default_recipe();
  out_of_range.straighten = 80.0f;
  auto bad = model::write_saved_recipe(out_of_range);
  ASSERT_TRUE(bad);
  auto refused = load_saved_recipe(*bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::of(ErrorKind::kInvalid));
}

// This build has no camera profiles: a photo's own edit that names one keeps its other settings
// and says which profile it renders without; a preset naming one is still refused.
TEST(RecipeOps, XmpSettingsNamingAProfileThisBuildLacks) {
  constexpr std::string_view kPacket = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about="" xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/"
    crs:Version="9.10" crs:ProcessVersion="6.7" crs:CameraProfile="Adobe Standard"
    crs:Exposure2012="+0.50" crs:Contrast2012="+20"/>
 </rdf:RDF>
</x:xmpmeta>)";
  auto photo = photo_of_kind(false);
  const model::Recipe start = model::default_recipe();
  for (bool sidecar : {true, false}) {
    auto settings = interop::read_xmp_sidecar("photo.xmp", kPacket, sidecar);
    ASSERT_TRUE(settings) << settings.error().message;
    auto applied = apply_xmp_settings(*photo, start, *settings);
    if (!sidecar) {
      ASSERT_FALSE(applied);
      EXPECT_NE(applied.error().alternate().find("Missing camera profile"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(applied) << applied.error().alternate();
    EXPECT_FLOAT_EQ(applied->recipe.exposure, 0.5f);
    EXPECT_FLOAT_EQ(applied->recipe.contrast, 0.2f);
    ASSERT_EQ(applied->notes.size(), 1u);
    EXPECT_TRUE(applied->notes[0].starts_with("Adobe Standard isn't imported; rendered with "));
  }
}

}  // namespace
}  // namespace trevanoke::core
