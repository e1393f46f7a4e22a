/*
 * Checks the colour mixer from slider values to finished colours. Sliders become weights on change
 * blocks, the weights become a grid over hue, saturation and value, and the grid is applied to a
 * colour either directly or through a record that also carries the fade to gray and the HDR parts.
 * Early tests pin exact weights, table choices and lookup arithmetic; later ones check mostly the
 * direction and rough size of a change, measured with one shared HSV helper.
 */
#include "trevanoke/engine/pixel/colour_mixer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "trevanoke/engine/pixel/colour_hsv.h"

namespace trevanoke::engine {
namespace {

using Hsl = std::array<std::array<float, 3>, 8>;

// Measures a colour after kRgbToPro, with negative channels cut to 0 so that the HSV is taken from
// non-negative values. Colours before and after the mixer go through the same steps, which makes
// their differences comparable.
Hsv pro_hsv(const Vec3& rgb) {
  Vec3 q = mul(kRgbToPro, rgb);
  for (float& c : q) c = std::max(c, 0.0f);
  return hsv_of(q, std::max({q[0], q[1], q[2]}));
}

// A saturated colour of the sRGB hue `deg` at value 0.5 (linear sRGB).
Vec3 colour_of_hue(float deg, float sat = 0.7f) {
  // The hue goes in as sixths of a circle, so 240° is 4. Opposite hues reach 300 + 180 = 480°, or
  // 8, so this relies on rgb_of_hsv accepting hues past a full turn.
  const Vec3 c = rgb_of_hsv(deg / 60.0f, sat, 0.5f);
  return c;
}

// The entry order must match the band index of the sliders, since tests use one index for both.
// The spacing is uneven: 30° steps around orange and magenta, 60° elsewhere.
constexpr float kBandDegrees[8] = {0, 30, 60, 120, 180, 240, 270, 300};

// Applies the grid alone with a default lookup, so no fade to gray or HDR part can affect the
// result.
Vec3 plain(const Vec3& rgb, const MixerGrid& grid) {
  return color_mixer_apply(rgb, grid.cells, MixerLookup{});
}

TEST(ColourMixer, SliderWeights) {
  Hsl hsl{};
  hsl[0][2] = -0.5f;
  EXPECT_EQ(hsl_weights(hsl).size(), 1u);
  // Blocks are numbered 6 · band + 2 · kind, plus 1 for a positive slider. Band 0, kind 2 gives 4
  // or 5 here; band 5, kind 0 at +1 gives 31, and band 6, kind 1 gives 36 + 2 + 1 = 39.
  EXPECT_EQ(hsl_weights(hsl)[0].block, 4u);
  // Half travel does not weigh 0.5, and the two signs have different weights.
  EXPECT_NEAR(hsl_weights(hsl)[0].weight, 0.3299f, 1e-4f);
  hsl[0][2] = 0.5f;
  EXPECT_EQ(hsl_weights(hsl)[0].block, 5u);
  EXPECT_NEAR(hsl_weights(hsl)[0].weight, 0.5783f, 1e-4f);
  hsl = {};
  hsl[5][0] = 1.0f;
  hsl[6][1] = 3.0f;  // held at 1
  const auto w = hsl_weights(hsl);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], (ChangeWeight{31, 1.0f}));
  EXPECT_EQ(w[1], (ChangeWeight{39, 1.0f}));
  // A slider that is not a number is no change.
  hsl = {};
  hsl[2][0] = std::nanf("");
  EXPECT_TRUE(hsl_weights(hsl).empty());
}

TEST(ColourMixer, TablesByCase) {
  const Hsl none{};
  // Raw photo in SDR: only the HSL sliders count.
  EXPECT_FALSE(mixer_tables(none, 0.5f, 0.5f, false, false));
  // Rendered photo in SDR: Saturation and Vibrance join the grid.
  EXPECT_FALSE(mixer_tables(none, 0.0f, 0.0f, true, false));
  auto t = mixer_tables(none, -1.0f, 0.0f, true, false);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->saturation_gray, 1.0f);
  EXPECT_FALSE(t->gray_source);
  EXPECT_FALSE(t->hdr);
  t = mixer_tables(none, -0.8f, 0.0f, true, false);
  // The expected value is (0.8 − 0.75) × 4 in float arithmetic, which fits a fade that begins at
  // −0.75 and is complete at −1.
  EXPECT_FLOAT_EQ(t->saturation_gray, 0.20000005f);
  t = mixer_tables(none, -0.9f, 0.3f, true, false);
  // With Vibrance added to a partial fade, a separate gray source is present; the full fade
  // without Vibrance above has none.
  EXPECT_TRUE(t->gray_source);
  // HDR: Saturation 1 is twice the +0.5 block; high Vibrance comes from its own set.
  t = mixer_tables(none, 1.0f, 0.0f, false, true);
  ASSERT_TRUE(t);
  // The band sliders use blocks 0 to 47, so 49 lies beyond them.
  const ChangeWeight twice[] = {{49, 2.0f}};
  EXPECT_EQ(t->grid.cells, changes_from_weights(twice).cells);
  ASSERT_TRUE(t->hdr);
  EXPECT_FALSE(t->hdr->luminance);
  t = mixer_tables(none, 0.0f, 0.6f, false, true);
  ASSERT_TRUE(t);
  // Starts from a grid without weights, because this Vibrance must arrive through add_hdr_vibrance
  // and not as a block weight.
  MixerGrid expect = changes_from_weights({});
  add_hdr_vibrance(expect, 0.6f);
  EXPECT_EQ(t->grid.cells, expect.cells);
  ASSERT_TRUE(t->gray_source_hdr);
  Hsl lum{};
  lum[1][2] = 0.4f;
  t = mixer_tables(lum, 0.0f, 0.0f, true, true);
  // A luminance slider must fill the HDR luminance part, which the Saturation case above leaves
  // empty.
  ASSERT_TRUE(t && t->hdr && t->hdr->luminance);
}

TEST(ColourMixer, LookupWrapsHueAndClampsAxes) {
  // A grid whose third component is the cell's hue index.
  MixerGrid g{std::vector<float>(3 * kMixerCells, 0.0f)};
  // Each hue index owns 36 consecutive cells, so i / 36 is the hue. Cell centres sit at (h + 0.5)
  // / 36: hue 0.01 maps to 0.36 − 0.5 = −0.14, which wraps to cell 35 with weight 0.14.
  for (int i = 0; i < kMixerCells; ++i) g.cells[3 * i + 2] = static_cast<float>(i / 36);
  // Hue 0.01 lies between cells 35 (weight 0.14) and 0; 0.99 between 35 and 0 the other way.
  EXPECT_NEAR(lookup_with(g.cells, 0.01f, 0.5f, 0.5f, false)[2], 0.14f * 35.0f, 1e-3f);
  EXPECT_NEAR(lookup_with(g.cells, 0.99f, 0.5f, 0.5f, false)[2], 0.86f * 35.0f, 1e-3f);
  // Saturation and value beyond 1 read the last cells; a NaN reads the first.
  std::vector<float> scalar(kMixerCells);
  // The remainder is the combined saturation and value index, so the hue has no influence on these
  // reads.
  for (int i = 0; i < kMixerCells; ++i) scalar[i] = static_cast<float>(i % 36);
  const float last = 35.0f;  // saturation and value cells 5, 5
  EXPECT_FLOAT_EQ(lookup_with(scalar, 0.0139f, 4.0f, 9.0f, true)[2], last);
  EXPECT_FLOAT_EQ(lookup_with(scalar, 0.0139f, std::nanf(""), std::nanf(""), true)[2], 0.0f);
  // A scalar grid fills only the third component; the first stays 0.
  EXPECT_EQ(lookup_with(scalar, 0.5f, 0.5f, 0.5f, true)[0], 0.0f);
}

TEST(ColourMixer, ZeroGridBlackAndNeutrals) {
  const MixerGrid zero = changes_from_weights({});
  const Vec3 c = {0.3f, 0.2f, 0.1f};
  const Vec3 out = plain(c, zero);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], c[k], 2e-6f);
  EXPECT_EQ(plain({0, 0, 0}, zero), (Vec3{0, 0, 0}));
  // A colour with no positive channel must come back unchanged, not clamped to black.
  EXPECT_EQ(plain({-1, -1, -1}, zero), (Vec3{-1, -1, -1}));
  // No band slider gives a neutral colour a cast.
  Hsl all{};
  for (auto& band : all) band = {1.0f, 1.0f, 1.0f};
  const auto t = mixer_tables(all, 0.0f, 0.0f, false, false);
  // The channels are compared with each other and not with 0.4, since the sliders may change the
  // level of a gray but not tint it.
  const Vec3 gray = plain({0.4f, 0.4f, 0.4f}, t->grid);
  EXPECT_NEAR(gray[0], gray[1], 1e-5f);
  EXPECT_NEAR(gray[1], gray[2], 1e-5f);
}

// Every HSL slider moves its own band's colour in the direction of its name and leaves the
// opposite hue alone.
TEST(ColourMixer, EveryBandSliderActs) {
  for (int b = 0; b < 8; ++b) {
    const Vec3 colour = colour_of_hue(kBandDegrees[b]);
    const Vec3 opposite = colour_of_hue(kBandDegrees[b] + 180.0f);
    const Hsv before = pro_hsv(colour);
    for (int k = 0; k < 3; ++k) {
      for (const float x : {-1.0f, 1.0f}) {
        Hsl hsl{};
        hsl[b][k] = x;
        const auto t = mixer_tables(hsl, 0.0f, 0.0f, false, false);
        ASSERT_TRUE(t);
        const Hsv after = pro_hsv(plain(colour, t->grid));
        SCOPED_TRACE(testing::Message() << "band " << b << " kind " << k << " slider " << x);
        if (k == 0) {
          float d = after.hue - before.hue;
          // Removes whole turns so that a hue crossing the seam keeps its direction: 0.98 to 0.02
          // gives −0.96, which becomes +0.04. Multiplying by the slider then lets one positive
          // threshold serve both signs.
          d -= std::round(d);
          EXPECT_GT(d * x, 0.005f);
        } else if (k == 1) {
          EXPECT_GT((after.saturation - before.saturation) * x, 0.05f);
        } else {
          EXPECT_GT((after.value - before.value) * x, 0.05f);
        }
        // The opposite hue gets the same grid, which shows that a band's change does not spread
        // round the circle.
        const Vec3 far = plain(opposite, t->grid);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(far[c], opposite[c], 5e-3f);
      }
    }
  }
}

TEST(ColourMixer, SaturationAndVibranceOfRenderedPhotos) {
  const Hsl none{};
  const Vec3 muted = colour_of_hue(200.0f, 0.2f);
  const Vec3 vivid = colour_of_hue(200.0f, 0.9f);
  for (const float x : {-0.5f, 0.5f, 1.0f}) {
    const auto sat = mixer_tables(none, x, 0.0f, true, false);
    EXPECT_GT((pro_hsv(apply_colour_mixer(muted, colour_mixer_record(*sat), nullptr)).saturation -
               pro_hsv(muted).saturation) *
                  x,
              0.0f)
        << x;
  }
  // Vibrance raises muted colours more than vivid ones; negative Vibrance mutes.
  const auto vib = colour_mixer_record(*mixer_tables(none, 0.0f, 1.0f, true, false));
  // Gains are ratios, because the two colours start at very different saturations and plain
  // differences would not compare.
  const float muted_gain =
      pro_hsv(apply_colour_mixer(muted, vib, nullptr)).saturation / pro_hsv(muted).saturation;
  const float vivid_gain =
      pro_hsv(apply_colour_mixer(vivid, vib, nullptr)).saturation / pro_hsv(vivid).saturation;
  EXPECT_GT(muted_gain, 1.2f);
  EXPECT_GT(muted_gain, vivid_gain);
  const auto less = colour_mixer_record(*mixer_tables(none, 0.0f, -1.0f, true, false));
  EXPECT_LT(pro_hsv(apply_colour_mixer(muted, less, nullptr)).saturation,
            0.5f * pro_hsv(muted).saturation);
  // Saturation -1 fades to the Rec. 709 luminance of the colour.
  const auto gray = colour_mixer_record(*mixer_tables(none, -1.0f, 0.0f, true, false));
  const Vec3 out = apply_colour_mixer(vivid, gray, nullptr);
  EXPECT_NEAR(out[0], rec709_luminance(vivid), 1e-6f);
  EXPECT_NEAR(out[2], rec709_luminance(vivid), 1e-6f);
}

TEST(ColourMixer, HdrForms) {
  const Vec3 red = colour_of_hue(0.0f, 0.8f);
  Hsl hsl{};
  hsl[0][2] = 0.8f;
  const auto brighter = colour_mixer_record(*mixer_tables(hsl, 0.0f, 0.0f, false, true));
  hsl[0][2] = -0.8f;
  const auto darker = colour_mixer_record(*mixer_tables(hsl, 0.0f, 0.0f, false, true));
  // The HDR records are applied with the colour taken through kRgbToPro as a third argument, where
  // the SDR tests pass null.
  const Vec3 scene = mul(kRgbToPro, red);
  EXPECT_GT(rec709_luminance(apply_colour_mixer(red, brighter, &scene)), rec709_luminance(red));
  EXPECT_LT(rec709_luminance(apply_colour_mixer(red, darker, &scene)), rec709_luminance(red));
  // High HDR Vibrance comes from its own set and still raises saturation.
  const auto vib = colour_mixer_record(*mixer_tables(Hsl{}, 0.0f, 0.8f, false, true));
  const Vec3 muted = colour_of_hue(200.0f, 0.2f);
  const Vec3 muted_scene = mul(kRgbToPro, muted);
  EXPECT_GT(pro_hsv(apply_colour_mixer(muted, vib, &muted_scene)).saturation,
            pro_hsv(muted).saturation + 0.02f);
}

TEST(ColourMixer, GrayMix) {
  const std::array<float, 8> neutral{};
  const Vec3 red = colour_of_hue(0.0f, 0.8f);
  const Vec3 blue = colour_of_hue(240.0f, 0.8f);
  const MixerGrid base = gray_mix_grid(neutral);
  // A neutral mix must equal Rec. 709 luminance, which makes it the baseline for the factors
  // below.
  EXPECT_NEAR(gray_of(red, base, false), rec709_luminance(red), 1e-5f);
  for (int c = 0; c < 8; ++c) {
    const Vec3 colour = colour_of_hue(kBandDegrees[c], 0.8f);
    std::array<float, 8> up{}, down{};
    up[c] = 1.0f;
    down[c] = -1.0f;
    EXPECT_GT(gray_of(colour, gray_mix_grid(up), false), gray_of(colour, base, false) * 1.3f) << c;
    EXPECT_LT(gray_of(colour, gray_mix_grid(down), false), gray_of(colour, base, false) * 0.8f)
        << c;
  }
  std::array<float, 8> red_up{};
  red_up[0] = 1.0f;
  // The red slider must leave blue's gray level unchanged.
  EXPECT_NEAR(gray_of(blue, gray_mix_grid(red_up), false), gray_of(blue, base, false), 1e-4f);
  // Values beyond 1 act as 1; 0.75 lies between 0.5 and 1.
  std::array<float, 8> beyond{};
  beyond[0] = 1.5f;
  EXPECT_EQ(gray_mix_grid(beyond).cells, gray_mix_grid(red_up).cells);
  std::array<float, 8> half{}, three_quarters{};
  half[0] = 0.5f;
  three_quarters[0] = 0.75f;
  const float g5 = gray_of(red, gray_mix_grid(half), false);
  const float g75 = gray_of(red, gray_mix_grid(three_quarters), false);
  const float g1 = gray_of(red, gray_mix_grid(red_up), false);
  // Strict inequalities on both sides fail if 0.75 snaps to either neighbouring setting.
  EXPECT_GT(g75, g5);
  EXPECT_LT(g75, g1);
}

}  // namespace
}  // namespace trevanoke::engine
