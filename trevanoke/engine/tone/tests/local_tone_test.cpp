// The local-tone source, its hook-ups and the Shadows/Highlights calibration.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "trevanoke/engine/pixel/scene_tone.h"
#include "trevanoke/engine/tone/local_tone.h"
#include "trevanoke/engine/tone/tests/tone_stage_test_support.h"

namespace trevanoke::engine {
namespace {

TEST(LocalToneSource, LogLevelsAndFilterDepth) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float v, level;
  } cases[] = {{0.0f, -14.0f}, {std::nanf(""), -14.0f}, {inf, 39.863136f},         {-inf, -14.0f},
               {1.0f, 0.0f},   {0.25f, -2.0f},          {1e13f, std::log2(1e12f)}, {-3.0f, -14.0f}};
  for (const auto& c : cases) EXPECT_EQ(local_tone_log_level(c.v), c.level) << c.v;
  EXPECT_EQ(laplacian_depth(3, 3), 1u);
  EXPECT_EQ(laplacian_depth(1000, 600), 8u);
  FakeToneServices sv;
  auto s = new_local_tone_map({1.0f, 0.5f, 0.0f}, 0, 3, nullptr, sv);
  EXPECT_EQ(s->base, s->levels);  // nothing to filter
  EXPECT_EQ(s->levels, (std::vector<float>{0.0f, -1.0f, -14.0f}));
}

class HalfAccelerator : public LocalToneAccelerator {
 public:
  mutable int calls = 0;
  bool decline = false;
  std::optional<std::vector<float>> filter(std::span<const float> levels, std::uint32_t,
                                           std::uint32_t, std::uint32_t depth,
                                           bool) const override {
    ++calls;
    if (decline) return std::nullopt;
    std::vector<float> out(levels.begin(), levels.end());
    for (float& v : out) v = v / 2.0f + static_cast<float>(depth);
    return out;
  }
};

TEST(LocalToneSource, AcceleratorOrCpuFilter) {
  FakeToneServices sv;
  HalfAccelerator acc;
  const std::vector<float> lum(16, 0.25f);
  auto s = new_local_tone_map(lum, 4, 4, &acc, sv);
  EXPECT_EQ(acc.calls, 1);
  EXPECT_EQ(s->base[0], -1.0f + 1.0f);  // depth ⌊log2 4⌋ − 1 = 1
  acc.decline = true;
  s = new_local_tone_map(lum, 4, 4, &acc, sv);
  EXPECT_EQ(s->base[0], -2.0f);  // the stand-in CPU filter keeps the levels
  // Base levels are computed once per source.
  local_tone_base_levels(*s, sv);
  local_tone_base_levels(*s, sv);
  EXPECT_EQ(sv.base_level_runs, 1);
}

TEST(PairContext, SignCasesRampsAndShift) {
  FakeToneServices sv;
  auto s = new_local_tone_map(std::vector<float>(4, 0.5f), 2, 2, nullptr, sv);
  // s = 0.5, h = −0.5: case 2 (opposite signs), both ramps at ratio 1 are 1, and the shift is
  // the case's shift times 0.5.
  LocalTonePairContext c = local_tone_pair_context(*s, 0.5f, -0.5f, sv);
  EXPECT_TRUE(c.pair);
  EXPECT_FLOAT_EQ(c.shadows_fraction, 0.2f);
  EXPECT_FLOAT_EQ(c.highlights_fraction, 0.4f);
  EXPECT_FLOAT_EQ(c.shift, 0.3f * 0.5f);
  EXPECT_EQ(c.shadows_target, 1.0f);                    // target 0 for s > 0
  EXPECT_EQ(c.highlights_target, 2.0f);                 // target 1 for h < 0
  EXPECT_EQ(constant_gain(*c.shadows.base), 1.0f);      // Shadows +100
  EXPECT_EQ(constant_gain(*c.highlights.base), -0.5f);  // Highlights −100
  // s = 1, h = 0.25 (same signs): Shadows ramp 0.25^1.7, Highlights ramp 1.
  c = local_tone_pair_context(*s, 1.0f, 0.25f, sv);
  EXPECT_NEAR(c.shadows_fraction, 0.5f * 0.0947323f, 1e-6f);
  EXPECT_FLOAT_EQ(c.highlights_fraction, 0.25f);
  EXPECT_EQ(constant_gain(*c.highlights.base), 0.5f);  // Highlights +100
  // One slider at 0: no Shadows curves, no pair.
  c = local_tone_pair_context(*s, 0.0f, -2.0f, sv);
  EXPECT_FALSE(c.pair);
  EXPECT_EQ(c.shadows.base, nullptr);
  EXPECT_EQ(c.shift, 0.0f);
  EXPECT_EQ(c.highlights_amount, 1.0f);
  EXPECT_NEAR(pair_ramp(1.0f, false), 1.0f, 1e-6f);
  EXPECT_EQ(pair_ramp(3.0f, true), 1.0f);
}

TEST(BlackShift, QuantileIndexAndBaseline) {
  FakeToneServices sv;
  const std::vector<float> lum(1000, 0.5f);
  auto s = new_local_tone_map(lum, 100, 10, nullptr, sv);
  BlackLevelSource b{s.get(), s->levels, PixelRect{0, 0, 100, 10}, 0.0f};
  EXPECT_EQ(b.local_tone_black_shift(0.0f, 0.7f, sv), 0.0f);  // Shadows 0: no shift
  EXPECT_TRUE(sv.ks.empty());
  // n = 1000: g = 0, k = 1, the minimum. The stand-in moves level −1 by 0.5 · 1 · (1/14).
  const float shift = b.local_tone_black_shift(0.5f, 0.0f, sv);
  EXPECT_EQ(sv.ks.back(), 1u);
  EXPECT_FLOAT_EQ(shift, -1.0f + 0.5f / 14.0f);
  b.baseline = -1.0f;
  EXPECT_FLOAT_EQ(b.local_tone_black_shift(0.5f, 0.0f, sv), -1.0f + 0.5f / 14.0f + 1.0f);
  // n = 100001: g = 100, k = 101.
  auto big = new_local_tone_map(std::vector<float>(100001, 0.5f), 100001, 1, nullptr, sv);
  BlackLevelSource bb{big.get(), big->levels, PixelRect{0, 0, 100001, 1}, 0.0f};
  bb.local_tone_black_shift(0.5f, 0.5f, sv);
  EXPECT_EQ(sv.ks.back(), 101u);
  // k never exceeds the pixels measured; none gives 0 minus the baseline.
  bb.pixels = std::vector<std::size_t>{3, 4};
  bb.local_tone_black_shift(0.5f, 0.0f, sv);
  EXPECT_EQ(sv.ks.back(), 2u);
  bb.pixels = std::vector<std::size_t>{};
  bb.baseline = 0.25f;
  EXPECT_EQ(bb.local_tone_black_shift(0.5f, 0.0f, sv), -0.25f);
}

TEST(SceneToneRows, BranchesAndCount) {
  std::vector<float> levels(21);
  for (int k = 0; k < 21; ++k) levels[static_cast<std::size_t>(k)] = -10.0f + 0.25f * k;
  // Row 5 is the table the rule picks for level 5, cut or padded to 129 values.
  const auto row = [](const std::vector<float>& rows, std::size_t i) {
    return std::vector<float>(rows.begin() + static_cast<long>(129 * i),
                              rows.begin() + static_cast<long>(129 * (i + 1)));
  };
  const auto sized = [](std::vector<float> t) {
    t.resize(129, 0.0f);
    return t;
  };
  std::vector<float> rows = scene_tone_rows(levels, 2.0f, 0.0f, false);
  ASSERT_EQ(rows.size(), 21u * 129u);
  EXPECT_EQ(row(rows, 5), sized(blend_scene_tone_tables(levels[5], 2.0f - 14.0f)));
  EXPECT_NE(row(rows, 5), row(rows, 15));             // blended at each row's own level
  rows = scene_tone_rows(levels, 2.0f, 0.5f, false);  // the stored table at key − 14
  EXPECT_EQ(row(rows, 5), sized(scene_tone_table_for(2.0f - 14.0f)));
  EXPECT_EQ(row(rows, 5), row(rows, 15));
  // Fitted: an HDR Whites table rules the stored one out.
  rows = scene_tone_rows(levels, 2.0f, 0.5f, true);
  EXPECT_EQ(row(rows, 5), sized(fit_scene_tone_table(0.5f, levels[5], 2.0f - 14.0f)));
  rows = scene_tone_rows(levels, 2.0f, 0.1f, false);
  EXPECT_EQ(row(rows, 5), sized(fit_scene_tone_table(0.1f, levels[5], 2.0f - 14.0f)));
}

TEST(MeasurementRect, CropAndInsideBox) {
  TonePhoto p;
  p.crop = {100, 100, 100, 100, 50, 50, 10, 20};
  const PixelRect box{0, 0, 40, 100};
  EXPECT_EQ(measurement_rect(p, false, box), (PixelRect{10, 20, 60, 70}));
  EXPECT_EQ(measurement_rect(p, true, box), (PixelRect{10, 20, 40, 70}));
  EXPECT_EQ(measurement_rect(p, true, PixelRect{70, 0, 100, 100}), (PixelRect{70, 0, 100, 100}));
  p.crop.crop_width = 0;
  p.crop.crop_height = 0;
  EXPECT_EQ(measurement_rect(p, false, box), std::nullopt);
  EXPECT_EQ(measurement_rect(p, true, box), box);
}

TEST(Calibration, HighlightsGridSize) {
  EXPECT_EQ(highlights_grid_size(512, 341), (std::pair<std::size_t, std::size_t>{128, 85}));
  EXPECT_EQ(highlights_grid_size(100, 1), (std::pair<std::size_t, std::size_t>{100, 1}));
  EXPECT_EQ(highlights_grid_size(2000, 3), (std::pair<std::size_t, std::size_t>{128, 1}));
}

struct CalibrationFixture {
  FakeToneServices sv;
  ToneRequest request;
  model::Recipe recipe;
  PixelStages stages;
  ProfileRenderSetup setup;
  CalibrationFixture() {
    request.photo = gradient_photo(40, 30);
    stages.measurement.black = -9.0f;
    stages.measurement.white = 0.5f;
  }
  std::optional<ShadowsHighlightsCalibration> run(bool mask_flag,
                                                  ToneStageShared* shared = nullptr) {
    const LocalToneInputs in{request, recipe, recipe, stages, setup, mask_flag, nullptr, shared};
    const auto source = local_tone_source(in, sv);
    const LocalToneMap map;
    return shadows_highlights_calibration(in, *source, map, sv);
  }
};

TEST(Calibration, PartsThatApply) {
  CalibrationFixture f;
  EXPECT_FALSE(f.run(false));  // neither slider
  // Shadows 0, Highlights 0.5 and HDR on: only the shadows part, and only with the mask flag.
  f.recipe.highlights = 0.5f;
  f.recipe.hdr.enabled = true;
  EXPECT_FALSE(f.run(false));
  const auto masked = f.run(true);
  ASSERT_TRUE(masked);
  EXPECT_FALSE(masked->highlights_ran);
  ASSERT_TRUE(masked->mask_levels_valid);
  // Level 10 is black + exposure + the shift at Shadows 0, which is 0.
  EXPECT_EQ(masked->mask_levels[10], -9.0f + f.recipe.exposure);
  EXPECT_GT(masked->mask_levels[20], masked->mask_levels[0]);  // positive Shadows lifts the black
  // A negative conversion (no profile tone) runs no calibration.
  f.stages.no_profile_tone = true;
  EXPECT_FALSE(f.run(true));
}

TEST(Calibration, ShadowsShiftAndHighlightsLevel) {
  CalibrationFixture f;
  f.recipe.shadows = 0.6f;
  f.recipe.highlights = -0.4f;
  const auto c = f.run(false);
  ASSERT_TRUE(c);
  EXPECT_GT(c->black_shift, 0.0f);  // positive Shadows lifts the darkest pixels
  EXPECT_FALSE(c->mask_levels_valid);
  ASSERT_TRUE(c->highlights_ran);
  EXPECT_TRUE(std::isfinite(c->brightest));
  // An unmeasured photo runs no highlights part.
  f.stages.measurement.unmeasured = true;
  EXPECT_FALSE(f.run(false)->highlights_ran);
}

TEST(Calibration, SharedEntryGivesTheSameResultAndMemoises) {
  CalibrationFixture f;
  f.recipe.shadows = 0.6f;
  f.recipe.highlights = 0.3f;
  const auto alone = f.run(true);
  ToneStageShared shared;
  const auto first = f.run(true, &shared);
  ASSERT_TRUE(alone && first);
  EXPECT_EQ(first->black_shift, alone->black_shift);
  EXPECT_EQ(first->brightest, alone->brightest);
  EXPECT_EQ(first->mask_levels, alone->mask_levels);
  // Two Exposure values share one scene-colour computation but get two sources.
  f.recipe.exposure = 0.5f;
  f.run(true, &shared);
  EXPECT_EQ(shared.local_tone.keys().size(), 2u);
  EXPECT_NE(shared.scene_colours.get(), nullptr);
  const auto again = shared.local_tone.find(float_key(0.5f));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->exposure, 0.5f);
  EXPECT_EQ((*again)->calibrations.keys().size(), 1u);
}

}  // namespace
}  // namespace trevanoke::engine
