#include "trevanoke/engine/tone/colour_stage.h"

#include <gtest/gtest.h>

#include <cmath>

#include "trevanoke/engine/pixel/colour_mixer.h"
#include "trevanoke/engine/pixel/parametric_curve.h"
#include "trevanoke/engine/pixel/profile_hdr_tone.h"
#include "trevanoke/engine/tone/scene_tone_record.h"
#include "trevanoke/engine/tone/tests/tone_stage_test_support.h"
#include "trevanoke/model/default_tone_curve.h"

namespace trevanoke::engine {
namespace {

TEST(ColourStageSetUp, DefaultRawRecipe) {
  model::Recipe r;
  r.camera_exposure = 0.5f;
  PixelStages st;
  fill_colour_stages(st, r, false, false);
  EXPECT_FALSE(st.mixer);
  EXPECT_FALSE(st.gray_grid);
  EXPECT_TRUE(st.point_swatches.empty());
  EXPECT_FALSE(st.raw_vibrance);
  EXPECT_EQ(st.raw_saturation, 0.0f);
  EXPECT_FALSE(st.adjust);
  EXPECT_FALSE(st.tone_response);
  EXPECT_EQ(st.calibration, colour::kIdentity3);
  EXPECT_FLOAT_EQ(st.exposure_gain, std::exp2(0.5f));
}

TEST(ColourStageSetUp, SaturationVibranceByPhotoKind) {
  model::Recipe r;
  r.saturation = -0.3f;
  r.vibrance = 0.4f;
  PixelStages raw, rendered, hdr;
  fill_colour_stages(raw, r, false, false);
  EXPECT_EQ(raw.raw_saturation, -0.3f);
  EXPECT_TRUE(raw.raw_vibrance);
  EXPECT_FALSE(raw.mixer);
  fill_colour_stages(rendered, r, true, false);
  EXPECT_EQ(rendered.raw_saturation, 0.0f);
  EXPECT_FALSE(rendered.raw_vibrance);
  EXPECT_TRUE(rendered.mixer);
  fill_colour_stages(hdr, r, false, true);
  ASSERT_TRUE(hdr.mixer);
  EXPECT_TRUE(hdr.mixer->hdr_grids[0]);
}

TEST(ColourStageSetUp, BlackAndWhiteAndPointColor) {
  model::Recipe r;
  model::PointColor p;
  p.source = {1.0f, 0.5f, 0.3f};
  p.shift = {0.2f, 0.0f, 0.0f};
  p.range = 0.5f;
  p.hue_range = {0.4f, 0.45f, 0.55f, 0.6f};
  p.saturation_range = {0.1f, 0.3f, 0.7f, 0.9f};
  p.luminance_range = {0.1f, 0.3f, 0.7f, 0.9f};
  r.point_colors = {p};
  PixelStages st;
  fill_colour_stages(st, r, false, false);
  EXPECT_EQ(st.point_swatches.size(), 1u);
  EXPECT_FALSE(st.adjust);
  r.effects.monochrome = true;
  fill_colour_stages(st, r, false, false);
  EXPECT_TRUE(st.gray_grid);
  EXPECT_TRUE(st.point_swatches.empty());
  EXPECT_TRUE(st.adjust);
  r.effects.monochrome = false;
  r.effects.defringe = {0.0f, 0.3f};
  r.hdr.sdr.brightness = 0.5f;
  fill_colour_stages(st, r, false, false);
  EXPECT_TRUE(st.adjust);
  EXPECT_TRUE(st.tone_response);
}

model::Curve curve_of(std::vector<model::CurvePoint> points) {
  model::Curve c = model::Curve::identity();
  c.points = std::move(points);
  return c;
}

// A camera profile whose Enhanced look carries channel tables (green the identity) and the given
// settings.
std::shared_ptr<model::CameraProfile> look_profile(const model::LookSettings& settings) {
  auto p = std::make_shared<model::CameraProfile>();
  model::Enhanced e;
  e.settings = settings;
  std::array<model::SampledCurve, 3> ch;
  for (std::size_t c = 0; c < 3; ++c) {
    ch[c].resize(4097);
    for (std::size_t i = 0; i <= 4096; ++i) {
      const float x = static_cast<float>(i) / 4096.0f;
      ch[c][i] = c == 1 ? x : std::pow(x, c == 0 ? 0.8f : 1.25f);
    }
  }
  e.channels = ch;
  p->enhanced = e;
  return p;
}

TEST(ColourStageSetUp, WholeRecordOfADefaultRawRecipe) {
  model::Recipe r;
  r.camera_exposure = 0.5f;
  r.profile = std::make_shared<model::CameraProfile>();
  const PixelStages st = colour_stage_setup(r, false, true);
  EXPECT_FALSE(st.contrast_table);  // Contrast 0 gives no table even when asked
  EXPECT_EQ(st.contrast_pivot, 0.5f);
  EXPECT_FALSE(st.parametric);
  EXPECT_FALSE(st.master);
  for (const auto& c : st.channels) EXPECT_FALSE(c);
  EXPECT_FALSE(st.grade);
  EXPECT_FALSE(st.rgb_table);
  EXPECT_FALSE(st.mixer);
  EXPECT_FALSE(st.raw_vibrance);
  EXPECT_FALSE(st.hdr);
  EXPECT_FLOAT_EQ(st.exposure_gain, std::exp2(0.5f));
  ASSERT_TRUE(st.scene_tables);  // an empty record without the scene curves
  EXPECT_FALSE(st.scene_tables->curve.source);
  EXPECT_FALSE(st.scene_render);
  EXPECT_EQ(st.measurement, ToneKeys{});
}

TEST(ColourStageSetUp, ContrastTableAndFlags) {
  model::Recipe r;
  r.contrast = 0.35f;
  const PixelStages with = colour_stage_setup(r, true, true);
  ASSERT_TRUE(with.contrast_table);
  EXPECT_EQ(*with.contrast_table, *monotone_curve_table(0.35f, 0.5f));
  EXPECT_TRUE(with.rendered_tone);
  EXPECT_FALSE(colour_stage_setup(r, true, false).contrast_table);
  r.hdr.enabled = true;
  r.negative = model::Negative{};
  const PixelStages hdr = colour_stage_setup(r, false, false);
  ASSERT_TRUE(hdr.hdr);
  EXPECT_FALSE(hdr.hdr->contrast);  // HDR Contrast starts as the identity
  EXPECT_TRUE(hdr.no_profile_tone);
}

TEST(ColourStageSetUp, PointAndParametricCurves) {
  model::Recipe r;
  r.effects.channels[0] = curve_of({{0, 0}, {0.5f, 0.5f}, {1, 1}});  // a strict identity
  r.effects.channels[1] = curve_of({{0, 0}, {0.5f, 0.6f}, {1, 1}});
  r.curve = curve_of({{0, 0}});  // loosely but not strictly the identity
  r.effects.parametric = {0.2f, 0.0f, -0.1f, 0.0f};
  PixelStages st = colour_stage_setup(r, false, false);
  EXPECT_FALSE(st.channels[0]);
  ASSERT_TRUE(st.channels[1]);
  EXPECT_EQ(*st.channels[1], model::sample_curve_lut(r.effects.channels[1]));
  EXPECT_FALSE(st.channels[2]);
  ASSERT_TRUE(st.master);
  EXPECT_EQ(*st.master, model::sample_curve_lut(r.curve));
  ASSERT_TRUE(st.parametric);
  EXPECT_EQ(*st.parametric, *compose_parametric_luts({r.effects.parametric, r.effects.splits}, {}));

  // A look with channel tables: identity recipe channels take the look's tables unless they
  // are the identity; a recipe curve is read through the look's table.
  model::LookSettings look;
  look.parametric = {0.0f, 0.3f, 0.0f, 0.0f};
  r.profile = look_profile(look);
  st = colour_stage_setup(r, false, false);
  const auto& lc = *r.profile->enhanced->channels;
  ASSERT_TRUE(st.channels[0]);
  EXPECT_EQ(*st.channels[0], lc[0]);
  ASSERT_TRUE(st.channels[1]);
  const model::CurveLut s = model::sample_curve_lut(r.effects.channels[1]);
  EXPECT_EQ((*st.channels[1])[2048], s[2048]);  // green's look table is the identity
  ASSERT_TRUE(st.channels[2]);
  EXPECT_EQ(*st.channels[2], lc[2]);
  EXPECT_EQ(*st.parametric,
            *compose_parametric_luts({r.effects.parametric, r.effects.splits},
                                     ParametricSettings{look.parametric, look.splits}));
  r.effects.channels[0] = r.effects.channels[1];
  st = colour_stage_setup(r, false, false);
  const float p = std::clamp(s[1000], 0.0f, 1.0f) * 4096.0f;
  const auto k = static_cast<std::size_t>(p);
  EXPECT_FLOAT_EQ((*st.channels[0])[1000],
                  lc[0][k] + (p - static_cast<float>(k)) * (lc[0][k + 1] - lc[0][k]));
}

TEST(ColourStageSetUp, GradingComposedWithTheLooksToning) {
  model::Recipe r;
  EXPECT_FALSE(grade_gains(r));
  r.grading[0] = {0.6f, 0.5f, 0.0f};
  r.effects.global_grade = {0.1f, 0.2f, 0.1f};
  const auto own = color_grade_curves(
      {GradeWheel{0.6f, 0.5f, 0.0f}, GradeWheel{}, GradeWheel{}, GradeWheel{0.1f, 0.2f, 0.1f}},
      r.effects.blending, r.effects.balance);
  ASSERT_TRUE(own);
  const auto alone = grade_gains(r);
  ASSERT_TRUE(alone);
  ASSERT_EQ(alone->size(), 64u * 3u);
  EXPECT_EQ((*alone)[40 * 3 + 2], (*own)[40][2]);

  model::LookSettings look;
  look.toning = model::Toning{{0.1f, 0.4f}, {0.55f, 0.3f}, 0.2f};
  r.profile = look_profile(look);
  const auto toning = color_grade_curves(
      {GradeWheel{0.1f, 0.4f, 0.0f}, GradeWheel{}, GradeWheel{0.55f, 0.3f, 0.0f}, GradeWheel{}},
      1.0f, 0.2f);
  ASSERT_TRUE(toning);
  const auto both = grade_gains(r);
  ASSERT_TRUE(both);
  for (std::size_t c = 0; c < 3; ++c) {
    // At bin 0 the composition reads the toning at its first bin.
    EXPECT_EQ((*both)[c], (*own)[0][c] * (*toning)[0][c]);
  }
  EXPECT_EQ(*both, *grade_gains(r));
  // Toning gains of 1 leave the grading as it is.
  ChannelCurves ones;
  for (auto& bin : ones) bin = {1.0f, 1.0f, 1.0f};
  EXPECT_EQ(compose_grade_curves(*own, ones), *own);
  // Bin 63 (x = 1, a gain above 1 clipped at the top) reads the toning's last bin.
  ChannelCurves ramp{};
  for (std::size_t i = 0; i < 64; ++i) ramp[i] = {1.0f + static_cast<float>(i), 1, 1};
  ChannelCurves gain2;
  for (auto& bin : gain2) bin = {2.0f, 2.0f, 2.0f};
  EXPECT_EQ(compose_grade_curves(gain2, ramp)[63][0], 2.0f * 64.0f);
}

TEST(ColourStageSetUp, SceneCurvesComeFromOneGlobalTone) {
  model::Recipe r;
  r.whites = 0.4f;
  const PixelStages st = colour_stage_setup(r, false, true, true);
  ASSERT_TRUE(st.scene_tables);
  ASSERT_TRUE(st.scene_tables->curve.source);
  ASSERT_TRUE(st.scene_render);
  EXPECT_EQ(st.scene_render->tone.white_rows, st.scene_tables->curve.white_rows);
  EXPECT_EQ(st.scene_render->tone.whites, 0.4f);
  EXPECT_FALSE(st.scene_tables->from_sliders);
  // The curve of the default measurement: the same as the tone stage's builder makes of it.
  const SceneToneTables want = scene_tone_curves_for_recipe(r, ToneKeys{}, {});
  EXPECT_EQ(st.scene_tables->curve.white_rows, want.curve.white_rows);
  EXPECT_EQ(st.scene_tables->curve.keys, want.curve.keys);
}

// An HDR render carries the profile's tone fit and its Enhanced curve's rule to the finish.
TEST(ColourStageSetUp, HdrToneRecordsOfTheProfile) {
  model::Recipe r;
  r.hdr.enabled = true;
  model::CameraProfile p;
  p.tone = model::default_tone_curve();
  r.profile = std::make_shared<const model::CameraProfile>(p);
  PixelStages st = colour_stage_setup(r, false, false);
  ASSERT_TRUE(st.hdr && st.hdr->hdr_tone);
  EXPECT_EQ(st.hdr->hdr_tone->fit, *fit_hdr_tone_model(p.tone));
  EXPECT_FALSE(st.hdr->look_tone);
  p.dynamic_range = model::ProfileDynamicRange::kHigh;
  p.enhanced = model::Enhanced{};
  p.enhanced->curve = model::identity_sampled_curve();
  r.profile = std::make_shared<const model::CameraProfile>(p);
  st = colour_stage_setup(r, false, false);
  ASSERT_TRUE(st.hdr->hdr_tone && st.hdr->look_tone);
  EXPECT_EQ(st.hdr->hdr_tone->fit.kind, HdrToneFit::Kind::kOverrange);
  EXPECT_EQ(st.hdr->look_tone->rule.kind, LookTone::Kind::kIdentity);
  // A curve the fit refuses leaves no record: the finish keeps the scene values.
  p.dynamic_range = model::ProfileDynamicRange::kStandard;
  p.tone = {{0, 0}, {0.01f, 0.3f}, {1, 1}};
  r.profile = std::make_shared<const model::CameraProfile>(p);
  EXPECT_FALSE(colour_stage_setup(r, false, false).hdr->hdr_tone);
  // SDR renders have no HDR finish at all.
  r.hdr.enabled = false;
  EXPECT_FALSE(colour_stage_setup(r, false, false).hdr);
}

TEST(ColourStageSetUp, HdrCurveSet) {
  model::Recipe r;
  r.hdr.enabled = true;
  r.curve = curve_of({{0, 0}, {0.5f, 0.6f}, {0.9f, 0.95f}});
  // No camera profile, or a tone curve the HDR tone fit refuses: no curve set, and the photo
  // keeps its rendered flag. An HDR profile is always accepted.
  EXPECT_FALSE(colour_stage_setup(r, true, false).hdr->curves);
  auto refused = look_profile({});
  refused->dynamic_range = model::ProfileDynamicRange::kStandard;
  refused->tone = {{0, 0}, {0.01f, 0.3f}, {1, 1}};
  ASSERT_FALSE(accepts_hdr_tone(*refused));
  r.profile = refused;
  EXPECT_FALSE(colour_stage_setup(r, true, false).hdr->curves);
  EXPECT_TRUE(colour_stage_setup(r, true, false).rendered_tone);
  auto hdr_profile = look_profile({});
  hdr_profile->dynamic_range = model::ProfileDynamicRange::kHigh;
  ASSERT_TRUE(accepts_hdr_tone(*hdr_profile));
  r.profile = hdr_profile;

  const PixelStages st = colour_stage_setup(r, true, false);
  ASSERT_TRUE(st.hdr && st.hdr->curves);
  const HdrCurves& cv = *st.hdr->curves;
  EXPECT_FALSE(st.rendered_tone);  // false once the curve set is built
  ASSERT_TRUE(cv.master);
  EXPECT_EQ(cv.master->start, 0.9f);
  EXPECT_EQ(cv.master->value, 0.95f);
  EXPECT_EQ(cv.master->slope, model::curve_end_slope(r.curve));
  EXPECT_EQ(*cv.master->table, model::sample_curve_lut(r.curve));
  EXPECT_FALSE(cv.levels);                            // neutral levels
  for (const auto& c : cv.channels) EXPECT_FALSE(c);  // all three identity: left out together
  // The look's channel tables: red ends at 1 with a lift, green is the identity, blue too ends
  // at 1 (x^1.25 never lies above the diagonal, so its lift stays 0).
  ASSERT_TRUE(cv.look_channels[0]);
  EXPECT_TRUE(cv.look_channels[0]->hold_lift);
  EXPECT_GT(cv.look_channels[0]->lift, 0.0f);
  EXPECT_FALSE(cv.look_channels[1]);
  // The look's tables go to the HDR set, not into the SDR channel tables.
  for (const auto& c : st.channels) EXPECT_FALSE(c);

  // Levels alone make a set; a curve ending below 0.9999 is an end-slope look curve; the
  // single point (0, 0) is a loose identity, so no master extension.
  r.curve = curve_of({{0, 0}});
  r.black_point = 0.05f;
  auto plain = std::make_shared<model::CameraProfile>();
  plain->dynamic_range = model::ProfileDynamicRange::kHigh;
  r.profile = plain;
  const PixelStages lv = colour_stage_setup(r, false, false);
  ASSERT_TRUE(lv.hdr->curves);
  EXPECT_FALSE(lv.hdr->curves->master);
  ASSERT_TRUE(lv.hdr->curves->levels);
  EXPECT_EQ(lv.hdr->curves->levels->black, 0.05f);
  r.black_point = 0.0f;
  EXPECT_FALSE(colour_stage_setup(r, false, false).hdr->curves);  // no curves
  model::SampledCurve dim(4097);
  for (std::size_t i = 0; i <= 4096; ++i) dim[i] = 0.9f * static_cast<float>(i) / 4096.0f;
  const auto slope = look_channel_curve(dim);
  ASSERT_TRUE(slope);
  EXPECT_FALSE(slope->hold_lift);
  EXPECT_FLOAT_EQ(slope->slope, (dim[4096] - dim[4095]) * 4096.0f);
}

}  // namespace
}  // namespace trevanoke::engine
