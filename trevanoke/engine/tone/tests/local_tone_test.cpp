// The local-tone source, its hook-ups and the Shadows/Highlights calibration.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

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
  auto s = new_local_tone_map({1.0f, 0.5f, 0.0f}, 0, 3, nullptr);
  EXPECT_EQ(s->base, s->levels);  // nothing to filter
  EXPECT_EQ(s->levels, (std::vector<float>{0.0f, -1.0f, -14.0f}));
}

class HalfAccelerator : public LocalToneAccelerator {
 public:
  HalfAccelerator() : LocalToneAccelerator{&HalfAccelerator::half} {}
  mutable int calls = 0;
  bool decline = false;

 private:
  static std::optional<std::vector<float>> half(const LocalToneAccelerator& self,
                                                std::span<const float> levels, std::uint32_t,
                                                std::uint32_t, std::uint32_t depth, bool) {
    const auto& me = static_cast<const HalfAccelerator&>(self);
    ++me.calls;
    if (me.decline) return std::nullopt;
    std::vector<float> out(levels.begin(), levels.end());
    for (float& v : out) v = v / 2.0f + static_cast<float>(depth);
    return out;
  }
};

TEST(LocalToneSource, AcceleratorOrCpuFilter) {
  HalfAccelerator acc;
  const std::vector<float> lum(16, 0.25f);
  auto s = new_local_tone_map(lum, 4, 4, &acc);
  EXPECT_EQ(acc.calls, 1);
  EXPECT_EQ(s->base[0], -1.0f + 1.0f);  // depth ⌊log2 4⌋ − 1 = 1
  acc.decline = true;
  s = new_local_tone_map(lum, 4, 4, &acc);
  EXPECT_EQ(acc.calls, 2);
  // The CPU filter leaves a flat plane flat.
  for (const float v : s->base) EXPECT_NEAR(v, -2.0f, 1e-5f);
  // Base levels are computed once per source.
  const std::span<const float> first = local_tone_base_levels(*s);
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(local_tone_base_levels(*s).data(), first.data());
}

// A w × h source whose luminance falls from 0.9 at the left to 0.004 at the right, with a
// darker band at the bottom.
std::shared_ptr<LocalToneSource> ramp_source(std::uint32_t w, std::uint32_t h) {
  std::vector<float> lum(static_cast<std::size_t>(w) * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const float t = w > 1 ? static_cast<float>(x) / static_cast<float>(w - 1) : 0.0f;
      lum[static_cast<std::size_t>(y) * w + x] =
          (0.9f - 0.896f * t) * (y * 4 >= h * 3 ? 0.25f : 1.0f);
    }
  }
  return new_local_tone_map(std::move(lum), w, h, nullptr);
}

bool same_values(const std::shared_ptr<const LocalToneCurve>& a,
                 const std::shared_ptr<const LocalToneCurve>& b) {
  if (!a || !b) return a == b;
  return a->curve.v == b->curve.v;
}

TEST(PairContext, SignCasesRampsAndShift) {
  const auto s = ramp_source(32, 24);
  const LocalToneRules rules = local_tone_rules(*s);
  ASSERT_TRUE(rules.pair);
  for (const auto& set : rules.sets) ASSERT_TRUE(set.base);
  const LocalTonePairTable& t = *rules.pair;
  // s = 0.5, h = −0.5: case 2 (opposite signs), both ramps at ratio 1 are 1, and the shift is
  // the case's shift times 0.5.
  LocalTonePairContext c = local_tone_pair_context(*s, 0.5f, -0.5f);
  EXPECT_TRUE(c.pair);
  EXPECT_FLOAT_EQ(c.shadows_fraction, t.fractions[2][0] * pair_ramp(1.0f, false));
  EXPECT_FLOAT_EQ(c.highlights_fraction, t.fractions[2][1] * pair_ramp(1.0f, false));
  EXPECT_FLOAT_EQ(c.shift, t.shifts[2] * 0.5f * pair_ramp(1.0f, false));
  EXPECT_EQ(c.shadows_target, t.targets[0]);                        // target 0 for s > 0
  EXPECT_EQ(c.highlights_target, t.targets[1]);                     // target 1 for h < 0
  EXPECT_TRUE(same_values(c.shadows.base, rules.sets[0].base));     // Shadows +100
  EXPECT_TRUE(same_values(c.highlights.base, rules.sets[1].base));  // Highlights −100
  EXPECT_EQ(c.base_levels.size(), s->levels.size());
  // s = 1, h = 0.25 (same signs): Shadows ramp 0.25^1.7, Highlights ramp 1.
  c = local_tone_pair_context(*s, 1.0f, 0.25f);
  EXPECT_NEAR(c.shadows_fraction, t.fractions[0][0] * 0.0947323f, 1e-6f);
  EXPECT_FLOAT_EQ(c.highlights_fraction, t.fractions[0][1]);
  EXPECT_TRUE(same_values(c.highlights.base, rules.sets[3].base));  // Highlights +100
  // Negative Shadows picks the Shadows −100 curves.
  c = local_tone_pair_context(*s, -0.5f, -0.5f);
  EXPECT_TRUE(same_values(c.shadows.base, rules.sets[2].base));
  EXPECT_EQ(c.shadows_target, t.targets[2]);
  // One slider at 0: no Shadows curves, no pair.
  c = local_tone_pair_context(*s, 0.0f, -2.0f);
  EXPECT_FALSE(c.pair);
  EXPECT_EQ(c.shadows.base, nullptr);
  EXPECT_EQ(c.shift, 0.0f);
  EXPECT_EQ(c.highlights_amount, 1.0f);
  EXPECT_NEAR(pair_ramp(1.0f, false), 1.0f, 1e-6f);
  EXPECT_EQ(pair_ramp(3.0f, true), 1.0f);
}

TEST(PairContext, BinValuesMoveDarkPixelsWithShadows) {
  const auto s = ramp_source(32, 24);
  const LocalTonePairContext none = local_tone_pair_context(*s, 0.0f, 0.0f);
  const LocalTonePairContext lift = local_tone_pair_context(*s, 0.8f, 0.0f);
  const LocalTonePairContext deepen = local_tone_pair_context(*s, -0.8f, 0.0f);
  // The darkest pixel (bottom right) is lifted by positive Shadows and deepened by negative.
  const std::size_t dark = s->levels.size() - 1;
  EXPECT_EQ(local_tone_bin_value(none, dark), 0.0f);
  EXPECT_GT(local_tone_bin_value(lift, dark), 0.0f);
  EXPECT_LT(local_tone_bin_value(deepen, dark), 0.0f);
  for (std::size_t i = 0; i < s->levels.size(); ++i) {
    ASSERT_TRUE(std::isfinite(local_tone_bin_value(lift, i))) << i;
  }
}

// The k-th smallest of the levels moved by Shadows alone over the pixels, minus the baseline.
float kth_moved_level(const LocalToneSource& s, const BlackLevelSource& b, float shadows,
                      const std::vector<std::size_t>& pixels, std::size_t k) {
  const LocalTonePairContext c = local_tone_pair_context(s, shadows, 0.0f);
  std::vector<float> v;
  for (const std::size_t i : pixels) v.push_back(local_tone_bin_value(c, i) + b.levels[i]);
  std::sort(v.begin(), v.end());
  return v[k - 1] - b.baseline;
}

TEST(BlackShift, QuantileIndexAndBaseline) {
  const auto s = ramp_source(100, 10);
  std::vector<std::size_t> all(s->levels.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  BlackLevelSource b{s.get(), s->levels, PixelRect{0, 0, 100, 10}, 0.0f};
  EXPECT_EQ(b.local_tone_black_shift(0.0f, 0.7f), 0.0f);  // Shadows 0: no shift
  // n = 1000: g = 0, k = 1, the minimum of the moved levels.
  const float shift = b.local_tone_black_shift(0.5f, 0.0f);
  EXPECT_EQ(shift, kth_moved_level(*s, b, 0.5f, all, 1));
  EXPECT_GT(shift, *std::min_element(s->levels.begin(), s->levels.end()));  // lifted
  b.baseline = -1.0f;
  EXPECT_EQ(b.local_tone_black_shift(0.5f, 0.0f), shift + 1.0f);
  // The same pixels as a list of indices give the same level.
  b.pixels = all;
  EXPECT_EQ(b.local_tone_black_shift(0.5f, 0.0f), shift + 1.0f);
  // n = 3001: g = 3, k = 4.
  const auto big = ramp_source(3001, 1);
  std::vector<std::size_t> every(big->levels.size());
  std::iota(every.begin(), every.end(), std::size_t{0});
  BlackLevelSource bb{big.get(), big->levels, PixelRect{0, 0, 3001, 1}, 0.0f};
  EXPECT_EQ(bb.local_tone_black_shift(0.5f, 0.0f), kth_moved_level(*big, bb, 0.5f, every, 4));
  // k never exceeds the pixels measured; none gives 0 minus the baseline.
  bb.pixels = std::vector<std::size_t>{3, 4};
  EXPECT_EQ(bb.local_tone_black_shift(0.5f, 0.0f), kth_moved_level(*big, bb, 0.5f, {3, 4}, 2));
  bb.pixels = std::vector<std::size_t>{};
  bb.baseline = 0.25f;
  EXPECT_EQ(bb.local_tone_black_shift(0.5f, 0.0f), -0.25f);
}

// The shifts of the mask levels' Shadows values at one Highlights value, taking off a shared
// Highlights plane, or all at once from curves read once, are those worked out one by one, to the
// last bit, over a rectangle and over a list of pixels; without Highlights the plane is empty and
// nothing is taken off.
TEST(BlackShift, ASharedHighlightsPlaneGivesTheSameShifts) {
  const auto s = ramp_source(48, 32);
  std::vector<std::size_t> some;
  for (std::size_t i = 0; i < s->levels.size(); i += 3) some.push_back(i);
  std::vector<float> mask_shadows;
  for (int k = 0; k <= 20; ++k) mask_shadows.push_back(static_cast<float>(k - 10) / 10.0f);
  for (const MeasuredPixels& pixels :
       {MeasuredPixels(PixelRect{2, 1, 40, 30}), MeasuredPixels(some),
        MeasuredPixels(std::vector<std::size_t>{})}) {
    const BlackLevelSource b{s.get(), s->levels, pixels, -0.5f};
    for (const float h : {-1.0f, -0.3f, 0.0f, 0.45f, 1.0f}) {
      const std::vector<float> alone = b.highlights_reference(h);
      ASSERT_EQ(alone.size(), h == 0.0f ? 0 : s->levels.size());
      const std::vector<float> all = b.local_tone_black_shifts(mask_shadows, h);
      ASSERT_EQ(all.size(), mask_shadows.size());
      for (std::size_t k = 0; k < mask_shadows.size(); ++k) {
        const float shadows = mask_shadows[k];
        const float one = b.local_tone_black_shift(shadows, h);
        EXPECT_EQ(std::bit_cast<uint32_t>(b.local_tone_black_shift(shadows, h, &alone)),
                  std::bit_cast<uint32_t>(one))
            << "shadows " << shadows << " highlights " << h;
        EXPECT_EQ(std::bit_cast<uint32_t>(all[k]), std::bit_cast<uint32_t>(one))
            << "shadows " << shadows << " highlights " << h;
      }
    }
  }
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
    const auto source = local_tone_source(in);
    const LocalToneMap map;
    return shadows_highlights_calibration(in, *source, map);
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
