/*
 * Checks two tone calculations against fixed numbers. The first turns the SDR rendition sliders
 * into a sampled response, an offset for each of its levels, or into nothing when the sliders are
 * neutral or outside what it accepts. The second turns film densities into a positive, once
 * through a film context and once through the setup used by the per-pixel develop, and the two
 * must agree.
 */
#include "trevanoke/engine/tone/sdr_rendition.h"

#include <gtest/gtest.h>

#include <cmath>

#include "trevanoke/engine/develop/pixel.h"
#include "trevanoke/engine/tone/tone_records.h"

namespace trevanoke::engine {
namespace {

// Sets one slider, chosen by member pointer, and leaves the rest at their defaults, so a response
// can be put down to that slider alone.
model::SdrRendition only(float model::SdrRendition::*field, float v) {
  model::SdrRendition r;
  r.*field = v;
  return r;
}

TEST(SdrRendition, NeutralAndRefused) {
  EXPECT_FALSE(sdr_rendition_response(model::SdrRendition{}));
  using R = model::SdrRendition;
  // Clarity, negative Highlights and positive Shadows give no response at all rather than a
  // partial one, and a NaN is refused too. The later tests use Highlights only upwards and Shadows
  // only downwards for this reason.
  EXPECT_FALSE(sdr_rendition_response(only(&R::clarity, 0.1f)));
  EXPECT_FALSE(sdr_rendition_response(only(&R::highlights, -0.2f)));
  EXPECT_FALSE(sdr_rendition_response(only(&R::shadows, 0.1f)));
  EXPECT_FALSE(sdr_rendition_response(only(&R::brightness, std::nanf(""))));
}

TEST(SdrRendition, TellingRowsAndInterpolation) {
  using R = model::SdrRendition;
  // Sample positions in the response, whose last index is 48. They lie closer together towards the
  // bright end, where the expected values change fastest.
  const int at[6] = {0, 16, 32, 40, 44, 48};
  struct Case {
    float R::*field;
    float value;
    float told[6];
  };
  const Case cases[] = {
      {&R::brightness, -0.5f, {-0.5461f, -0.5153f, -0.5118f, -0.4487f, -0.3124f, -0.1107f}},
      {&R::contrast, 0.5f, {-0.8075f, -0.6439f, -0.2530f, 0.0062f, 0.0882f, 0.0156f}},
      {&R::highlights, 1.0f, {0.1679f, 0.1516f, 0.1420f, 0.0966f, 0.0794f, 0.0690f}},
      {&R::whites, -1.0f, {0, 0, -0.0041f, -0.0128f, -0.0259f, -0.1191f}},
  };
  for (const Case& c : cases) {
    const auto r = sdr_rendition_response(only(c.field, c.value));
    ASSERT_TRUE(r);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR((*r)[at[k]], c.told[k], 1e-5f) << c.value << " " << k;
  }
  // Contrast 0.25 alone is half the 0.5 row (interpolation with the origin).
  const auto half = sdr_rendition_response(only(&R::contrast, 0.25f));
  const auto full = sdr_rendition_response(only(&R::contrast, 0.5f));
  // Stepping by 8 visits indices 0 to 48, both ends included.
  for (int i = 0; i < 49; i += 8) EXPECT_NEAR((*half)[i], 0.5f * (*full)[i], 1e-6f);
  // Brightness then Shadows: Shadows reads the level Brightness already moved.
  model::SdrRendition both;
  both.brightness = 0.5f;
  both.shadows = -1.0f;
  const auto b = sdr_rendition_response(both);
  const auto bright = sdr_rendition_response(only(&R::brightness, 0.5f));
  const auto shadow = sdr_rendition_response(only(&R::shadows, -1.0f));
  // If each slider read the original level, the two separate responses would simply add up. The
  // inequality shows that they are chained, and the next line that Shadows still darkens.
  EXPECT_NE((*b)[0], (*bright)[0] + (*shadow)[0]);
  EXPECT_LT((*b)[0], (*bright)[0]);
}

TEST(SdrRendition, AdjustmentsActInTheirDirection) {
  using R = model::SdrRendition;
  // Entries are signed changes: above zero is brighter, below zero darker. The thresholds of 0.3
  // and 0.2 ask for a clear effect, not just the right sign.
  EXPECT_GT((*sdr_rendition_response(only(&R::brightness, 0.8f)))[32], 0.3f);
  EXPECT_LT((*sdr_rendition_response(only(&R::brightness, -0.4f)))[32], -0.3f);
  const auto c = sdr_rendition_response(only(&R::contrast, 0.4f));
  EXPECT_LT((*c)[8], 0.0f);   // deep shadows darker
  EXPECT_GT((*c)[44], 0.0f);  // upper mids brighter
  EXPECT_GT((*sdr_rendition_response(only(&R::highlights, 0.6f)))[44], 0.0f);
  EXPECT_LT((*sdr_rendition_response(only(&R::shadows, -0.6f)))[8], -0.2f);
  EXPECT_GT((*sdr_rendition_response(only(&R::whites, 0.3f)))[44], 0.0f);
  EXPECT_LT((*sdr_rendition_response(only(&R::whites, -0.7f)))[48], 0.0f);
}

TEST(NegativeContext, RangesAndInversion) {
  NegativeFilm film;
  const NegativeContext n = negative_context(film, false);
  EXPECT_FLOAT_EQ(n.slope[0], 1.6666666f);
  // In stops of the positive: 8.30482 / 1.6666666 is 4.983 stops on the film, which is a density
  // range of 1.5 times log2(10).
  EXPECT_NEAR(n.range_stops[1], 8.30482f, 1e-4f);
  // Equals 1 / (1 - 2^-8.30482), the scale that brings the top of the range back to 1 once the
  // floor has been taken off to put the film base at 0.
  EXPECT_NEAR(n.range_gain[2], 1.0031723f, 1e-6f);
  // A black-and-white film shares the mean densities.
  film.dmin = {0.1f, 0.2f, 0.3f};
  film.dmax = {1.6f, 1.7f, 1.8f};
  film.black_white = true;
  const NegativeContext bw = negative_context(film, true);
  // The mean of 0.1, 0.2 and 0.3 is 0.2, and log2(10) = 3.321928 converts density to stops, giving
  // about 0.664. Without sharing, channel 0 would use its own 0.1.
  EXPECT_NEAR(bw.dmin_stops[0], 0.2f * 3.321928f, 1e-5f);
  EXPECT_NEAR(bw.slope[2], 1.0f / 0.6f, 1e-5f);
  EXPECT_TRUE(bw.rendered);
  // The film base itself (density dmin) is black; a density at the top of the range is white;
  // denser film gives a brighter positive.
  const NegativeContext c = negative_context(NegativeFilm{}, false);
  EXPECT_NEAR(invert_negative(c, {1, 1, 1})[0], 0.0f, 1e-6f);
  // Dividing by the slope goes from stops of the positive back to stops on the film: 8.30482 /
  // 1.6666666 gives 2^-4.983, about 0.0316. The value comes from channel 0 but is checked on
  // channel 1, so it relies on the default film treating both alike.
  const float top = std::exp2(-c.range_stops[0] / c.slope[0]);
  EXPECT_NEAR(invert_negative(c, {top, top, top})[1], 1.0f, 1e-4f);
  // A sample of 0.1 passes less light than 0.3, so it is the denser film.
  EXPECT_GT(invert_negative(c, {0.1f, 0.1f, 0.1f})[0], invert_negative(c, {0.3f, 0.3f, 0.3f})[0]);
}

TEST(NegativeResponseContext, TheDevelopInvertsAsTheFilmContextDoes) {
  TonePhoto raw;
  model::Recipe recipe = model::default_recipe();
  EXPECT_EQ(negative_response_context(recipe, raw).negative_mode, 2);  // no conversion
  recipe.negative = model::Negative{};
  recipe.negative->conversion.base = {0.8f, 0.5f, 0.3f};  // an orange mask
  recipe.negative->conversion.dmin = {0.1f, 0.15f, 0.2f};
  recipe.negative->conversion.dmax = {1.4f, 1.6f, 1.9f};
  const ProfileRenderSetup s = negative_response_context(recipe, raw);
  EXPECT_EQ(s.negative_mode, 0);
  EXPECT_EQ(s.negative_average, 0);
  const NegativeContext ctx = negative_context(negative_film_of(*recipe.negative, false), false);
  // The per-pixel develop's inversion of a sample's densities gives the film context's positive.
  for (const Vec3 c : {Vec3{0.8f, 0.5f, 0.3f}, Vec3{0.2f, 0.1f, 0.05f}, Vec3{0.02f, 0.3f, 0.6f},
                       Vec3{0.0f, 1.0f, 0.001f}}) {
    Vec3 d;
    // The develop's overload takes densities in stops, while the film context's takes the linear
    // sample. The floor of 1e-6 keeps the 0.0 channel finite, at about 19.93 stops before the base
    // is added.
    for (int k = 0; k < 3; ++k) d[k] = s.negative_log_base[k] - std::log2(std::max(c[k], 1e-6f));
    const Vec3 got = invert_negative(d, s);
    const Vec3 want = invert_negative(ctx, c);
    // The tolerance grows with the expected value: about 1e-5 near black, and relative for bright
    // positives.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 1e-5f * (1.0f + want[k])) << k;
  }
  // A rendered scan goes through the default curves first; black-and-white film averages.
  TonePhoto rendered;
  // Only the photo's rendered flag separates mode 1 here from mode 0 above; the averaging comes
  // from the film kind.
  rendered.rendered = true;
  recipe.negative->conversion.film = model::FilmKind::kBlackWhite;
  const ProfileRenderSetup r = negative_response_context(recipe, rendered);
  EXPECT_EQ(r.negative_mode, 1);
  EXPECT_EQ(r.negative_average, 1);
}

}  // namespace
}  // namespace trevanoke::engine
