/*
 * Pins down which edits HDR rendering accepts and the exact message for each refusal. A test
 * starts from a recipe, changes settings step by step and compares the message of
 * check_hdr_support after each change, with empty text standing for acceptance. The steps share
 * one recipe, so a later expectation depends on what earlier lines left set. Several steps break
 * two rules at once to fix which one is reported first.
 */
#include "trevanoke/model/hdr_support.h"

#include <gtest/gtest.h>

#include "trevanoke/model/tests/fake_profile_services.h"
#include "trevanoke/model/white_balance_choice.h"

namespace trevanoke::model {
namespace {

using testing::FakeProfileServices;
using testing::named_profile;

// Turns success into empty text, so acceptance and refusal can both be compared with one
// EXPECT_EQ.
std::string message(const base::Status& s) {
  return s ? std::string() : s.error().message;
}

Recipe hdr_recipe() {
  Recipe r = default_recipe();
  r.hdr.enabled = true;
  return r;
}

// The change runs on the group's own adjustments, so settings it doesn't touch keep their
// defaults.
MaskGroup effect_mask(const std::function<void(LocalAdjust&)>& change, float amount = 1.0f) {
  MaskGroup g;
  g.components.push_back(MaskComponent{});
  g.amount = amount;
  change(g.adjust);
  return g;
}

// Raw here means that `rendered` is left at its default; the rendered cases set it to true.
PhotoDetails raw_photo() {
  return PhotoDetails{};
}

// GoogleTest builds a new fixture for each test, so answers set on `services` don't leak into the
// next one.
class HdrSupport : public ::testing::Test {
 protected:
  FakeProfileServices services;
  std::string raw(const Recipe& r) { return message(check_hdr_support(r, raw_photo(), services)); }
};

TEST_F(HdrSupport, HdrOffPassesEverywhere) {
  Recipe r = default_recipe();
  // Whites at 1 and a negative are both refused elsewhere in this suite once HDR is on, so passing
  // here shows that the HDR switch gates the checks.
  r.whites = 1;
  r.negative = Negative{};
  PhotoDetails jpeg;
  jpeg.rendered = true;
  EXPECT_EQ(raw(r), "");
  EXPECT_EQ(message(check_hdr_support(r, jpeg, services)), "");
  // A switched-off panel does not hide the HDR switch itself.
  r.panels.insert(Panel::kEffects);
  EXPECT_EQ(raw(r), "");
}

TEST_F(HdrSupport, SdrRenderedFileIsRefused) {
  PhotoDetails jpeg;
  jpeg.rendered = true;
  EXPECT_EQ(message(check_hdr_support(hdr_recipe(), jpeg, services)),
            "HDR editing of SDR JPEG, PNG, TIFF and other rendered files is not supported");
}

TEST_F(HdrSupport, GlobalSettingsInOrder) {
  Recipe r = hdr_recipe();
  EXPECT_EQ(raw(r), "");
  // Both values exceed 0.5, but only whites is named. Lowering whites to exactly 0.5, which is
  // allowed, brings out the clarity refusal.
  r.whites = 0.6f;
  r.effects.clarity = 0.8f;
  EXPECT_EQ(raw(r), "Whites above +50 is not supported in HDR yet");
  r.whites = 0.5f;
  EXPECT_EQ(raw(r), "Clarity beyond ±50 is not supported in HDR yet");
  r.effects.clarity = -0.5f;
  EXPECT_EQ(raw(r), "");
  r.effects.dehaze = -0.5f;
  EXPECT_EQ(raw(r), "");
  // The limit itself is allowed: −0.5 passed just above, and −0.51 is the first value tried beyond
  // it.
  r.effects.dehaze = -0.51f;
  EXPECT_EQ(raw(r), "Dehaze below −50 is not supported in HDR yet");
  r = hdr_recipe();
  // A saturation of 0.4 is below the 50% limit but passes while the curve is untouched; bending
  // the curve from 0.5 to 0.6 is what makes it count.
  r.curve_saturation = 0.4f;
  EXPECT_EQ(raw(r), "");
  r.curve.points = {{0, 0}, {0.5f, 0.6f}, {1, 1}};
  EXPECT_EQ(raw(r), "Refine Saturation below 50% is not supported in HDR yet");
  r = hdr_recipe();
  r.negative = Negative{};
  EXPECT_EQ(raw(r), "A negative conversion is not supported in HDR yet");
}

TEST_F(HdrSupport, VignetteHighlightsByStyle) {
  Recipe r = hdr_recipe();
  r.effects.vignette = -0.3f;
  r.effects.vignette_highlights = 0.2f;
  EXPECT_EQ(raw(r), "The vignette's Highlights is not supported in HDR yet");
  r.effects.vignette_style = VignetteStyle::kColorPriority;
  EXPECT_EQ(raw(r), "The vignette's Highlights is not supported in HDR yet");
  // The amounts stay at −0.3 and 0.2, so the style alone lifts the refusal.
  r.effects.vignette_style = VignetteStyle::kPaintOverlay;
  EXPECT_EQ(raw(r), "");
}

TEST_F(HdrSupport, SteepCurveEnd) {
  Recipe r = hdr_recipe();
  r.effects.channels[1].points = {{0, 0}, {0.5f, 0.7f}, {0.8f, 1.0f}};  // slope about 1 at 0.8
  EXPECT_EQ(raw(r), "A point curve that ends steeply left of white is not supported in HDR yet");
  // The last segment rises at slope 1 in both curves. What differs is where white is reached: at
  // input 0.8 in the first, at 1 in this one.
  r.effects.channels[1].points = {{0, 0}, {0.5f, 0.5f}, {0.9f, 0.9f}};  // reaches white at 1
  EXPECT_EQ(raw(r), "");
}

TEST_F(HdrSupport, MaskAdjustments) {
  Recipe r = hdr_recipe();
  r.effects.clarity = 0.3f;
  // The mask's clarity is added to the photo's: 0.3 + 0.3 = 0.6 is over 0.5, while 0.2 + 0.3 just
  // fits. Below, −0.1 alone falls under 0, but with the photo's 0.2 it gives 0.1 and fits.
  r.masks = {effect_mask([](LocalAdjust& a) { a.clarity = 0.3f; })};
  EXPECT_EQ(raw(r),
            "A mask's Clarity outside 0 to +50, with the photo's own, is not supported in HDR yet");
  r.effects.clarity = 0.2f;
  EXPECT_EQ(raw(r), "");
  r.masks = {effect_mask([](LocalAdjust& a) { a.clarity = -0.1f; })};
  r.effects.clarity = 0.0f;
  EXPECT_FALSE(mask_clarity_fits_hdr(r));
  r.effects.clarity = 0.2f;
  EXPECT_TRUE(mask_clarity_fits_hdr(r));

  r = hdr_recipe();
  // Amount scales each mask and the results add up: 0.6 × 0.5 twice is 0.6, over the limit of 0.5.
  // Hiding one leaves 0.3.
  r.masks = {effect_mask([](LocalAdjust& a) { a.saturation = 0.6f; }, 0.5f),
             effect_mask([](LocalAdjust& a) { a.saturation = 0.6f; }, 0.5f)};
  EXPECT_EQ(raw(r), "A mask's Saturation above +50 is not supported in HDR yet");
  r.masks[1].hidden = true;  // a hidden mask is never counted
  EXPECT_EQ(raw(r), "");

  r.masks = {effect_mask([](LocalAdjust& a) {
    a.color = {0.5f, 0.0f};
    a.blacks = 0;
  })};
  EXPECT_FALSE(mask_has_effect(r.masks[0]));
  r.masks = {effect_mask([](LocalAdjust& a) { a.color = {0.5f, 0.0f}; })};
  r.masks[0].adjust.hue = 0.0f;
  EXPECT_EQ(raw(r), "");  // only a tint hue: no effect
  r.masks = {effect_mask([](LocalAdjust& a) { a.hue = 0.2f; }),
             effect_mask([](LocalAdjust& a) { a.blacks = 0.1f; })};
  EXPECT_EQ(raw(r), "A mask's Hue is not supported in HDR yet");
  r.masks = {effect_mask([](LocalAdjust& a) { a.dehaze = -0.1f; })};
  EXPECT_EQ(
      raw(r),
      "A mask's Dehaze below 0, or above +100 with the photo's own, is not supported in HDR yet");
  r.effects.dehaze = 0.5f;
  // 0.5 from the photo plus 0.6 from the mask is 1.1, past the limit of 1. An amount of 0 takes
  // the mask out of the sum.
  r.masks = {effect_mask([](LocalAdjust& a) { a.dehaze = 0.6f; })};
  EXPECT_FALSE(mask_dehaze_fits_hdr(r));
  r.masks[0].amount = 0;  // no effect
  EXPECT_TRUE(mask_dehaze_fits_hdr(r));
}

TEST_F(HdrSupport, ProfileToneFitAndLook) {
  Recipe r = hdr_recipe();
  r.profile = std::make_shared<const CameraProfile>(named_profile("Adobe Color"));
  services.tone_fit =
      base::fail(base::ErrorKind::kUnsupported,
                 "This profile's tone curve is unlike the curves HDR rendering was measured with");
  EXPECT_EQ(raw(r),
            "This profile's tone curve is unlike the curves HDR rendering was measured with");
  CameraProfile high = named_profile("Adobe Color");
  high.dynamic_range = ProfileDynamicRange::kHigh;
  r.profile = std::make_shared<const CameraProfile>(high);
  // The failing tone_fit is still set, so the empty message shows that it doesn't count against a
  // kHigh profile.
  EXPECT_EQ(raw(r), "");
  // A look that raises whites above +50.
  services.tone_fit = {};
  CameraProfile look = named_profile("Look");
  look.enhanced = Enhanced{};
  // The recipe's own whites stay at their default; the excess comes from the profile's look, and
  // the message says so.
  look.enhanced->settings.whites = 0.6f;
  r.profile = std::make_shared<const CameraProfile>(look);
  EXPECT_EQ(raw(r), "Whites above +50, which the look sets, is not supported in HDR yet");
  EXPECT_EQ(message(check_hdr_raw_edit(r, false, services)), "");
}

TEST_F(HdrSupport, HdrFileSections) {
  PhotoDetails heif;
  heif.rendered = true;
  heif.hdr_file = true;
  CameraProfile embedded = named_profile("Embedded");
  // Set before rendered_default_recipe receives the services, so the recipe is built with the
  // embedded profile available.
  services.embedded = std::make_shared<const CameraProfile>(embedded);
  Recipe r = rendered_default_recipe(heif, services);
  r.hdr.enabled = true;
  r.exposure = 1.5f;
  r.crop = {0.1f, 0.1f, 0.9f, 0.9f};
  EXPECT_EQ(message(check_hdr_support(r, heif, services)), "");
  // Tint and a mask are both set; white balance is reported first, and the mask shows up once the
  // tint is back at 0.
  r.tint = 5;
  r.masks = {effect_mask([](LocalAdjust& a) { a.exposure = 1; })};
  EXPECT_EQ(message(check_hdr_support(r, heif, services)),
            "White balance is not supported in HDR for HDR files yet");
  r.tint = 0;
  EXPECT_EQ(message(check_hdr_support(r, heif, services)),
            "Masks is not supported in HDR for HDR files yet");
  r.masks.clear();
  r.red_eye_kept.push_back({0, base::json::Value::null()});
  EXPECT_EQ(message(check_hdr_support(r, heif, services)),
            "Red Eye is not supported in HDR for HDR files yet");
  r.red_eye_kept.clear();
  r.effects.grain = 0.1f;
  EXPECT_EQ(message(check_hdr_support(r, heif, services)),
            "Presence and Effects is not supported in HDR for HDR files yet");
  r.effects.grain = 0.0f;
  r.effects.channels[0].points = {{0, 0.1f}, {1, 1}};  // channel curves are not compared
  EXPECT_EQ(message(check_hdr_support(r, heif, services)), "");
  r.profile_amount = 0.5f;
  EXPECT_EQ(message(check_hdr_support(r, heif, services)),
            "A profile is not supported in HDR for HDR files yet");
  // Back to full amount, so the next refusal comes from the replaced profile alone.
  r.profile_amount = 1.0f;
  r.profile = std::make_shared<const CameraProfile>(named_profile("Adobe Color"));
  EXPECT_EQ(message(check_hdr_support(r, heif, services)),
            "A profile is not supported in HDR for HDR files yet");
}

}  // namespace
}  // namespace trevanoke::model
