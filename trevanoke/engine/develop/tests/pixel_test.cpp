/*
 * Checks the per-pixel develop stage by stage, then the code that runs it over rows and whole
 * images. Most tests take a fixture, change a few fields of its recipe, stages or setup, and build
 * a fresh context for the call, comparing against a hand-computed value or against the same colour
 * without the change. The stage tap selects whether develop returns the linear colour after
 * exposure or the finished pixel. The last tests cover mask weights, pixels outside the photo,
 * cancelling, and equal bits for different thread counts.
 */
#include "trevanoke/engine/develop/pixel.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/develop/tests/pixel_test_support.h"
#include "trevanoke/engine/pixel/colour_mixer.h"

namespace trevanoke::engine {
namespace {

void expect_near3(const Vec3& a, const Vec3& b, float tol) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], tol) << k;
}

TEST(ProcessPixel, ExposureDoublesLinearMidtones) {
  Fixture f;
  // A factor of two is measurable only while the colour is linear; after the tone curves the test
  // can ask just for a brighter pixel.
  f.stages.tap = PixelTap::kExposure;
  const Vec3 base = f.develop({0.18f, 0.2f, 0.15f});
  // The stage holds a linear factor, not stops: one stop is exp2(1) = 2.
  f.stages.exposure_gain = std::exp2(1.0f);
  const Vec3 up = f.develop({0.18f, 0.2f, 0.15f});
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(up[k], 2 * base[k], 1e-6f);
  // A mask's Exposure +1 doubles as well.
  f.stages.exposure_gain = 1;
  LocalVector local{};
  local[L_EXPOSURE] = 1;
  const Vec3 masked = f.develop({0.18f, 0.2f, 0.15f}, &local);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(masked[k], 2 * base[k], 1e-6f);
  // The finished pixel brightens too.
  f.stages.tap = PixelTap::kFinished;
  EXPECT_GT(f.develop({0.18f, 0.2f, 0.15f}, &local)[1], f.develop({0.18f, 0.2f, 0.15f})[1]);
}

TEST(ProcessPixel, NeutralStaysNeutralUnderWhiteBalance) {
  for (const Vec3 wb : {Vec3{1, 1, 1}, Vec3{2.1f, 1, 1.4f}, Vec3{1.3f, 1, 2.6f}}) {
    Fixture f;
    f.recipe.wb = wb;
    for (float level : {0.05f, 0.18f, 0.6f}) {
      // Dividing by the white balance makes a patch that the multipliers turn neutral: with 2.1
      // for red, a level of 0.18 enters as about 0.0857 and comes back to 0.18.
      const Vec3 out = f.develop({level / wb[0], level / wb[1], level / wb[2]});
      EXPECT_NEAR(out[0], out[1], 2e-5f) << level;
      EXPECT_NEAR(out[2], out[1], 2e-5f) << level;
    }
  }
}

TEST(ProcessPixel, WithoutProfileGrayOfLuminance082RendersToHalf) {
  Fixture f;
  // The stage is called directly with a ProPhoto colour, so neither the scene stage nor the output
  // encoding affects the 0.5.
  const Vec3 out = profile_finish(mul(kRgbToPro, {0.82f, 0.82f, 0.82f}), f.context());
  expect_near3(out, {0.5f, 0.5f, 0.5f}, 1e-5f);
}

TEST(ProcessPixel, DefaultRenderRamp) {
  Fixture f;
  // The expected numbers are for Rec.2020 grays, while the ramp takes and returns ProPhoto, so the
  // helper converts on both sides of the call.
  const auto ramp2020 = [&](float v) {
    const Vec3 s = mul(kRgbToPro, mul(kFrom2020, {v, v, v}));
    return mul(kTo2020, mul(kProToRgb, default_exposure_ramp(s, f.context())));
  };
  EXPECT_NEAR(ramp2020(0.0007f)[1], 0.0f, 1e-6f);
  EXPECT_NEAR(ramp2020(1.0f)[1], 1.0f, 1e-4f);
  // The default black is 0.0015 and the rest is stretched to keep 1 at 1: 0.5 becomes 0.4985 /
  // 0.9985, about 0.49925. The earlier 0.0007 lies below the black and gives 0.
  EXPECT_NEAR(ramp2020(0.5f)[1], (0.5f - 0.0015f) / (1 - 0.0015f), 1e-4f);
  // A black above 0.5 is capped at 0.5: 0.4 is black, 0.5 sits in the knee, 1 stays 1.
  f.recipe.exposure = 10;
  EXPECT_NEAR(ramp2020(0.4f)[1], 0.0f, 1e-5f);
  // At the black itself the knee gives 1/64, not 0, so the ramp leaves black smoothly.
  EXPECT_NEAR(ramp2020(0.5f)[1], 0.015625f, 1e-5f);
  EXPECT_NEAR(ramp2020(1.0f)[1], 1.0f, 1e-4f);
  // A profile that renders no black leaves the colour as it is.
  f.recipe.exposure = 0;
  f.stages.no_profile_tone = true;
  EXPECT_NEAR(ramp2020(0.0007f)[1], 0.0007f, 1e-6f);
}

TEST(SceneColor, ClipNegativeAndShadowTint) {
  Fixture f;
  f.setup.camera_clip = {0.5f, 0.5f, 0.5f};
  const Vec3 c = scene_color({0.9f, 0.3f, 0.2f}, f.context(), nullptr);
  EXPECT_EQ(c, (Vec3{0.5f, 0.3f, 0.2f}));
  // NaN must pass through the clip; a minimum with its operands the other way round could replace
  // it with the clip value.
  EXPECT_TRUE(std::isnan(scene_color({0.9f, NAN, 0.2f}, f.context(), nullptr)[1]));
  // A negative: a sample of 0 is the densest film and reaches the clamp's upper bound.
  Fixture n;
  n.setup.negative_mode = 0;
  n.setup.negative_log_base = {0, 0, 0};
  n.setup.negative_black = {0, 0, 0};
  n.setup.negative_stretch = {1, 1, 1};
  n.setup.negative_white = {2, 2, 2};
  n.setup.negative_scale = {1, 1, 1};
  // The expected result is 65536 - 0.25 = 65535.75, so the camera clip has to lie well above it.
  n.setup.camera_clip = {1e9f, 1e9f, 1e9f};
  const Vec3 dense = scene_color({0, 0, 0}, n.context(), nullptr);
  EXPECT_FLOAT_EQ(dense[0], std::exp2(16.0f) - std::exp2(-2.0f));
  // Shadow tint +1 on a pixel of luminance 1/6 adds (1/6) e^-1 times the positive direction.
  Fixture t;
  t.stages.shadow_tint = 1;
  const float y = 1.0f / 6;
  const Vec3 tinted = scene_color({y, y, y}, t.context(), nullptr);
  // The amount is about 0.0613, which moves red up by 0.0071 and green down by 0.0116; blue hardly
  // changes.
  const float a = y * std::exp(-1.0f);
  expect_near3(tinted, {y + a * 0.116f, y - a * 0.189f, y - a * 0.002f}, 1e-6f);
  EXPECT_EQ(scene_color({0, 0, 0}, t.context(), nullptr), (Vec3{0, 0, 0}));
  // A mask with Temperature and Tint 0 changes nothing; with slopes it moves the channels.
  LocalVector zero{};
  // The comparison is exact: a mask whose values are all zero must not add even a rounding
  // difference.
  EXPECT_EQ(scene_color({0.3f, 0.2f, 0.1f}, f.context(), &zero),
            scene_color({0.3f, 0.2f, 0.1f}, f.context(), nullptr));
  Fixture w;
  PixelContext ctx = w.context();
  // The first three slopes are the red, green and blue response to Temperature, so +1 raises red,
  // lowers blue and leaves green as the reference.
  ctx.wb_slopes = {0.5f, 0, -0.5f, 0, 0, 0};
  LocalVector warm{};
  warm[L_TEMPERATURE] = 1;
  const Vec3 warmed = scene_color({0.2f, 0.2f, 0.2f}, ctx, &warm);
  EXPECT_GT(warmed[0], warmed[1]);
  EXPECT_LT(warmed[2], warmed[1]);
}

TEST(ProfileFinish, RawSaturation) {
  const Vec3 neg = {-0.1f, 0.3f, 0.2f};
  // Amount 0 returns the colour bit for bit, negative channel included, so an unset slider clips
  // nothing.
  EXPECT_EQ(apply_raw_saturation(neg, 0.0f), neg);
  const Vec3 gray = apply_raw_saturation({0.2f, 0.4f, 0.1f}, -1.0f);
  EXPECT_NEAR(gray[0], gray[1], 1e-6f);
  EXPECT_NEAR(gray[2], gray[1], 1e-6f);
  // Positive saturation moves channels away from the luminance.
  const Vec3 more = apply_raw_saturation({0.2f, 0.4f, 0.1f}, 0.5f);
  // Green and blue start exactly 0.3 apart, so any larger gap shows that the channels spread.
  EXPECT_GT(more[1] - more[2], 0.3f);
}

TEST(ToneCurves, SmoothOperatorLevelsAndRefineSaturation) {
  const auto curve = [](float x) { return x * x; };
  const Vec3 g = smooth_curve(Vec3{0.5f, 0.5f, 0.5f}, curve);
  EXPECT_EQ(g, (Vec3{0.25f, 0.25f, 0.25f}));
  // A curve that returns more than 1 is limited to 1 in the result.
  const Vec3 over = smooth_curve(Vec3{0.5f, 0.5f, 0.5f}, [](float) { return 2.0f; });
  EXPECT_EQ(over, (Vec3{1, 1, 1}));
  // Levels: identity, direction of each slider, and no division by zero.
  EXPECT_FLOAT_EQ(levels_value(0.4f, 0, 1, 1), 0.4f);
  EXPECT_LT(levels_value(0.4f, 0.2f, 1, 1), 0.4f);  // black point up darkens
  EXPECT_GT(levels_value(0.4f, 0, 0.8f, 1), 0.4f);  // white point down brightens
  EXPECT_GT(levels_value(0.4f, 0, 1, 2), 0.4f);     // midtone above 1 brightens
  for (float mid : {0.0f, -1.0f}) EXPECT_TRUE(std::isfinite(levels_value(0.4f, 0, 1, mid)));
  // With black and white point equal the range has no width, and Levels becomes a step: 0.4 gives
  // 0 and 0.6 gives 1. Exactly on the step the value only has to be finite.
  EXPECT_EQ(levels_value(0.4f, 0.5f, 0.5f, 1), 0.0f);
  EXPECT_EQ(levels_value(0.6f, 0.5f, 0.5f, 1), 1.0f);
  EXPECT_TRUE(std::isfinite(levels_value(0.5f, 0.5f, 0.5f, 1)));

  Fixture f;
  auto master = std::make_shared<std::vector<float>>(4097);
  // An exponent below 1 lifts the middle and keeps both ends: 0.5 becomes about 0.616.
  for (int i = 0; i <= 4096; ++i) (*master)[i] = std::pow(i / 4096.0f, 0.7f);  // brightening
  f.stages.master = master;
  const Vec3 q = {0.2f, 0.5f, 0.3f};
  const Vec3 full = remaining_tone_curves(q, f.context());
  f.recipe.curve_saturation = 0;
  const Vec3 kept = remaining_tone_curves(q, f.context());
  EXPECT_NE(full, kept);
  // The master curve brightens the picture.
  f.stages.master.reset();
  const Vec3 none = remaining_tone_curves(q, f.context());
  EXPECT_GT(rec709_luminance(full), rec709_luminance(none));
}

TEST(ToneCurves, MaskContrastDirection) {
  Fixture f;
  LocalVector local{};
  local[L_CONTRAST] = 1;
  // The two grays lie on either side of the contrast pivot, so a positive amount must push them
  // apart. They are neutral in ProPhoto and converted to the stage's RGB.
  const Vec3 dark = mul(kProToRgb, {0.02f, 0.02f, 0.02f});
  const Vec3 light = mul(kProToRgb, {0.7f, 0.7f, 0.7f});
  EXPECT_LT(first_tone_curves(dark, f.context(), &local)[0],
            first_tone_curves(dark, f.context(), nullptr)[0]);
  EXPECT_GT(first_tone_curves(light, f.context(), &local)[0],
            first_tone_curves(light, f.context(), nullptr)[0]);
}

TEST(ColourStage, PointColorsAndVisualize) {
  PointSwatch sw;
  sw.hue = 0;  // red
  sw.saturation = 0.8f;
  sw.luminance = 0.5f;
  // Each ramp has four stops: the weight rises from the first to the second, is full up to the
  // third and falls to zero at the fourth. The test red lies on the full part of all three, hence
  // a weight near 1.
  sw.hue_ramp = {-1, -0.5f, 0.5f, 1};
  sw.saturation_ramp = {0, 0.1f, 1, 1.1f};
  sw.luminance_ramp = {0, 0.1f, 1, 1.1f};
  sw.hue_shift = 0.5f;
  sw.visualize = true;
  const Vec3 red = {0.6f, 0.1f, 0.1f};
  const PointColorResult moved = point_colors(red, {&sw, 1});
  EXPECT_TRUE(moved.selection);
  EXPECT_GT(moved.selection_weight, 0.9f);
  EXPECT_GT(moved.colour[1], red[1]);  // hue turned toward yellow
  // A black pixel never changes and notes weight 0; a far hue is left bit for bit.
  const PointColorResult black = point_colors({0, 0, 0}, {&sw, 1});
  EXPECT_EQ(black.colour, (Vec3{0, 0, 0}));
  EXPECT_EQ(black.selection_weight, 0.0f);
  const Vec3 blue = {0.1f, 0.1f, 0.6f};
  // Blue is outside the hue ramp, so its weight is 0 and the colour must come back exactly,
  // without a conversion's rounding.
  EXPECT_EQ(point_colors(blue, {&sw, 1}).colour, blue);
  // Negative parts survive.
  const Vec3 negative = {0.6f, -0.05f, 0.1f};
  EXPECT_LT(point_colors(negative, {&sw, 1}).colour[1], 0.2f);

  const Vec3 v = {0.8f, 0.2f, 0.4f};
  // The weight blends linearly from gray at 0 to the unchanged colour at 1, so at 0.5 each channel
  // is the mean of the two.
  EXPECT_EQ(visualize(v, 1), v);
  const Vec3 g = visualize(v, 0);
  EXPECT_EQ(g[0], g[1]);
  EXPECT_EQ(g[1], g[2]);
  const Vec3 half = visualize(v, 0.5f);
  EXPECT_NEAR(half[0], (v[0] + g[0]) / 2, 1e-6f);
}

TEST(ColourStage, MixerFadeAndBlackAndWhite) {
  Fixture f;
  // Empty weights make a grid that changes nothing, leaving only the fade: at 1 the colour becomes
  // its Rec.709 luminance, here about 0.2566.
  f.stages.mixer =
      ColourMixer{std::make_shared<MixerGrid>(changes_from_weights({})), nullptr, 1.0f};
  const Vec3 c = {0.5f, 0.2f, 0.1f};
  const Vec3 gray = mixer_stage(c, f.context());
  EXPECT_FLOAT_EQ(gray[0], rec709_luminance(c));
  EXPECT_FLOAT_EQ(gray[2], rec709_luminance(c));
  f.stages.mixer->saturation_gray = 0;
  const Vec3 kept = mixer_stage(c, f.context());
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(kept[k], c[k], 1e-5f);
  // Black and white gives a neutral output.
  Fixture bw;
  bw.stages.gray_grid = std::make_shared<MixerGrid>(gray_mix_grid({}));
  const Vec3 out = bw.develop({0.4f, 0.2f, 0.1f});
  EXPECT_NEAR(out[0], out[1], 1e-4f);
  EXPECT_NEAR(out[2], out[1], 1e-4f);
}

TEST(ColourStage, GradingAndToneResponse) {
  Fixture f;
  auto grade = std::make_shared<std::vector<float>>(64 * 3, 1.0f);
  // The table holds 64 red, green and blue gains in a row, so index i * 3 + 2 is the blue of entry
  // i.
  for (int i = 0; i < 64; ++i) (*grade)[i * 3 + 2] = 1.5f;  // warm shadows? blue up everywhere
  f.stages.grade = grade;
  const Vec3 c = {0.2f, 0.2f, 0.2f};
  const Vec3 toned = toning(c, f.context());
  EXPECT_GT(toned[2], toned[1]);
  Fixture t;
  auto response = std::make_shared<std::array<float, 49>>();
  response->fill(1.0f);  // one stop up everywhere
  t.stages.tone_response = response;
  const Vec3 up = toning(c, t.context());
  // The response is in stops, so 0.2 becomes 0.2 * 2 = 0.4.
  EXPECT_NEAR(up[0], 0.4f, 1e-6f);
}

TEST(Masks, LocalSums) {
  std::vector<LocalVector> adj(2);
  adj[0][L_EXPOSURE] = 0.5f;
  adj[1][L_EXPOSURE] = 0.5f;
  // The weights are interleaved by pixel, one byte per adjustment. Pixel 0 has both masks in full,
  // 0.5 + 0.5 = 1; pixel 1 has the first at 128/255, about 0.251; pixel 2 has none and yields no
  // adjustment at all instead of a zero one.
  const std::vector<std::uint8_t> w = {255, 255, 128, 0, 0, 0};
  const masks::MaskWeightsView m{w, adj};
  EXPECT_FLOAT_EQ((*masks::local(m, 0))[L_EXPOSURE], 1.0f);
  EXPECT_FLOAT_EQ((*masks::local(m, 1))[L_EXPOSURE], 0.5f * 128 / 255);
  EXPECT_FALSE(masks::local(m, 2));
}

TEST(RowsWorker, OutsideWhiteUnreachedEqualsMasksOffAndCancel) {
  Fixture f;
  const PixelContext ctx = f.context();
  const std::vector<float> samples = {0.2f, 0.3f, 0.1f, 0.2f, 0.3f, 0.1f, 0.05f, 0.1f, 0.4f};
  // A NaN position marks a pixel outside the photo. It must come out white even though its mask
  // weight is 255, while the next pixel, with the same sample and weight 0, must equal a develop
  // without masks.
  const std::vector<float> positions = {NAN, NAN, 1, 0, 2, 0};
  std::vector<LocalVector> adj(1);
  adj[0][L_EXPOSURE] = 1;
  const std::vector<std::uint8_t> weights = {255, 0, 0};
  RowsEnvironment env{std::nullopt, samples, positions, masks::MaskWeightsView{weights, adj},
                      true,         &ctx};
  std::vector<float> out(9, 0.0f);
  process_rows_worker(env, out, 0);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 1.0f);
  const Vec3 plain = process_pixel({0.2f, 0.3f, 0.1f}, ctx, 1, 0, nullptr);
  EXPECT_EQ(out[3], plain[0]);
  EXPECT_EQ(out[5], plain[2]);
  base::CancelFlag cancel;
  cancel.cancel();
  env.cancel = cancel;
  // The develop is not expected to produce -7, so finding it in every sample shows that a
  // cancelled worker wrote nothing.
  std::vector<float> untouched(9, -7.0f);
  process_rows_worker(env, untouched, 0);
  for (float v : untouched) EXPECT_EQ(v, -7.0f);
}

TEST(DevelopImage, BitIdenticalAcrossThreadCounts) {
  Fixture f;
  auto master = std::make_shared<std::vector<float>>(4097);
  for (int i = 0; i <= 4096; ++i) (*master)[i] = std::pow(i / 4096.0f, 0.8f);
  f.stages.master = master;
  f.stages.shadow_tint = 0.3f;
  f.recipe.black_point = 0.02f;
  f.recipe.curve_saturation = 0.4f;
  f.stages.exposure_gain = 1.4f;
  // 61 rows do not divide evenly among three threads, so the shares differ in size. The pattern
  // below runs from 0 up to 1.2 and so includes samples above white.
  base::Image3F in = base::Image3F::create(97, 61).value();
  for (int c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < 61; ++y)
      for (std::size_t x = 0; x < 97; ++x)
        in.row(c, y)[x] = std::fmod(0.013f * x + 0.021f * y + 0.3f * c, 1.2f);
  std::vector<std::vector<std::uint32_t>> bits;
  for (std::size_t threads : {std::size_t{1}, std::size_t{3}, base::hardware_thread_count()}) {
    base::Image3F out = base::Image3F::create(97, 61).value();
    ASSERT_TRUE(develop_image(in.view(), f.context(), out.view(), threads).has_value());
    std::vector<std::uint32_t> b;
    // Comparing bit patterns is stricter than comparing floats: it tells 0 from -0, and equal NaNs
    // still match.
    for (int c = 0; c < 3; ++c)
      for (std::size_t y = 0; y < 61; ++y)
        for (std::size_t x = 0; x < 97; ++x)
          b.push_back(std::bit_cast<std::uint32_t>(out.row(c, y)[x]));
    bits.push_back(std::move(b));
  }
  EXPECT_EQ(bits[0], bits[1]);
  EXPECT_EQ(bits[0], bits[2]);
}

}  // namespace
}  // namespace trevanoke::engine
