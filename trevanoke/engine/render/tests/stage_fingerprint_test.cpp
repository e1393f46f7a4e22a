/*
 * Checks which recipe edits reach each of the three reduced recipes that stage_fingerprint makes:
 * photo, color and tone. A table of single cases compares a base recipe with an edited clone and
 * expects an exact set of differences, so an edit that reaches too much fails as surely as one
 * that reaches too little. The later tests pin what the table rests on: tone equal to color while
 * there is no negative, left-out settings held at their defaults, and how NaN, profiles and keys
 * of another type compare.
 */
#include "trevanoke/engine/render/stage_fingerprint.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace trevanoke::engine {
namespace {

// True means the two recipes differ in that fingerprint, so a result kept under the old one no
// longer matches. The table's braces follow this order: {true, false, true} is photo and tone
// changed, color not.
struct Changed {
  bool photo, color, tone;
};

Changed compare(const model::Recipe& a, const model::Recipe& b) {
  const StageFingerprintRecipes fa = stage_fingerprint(a), fb = stage_fingerprint(b);
  return {!model::recipe_equals(fa.photo, fb.photo), !model::recipe_equals(fa.color, fb.color),
          !model::recipe_equals(fa.tone, fb.tone)};
}

TEST(StageFingerprint, WhatEachEditInvalidates) {
  struct Case {
    const char* name;
    // Whether the base already has a negative before the edit. The crop to {0.1, 0, 1, 1} shows
    // why it matters: without a negative it changes photo alone, with one it changes tone as well.
    bool negative;
    std::function<void(model::Recipe&)> edit;
    Changed changed;
  };
  const Case cases[] = {
      {"exposure", false, [](model::Recipe& r) { r.exposure = 1.5f; }, {false, false, false}},
      {"contrast and masks",
       false,
       [](model::Recipe& r) {
         r.contrast = 0.4f;
         r.masks.emplace_back();
         r.sharpening = 0.9f;
       },
       {false, false, false}},
      {"temperature", false, [](model::Recipe& r) { r.temperature = 4000; }, {false, true, true}},
      {"white balance",
       false,
       [](model::Recipe& r) {
         r.wb = {1.2f, 1, 0.9f};
       },
       {false, true, true}},
      {"calibration",
       false,
       [](model::Recipe& r) {
         r.effects.calibration[1] = {0.1f, 0.2f};
       },
       {false, true, true}},
      {"shadow tint",
       false,
       [](model::Recipe& r) { r.effects.shadow_tint = 5; },
       {false, true, true}},
      {"crop",
       false,
       [](model::Recipe& r) {
         r.crop = {0.1f, 0, 1, 1};
       },
       {true, false, false}},
      {"crop with a negative",
       true,
       [](model::Recipe& r) {
         r.crop = {0.1f, 0, 1, 1};
       },
       {true, false, true}},
      {"flip with a negative",
       true,
       [](model::Recipe& r) { r.flip_x = true; },
       {true, false, true}},
      {"lens vignetting with a negative",
       true,
       [](model::Recipe& r) { r.lens_vignetting = 0.2f; },
       {true, false, false}},
      {"lens vignette effect",
       true,
       [](model::Recipe& r) { r.effects.lens_vignette = 0.3f; },
       {true, false, false}},
      {"noise reduction",
       true,
       [](model::Recipe& r) { r.noise_luma = 0.3f; },
       {true, false, false}},
      {"noise detail",
       false,
       [](model::Recipe& r) { r.effects.chroma_smoothness = 0.9f; },
       {true, false, false}},
      {"AI Denoise",
       true,
       [](model::Recipe& r) { r.ai_denoise.enabled = true; },
       {true, false, false}},
      {"straighten auto state only",
       false,
       [](model::Recipe& r) { r.straighten_auto = model::AutoStraighten::measured(3.0f); },
       {false, false, false}},
      {"negative switched on",
       false,
       [](model::Recipe& r) { r.negative = model::Negative{}; },
       {false, true, true}},
  };
  for (const Case& c : cases) {
    model::Recipe base = model::default_recipe();
    // Set before the clone, so both sides have the negative and only the edit is measured. On the
    // edited side alone it would itself change color and tone, as the last case shows.
    if (c.negative) base.negative = model::Negative{};
    model::Recipe edited = model::clone_recipe(base);
    c.edit(edited);
    const Changed got = compare(base, edited);
    EXPECT_EQ(got.photo, c.changed.photo) << c.name;
    EXPECT_EQ(got.color, c.changed.color) << c.name;
    EXPECT_EQ(got.tone, c.changed.tone) << c.name;
  }
}

TEST(StageFingerprint, ToneEqualsColourWithoutANegative) {
  model::Recipe r = model::default_recipe();
  // The crop reaches photo only, so tone and color still agree here; with a negative it would set
  // them apart.
  r.crop = {0.2f, 0.1f, 0.9f, 0.8f};
  r.temperature = 5000;
  const StageFingerprintRecipes f = stage_fingerprint(r);
  EXPECT_TRUE(model::recipe_equals(f.tone, f.color));
  EXPECT_TRUE(model::recipe_equals(color_fingerprint(r), f.color));
  // A setting that a fingerprint does not follow stays at its default, so the 5000 must not show
  // up in photo, nor the crop in color.
  EXPECT_EQ(f.photo.temperature, model::default_recipe().temperature);
  EXPECT_EQ(f.color.crop, model::default_recipe().crop);
}

TEST(StageFingerprint, NaNNeverMatchesAndProfilesCompareByContents) {
  model::Recipe r = model::default_recipe();
  // NaN is unequal to itself, so a color fingerprint holding it matches nothing, not even one made
  // from the same recipe. The photo fingerprint leaves tint out and still matches.
  r.tint = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(model::recipe_equals(color_fingerprint(r), color_fingerprint(r)));
  EXPECT_TRUE(model::recipe_equals(stage_fingerprint(r).photo, stage_fingerprint(r).photo));

  model::Recipe a = model::default_recipe(), b = model::default_recipe();
  // Two separate objects with the same contents: comparing the pointers would call them different.
  a.profile = std::make_shared<const model::CameraProfile>();
  b.profile = std::make_shared<const model::CameraProfile>();
  EXPECT_TRUE(model::recipe_equals(color_fingerprint(a), color_fingerprint(b)));
}

TEST(StageFingerprint, StageInputKeysCompareThePhotoFingerprint) {
  model::Recipe a = model::default_recipe();
  model::Recipe b = model::clone_recipe(a);
  b.exposure = 2;
  const auto ka = photo_stage_fingerprint(a), kb = photo_stage_fingerprint(b);
  EXPECT_TRUE(ka->equals(*kb));
  b.lens_distortion = 0.5f;
  EXPECT_FALSE(ka->equals(*photo_stage_fingerprint(b)));

  // Claims equality with every key, so the false below has to come from ka's own check of the
  // other key's type.
  struct OtherKey : StageFingerprint {
    bool equals(const StageFingerprint&) const override { return true; }
  };
  EXPECT_FALSE(ka->equals(OtherKey{}));
}

}  // namespace
}  // namespace trevanoke::engine
