/*
 * Checks the steps that turn a stored recipe into the one to render: switched-off panels are
 * neutralised, the profile's look is added, and the result is fitted to the photo or to SDR
 * output. Each step returns a DerivedRecipe, which either borrows its input when nothing changes
 * or owns an altered copy, and the tests check which of the two it is. FakeProfileServices stands
 * in for profile look-up and scaling; a test sets its members to choose the answers.
 */
#include "trevanoke/model/effective_recipe.h"

#include <gtest/gtest.h>

#include "trevanoke/model/tests/fake_profile_services.h"

namespace trevanoke::model {
namespace {

using testing::FakeProfileServices;
using testing::named_profile;

// Builds a profile with a look. The callback runs after the defaults are set, so it can override
// them, and before the look is copied into the profile. The handle is to a const profile, so a
// test that needs another look builds a new one.
ProfileHandle look_profile(const std::function<void(Enhanced&)>& change,
                           bool takes_amount = false) {
  CameraProfile p = named_profile("Look");
  Enhanced e;
  e.uuid = "0123456789abcdef0123456789abcdef";
  e.base_name = "Adobe Standard";
  if (takes_amount) e.amount = AmountRange{0, 2};
  change(e);
  p.enhanced = e;
  return std::make_shared<const CameraProfile>(p);
}

TEST(EffectiveRecipe, NoPanelsBorrows) {
  const Recipe r = default_recipe();
  const DerivedRecipe d = effective_recipe(r);
  // is() compares identity: the result refers to r itself, so r must outlive it.
  EXPECT_TRUE(d.is(r));
  EXPECT_FALSE(d.is_owned());
}

TEST(EffectiveRecipe, DetailPanelSetsZeroes) {
  Recipe r = default_recipe();
  r.sharpening = 0.8f;
  r.noise_luma = 0.3f;
  r.sharpening_radius = 2.0f;
  r.ai_denoise.enabled = true;
  r.effects.luma_detail = 0.9f;
  // The set holds the panels that are switched off, not those in use.
  r.panels.insert(Panel::kDetail);
  const DerivedRecipe d = effective_recipe(r);
  ASSERT_TRUE(d.is_owned());
  EXPECT_EQ(d->sharpening, 0.0f);  // not the default recipe's 0.35
  EXPECT_EQ(d->noise_luma, 0.0f);
  EXPECT_EQ(d->noise_chroma, 0.0f);
  // Off does not mean zero for every field: the radius goes to 0.8 and the luma detail to 0.5.
  EXPECT_EQ(d->sharpening_radius, 0.8f);
  EXPECT_FALSE(d->ai_denoise.enabled);
  EXPECT_EQ(d->effects.luma_detail, 0.5f);
  EXPECT_TRUE(d->panels.contains(Panel::kDetail));
  EXPECT_EQ(r.sharpening, 0.8f);  // the stored recipe is untouched
}

TEST(EffectiveRecipe, PanelResets) {
  Recipe r = default_recipe();
  r.lens_builtin = false;
  r.lens_profile = true;
  r.lens_ca = true;
  r.lens_distortion = 0.5f;
  r.effects.defringe = {0.4f, 0.4f};
  r.effects.grain = 0.6f;
  r.effects.grain_seed = 9;
  r.effects.clarity = 0.3f;
  r.effects.texture = 0.2f;
  r.effects.dehaze = 0.1f;
  r.effects.vignette_style = VignetteStyle::kPaintOverlay;
  r.red_eye.push_back(RedEyeOp{});
  r.red_eye_kept.push_back({0, base::json::Value::boolean(true)});
  r.masks.push_back(MaskGroup{});
  r.retouch.push_back(RetouchOp{});
  r.hsl[0][0] = 0.5f;
  r.point_colors.push_back(PointColor{});
  r.transform.vertical = 0.3f;
  r.upright.mode = UprightMode::kAuto;
  r.exposure = 1.0f;
  // Switches every panel off at once; the cast relies on the Panel values running from 0 to
  // kPanelCount - 1.
  for (int i = 0; i < kPanelCount; ++i) r.panels.insert(static_cast<Panel>(i));
  const DerivedRecipe d = effective_recipe(r);
  EXPECT_FALSE(d->lens_builtin);  // never touched
  EXPECT_FALSE(d->lens_profile);
  EXPECT_FALSE(d->lens_ca);
  // The distortion amount rests at 1, not at 0.
  EXPECT_EQ(d->lens_distortion, 1.0f);
  EXPECT_EQ(d->effects.defringe, (std::array<float, 2>{0, 0}));
  EXPECT_EQ(d->effects.grain, 0.0f);
  // Grain is zeroed but its seed is kept, so the pattern's seed is not lost while the panel is
  // off.
  EXPECT_EQ(d->effects.grain_seed, 9u);
  // Clarity, texture, dehaze and the exposure below belong to no panel that resets them, so they
  // survive even with the whole set switched off.
  EXPECT_EQ(d->effects.clarity, 0.3f);
  EXPECT_EQ(d->effects.texture, 0.2f);
  EXPECT_EQ(d->effects.dehaze, 0.1f);
  EXPECT_EQ(d->effects.vignette_style, VignetteStyle::kHighlightPriority);
  EXPECT_TRUE(d->red_eye.empty());
  // Clearing the red-eye corrections leaves the separate kept entries alone.
  EXPECT_EQ(d->red_eye_kept.size(), 1u);
  EXPECT_TRUE(d->masks.empty());
  EXPECT_TRUE(d->retouch.empty());
  EXPECT_EQ(d->hsl[0][0], 0.0f);
  EXPECT_TRUE(d->point_colors.empty());
  EXPECT_EQ(d->transform.vertical, 0.0f);
  EXPECT_EQ(d->upright.mode, UprightMode::kOff);
  EXPECT_EQ(d->exposure, 1.0f);
}

TEST(EffectiveRecipe, DiffersOnlyInPanel) {
  const Recipe a = default_recipe();
  // Equal recipes do not count as differing in a panel.
  EXPECT_FALSE(differs_only_in_panel(Panel::kDetail, a, a));
  Recipe b = a;
  b.lens_builtin = false;
  // The built-in lens correction counts as part of the lens panel here, although effective_recipe
  // never resets it.
  EXPECT_TRUE(differs_only_in_panel(Panel::kLensCorrections, a, b));
  EXPECT_FALSE(differs_only_in_panel(Panel::kDetail, a, b));
  b = a;
  b.sharpening = 0.9f;
  EXPECT_TRUE(differs_only_in_panel(Panel::kDetail, a, b));
  // The sharpening still differs, but one more change outside the panel makes the answer false.
  b.exposure = 1;
  EXPECT_FALSE(differs_only_in_panel(Panel::kDetail, a, b));
}

TEST(EffectiveRecipe, ReenableEditedPanel) {
  Recipe before = default_recipe();
  before.panels.insert(Panel::kDetail);
  before.panels.insert(Panel::kEffects);
  Recipe after = before;
  after.effects.grain = 0.4f;
  // Compares the two recipes and changes the second one: the edited effects panel is switched on
  // again, while the untouched detail panel stays off.
  reenable_edited_panel(before, after);
  EXPECT_FALSE(after.panels.contains(Panel::kEffects));
  EXPECT_TRUE(after.panels.contains(Panel::kDetail));
  // An edit outside the switched-off panels changes nothing.
  Recipe other = before;
  other.exposure = 2;
  reenable_edited_panel(before, other);
  EXPECT_EQ(other.panels, before.panels);
}

TEST(ProfileAmount, AddsTheLookClamped) {
  FakeProfileServices services;
  Recipe r = default_recipe();
  EXPECT_TRUE(apply_profile_amount(r, services).is(r));  // no profile
  r.profile = look_profile([](Enhanced&) {});
  EXPECT_TRUE(apply_profile_amount(r, services).is(r));  // a look at rest
  r.profile = look_profile([](Enhanced& e) {
    e.settings.exposure = 1;
    e.contrast = 0.5f;
    e.monochrome = true;
    e.settings.calibration[2][1] = 0.25f;
  });
  // Both sums pass their limits: 7.5 + 1 is held at 8, and 0.8 + 0.5 at 1.
  r.exposure = 7.5f;
  r.contrast = 0.8f;
  const DerivedRecipe d = apply_profile_amount(r, services);
  ASSERT_TRUE(d.is_owned());
  EXPECT_EQ(d->exposure, 8.0f);
  EXPECT_EQ(d->contrast, 1.0f);
  EXPECT_TRUE(d->effects.monochrome);
  EXPECT_EQ(d->effects.calibration[2][1], 0.25f);
}

TEST(ProfileAmount, LookVignette) {
  FakeProfileServices services;
  Recipe r = default_recipe();
  Vignette v;
  v.amount = -1.5f;
  v.midpoint = 0.3f;
  v.style = 0;
  // The callback holds v by reference but runs during the call, so this profile keeps style 0 when
  // v is changed further down.
  r.profile = look_profile([&](Enhanced& e) { e.settings.vignette = v; });
  r.effects.vignette_style = VignetteStyle::kPaintOverlay;
  DerivedRecipe d = apply_profile_amount(r, services);
  // The look's -1.5 is held at -1. Its style replaces the paint overlay chosen in the recipe: 0
  // gives highlight priority and 2 colour priority.
  EXPECT_EQ(d->effects.vignette, -1.0f);
  EXPECT_EQ(d->effects.vignette_midpoint, 0.3f);
  EXPECT_EQ(d->effects.vignette_style, VignetteStyle::kHighlightPriority);
  v.style = 2;
  r.profile = look_profile([&](Enhanced& e) { e.settings.vignette = v; });
  EXPECT_EQ(apply_profile_amount(r, services)->effects.vignette_style,
            VignetteStyle::kColorPriority);
}

TEST(ProfileAmount, ScaledLook) {
  FakeProfileServices services;
  float asked = 0;
  // Records the amount it is asked for, so that the test can tell whether scaling took place and
  // with what value.
  services.scale_look = [&](const CameraProfile& p, float amount) {
    asked = amount;
    CameraProfile scaled = p;
    scaled.enhanced->settings.exposure = p.enhanced->settings.exposure * amount;
    return ProfileHandle(std::make_shared<const CameraProfile>(scaled));
  };
  Recipe r = default_recipe();
  r.profile = look_profile([](Enhanced& e) { e.settings.exposure = 1; }, /*takes_amount=*/true);
  r.profile_amount = 0.5f;
  const DerivedRecipe d = apply_profile_amount(r, services);
  EXPECT_EQ(asked, 0.5f);
  EXPECT_NE(d->profile.get(), r.profile.get());
  // The scaled profile already contains the amount, so the recipe's amount returns to 1; left at
  // 0.5 it could be applied a second time. The exposure added is 1 * 0.5.
  EXPECT_EQ(d->profile_amount, 1.0f);
  EXPECT_EQ(d->exposure, 0.5f);
  // A look that takes no amount ignores profile_amount.
  asked = 0;
  r.profile = look_profile([](Enhanced& e) { e.settings.exposure = 1; });
  const DerivedRecipe plain = apply_profile_amount(r, services);
  // The zero set above is still there, which shows that the scaling service was not called. The
  // look is added in full and the recipe's amount stays as it was.
  EXPECT_EQ(asked, 0.0f);
  EXPECT_EQ(plain->profile.get(), r.profile.get());
  EXPECT_EQ(plain->profile_amount, 0.5f);
  EXPECT_EQ(plain->exposure, 1.0f);
}

TEST(RenderRecipe, FitsThePhoto) {
  FakeProfileServices services;
  PhotoDetails photo;
  Recipe r = default_recipe();
  r.profile = std::make_shared<const CameraProfile>(named_profile("Adobe Color"));
  // Nothing to change: the recipe itself.
  EXPECT_TRUE(render_recipe(r, photo, services).is(r));

  // A photo with fixed white balance overrides the recipe's multipliers with 1 for each channel.
  photo.fixed_white_balance = true;
  r.wb = {2, 1, 1.5f};
  EXPECT_EQ(render_recipe(r, photo, services)->wb, (std::array<float, 3>{1, 1, 1}));

  // Lens panel off: the built-in correction goes unless the file stores it.
  photo = PhotoDetails{};
  // Photo and recipe start afresh, so the white balance case above has no influence here.
  r = default_recipe();
  r.profile = std::make_shared<const CameraProfile>(named_profile("Adobe Color"));
  r.panels.insert(Panel::kLensCorrections);
  photo.builtin_correction = LensCorrection{};
  EXPECT_FALSE(render_recipe(r, photo, services)->lens_builtin);
  photo.builtin_correction->stored_in_file = true;
  EXPECT_TRUE(render_recipe(r, photo, services)->lens_builtin);
  // On its own, effective_recipe leaves the flag set; dropping the correction happens in
  // render_recipe, which knows the photo.
  EXPECT_TRUE(effective_recipe(r)->lens_builtin);

  // No profile: the camera matrix profile when there is one.
  r = default_recipe();
  // The fake has no matrix profile yet, so a recipe without a profile comes back as itself.
  EXPECT_TRUE(render_recipe(r, photo, services).is(r));
  services.matrix_profile = std::make_shared<const CameraProfile>(named_profile("Camera Matrix"));
  const DerivedRecipe d = render_recipe(r, photo, services);
  ASSERT_TRUE(d->profile);
  EXPECT_EQ(d->profile->name, "Camera Matrix");
}

TEST(RenderRecipe, SdrForm) {
  FakeProfileServices services;
  services.matrix_profile = std::make_shared<const CameraProfile>(named_profile("Camera Matrix"));
  PhotoDetails photo;
  Recipe r = default_recipe();
  r.hdr.enabled = true;
  r.hdr.sdr.brightness = 0.3f;
  // With HDR on, the SDR form switches it off but keeps the SDR adjustments. With HDR already off
  // those adjustments do not apply, and the brightness goes to 0.
  DerivedRecipe d = sdr_render_recipe(r, photo, services);
  EXPECT_FALSE(d->hdr.enabled);
  EXPECT_EQ(d->hdr.sdr.brightness, 0.3f);
  r.hdr.enabled = false;
  d = sdr_render_recipe(r, photo, services);
  EXPECT_EQ(d->hdr.sdr.brightness, 0.0f);
}

}  // namespace
}  // namespace trevanoke::model
