// The tone stage's curves: the scene tone record of a recipe, the Contrast table, the HDR
// Contrast curve and the contrast pivot of a developed grid.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "trevanoke/engine/develop/hdr_finish.h"
#include "trevanoke/engine/pixel/contrast_curves.h"
#include "trevanoke/engine/pixel/scene_tone.h"
#include "trevanoke/engine/tone/basic_tone.h"
#include "trevanoke/engine/tone/scene_tone_record.h"
#include "trevanoke/engine/tone/tests/tone_stage_test_support.h"
#include "trevanoke/engine/tone/tone_contrast.h"

namespace trevanoke::engine {
namespace {

TEST(MonotoneCurveTable, NoneAtZeroElseARunningMaximum) {
  EXPECT_EQ(monotone_curve_table(0.0f, std::nanf("")), nullptr);
  for (const float c : {-1.0f, -0.3f, 0.4f, 1.0f}) {
    for (const float pivot : {0.3f, 0.5559f, 0.75f}) {
      const auto t = monotone_curve_table(c, pivot);
      ASSERT_NE(t, nullptr);
      ASSERT_EQ(t->size(), 1025u);
      EXPECT_GE((*t)[0], 0.0f);
      for (std::size_t i = 1; i < t->size(); ++i) {
        ASSERT_GE((*t)[i], (*t)[i - 1]) << c << " " << pivot << " " << i;
        // Where the curve itself rises the table is the curve.
        const float v = contrast_at(c, pivot, static_cast<float>(i) / 1024.0f);
        if (v >= (*t)[i - 1]) {
          EXPECT_EQ((*t)[i], v);
        }
      }
    }
  }
}

TEST(NegativePrintCurve, LiftCurvatureAndTheShoulderThatMeetsWhite) {
  // brightest = log2(0.2): u = 0.35 and K = 0.5 / (0.0289 · 0.4225), about 40.9, held at 6.
  const PrintCurve p = negative_print_curve(std::log2(0.2f), 0.0f);
  EXPECT_EQ(p.lift, 6.0f);
  EXPECT_EQ(p.curvature, 0.0f);  // x1 = 0.2 is at most 1: no shoulder
  // A bright negative: no lift; x1 = 2^(0 + 1) > 1, whose print comes out at 1.
  const PrintCurve q = negative_print_curve(0.0f, 1.0f);
  EXPECT_EQ(q.lift, 0.0f);
  EXPECT_NEAR(q.curvature, 5.0f - 1.0f / 1.2f, 1e-6f);
  EXPECT_NEAR(q.apply(2.0f), 1.0f, 1e-6f);
  // The toe: 0 prints at the black 0.006, and nothing is lifted above the toe end.
  EXPECT_FLOAT_EQ(q.apply(0.0f), 0.006f);
  EXPECT_FLOAT_EQ(q.apply(0.5f), 0.5f);
}

// The curve the scene-tone builder makes of four keys, as the record should hold it.
SceneToneCurve builder_curve(const std::array<float, 4>& k, const model::Recipe& r,
                             const ToneKeys& m, bool default_black) {
  base::Result<GlobalTone> tone =
      build_scene_tone_curve({k[0], k[1], k[2], k[3]}, r.whites, r.blacks, m.darkest + r.exposure,
                             m.black + r.exposure, default_black, m.unmeasured);
  EXPECT_TRUE(tone.has_value());
  return flatten_scene_tone(tone ? std::move(*tone) : default_scene_tone_curve());
}

bool same_curve(const SceneToneCurve& a, const SceneToneCurve& b) {
  const auto table = [](const std::shared_ptr<const std::vector<float>>& t) {
    return t ? *t : std::vector<float>{};
  };
  return a.white_rows == b.white_rows && a.white_tail == b.white_tail && a.keys == b.keys &&
         a.whites == b.whites && a.blacks == b.blacks && a.flag == b.flag &&
         a.has_black_point == b.has_black_point && table(a.default_black) == table(b.default_black);
}

TEST(SceneToneCurves, KeysHandedToTheCurveBuilder) {
  ToneKeys m;
  m.white = 0.25f;
  m.brightest = -0.5f;
  m.region_high = -1.0f;
  m.region_low = -6.0f;
  m.darkest = -9.0f;
  m.black = -7.0f;
  struct Case {
    const char* name;
    float white, exposure;
    bool unmeasured;
    std::array<float, 4> keys;
  };
  // d = 0.2 · max(5 − 5, 0) + (−1) + E + 1 = E.
  const Case cases[] = {
      {"k0 = white + E", 0.25f, 0.5f, false, {0.75f, 0.0f, 0.5f, 0.75f}},
      // k0 = −2: o = 0, c = 0, k2 = min(d, 0); k3 = max(k0, −1).
      {"k0 = -2", -2.0f, 0.0f, false, {-2.0f, -0.5f, 0.0f, -1.0f}},
      // k0 = 0.5: c = max(0.5, 1) = 1, k2 = min(d, 1).
      {"k0 = 0.5", 0.5f, 0.0f, false, {0.5f, -0.5f, 0.0f, 0.5f}},
      // Unmeasured: k2 = min(region_high + 1, white) + E.
      {"unmeasured", 0.25f, 1.0f, true, {1.25f, 0.5f, 1.0f, 1.25f}},
  };
  std::vector<std::vector<float>> rows;
  for (const Case& c : cases) {
    model::Recipe r;
    r.exposure = c.exposure;
    m.white = c.white;
    m.unmeasured = c.unmeasured;
    const SceneToneTables t = scene_tone_curves_for_recipe(r, m, {});
    EXPECT_TRUE(same_curve(t.curve, builder_curve(c.keys, r, m, true))) << c.name;
    ASSERT_TRUE(t.curve.source) << c.name;  // the CPU scene stage's curve travels with it
    EXPECT_FALSE(t.print.present);
    EXPECT_FALSE(t.from_sliders);
    rows.push_back(t.curve.white_rows);
  }
  // The cases ask for different curves.
  EXPECT_NE(rows[0], rows[1]);
  EXPECT_NE(rows[1], rows[2]);
}

TEST(SceneToneCurves, PathsAndDefaultBlack) {
  ToneKeys m;
  m.white = 0.2f;
  m.brightest = -1.0f;
  m.highlight = -0.5f;
  m.region_high = -1.5f;
  m.region_low = -7.0f;
  m.darkest = -10.0f;
  m.black = -8.0f;
  model::Recipe r;
  r.exposure = 0.5f;
  r.blacks = -0.4f;
  r.effects.dehaze = 0.3f;
  // Without a camera profile default black stays on; a profile with black render None turns it
  // off.
  const SceneToneTables plain = scene_tone_curves_for_recipe(r, m, {});
  auto none = std::make_shared<model::CameraProfile>();
  none->black_render = model::BlackRender::kNone;
  model::Recipe with_none = r;
  with_none.profile = none;
  const SceneToneTables off = scene_tone_curves_for_recipe(with_none, m, {});
  // k0 = 0.7, k1 = −0.5, k2 = min(0.2 · 0 + (−1.5) + 0.5 + 1, max(0.7, 1)) = 0, k3 = 0.5.
  const std::array<float, 4> keys{0.7f, -0.5f, 0.0f, 0.5f};
  EXPECT_TRUE(same_curve(plain.curve, builder_curve(keys, r, m, true)));
  EXPECT_TRUE(same_curve(off.curve, builder_curve(keys, r, m, false)));
  EXPECT_FALSE(same_curve(plain.curve, off.curve));
  EXPECT_EQ(plain.dehaze, 0.3f);
  // A negative has a print curve.
  model::Recipe negative = r;
  negative.negative = model::Negative{};
  const SceneToneTables neg = scene_tone_curves_for_recipe(negative, m, {});
  EXPECT_TRUE(neg.print.present);
  EXPECT_FALSE(neg.from_sliders);
  EXPECT_EQ(neg.dehaze, 0.3f);
  // HDR editing takes the slider curve with highlight + 1 + E.
  model::Recipe hdr = r;
  hdr.hdr.enabled = true;
  const SceneToneTables s = scene_tone_curves_for_recipe(hdr, m, {});
  EXPECT_TRUE(s.from_sliders);
  base::Result<GlobalTone> sliders =
      scene_tone_curve_for_sliders(hdr.whites, m.highlight + 1.0f + hdr.exposure, hdr.blacks,
                                   m.darkest + hdr.exposure, m.black + hdr.exposure, true);
  ASSERT_TRUE(sliders);
  EXPECT_TRUE(same_curve(s.curve, flatten_scene_tone(std::move(*sliders))));
}

TEST(HdrContrast, PositiveKeepsItsLargestLiftAboveThePeak) {
  const HdrContrastShape f = hdr_contrast_shape(0.6f, 0.5f);
  EXPECT_GT(f.d_peak, 0.0f);
  EXPECT_LE(f.x_peak, 1.0f);
  const HdrContrast t = hdr_contrast_table(0.6f, 0.5f);
  ASSERT_EQ(t.table.size(), 2049u);
  EXPECT_NEAR(t.table[2048], look_encode(16.000006f) + f.d_peak, 1e-5f);
  EXPECT_FLOAT_EQ(t.value_at_16, look_decode(look_encode(16.0f) + f.d_peak));
  EXPECT_EQ(t.slope, 1.0f);
  // Below the peak the samples follow the SDR curve.
  EXPECT_NEAR(t.table[400], contrast_at(0.6f, 0.5f, 400.0f * HDR_CONTRAST_TOP_ENCODED / 2048.0f),
              1e-5f);
}

TEST(HdrContrast, NegativeLeavesLevelsAtSixteenAndAboveAlone) {
  const HdrContrastShape f = hdr_contrast_shape(-0.5f, 0.5f);
  EXPECT_TRUE(f.crossing);
  EXPECT_GT(f.x_c, 0.0f);
  EXPECT_LT(f.x_c, 1.0f);
  EXPECT_FLOAT_EQ(f.b, 1.671f * f.x_c);
  EXPECT_EQ(f(16.0f), 16.0f);
  EXPECT_EQ(f(40.0f), 40.0f);
  const HdrContrast t = hdr_contrast_table(-0.5f, 0.5f);
  EXPECT_EQ(t.value_at_16, 16.0f);
  EXPECT_GE(t.slope, 0.0f);
  for (const float v : t.table) ASSERT_TRUE(std::isfinite(v));
}

TEST(HdrContrast, NoCrossingHoldsTheExponentAndStaysFinite) {
  // A curve that lifts every level, white included: no crossing, x_c = 1, b = 1.671 and the
  // unheld exponent log2(16 / 1.671) / 1e-6.
  const auto lift = [](float, float, float x) { return std::min(x + 0.05f, 1.02f); };
  const HdrContrastShape f = hdr_contrast_shape_of(lift, 0.0f, 0.5f, false);
  EXPECT_FALSE(f.crossing);
  EXPECT_EQ(f.x_c, 1.0f);
  EXPECT_FLOAT_EQ(f.b, 1.671f);
  EXPECT_EQ(f.k, kHdrContrastMaxExponent);
  HdrContrastShape unheld = f;
  unheld.k = std::log2(16.0f / 1.671f) / 1e-6f;
  // What the formula as written would do: infinity where the curve lifts a level above white.
  EXPECT_TRUE(std::isinf(unheld(1.0f)));
  EXPECT_TRUE(std::isfinite(f(1.0f)));
  const HdrContrast t = hdr_contrast_table_of(f);
  for (const float v : t.table) ASSERT_TRUE(std::isfinite(v));
  EXPECT_TRUE(std::isfinite(t.value_at_16));
  EXPECT_TRUE(std::isfinite(t.slope));
}

TEST(BoxAverage48, BandsCoverEveryCell) {
  // A 1 × 1 copy: 48 columns and 48 rows, every cell the one pixel.
  const BoxGrid one = box_average_48_columns({{0.25f, 0.5f, 0.75f}}, 1, 1);
  EXPECT_EQ(one.height, 48u);
  ASSERT_EQ(one.cells.size(), 48u * 48u);
  for (const Vec3& c : one.cells) EXPECT_EQ(c, (Vec3{0.25f, 0.5f, 0.75f}));
  // 1000 × 10: the quotient 0.48 rounds to 0 and is raised to 1.
  std::vector<Vec3> wide(1000 * 10);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const float x = static_cast<float>(i % 1000);
    wide[i] = {x, 0, 0};
  }
  const BoxGrid w = box_average_48_columns(wide, 1000, 10);
  EXPECT_EQ(w.height, 1u);
  ASSERT_EQ(w.cells.size(), 48u);
  // Column band 0 covers x 0 .. 20 (exclusive): mean 9.5.
  EXPECT_FLOAT_EQ(w.cells[0][0], 9.5f);
  EXPECT_TRUE(box_average_48_columns({}, 0, 5).cells.empty());
}

TEST(PivotFromGrid, WorkedValuesAndClamps) {
  EXPECT_EQ(pivot_from_grid({}), 0.535f);
  // All cells at encoded luminance 0.5: 0.577 − 0.121 · 0.5 = 0.5165, then + 0.035.
  const std::vector<Vec3> grey(48 * 3, Vec3{0.5f, 0.5f, 0.5f});
  EXPECT_NEAR(pivot_from_grid(grey), 0.5515f, 2e-6f);
  // A bright grid with a few black cells: about 0.79 before the clamps, then 0.75 + 0.035 is
  // held at 0.75 again.
  std::vector<Vec3> bright(200, Vec3{1, 1, 1});
  for (int i = 0; i < 3; ++i) bright[static_cast<std::size_t>(i)] = {0, 0, 0};
  EXPECT_EQ(pivot_from_grid(bright), 0.75f);
}

TEST(BasicToneStage, RawPhotosKeepTheMeasuredPivot) {
  ToneRequest request;
  request.photo = gradient_photo();
  ToneKeys keys;
  keys.pivot = 0.9f;  // outside 0.3 .. 0.75, returned as it is
  EXPECT_EQ(basic_tone_stage(request, model::Recipe{}, {}, keys, nullptr), 0.9f);
}

TEST(BasicToneStage, RenderedPhotosAreMeasuredIgnoringExposureAndWhites) {
  ToneRequest request;
  request.photo = gradient_photo(96, 64, true);
  model::Recipe r;
  r.profile = std::make_shared<model::CameraProfile>();
  const float p = basic_tone_stage(request, r, {}, {}, nullptr);
  EXPECT_GE(p, 0.3f);
  EXPECT_LE(p, 0.75f);
  r.exposure = 2.0f;
  r.whites = 0.5f;
  r.blacks = -0.5f;
  r.saturation = 0.4f;
  r.vibrance = 0.4f;
  EXPECT_EQ(basic_tone_stage(request, r, {}, {}, nullptr), p);
  // A ready-made copy of nothing measures nothing.
  request.measurement_copy = make_photo(
      0, 0, [](auto, auto) { return Vec3{}; }, true);
  EXPECT_EQ(basic_tone_stage(request, r, {}, {}, nullptr), 0.535f);
}

}  // namespace
}  // namespace trevanoke::engine
