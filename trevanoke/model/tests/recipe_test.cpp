/*
 * Pins down how the recipe record behaves apart from validation: its defaults, equality, copies,
 * setting codes, settings table and small nested records. Each test builds its own values, so the
 * tests share no state and can run in any order. The setting-code test and the settings-table test
 * lean on each other: the first proves that the codes reach distinct fields, the second that a
 * table row reaches the same field as its code.
 */
#include "trevanoke/model/recipe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include "trevanoke/model/adjustments.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace trevanoke::model {
namespace {

// Floats are compared exactly, so a default has to be the very literal given here and not the
// rounded result of a calculation.
TEST(RecipeDefaults, DefaultValues) {
  const Recipe r = default_recipe();
  EXPECT_TRUE(r.lens_builtin);
  EXPECT_TRUE(r.lens_file_correction);
  EXPECT_FALSE(r.lens_profile);
  EXPECT_EQ(r.lens_profile_choice.setup, LensProfileSetup::kDefault);
  EXPECT_FALSE(r.lens_profile_choice.id.has_value());
  EXPECT_EQ(r.infrared_dust.sensitivity, 50.0f);
  EXPECT_EQ(r.sharpening_radius, 0.8f);
  EXPECT_EQ(r.sharpening_masking, 0.35f);
  EXPECT_EQ(r.sharpening, 0.35f);
  EXPECT_EQ(r.temperature, 6500.0f);
  EXPECT_EQ(r.hdr.limit, 2.3f);
  EXPECT_EQ(r.ai_denoise.amount, 0.5f);
  EXPECT_EQ(r.crop, (std::array<float, 4>{0, 0, 1, 1}));
  EXPECT_EQ(r.transform.scale, 1.0f);
  EXPECT_TRUE(is_identity_curve(r.curve));
  EXPECT_TRUE(r.curve.smooth && r.curve.natural);
  const Effects e = default_effects();
  EXPECT_EQ(e.splits, (std::array<float, 3>{0.25f, 0.5f, 0.75f}));
  EXPECT_EQ(e.grain_seed, 42u);
  EXPECT_EQ(e.defringe_ranges[0], (std::array<float, 2>{0.3f, 0.7f}));
  EXPECT_EQ(e.defringe_ranges[1], (std::array<float, 2>{0.4f, 0.6f}));
  EXPECT_EQ(e.vignette_style, VignetteStyle::kHighlightPriority);
  // The number itself is pinned: if the enumerators are reordered, this style must still give 3.
  EXPECT_EQ(vignette_style_code(VignetteStyle::kPaintOverlay), 3);
  for (const Curve& c : e.channels) EXPECT_TRUE(is_identity_curve(c));
}

// The fields are first moved away from their defaults, so that a kept value can be told from a
// reset one. The seed is 7 because writing default_effects() over the whole record would bring
// back 42 and be noticed here. The two vignettes differ: vignette returns to 0, while
// lens_vignette keeps its 0.2.
TEST(RecipeDefaults, ResetEffectsPanelKeepsSeedAndClarity) {
  Effects e;
  e.grain = 0.6f;
  e.grain_seed = 7;
  e.clarity = 0.3f;
  e.vignette = -0.4f;
  e.vignette_style = VignetteStyle::kPaintOverlay;
  e.lens_vignette = 0.2f;
  reset_effects_panel(e);
  EXPECT_EQ(e.grain, 0.0f);
  EXPECT_EQ(e.grain_seed, 7u);
  EXPECT_EQ(e.clarity, 0.3f);
  EXPECT_EQ(e.vignette, 0.0f);
  EXPECT_EQ(e.vignette_style, VignetteStyle::kHighlightPriority);
  EXPECT_EQ(e.lens_vignette, 0.2f);
}

TEST(RecipeEquality, FloatsCompareAsIeeeNumbers) {
  EXPECT_TRUE(recipe_equals(default_recipe(), default_recipe()));
  Recipe a = default_recipe();
  a.exposure = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(recipe_equals(a, clone_recipe(a)));
  // The same object stands on both sides: a shortcut that returns true for equal addresses would
  // fail here, since NaN is unequal even to itself.
  EXPECT_FALSE(recipe_equals(a, a));
  Recipe b = default_recipe();
  Recipe c = default_recipe();
  // The two zeros differ in their sign bit, so a bytewise comparison would call these recipes
  // different.
  b.tint = -0.0f;
  c.tint = 0.0f;
  EXPECT_TRUE(recipe_equals(b, c));
}

// Each variant is a copy of base with one thing changed, so a result of false can come only from
// that change.
TEST(RecipeEquality, KeptDataAndVisualizeRangeCount) {
  Recipe base = default_recipe();
  // The swatch is needed before the copies are made, because the visualize_range check below
  // changes element 0.
  base.point_colors.push_back(PointColor{});

  Recipe unknown = base;
  unknown.unknown_entries.emplace("Exposure", base::json::Value::number(1.5));
  EXPECT_FALSE(recipe_equals(base, unknown));

  Recipe kept = base;
  kept.red_eye_kept.push_back({2, base::json::Value::string("x")});
  EXPECT_FALSE(recipe_equals(base, kept));

  Recipe visual = base;
  visual.point_colors[0].visualize_range = true;
  EXPECT_FALSE(recipe_equals(base, visual));

  // Numbers are equal only when stored as the same kind.
  Recipe as_unsigned = base;
  Recipe as_float = base;
  as_unsigned.unknown_entries.emplace("k", base::json::Value::unsigned_integer(1));
  as_float.unknown_entries.emplace("k", base::json::Value::number(1.0));
  EXPECT_FALSE(recipe_equals(as_unsigned, as_float));
}

// Gives a new but equal profile on each call, so two recipes can hold the same content at
// different addresses.
CameraProfile sample_profile() {
  return testing::named_profile("Adobe Color", "Canon EOS 30D");
}

// The two profiles are separate allocations, so comparing only the pointers would already fail the
// first check.
TEST(RecipeEquality, ProfilesCompareByContent) {
  Recipe a = default_recipe();
  Recipe b = default_recipe();
  a.profile = std::make_shared<const CameraProfile>(sample_profile());
  b.profile = std::make_shared<const CameraProfile>(sample_profile());
  EXPECT_TRUE(recipe_equals(a, b));
  CameraProfile other = sample_profile();
  other.exposure = 0.5f;
  // The recipe points to a const profile, so the changed one is finished first and then put into a
  // new allocation.
  b.profile = std::make_shared<const CameraProfile>(other);
  EXPECT_FALSE(recipe_equals(a, b));
  // With a profile on one side and null on the other, the comparison has to decide without reading
  // through the null pointer.
  b.profile = nullptr;
  EXPECT_FALSE(recipe_equals(a, b));
  // A copy shares the profile.
  const Recipe copy = clone_recipe(a);
  EXPECT_EQ(copy.profile.get(), a.profile.get());
}

// Code 59 gives a field while 60 and -1 give null, so a caller with an unchecked code must test
// the pointer before using it.
TEST(RecipeSettingCodes, AddressTheirFields) {
  Recipe r = default_recipe();
  // An ASSERT, because the next statement writes through the pointer.
  ASSERT_NE(recipe_setting_field(13, r), nullptr);
  *recipe_setting_field(13, r) = 12.0f;
  EXPECT_EQ(r.incremental_temperature, 12.0f);
  EXPECT_EQ(*recipe_setting_field(37, r), 1.0f);
  // Addresses are compared because equal values prove little: several fields of a default recipe
  // may hold 1.
  EXPECT_EQ(recipe_setting_field(37, r), &r.transform.scale);
  EXPECT_EQ(recipe_setting_field(26, r), &r.ai_denoise.amount);
  EXPECT_EQ(recipe_setting_field(47, r), &r.effects.calibration[0][1]);
  EXPECT_EQ(recipe_setting_field(55, r), &r.effects.parametric[3]);
  EXPECT_EQ(recipe_setting_field(59, r), &r.effects.balance);
  EXPECT_EQ(recipe_setting_field(60, r), nullptr);
  EXPECT_EQ(recipe_setting_field(-1, r), nullptr);
  // Every code addresses a distinct field.
  std::set<const float*> seen;
  for (int code = 0; code < kSettingCodeCount; ++code) {
    // as_const makes this call take a const recipe, where the calls above pass a writable one.
    const float* f = recipe_setting_field(code, std::as_const(r));
    ASSERT_NE(f, nullptr) << code;
    // insert reports false when the address is already in the set, which means that two codes
    // share a field.
    EXPECT_TRUE(seen.insert(f).second) << code;
  }
}

// The settings table: one row per code, a name and label each, a range that holds the default
// recipe's value, and a field of its own (checked above through the codes).
TEST(SettingsTable, EveryRowIsSound) {
  const Recipe r = default_recipe();
  std::set<std::string_view> names;
  for (const AdjustmentInfo& s : kAdjustments) {
    EXPECT_TRUE(names.insert(s.name).second) << s.name;
    EXPECT_FALSE(s.label.empty()) << s.name;
    EXPECT_LT(s.min, s.max) << s.name;
    EXPECT_GE(s.value(r), s.min) << s.name;
    EXPECT_LE(s.value(r), s.max) << s.name;
    EXPECT_GT(s.display_scale, 0.0f) << s.name;
    // Comparing addresses ties the row to its code: a row that read another field with the same
    // value would still fail.
    EXPECT_EQ(&s.value(r), recipe_setting_field(static_cast<int>(s.code), r)) << s.name;
  }
  // The names were found distinct above, so this is the number of rows: a setting code added
  // without a row fails here.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kSettingCodeCount));
  EXPECT_EQ(adjustment_info(Adjustment::Temperature).label, "Temp");
  EXPECT_TRUE(adjustment_info(Adjustment::IncrementalTint).has(kWhiteBalance));
  EXPECT_FALSE(adjustment_info(Adjustment::Exposure).has(kWhiteBalance));
}

// The result pairs the input, clamped to -100..100, with its table value. So -150 gives -100 and
// 500, just as -100 does, and 150 gives 100 and 17.9; between them the values checked fall as the
// input rises.
TEST(RecipeMired, TableAndClamping) {
  EXPECT_EQ(incremental_temperature_to_mired(0.0f), std::make_pair(0.0f, 199.9f));
  EXPECT_EQ(incremental_temperature_to_mired(-150.0f), std::make_pair(-100.0f, 500.0f));
  EXPECT_EQ(incremental_temperature_to_mired(150.0f), std::make_pair(100.0f, 17.9f));
  EXPECT_EQ(incremental_temperature_to_mired(20.0f).second, 154.5f);
  EXPECT_EQ(incremental_temperature_to_mired(-100.0f).second, 500.0f);
  EXPECT_EQ(incremental_temperature_to_mired(-95.0f).second, 482.0f);
  EXPECT_EQ(incremental_temperature_to_mired(5.0f).second, 188.1f);
  // NaN has no place in the range and reads the table as 0 does.
  EXPECT_EQ(incremental_temperature_to_mired(std::numeric_limits<float>::quiet_NaN()).second,
            199.9f);
}

// The factories return an empty optional for a non-finite number, so code that holds one of these
// records need not test its numbers again. Each refusal has one bad argument.
TEST(RecipeRecords, NonFiniteAutomaticValuesCannotBeHeld) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(AutoWhiteBalance::make(nan, 0).has_value());
  EXPECT_FALSE(AutoWhiteBalance::make(5000, inf).has_value());
  ASSERT_TRUE(AutoWhiteBalance::make(5000, 3).has_value());
  EXPECT_EQ(AutoWhiteBalance::make(5000, 3)->tint(), 3.0f);
  EXPECT_FALSE(AutoStraighten::pending(nan).has_value());
  EXPECT_FALSE(AutoStraighten::measured(-inf).has_value());
  EXPECT_EQ(std::string(AutoStraighten::measured(1.5f)->key()), "measured");
  EXPECT_EQ(AutoStraighten::pending(1.5f)->state(), AutoStraighten::State::kPending);
}

// The panels go in as masks, tone curve, detail and come out as tone curve, detail, masks, so the
// order of insertion leaves no trace.
TEST(RecipeRecords, PanelSwitchesKeepCodeOrder) {
  PanelSwitches p;
  EXPECT_TRUE(p.empty());
  p.insert(Panel::kMasks);
  p.insert(Panel::kToneCurve);
  p.insert(Panel::kDetail);
  EXPECT_EQ(p.panels(), (std::vector<Panel>{Panel::kToneCurve, Panel::kDetail, Panel::kMasks}));
  p.erase(Panel::kDetail);
  EXPECT_FALSE(p.contains(Panel::kDetail));
  EXPECT_TRUE(p.contains(Panel::kMasks));
}

// Adding or removing a field changes these counts, and a key moved to or from a pinned position
// fails too. The set drops repeated keys, so equal sizes mean that no key is listed twice.
TEST(RecipeRecords, VisitFieldsListsEveryKeyOnceInOrder) {
  std::vector<std::string> keys;
  const Recipe r = default_recipe();
  r.visit_fields([&](const char* key, const auto&) { keys.emplace_back(key); });
  ASSERT_EQ(keys.size(), 60u);
  EXPECT_EQ(keys.front(), "lens_builtin");
  EXPECT_EQ(keys[8], "negative");
  EXPECT_EQ(keys[9], "infrared_dust");
  EXPECT_EQ(keys.back(), "unknown_entries");
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
  std::vector<std::string> effect_keys;
  r.effects.visit_fields([&](const char* key, const auto&) { effect_keys.emplace_back(key); });
  EXPECT_EQ(effect_keys.size(), 31u);
  EXPECT_EQ(effect_keys.front(), "channels");
  EXPECT_EQ(effect_keys.back(), "chroma_smoothness");
}

TEST(RecipeRecords, UprightCheck) {
  StoredUpright u;
  EXPECT_TRUE(validate_upright(u));
  const std::array<float, 9> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
  // Six corrections are still accepted; the seventh, pushed below, is refused although it is a
  // valid matrix.
  u.corrections.assign(6, identity);
  EXPECT_TRUE(validate_upright(u));
  u.corrections.push_back(identity);
  EXPECT_FALSE(validate_upright(u));
  // Read as three rows of three, this matrix and the next have determinant zero and so cannot be
  // inverted.
  u.corrections = {{1, 2, 3, 1, 2, 3, 0, 0, 1}};  // two equal rows
  EXPECT_FALSE(validate_upright(u));
  u.corrections = {{1, 0, 0, 0, 0, 0, 0, 0, 1}};  // a zero row
  EXPECT_FALSE(validate_upright(u));
  // A single good correction is put back, so the refusal can come only from the five guides.
  u.corrections = {identity};
  u.guides.assign(5, UprightGuide{});
  EXPECT_FALSE(validate_upright(u));
  u.corrections.clear();
  u.guides = {UprightGuide{{0, std::numeric_limits<float>::infinity()}, {1, 1}}};
  EXPECT_FALSE(validate_upright(u));
}

}  // namespace
}  // namespace trevanoke::model
