/*
 * Checks which recipes pass validation and which message a refused one gives. The usual path is to
 * take a valid value, damage one part of it and compare the message text, with the empty string
 * standing for a pass. A table of cases covers the bounds of single fields, while separate tests
 * cover the order of the steps, list lengths, lens data and messages handed up from nested checks.
 * The last test covers ValidRecipe, which ties a passed check to the recipe it was made for.
 */
#include "trevanoke/model/recipe_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace trevanoke::model {
namespace {

// Every ordered comparison with NaN is false, so a check written as "below low or above high"
// would let it pass. The cases that use it require the checks to refuse it.
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Turns the status into plain text so that passes and failures can be compared in the same way.
// This relies on a failure having a non-empty message.
std::string message_of(const Recipe& r) {
  auto s = validate_recipe(r);
  return s ? std::string() : s.error().message;
}

// Applies the change to a fresh default recipe, so nothing carries over from one call to the next.
std::string message_after(const std::function<void(Recipe&)>& change) {
  Recipe r = default_recipe();
  change(r);
  return message_of(r);
}

// The ranges have to fit the source colour: its saturation 0.5 lies within 0.2 to 0.8, and its
// luminance 0.5, which encodes to about 0.735, lies within 0.2 to 0.9. Change one without the
// other and the swatch may be invalid before a test has damaged it.
PointColor valid_swatch() {
  PointColor p;
  p.source = {1.0f, 0.5f, 0.5f};
  p.range = 0.5f;
  p.hue_range = {0, 0.2f, 0.8f, 1};
  p.saturation_range = {0, 0.2f, 0.8f, 1};
  p.luminance_range = {0, 0.2f, 0.9f, 1};
  return p;
}

// ListLimits first asserts that this operation passes by itself, so a list of 1000 can be refused
// only for its length.
RetouchOp valid_spot() {
  RetouchOp op;
  op.shape = RetouchSpot{{0.5f, 0.5f}, 0.05f};
  op.offset = {0.1f, 0.1f};
  return op;
}

// A RedEyeOp left at its defaults fails validate_red_eye, so these fields must be filled in.
RedEyeOp valid_red_eye() {
  RedEyeOp op;
  op.center = {0.5f, 0.5f};
  op.radius = {0.02f, 0.02f};
  op.pupil_size = 0.5f;
  op.darken = 0.5f;
  return op;
}

// The other tests rest on this one: if the default recipe failed, message_after could report that
// failure instead of the one a change was meant to cause.
TEST(RecipeValidation, DefaultRecipePasses) {
  EXPECT_EQ(message_of(default_recipe()), "");
}

// Each recipe here has two faults and only the message of the earlier step may come back. The
// order is therefore part of the contract: moving a step changes what is reported for a recipe
// with several faults.
TEST(RecipeValidation, StepOrderDecides) {
  // Effects come first.
  EXPECT_EQ(message_after([](Recipe& r) {
              r.effects.clarity = 2;
              r.exposure = 20;
            }),
            "Invalid preset effect");
  EXPECT_EQ(message_after([](Recipe& r) {
              r.exposure = 20;
              r.temperature = 1;
            }),
            "Exposure out of bounds");
  EXPECT_EQ(message_after([](Recipe& r) {
              // ListLimits shows that 17 masks alone give "Too many masks", so the crop message
              // proves that the crop is checked earlier.
              r.masks.resize(17);
              r.crop = {0, 0, 0, 0};
            }),
            "Invalid crop");
}

struct Case {
  // Becomes part of the test's name, so it must be unique within the suite and hold only letters,
  // digits and underscores.
  const char* name;
  std::function<void(Recipe&)> change;
  const char* message;  // "" when it passes
};

class RecipeValidationCases : public ::testing::TestWithParam<Case> {};

// Runs once for each Case, on a recipe of its own.
TEST_P(RecipeValidationCases, Message) {
  EXPECT_EQ(message_after(GetParam().change), GetParam().message);
}

// Where a limit is inclusive, a case sits right on it: temperature 2000 passes and 1999.9 fails,
// an HDR limit of 8 passes and 8.01 fails. levels_gap leaves only 0.505 - 0.5 = 0.005 between
// black and white, and film_density leaves its second channel only 0.14 - 0.1 = 0.04. Some fields
// are freer than they look: a defringe range may run backwards, and a crop may start at -0.5,
// outside the image.
INSTANTIATE_TEST_SUITE_P(
    Bounds, RecipeValidationCases,
    ::testing::Values(
        Case{"temperature_low_end", [](Recipe& r) { r.temperature = 2000; }, ""},
        Case{"temperature_high_end", [](Recipe& r) { r.temperature = 50000; }, ""},
        Case{"temperature_below", [](Recipe& r) { r.temperature = 1999.9f; }, "White balance out of bounds"},
        Case{"tint_nan", [](Recipe& r) { r.tint = kNan; }, "White balance out of bounds"},
        Case{"exposure_8", [](Recipe& r) { r.exposure = 8; }, ""},
        Case{"exposure_nan", [](Recipe& r) { r.exposure = kNan; }, "Exposure out of bounds"},
        Case{"camera_exposure_inf", [](Recipe& r) { r.camera_exposure = kInf; }, "Exposure out of bounds"},
        Case{"levels_gap", [](Recipe& r) { r.black_point = 0.5f; r.white_point = 0.505f; }, "Invalid levels"},
        Case{"levels_midtone", [](Recipe& r) { r.midtone = 0.05f; }, "Invalid levels"},
        Case{"splits_equal", [](Recipe& r) { r.effects.splits = {0.25f, 0.25f, 0.75f}; },
             "Invalid parametric curve splits"},
        Case{"splits_zero", [](Recipe& r) { r.effects.splits = {0, 0.5f, 0.75f}; },
             "Invalid parametric curve splits"},
        Case{"effect_unit", [](Recipe& r) { r.effects.grain = 1.5f; }, "Invalid effect range"},
        Case{"defringe_range", [](Recipe& r) { r.effects.defringe_ranges[1][0] = -0.1f; }, "Invalid effect range"},
        Case{"defringe_range_order_free", [](Recipe& r) { r.effects.defringe_ranges[0] = {0.9f, 0.1f}; }, ""},
        Case{"global_grade", [](Recipe& r) { r.effects.global_grade[2] = kNan; }, "Invalid global grade"},
        Case{"channel_curve", [](Recipe& r) { r.effects.channels[2].points.clear(); }, "Curve needs 2–32 points"},
        Case{"master_curve", [](Recipe& r) { r.curve.points[1].y = 2; }, "Invalid curve point"},
        Case{"ai_denoise_off", [](Recipe& r) { r.ai_denoise.amount = 1.5f; }, "Invalid AI Denoise Amount"},
        Case{"infrared", [](Recipe& r) { r.infrared_dust.sensitivity = 101; },
             "Infrared dust sensitivity out of bounds"},
        Case{"sharpening_radius", [](Recipe& r) { r.sharpening_radius = 0.4f; }, "Invalid sharpening controls"},
        Case{"relative_wb", [](Recipe& r) { r.incremental_tint = -101; }, "Relative white balance out of bounds"},
        Case{"multiplier", [](Recipe& r) { r.wb[1] = 0.001f; }, "Invalid white balance"},
        Case{"basic_slider", [](Recipe& r) { r.vibrance = -1.01f; }, "Adjustment out of bounds"},
        Case{"hsl", [](Recipe& r) { r.hsl[7][2] = 1.5f; }, "Invalid color adjustment"},
        Case{"grading", [](Recipe& r) { r.grading[0][0] = -2; }, "Invalid color adjustment"},
        Case{"detail", [](Recipe& r) { r.sharpening = 1.1f; }, "Invalid detail adjustment"},
        Case{"hdr_limit_8", [](Recipe& r) { r.hdr.limit = 8; }, ""},
        Case{"hdr_limit_off", [](Recipe& r) { r.hdr.limit = 8.01f; }, "HDR limit out of bounds"},
        Case{"sdr", [](Recipe& r) { r.hdr.sdr.blend = kInf; }, "Invalid SDR rendition adjustment"},
        Case{"crop_no_width", [](Recipe& r) { r.crop = {0.2f, 0.2f, 0.2f, 0.9f}; }, "Invalid crop"},
        Case{"crop_left_outside", [](Recipe& r) { r.crop = {-0.5f, 0, 1, 1}; }, ""},
        Case{"crop_bottom", [](Recipe& r) { r.crop = {0, 0, 1, 2.5f}; }, "Invalid crop"},
        Case{"rotation", [](Recipe& r) { r.rotation = 4; }, "Invalid rotation"},
        Case{"straighten", [](Recipe& r) { r.straighten = 45.5f; }, "Invalid rotation"},
        Case{"transform_scale", [](Recipe& r) { r.transform.scale = 0.4f; }, "Invalid transform"},
        Case{"transform_rotate", [](Recipe& r) { r.transform.rotate = 10; }, ""},
        Case{"upright", [](Recipe& r) { r.upright.corrections.push_back({}); }, "Invalid Upright"},
        Case{"lens_amount", [](Recipe& r) { r.lens_vignetting = 2.1f; }, "Invalid lens correction amount"},
        Case{"refine_saturation", [](Recipe& r) { r.curve_saturation = -0.1f; }, "Invalid Refine Saturation"},
        Case{"profile_amount", [](Recipe& r) { r.profile_amount = 2.5f; }, "Invalid Profile Amount"},
        Case{"film_base", [](Recipe& r) { r.negative = Negative{NegativeConversion{FilmKind::kColour, {0, 50, 50}, {}, {1.5f, 1.5f, 1.5f}}, NegativeMode::kNegative}; },
             "Invalid film base"},
        Case{"film_density", [](Recipe& r) { r.negative = Negative{NegativeConversion{FilmKind::kColour, {1, 1, 1}, {0, 0.1f, 0}, {1.5f, 0.14f, 1.5f}}, NegativeMode::kNegative}; },
             "Invalid film density range"},
        Case{"film_ok", [](Recipe& r) { r.negative = Negative{}; }, ""},
        Case{"unchecked_fields", [](Recipe& r) {
               // All these changes are made at once and must leave the recipe valid, so giving any
               // of these values a rule that refuses it fails this case.
               r.preset_name = "x";
               r.flip_x = true;
               r.constrain_crop = true;
               r.panels.insert(Panel::kMasks);
               r.effects.grain_seed = 0;
             }, ""}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(RecipeValidation, PointColorSwatches) {
  ASSERT_TRUE(point_color_is_valid(valid_swatch()));
  EXPECT_EQ(message_after([](Recipe& r) { r.point_colors.assign(9, valid_swatch()); }),
            "More than 8 Point Color swatches");
  EXPECT_EQ(message_after([](Recipe& r) {
              // Eight swatches are allowed, so the check goes on from the length to the contents
              // and finds the third one bad.
              r.point_colors.assign(8, valid_swatch());
              r.point_colors[2].range = 2;
            }),
            "Invalid Point Color swatch");
  PointColor p = valid_swatch();
  // The upper end of the source hue is exclusive: 6.0 is refused and 5.999 passes.
  p.source[0] = 6.0f;
  EXPECT_FALSE(point_color_is_valid(p));
  p.source[0] = 5.999f;
  EXPECT_TRUE(point_color_is_valid(p));
  p = valid_swatch();
  // The source may lie a hair outside its range to allow for rounding: with the range starting at
  // 0.2, about 0.19995 passes and 0.199 does not.
  p.source[1] = p.saturation_range[1] - 0.00005f;
  EXPECT_TRUE(point_color_is_valid(p));
  p.source[1] = p.saturation_range[1] - 0.001f;
  EXPECT_FALSE(point_color_is_valid(p));
  p = valid_swatch();
  p.hue_range = {0, 0.5f, 0.5f, 1};  // the hue ramp's full band needs a width
  EXPECT_FALSE(point_color_is_valid(p));
  p = valid_swatch();
  p.luminance_range = {0, 0.8f, 0.9f, 1};  // luminance 0.5 encodes to about 0.735
  EXPECT_FALSE(point_color_is_valid(p));
  // The encoded 0.735 now lies between 0.7 and 0.9; the stored 0.5 would not, so the range is
  // compared with the encoded value.
  p.luminance_range = {0, 0.7f, 0.9f, 1};
  EXPECT_TRUE(point_color_is_valid(p));
  // Neighbours may be equal here, unlike in the hue range above. The three refusals are for a
  // falling pair, an end above 1 and a NaN.
  EXPECT_TRUE(is_ordered_unit_range(0, 0, 1, 1));
  EXPECT_FALSE(is_ordered_unit_range(0.2f, 0.1f, 0.5f, 0.6f));
  EXPECT_FALSE(is_ordered_unit_range(0, 0.5f, 0.5f, 1.1f));
  EXPECT_FALSE(is_ordered_unit_range(0, kNan, 0.5f, 1));
}

TEST(RecipeValidation, ListLimits) {
  ASSERT_TRUE(validate_retouch_op(valid_spot()).has_value());
  ASSERT_TRUE(validate_red_eye(valid_red_eye()).has_value());
  EXPECT_EQ(message_after([](Recipe& r) { r.retouch.assign(1000, valid_spot()); }), "");
  EXPECT_EQ(message_after([](Recipe& r) { r.retouch.assign(1001, RetouchOp{}); }),
            "Too many spot removals");
  EXPECT_EQ(message_after([](Recipe& r) { r.red_eye.assign(200, valid_red_eye()); }), "");
  // These entries are invalid as well, yet the message is about their number, so the length is
  // checked before the entries.
  EXPECT_EQ(message_after([](Recipe& r) { r.red_eye.assign(201, RedEyeOp{}); }),
            "Too many red eye corrections");
  EXPECT_EQ(message_after([](Recipe& r) { r.masks.assign(17, MaskGroup{}); }), "Too many masks");
  // The operations' own messages pass through unchanged.
  Recipe r = default_recipe();
  r.red_eye.push_back(RedEyeOp{});
  // The expected text is taken from validate_red_eye itself, so rewording that message does not
  // break this test.
  EXPECT_EQ(message_of(r), validate_red_eye(RedEyeOp{}).error().message);
  // Kept red-eye entries are not checked.
  r = default_recipe();
  r.red_eye_kept.push_back({0, base::json::Value::string("junk")});
  EXPECT_EQ(message_of(r), "");
}

// Each bad choice starts again from the good one and has one fault, and all those refused through
// a recipe give the same message.
TEST(RecipeValidation, LensfunChoice) {
  LensfunChoice choice;
  choice.lens.model = "EF 50mm f/1.8";
  choice.lens.crop = 1.0f;
  choice.lens.aspect = 1.5f;
  // Puts the choice into a recipe, so it is judged by the whole of validate_recipe and not by a
  // check of its own.
  auto with_choice = [](const LensfunChoice& c) {
    Recipe r = default_recipe();
    r.lens_profile_choice.id = c;
    return message_of(r);
  };
  EXPECT_EQ(with_choice(choice), "");
  LensfunChoice bad = choice;
  bad.lens.model.clear();
  EXPECT_EQ(with_choice(bad), "Invalid Lensfun lens profile");
  bad = choice;
  bad.lens.aspect = 0.9f;
  EXPECT_EQ(with_choice(bad), "Invalid Lensfun lens profile");
  bad = choice;
  bad.camera = LensfunCamera{"Canon", "EOS 30D", 1.6f, 0.5f, false, false};
  EXPECT_EQ(with_choice(bad), "Invalid Lensfun lens profile");
  // Only the camera's aspect is removed and the same camera passes, so the aspect was its one
  // fault and may be left out.
  bad.camera->aspect.reset();
  EXPECT_EQ(with_choice(bad), "");

  LensfunCalibration cal;
  cal.crop = 1.0f;
  cal.aspect = 1.5f;
  cal.focal = {50, 50};
  EXPECT_TRUE(validate_lensfun_calibration(cal));
  bad = choice;
  // The centre's limit is inclusive: 1.0 passes and 1.0001 is refused.
  cal.centre = {1.0f, 0};
  EXPECT_TRUE(validate_lensfun_calibration(cal));
  cal.centre = {1.0001f, 0};
  // make_shared copies cal, so the changes made to cal further down do not reach this choice.
  bad.calibration = std::make_shared<const LensfunCalibration>(cal);
  EXPECT_EQ(with_choice(bad), "Invalid Lensfun lens profile");
  cal.centre = {0, 0};
  cal.distortion.assign(4000, DistortionRow{50, {DistortionModelKind::kPoly3, 0.01f, kNan, kNan}});
  EXPECT_TRUE(validate_lensfun_calibration(cal));  // poly3 reads only its first parameter
  // The 4000 distortion rows passed just above, so it is the sum over both lists, 4000 + 97, that
  // goes past the limit.
  cal.vignetting.assign(97, VignettingRow{50, 2.8f, 10, 0, 0, 0});
  EXPECT_FALSE(validate_lensfun_calibration(cal));  // 4097 rows
  // Without these rows the length is fine again, and the next refusal can come only from the model
  // kind.
  cal.vignetting.clear();
  // Poly5 uses more than the first parameter, so the NaN values that Poly3 ignored now count.
  cal.distortion[0].model.kind = DistortionModelKind::kPoly5;
  EXPECT_FALSE(validate_lensfun_calibration(cal));
}

// The profile's own message has to reach the caller, where the lens choice above gives one general
// message.
TEST(RecipeValidation, CameraProfileMessagePassesThrough) {
  CameraProfile p;  // no name
  Recipe r = default_recipe();
  r.profile = std::make_shared<const CameraProfile>(p);
  EXPECT_EQ(message_of(r), "Invalid profile identity");
}

TEST(ValidRecipe, CheckedOnceBorrowedOrCopiedWithoutSharpening) {
  Recipe recipe = default_recipe();
  recipe.sharpening = 0.7f;
  recipe.exposure = 1.5f;
  auto checked = ValidRecipe::check(recipe);
  ASSERT_TRUE(checked);
  // The first * opens the result and the second the ValidRecipe. The same address means that
  // nothing was copied, so recipe must outlive checked, and the check speaks only for the values
  // recipe held at that time.
  EXPECT_EQ(&**checked, &recipe);  // borrowed
  auto unsharpened = ValidRecipe::unsharpened(recipe);
  ASSERT_TRUE(unsharpened);
  EXPECT_NE(&**unsharpened, &recipe);
  // Only the copy loses its sharpening; the exposure comes along and the caller's recipe keeps its
  // 0.7.
  EXPECT_EQ((*unsharpened)->sharpening, 0.0f);
  EXPECT_EQ((*unsharpened)->exposure, 1.5f);
  EXPECT_EQ(recipe.sharpening, 0.7f);
  // The copy stays with its copies.
  const ValidRecipe kept = *unsharpened;
  // This replaces the ValidRecipe that made the copy, so kept has to keep the copy alive by
  // itself.
  unsharpened = ValidRecipe::check(recipe);
  EXPECT_EQ(kept->exposure, 1.5f);

  // A recipe that fails gives validate_recipe's message, with or without sharpening.
  recipe.exposure = 99.0f;
  const base::Status expected = validate_recipe(recipe);
  ASSERT_FALSE(expected);
  for (const auto& made : {ValidRecipe::check(recipe), ValidRecipe::unsharpened(recipe)}) {
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, expected.error().message);
  }
}

}  // namespace
}  // namespace trevanoke::model
