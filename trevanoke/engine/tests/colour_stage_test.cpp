/*
 * Checks how a recipe becomes the colour stages of a pixel: which optional tables are built for
 * which settings and kind of photo, and which form the mixer lookup takes. A stage whose settings
 * are neutral stays empty, so the tests mostly ask whether a table is there rather than what it
 * holds.
 */
#include "trevanoke/engine/colour_stage.h"

#include <gtest/gtest.h>

#include <cmath>

#include "trevanoke/engine/colour_mixer.h"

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
  // Exposure is in stops: 0.5 gives a gain of about 1.414.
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
  // The first flag marks a rendered photo: the same two sliders now go into the mixer, and the raw
  // fields stay neutral.
  fill_colour_stages(rendered, r, true, false);
  EXPECT_EQ(rendered.raw_saturation, 0.0f);
  EXPECT_FALSE(rendered.raw_vibrance);
  EXPECT_TRUE(rendered.mixer);
  // The second flag marks an HDR photo, whose mixer needs its HDR grids as well.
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
  // st is filled again without a reset, so the swatch of the first call must be cleared here.
  fill_colour_stages(st, r, false, false);
  EXPECT_TRUE(st.gray_grid);
  EXPECT_TRUE(st.point_swatches.empty());
  EXPECT_TRUE(st.adjust);
  r.effects.monochrome = false;
  // Monochrome is off again, so adjust can no longer stem from it.
  r.effects.defringe = {0.0f, 0.3f};
  r.hdr.sdr.brightness = 0.5f;
  fill_colour_stages(st, r, false, false);
  EXPECT_TRUE(st.adjust);
  EXPECT_TRUE(st.tone_response);
}

TEST(ColourStageSetUp, MixerLookupForms) {
  std::array<std::array<float, 3>, 8> hsl{};
  hsl[0][1] = 1.0f;
  const MixerGrid g = mixer_tables(hsl, 0, 0, false, false)->grid;
  const Vec3 red = {0.6f, 0.1f, 0.05f};
  // A null scene pointer selects the default lookup; a scene colour selects the HDR one.
  EXPECT_EQ(colour_mixer_lookup(g, red, nullptr), color_mixer_apply(red, g.cells, MixerLookup{}));
  const Vec3 scene = mul(kRgbToPro, red);
  MixerLookup hdr;
  hdr.hdr = true;
  hdr.scene = &scene;
  EXPECT_EQ(colour_mixer_lookup(g, red, &scene), color_mixer_apply(red, g.cells, hdr));
}

}  // namespace
}  // namespace trevanoke::engine
