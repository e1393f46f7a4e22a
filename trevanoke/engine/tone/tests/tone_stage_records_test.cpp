// The records the tone stage hands the develop: the flattened scene tone curves, the scene
// render record, the tone measurement of a request and the stage record of whole renders.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "trevanoke/engine/pixel/scene_tone.h"
#include "trevanoke/engine/tone/colour_stage.h"
#include "trevanoke/engine/tone/scene_tone_record.h"
#include "trevanoke/engine/tone/tests/tone_stage_test_support.h"
#include "trevanoke/engine/tone/tone_range_workers.h"
#include "trevanoke/engine/tone/tone_stage.h"

namespace trevanoke::engine {
namespace {

SceneToneCurve flattened_curve(const std::array<float, 4>& k, float whites, float blacks,
                               float darkest, float black, bool default_black, bool measured) {
  base::Result<GlobalTone> tone = build_scene_tone_curve({k[0], k[1], k[2], k[3]}, whites, blacks,
                                                         darkest, black, default_black, measured);
  EXPECT_TRUE(tone.has_value());
  return flatten_scene_tone(tone ? std::move(*tone) : default_scene_tone_curve());
}

// The white curve of a flattened record as a reader of the flattened form alone evaluates it:
// the rows blended at Whites, sample 112 at 2^keys[0], the tail above, the straight line below
// the linear-below level when there is no black point.
float flattened_white_value(const SceneToneCurve& c, float x) {
  GlobalTone g;
  g.white_rows = c.white_rows;
  g.tail = c.white_tail;
  g.top = c.keys[0];
  g.linear_below = c.linear_below;
  if (c.has_black_point == 0) g.toe_removal = std::vector<float>(177, 0.0f);
  const float p = std::clamp((c.whites + 1.0f) * 8.0f, 0.0f, 16.0f);
  const std::size_t r = std::min<std::size_t>(static_cast<std::size_t>(p), 15);
  const float f = p - static_cast<float>(r);
  for (std::size_t k = 0; k < 113; ++k) {
    g.white_row[k] = (1.0f - f) * c.white_rows[r * 113 + k] + f * c.white_rows[(r + 1) * 113 + k];
  }
  return white_row_value(g, g.white_row, x);
}

struct CurveCase {
  const char* name;
  std::array<float, 4> keys;
  float whites, blacks, darkest, black;
  bool default_black, measured;
};

TEST(SceneToneRecord, FlattenedCurveEvaluatesAsItsGlobalTone) {
  const CurveCase cases[] = {
      {"measured default", {0.5f, 0.2f, 0.8f, 0.5f}, 0.0f, 0.0f, -9.0f, -8.0f, true, false},
      {"positive whites", {1.5f, 1.0f, 2.0f, 1.5f}, 0.6f, 0.3f, -11.0f, -7.5f, true, false},
      {"negative whites", {-0.5f, -1.0f, 0.0f, -0.5f}, -0.7f, 0.1f, -10.0f, -9.0f, true, false},
      {"no black point", {0.0f, -0.5f, 0.5f, 0.0f}, 0.25f, 0.4f, -12.0f, -10.0f, false, true},
      {"unmeasured", {2.0f, 1.0f, 3.0f, 2.0f}, -0.2f, -0.5f, -12.0f, -12.0f, true, true},
  };
  for (const CurveCase& k : cases) {
    SCOPED_TRACE(k.name);
    const SceneToneCurve c = flattened_curve(k.keys, k.whites, k.blacks, k.darkest, k.black,
                                             k.default_black, k.measured);
    ASSERT_NE(c.source, nullptr);
    const GlobalTone& g = *c.source;
    // The layout of the flattened record.
    EXPECT_EQ(c.white_rows, g.white_rows);
    EXPECT_EQ(c.white_rows.size(), 1921u);
    EXPECT_EQ(c.white_tail, g.tail);
    EXPECT_EQ(c.keys[0], g.top);
    EXPECT_EQ(c.keys[1], g.shadow_level);
    EXPECT_EQ(c.whites, g.whites);
    EXPECT_EQ(c.blacks, g.blacks_amount);
    EXPECT_EQ(c.linear_below, g.linear_below);
    EXPECT_EQ(c.has_black_point != 0, g.black_point);
    EXPECT_EQ(c.flag != 0, g.measured_rows);
    EXPECT_EQ(c.negative_whites != nullptr, g.neg_whites_lut.has_value());
    if (c.negative_whites) {
      EXPECT_EQ(*c.negative_whites, *g.neg_whites_lut);
    }
    EXPECT_EQ(c.default_black != nullptr, g.default_black.has_value());
    if (c.default_black) {
      EXPECT_EQ(*c.default_black, *g.default_black);
    }
    EXPECT_EQ(c.blacks_curve != nullptr, g.blacks.has_value());
    if (c.blacks_curve) {
      EXPECT_EQ(*c.blacks_curve, *g.blacks);
    }
    EXPECT_EQ(c.hdr_whites_gain, nullptr);
    // The flattened form gives the curve's own values.
    for (int s = -64; s <= 24; ++s) {
      const float x = std::exp2(static_cast<float>(s) * 0.25f);
      EXPECT_EQ(flattened_white_value(c, x), scene_curve_value(g, x)) << "x = " << x;
    }
  }
}

TEST(SceneToneRecord, SliderCurveCarriesItsWhitesGain) {
  base::Result<GlobalTone> tone =
      scene_tone_curve_for_sliders(0.5f, 1.0f, 0.2f, -10.0f, -9.0f, true);
  ASSERT_TRUE(tone);
  const SceneToneCurve c = flatten_scene_tone(std::move(*tone));
  ASSERT_NE(c.source, nullptr);
  ASSERT_NE(c.hdr_whites_gain, nullptr);
  EXPECT_EQ(*c.hdr_whites_gain, *c.source->hdr_gain);
  EXPECT_EQ(c.hdr_whites_gain->size(), 85u);
  EXPECT_EQ(c.whites, 0.5f);
}

TEST(SceneToneRecord, CurveOfLevelsThatAreNotNumbersIsTheDefault) {
  // A photo nothing could be measured on: a white level that is not a number.
  ToneKeys m;
  m.white = std::numeric_limits<float>::quiet_NaN();
  m.darkest = -12.0f;
  m.black = -12.0f;
  const SceneToneCurve c = scene_tone_curves_for_recipe(model::Recipe{}, m, {}).curve;
  ASSERT_NE(c.source, nullptr);
  EXPECT_EQ(c.white_rows, default_scene_tone_curve().white_rows);
  for (const float v : c.white_rows) ASSERT_TRUE(std::isfinite(v));
}

TEST(SceneToneRecord, SceneRenderHoldsTheToneStageParts) {
  SceneToneTables t = new_tone_tables();
  EXPECT_EQ(scene_render_of(t, false), nullptr);  // nothing built by the colour code

  t.curve = flattened_curve({0.5f, 0.2f, 0.8f, 0.5f}, 0.2f, 0.1f, -9, -8, true, false);
  t.shadow_black = std::make_shared<const std::vector<float>>(21 * 129, 0.25f);
  t.shadow_black_amount = 0.3f;
  t.print = negative_print_curve(-0.5f, 0.0f);
  auto map = std::make_shared<DehazeMap>();
  map->width = map->height = 2;
  map->map.assign(4, 0.5f);
  t.handoff = {map, 0.5f, 0.25f, {0.1f, 0.2f, 0.3f}};
  t.dehaze = 0.4f;
  const auto r = scene_render_of(t, true);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->tone.shadow_black);
  EXPECT_EQ(r->tone.shadow_black->shadows, 0.3f);
  EXPECT_EQ(r->tone.shadow_black->rows.size(), 21u * 129u);
  ASSERT_TRUE(r->tone.print);
  EXPECT_EQ(r->tone.print->lift, t.print.lift);
  EXPECT_EQ(r->haze, map);
  EXPECT_EQ(r->haze_scale, (std::array<float, 2>{0.5f, 0.25f}));
  EXPECT_EQ(r->haze_air, (Vec3{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(r->dehaze, 0.4f);
  EXPECT_TRUE(r->hdr);
  EXPECT_EQ(r->tone.white_rows, t.curve.white_rows);
}

TEST(SceneToneRecord, KthSmallestInTotalOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> v = {3.0f, nan, -0.0f, 0.0f, -inf, 2.0f, inf, 1.0f};
  const auto kth = [&](std::size_t k) {
    return bounded_heap_of(BoundedHeap::Keep::kSmallest, v.size(), k,
                           [&](std::size_t i) { return v[i]; })
        .root();
  };
  struct Case {
    std::size_t k;
    float want;
  };
  for (const Case c : {Case{1, -inf}, Case{2, -0.0f}, Case{3, 0.0f}, Case{7, inf}}) {
    SCOPED_TRACE(c.k);
    const auto got = kth(c.k);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(std::signbit(*got), std::signbit(c.want));
  }
  EXPECT_TRUE(std::isnan(*kth(8)));  // a NaN sorts above +infinity
  EXPECT_TRUE(std::isnan(*kth(50)));
}

SharedPhoto gradient(std::uint32_t w, std::uint32_t h) {
  base::Image3F img = base::Image3F::create(w, h).value();
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const float v =
          0.002f + 0.9f * static_cast<float>((x + 1) * (y + 1)) / static_cast<float>(w * h);
      img.row(0, y)[x] = v;
      img.row(1, y)[x] = v * 0.8f;
      img.row(2, y)[x] = v * 0.6f;
    }
  }
  auto p = std::make_shared<TonePhoto>();
  p->pixels = std::make_shared<const base::Image3F>(std::move(img));
  p->crop = {w, h, w, h, 0, 0, 0, 0};
  p->developed_width = w;
  p->developed_height = h;
  return p;
}

TEST(SceneToneRecord, MeasurementReadsTheRequestsCopies) {
  const SharedPhoto photo = gradient(96, 64);
  const SharedPhoto small = gradient(24, 16);
  ToneRequest request;
  request.photo = photo;
  request.measurement_copy = photo;
  request.small_copy = small;
  model::Recipe recipe;
  recipe.exposure = 1.5f;  // the measurement does not move with Exposure
  const ProfileRenderSetup setup;
  const ToneMeasurement got = measure_request_tone(request, recipe, setup, nullptr);

  EXPECT_FALSE(got.unmeasured);
  EXPECT_NE(got.base, nullptr);
  EXPECT_LE(got.black, got.highlight);
  EXPECT_LE(got.darkest, got.black);
  // The pivot comes from the 128-pixel copy, the other keys from the 512-pixel one.
  ToneRequest whole = request;
  whole.small_copy = photo;
  const ToneMeasurement from_whole = measure_request_tone(whole, recipe, setup, nullptr);
  EXPECT_NE(got.pivot, from_whole.pivot);
  ToneKeys same = from_whole.keys();
  same.pivot = got.pivot;
  EXPECT_EQ(got.keys(), same);

  // Without ready-made copies the tone stage reduces the photo itself (a 96-pixel photo stays
  // whole at 512 and at 128), and a photo without pixels measures as an unmeasured render,
  // never infinity.
  ToneRequest own;
  own.photo = photo;
  EXPECT_EQ(measure_request_tone(own, recipe, setup, nullptr).keys(), from_whole.keys());
  ToneRequest empty;
  const ToneMeasurement none = measure_request_tone(empty, recipe, setup, nullptr);
  for (const float v : {none.white, none.brightest, none.darkest, none.black, none.highlight,
                        none.region_high, none.region_low, none.pivot}) {
    EXPECT_TRUE(std::isfinite(v));
  }
}

// The tone stage over a 96 × 64 gradient.
struct StageRun {
  ToneRequest request;
  StageRun() { request.photo = gradient(96, 64); }
  PixelStages run(const model::Recipe& recipe) const {
    return tone_stage(request, recipe, {}, false, nullptr);
  }
};

TEST(SceneToneRecord, ToneStageFillsBothSceneRecordsFromOneCurve) {
  const StageRun f;
  model::Recipe recipe;
  recipe.whites = 0.3f;
  recipe.blacks = -0.2f;
  recipe.contrast = 0.25f;
  recipe.effects.dehaze = 0.3f;
  const PixelStages st = f.run(recipe);
  ASSERT_NE(st.scene_tables, nullptr);
  ASSERT_NE(st.scene_render, nullptr);
  ASSERT_NE(st.scene_tables->curve.source, nullptr);
  EXPECT_EQ(st.scene_render->tone.white_rows, st.scene_tables->curve.white_rows);
  EXPECT_EQ(st.scene_render->tone.top, st.scene_tables->curve.keys[0]);
  EXPECT_EQ(st.scene_render->tone.whites, 0.3f);
  EXPECT_EQ(st.scene_render->haze, st.scene_tables->handoff.map);
  ASSERT_NE(st.scene_render->haze, nullptr);  // Dehaze is set: the map was measured
  EXPECT_EQ(st.scene_render->dehaze, 0.3f);
  ASSERT_NE(st.contrast_table, nullptr);
  EXPECT_EQ(*st.contrast_table, *monotone_curve_table(0.25f, st.contrast_pivot));
  EXPECT_EQ(st.local_tone_map, nullptr);  // no Shadows, Highlights or Clarity: no local tone
  // The develop's scene stage applies the same curve the record describes.
  const Vec3 grey = {0.18f, 0.18f, 0.18f};
  const Vec3 staged = scene_stage(grey, 0.18f, recipe, st, 10, 10, nullptr);
  EXPECT_EQ(staged, scene_tone_pixel_gain(*st.scene_render, grey, 10, 10, 1.0f, nullptr));
  EXPECT_NE(staged, grey);
}

TEST(SceneToneRecord, ShadowsMakeALocalToneMapAndLeaveTheMeasurement) {
  const StageRun f;
  model::Recipe recipe;
  recipe.shadows = 0.5f;
  recipe.highlights = -0.4f;
  recipe.effects.clarity = 0.2f;
  const PixelStages st = f.run(recipe);
  ASSERT_NE(st.local_tone_map, nullptr);
  ASSERT_NE(st.scene_render, nullptr);
  // The measured keys stay the measurement's own; the calibration moves only the curve.
  model::Recipe plain;
  const PixelStages none = f.run(plain);
  EXPECT_EQ(none.local_tone_map, nullptr);
  EXPECT_EQ(st.measurement, none.measurement);
}

TEST(SceneToneRecord, MapsOfAReducedCopyAreReadAtItsOwnPixels) {
  // A quarter-size copy of a larger photo (as a small preview renders): its samples' positions
  // are in its own pixels, so the local tone map and the haze map cover it, not a quarter of it.
  auto reduced = std::make_shared<TonePhoto>(*gradient(96, 64));
  reduced->developed_width = 384;
  reduced->developed_height = 256;
  ToneRequest request;
  request.photo = reduced;
  model::Recipe recipe;
  recipe.effects.clarity = 0.5f;
  recipe.effects.dehaze = 0.3f;
  const PixelStages st = tone_stage(request, recipe, {}, false, nullptr);
  ASSERT_NE(st.local_tone_map, nullptr);
  const LocalToneMap& map = *st.local_tone_map;
  EXPECT_FLOAT_EQ(map.sx * 96.0f, static_cast<float>(map.width));
  EXPECT_FLOAT_EQ(map.sy * 64.0f, static_cast<float>(map.height));
  const DehazeHandoff& haze = st.scene_tables->handoff;
  ASSERT_NE(haze.map, nullptr);
  EXPECT_FLOAT_EQ(haze.scale_x * 96.0f, static_cast<float>(haze.map->width));
  EXPECT_FLOAT_EQ(haze.scale_y * 64.0f, static_cast<float>(haze.map->height));
}

}  // namespace
}  // namespace trevanoke::engine
