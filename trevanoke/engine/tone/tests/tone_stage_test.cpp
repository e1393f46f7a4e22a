// The tone stage as a whole: which steps run, the tone list and its memos, results that do not
// depend on caching or thread counts, the HDR master tone pass and the SDR pixel parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/local/local_tone_stage.h"
#include "trevanoke/engine/tone/hdr_master_tone.h"
#include "trevanoke/engine/tone/measurement_warp.h"
#include "trevanoke/engine/tone/pixel_params.h"
#include "trevanoke/engine/tone/scene_tone_record.h"
#include "trevanoke/engine/tone/tests/tone_stage_test_support.h"
#include "trevanoke/engine/tone/tone_stage.h"

namespace trevanoke::engine {
namespace {

model::MaskGroup mask_with(float model::LocalAdjust::*field, float value) {
  model::MaskGroup m;
  m.components.push_back(model::MaskComponent{});
  m.adjust.*field = value;
  return m;
}

TEST(ToneFlags, ActiveMasks) {
  model::Recipe r;
  EXPECT_FALSE(tone_flags(r, false).contrast);
  r.masks.push_back(mask_with(&model::LocalAdjust::contrast, 0.3f));
  EXPECT_TRUE(tone_flags(r, false).contrast);
  // A hidden mask, one without a component or with amount 0 does not count.
  for (int k = 0; k < 3; ++k) {
    model::Recipe q;
    model::MaskGroup m = mask_with(&model::LocalAdjust::contrast, 0.3f);
    if (k == 0) m.hidden = true;
    if (k == 1) m.components.clear();
    if (k == 2) m.amount = 0.0f;
    q.masks.push_back(m);
    EXPECT_FALSE(tone_flags(q, false).contrast) << k;
    EXPECT_FALSE(is_active_mask(m)) << k;
  }
  model::Recipe d;
  d.effects.dehaze = std::nanf("");  // a NaN counts as not 0
  EXPECT_TRUE(tone_flags(d, false).dehaze);
  EXPECT_TRUE(tone_flags(model::Recipe{}, true).local_tone);
  model::Recipe s;
  s.masks.push_back(mask_with(&model::LocalAdjust::shadows, -0.2f));
  EXPECT_TRUE(tone_mask_flag(s));
  s.masks[0] = mask_with(&model::LocalAdjust::clarity, 0.2f);
  EXPECT_FALSE(tone_mask_flag(s));
  EXPECT_TRUE(tone_flags(s, false).mask_clarity);
  EXPECT_TRUE(tone_flags(s, false).local_tone);
}

struct StageFixture {
  ToneRequest request;
  model::Recipe recipe;
  ProfileRenderSetup setup;
  StageFixture(bool rendered = false) {
    request.photo = gradient_photo(64, 48, rendered);
    request.measurement_copy = gradient_photo(64, 48, rendered);
    request.tone_list = std::make_shared<ToneList>();
  }
  PixelStages run() const {
    return tone_stage(request, recipe, setup, tone_mask_flag(recipe), nullptr);
  }
  // The tone list's most recent entry.
  std::shared_ptr<ToneStageShared> front() const {
    return request.tone_list->entries.front().value;
  }
};

TEST(ToneStage, AllSlidersAtZero) {
  StageFixture f;
  const PixelStages st = f.run();
  EXPECT_EQ(st.contrast_table, nullptr);
  EXPECT_EQ(st.contrast_pivot, 0.5f);
  EXPECT_EQ(st.local_tone_map, nullptr);
  EXPECT_FALSE(st.measurement.unmeasured);
  EXPECT_TRUE(std::isfinite(st.measurement.white));
  // The scene tone curves are still built from the measurement.
  ASSERT_NE(st.scene_tables, nullptr);
  EXPECT_NE(st.scene_tables->curve.source, nullptr);
  const SceneToneTables want = scene_tone_curves_for_recipe(f.recipe, st.measurement, {});
  EXPECT_EQ(st.scene_tables->curve.white_rows, want.curve.white_rows);
  EXPECT_EQ(st.scene_tables->curve.keys, want.curve.keys);
  EXPECT_EQ(st.scene_tables->handoff.map, nullptr);
}

TEST(ToneStage, ContrastOnARawPhotoTakesTheMeasuredPivot) {
  StageFixture f;
  f.recipe.contrast = 0.4f;
  const PixelStages st = f.run();
  EXPECT_EQ(st.contrast_pivot, st.measurement.pivot);
  ASSERT_NE(st.contrast_table, nullptr);
  EXPECT_EQ(*st.contrast_table, *monotone_curve_table(0.4f, st.measurement.pivot));
  EXPECT_FALSE(st.hdr);  // an SDR render keeps its not-an-HDR-render state
  // Only mask Contrast: the measured pivot but no table.
  f.recipe.contrast = 0.0f;
  f.recipe.masks.push_back(mask_with(&model::LocalAdjust::contrast, 0.3f));
  const PixelStages m = f.run();
  EXPECT_EQ(m.contrast_table, nullptr);
  EXPECT_EQ(m.contrast_pivot, st.measurement.pivot);
}

TEST(ToneStage, HdrContrastStates) {
  StageFixture f;
  f.recipe.hdr.enabled = true;
  f.recipe.masks.push_back(mask_with(&model::LocalAdjust::contrast, 0.3f));
  PixelStages st = f.run();
  ASSERT_TRUE(st.hdr);
  EXPECT_FALSE(st.hdr->contrast);  // Contrast 0 in an HDR render: identity
  f.recipe.contrast = -0.3f;
  st = f.run();
  ASSERT_TRUE(st.hdr && st.hdr->contrast);
  EXPECT_EQ(st.hdr->contrast->table.size(), 2049u);
}

TEST(ToneStage, RenderedPivotMemoPerDehaze) {
  StageFixture f(true);
  f.recipe.contrast = 0.4f;
  std::vector<float> pivots;
  std::vector<std::shared_ptr<const DehazeMap>> maps;
  for (const float dehaze : {0.0f, 0.2f, 0.0f, 0.2f, 0.0f}) {
    f.recipe.effects.dehaze = dehaze;
    const PixelStages st = f.run();
    EXPECT_GE(st.contrast_pivot, 0.3f);
    EXPECT_LE(st.contrast_pivot, 0.75f);
    pivots.push_back(st.contrast_pivot);
    if (st.scene_tables->handoff.map) maps.push_back(st.scene_tables->handoff.map);
  }
  // One tone list entry keeps a pivot per Dehaze value.
  EXPECT_EQ(f.request.tone_list->entries.size(), 1u);
  EXPECT_EQ(f.front()->pivots.keys().size(), 2u);
  EXPECT_EQ(pivots[2], pivots[0]);
  EXPECT_EQ(pivots[4], pivots[0]);
  EXPECT_EQ(pivots[3], pivots[1]);
  // The pivot of an entry equals the pivot measured without a tone list.
  ToneRequest alone = f.request;
  alone.tone_list = nullptr;
  f.recipe.effects.dehaze = 0.2f;
  EXPECT_EQ(tone_stage(alone, f.recipe, f.setup, false, nullptr).contrast_pivot, pivots[1]);
  // The dehaze map is measured once per entry: both Dehaze renders share it.
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0], maps[1]);
}

TEST(ToneStage, ToneListKeysAndToneBaseReuse) {
  StageFixture f;
  f.run();
  const std::shared_ptr<ToneStageShared> first = f.front();
  f.recipe.exposure = 1.0f;  // not in the fingerprint: a hit
  f.run();
  EXPECT_EQ(f.request.tone_list->entries.size(), 1u);
  EXPECT_EQ(f.front(), first);
  f.recipe.temperature = 5000.0f;  // a miss; no profile: no ToneBase reuse
  f.run();
  EXPECT_EQ(f.request.tone_list->entries.size(), 2u);
  EXPECT_NE(f.front(), first);
  EXPECT_NE(f.front()->measurement.base, first->measurement.base);
  // With a profile whose as-shot white is found, a white-balance change reuses the base.
  auto profile = std::make_shared<model::CameraProfile>();
  profile->color1 = Matrix3{1, 0, 0, 0, 1, 0, 0, 0, 1};
  profile->kelvin1 = 2856.0f;
  profile->kelvin2 = 6504.0f;
  f.recipe.profile = profile;
  auto photo = std::make_shared<TonePhoto>(*f.request.photo);
  photo->facts = std::make_shared<const model::PhotoDetails>();
  f.request.photo = photo;
  f.run();
  const auto first_base = f.front()->measurement.base;
  f.recipe.temperature = 3000.0f;
  f.recipe.wb = {1.5f, 1.0f, 0.7f};
  f.run();
  EXPECT_EQ(f.request.tone_list->entries.size(), 4u);
  EXPECT_EQ(f.front()->measurement.base, first_base);
  // A fifth distinct key pushes the least recently used entry out.
  f.recipe.camera_exposure = 0.3f;
  f.run();
  EXPECT_EQ(f.request.tone_list->entries.size(), 4u);
  f.recipe = model::Recipe{};
  f.run();  // the first key was pushed out: measured again
  EXPECT_NE(f.front(), first);
  EXPECT_EQ(f.front()->measurement.white, first->measurement.white);
  // An entry whose copy was dropped never matches a new copy.
  const std::shared_ptr<ToneStageShared> before = f.front();
  f.request.measurement_copy = gradient_photo(64, 48);
  f.run();
  EXPECT_NE(f.front(), before);
}

// The bits of what the per-pixel develop reads from the tone stage.
std::vector<std::uint32_t> stage_bits(const PixelStages& st) {
  std::vector<float> v = {st.contrast_pivot, st.measurement.black, st.measurement.white};
  if (st.contrast_table) v.insert(v.end(), st.contrast_table->begin(), st.contrast_table->end());
  const SceneToneTables& t = *st.scene_tables;
  v.insert(v.end(), t.curve.keys.begin(), t.curve.keys.end());
  if (t.shadow_black) v.insert(v.end(), t.shadow_black->begin(), t.shadow_black->end());
  v.push_back(t.shadow_black_amount);
  std::vector<std::uint32_t> bits;
  for (const float x : v) bits.push_back(std::bit_cast<std::uint32_t>(x));
  return bits;
}

TEST(ToneStage, SameResultsWithoutATonListAndOnAnyThreadCount) {
  StageFixture f(true);
  f.recipe.contrast = 0.3f;
  f.recipe.shadows = 0.5f;
  f.recipe.highlights = -0.6f;
  f.recipe.effects.dehaze = 0.2f;
  f.recipe.masks.push_back(mask_with(&model::LocalAdjust::shadows, 0.4f));
  const PixelStages cached = f.run();
  if (cached.scene_tables->curve.has_black_point != 0) {
    ASSERT_NE(cached.scene_tables->shadow_black, nullptr);
    EXPECT_EQ(cached.scene_tables->shadow_black->size(), 21u * 129u);
    EXPECT_EQ(cached.scene_tables->shadow_black_amount, 0.5f);
  }
  EXPECT_NE(cached.scene_tables->handoff.map, nullptr);
  EXPECT_NE(cached.local_tone_map, nullptr);
  const PixelStages hit = f.run();
  EXPECT_EQ(stage_bits(hit), stage_bits(cached));
  ToneRequest uncached = f.request;
  uncached.tone_list = nullptr;
  const PixelStages alone = tone_stage(uncached, f.recipe, f.setup, true, nullptr);
  EXPECT_EQ(stage_bits(alone), stage_bits(cached));
  base::set_default_thread_count(1);
  const PixelStages serial = tone_stage(uncached, f.recipe, f.setup, true, nullptr);
  base::set_default_thread_count(0);
  EXPECT_EQ(stage_bits(serial), stage_bits(cached));
}

TEST(ToneStage, OneSharedCopyWhenTheRequestBringsNone) {
  // Without a ready-made copy the steps share one made as each would make its own: the results
  // equal those of a request that brings that very copy.
  StageFixture f(true);
  f.recipe.contrast = 0.3f;
  f.recipe.shadows = 0.5f;
  f.recipe.highlights = 0.4f;
  f.recipe.effects.dehaze = 0.2f;
  ToneRequest bare;
  bare.photo = f.request.photo;
  ToneRequest ready = bare;
  ready.measurement_copy = measurement_copy_for(bare, f.recipe);
  const PixelStages a = tone_stage(bare, f.recipe, f.setup, false, nullptr);
  const PixelStages b = tone_stage(ready, f.recipe, f.setup, false, nullptr);
  EXPECT_EQ(stage_bits(a), stage_bits(b));
  EXPECT_EQ(a.scene_tables->handoff.map->air, b.scene_tables->handoff.map->air);
}

TEST(ToneStage, CalibrationAdjustsTheKeysButNotTheMeasurement) {
  StageFixture f;
  const PixelStages neutral = f.run();
  f.recipe.shadows = 0.8f;
  f.recipe.highlights = -0.5f;
  const PixelStages st = f.run();
  // The record keeps the measured keys; the curve is built from the calibrated ones.
  EXPECT_EQ(st.measurement.black, neutral.measurement.black);
  EXPECT_EQ(st.measurement.brightest, neutral.measurement.brightest);
  const SceneToneTables unadjusted = scene_tone_curves_for_recipe(f.recipe, st.measurement, {});
  EXPECT_NE(st.scene_tables->curve.white_rows, unadjusted.curve.white_rows);
}

TEST(HdrMasterTonePass, RefusesSdrAndLeavesTheMasterWithoutEffects) {
  StageFixture f;
  std::vector<float> master(6 * 4 * 3, 0.5f);
  HdrMasterJob job{f.request, &f.recipe, &f.recipe, 0, 0, 6, 4, 1.0f};
  const base::Status sdr = hdr_master_tone_pass(job, master, 6);
  ASSERT_FALSE(sdr);
  EXPECT_EQ(sdr.error().message, "This edit renders no HDR master");
  f.recipe.hdr.enabled = true;
  ASSERT_TRUE(hdr_master_tone_pass(job, master, 6));
  EXPECT_EQ(master, std::vector<float>(6 * 4 * 3, 0.5f));
  // Grain changes the master; rows finished on their own are those of the whole master.
  model::Recipe fx = f.recipe;
  fx.effects.grain = 0.5f;
  job.effects_recipe = &fx;
  ASSERT_TRUE(hdr_master_tone_pass(job, master, 6));
  EXPECT_NE(master, std::vector<float>(6 * 4 * 3, 0.5f));
  for (float v : master) ASSERT_TRUE(std::isfinite(v));
  std::vector<float> rows(6 * 2 * 3, 0.5f);
  job.origin_y = 2;
  ASSERT_TRUE(hdr_master_tone_pass(job, rows, 6));
  EXPECT_EQ(rows, std::vector<float>(master.begin() + 6 * 2 * 3, master.end()));
}

TEST(HdrMasterTonePass, ResponseNeverFalls) {
  StageFixture f;
  f.recipe.hdr.enabled = true;
  const PixelStages st = f.run();
  const MasterToneResponse r = master_tone_response(st, f.recipe, f.setup);
  for (std::size_t i = 0; i < r.size(); ++i) ASSERT_TRUE(std::isfinite(r[i])) << i;
  for (std::size_t i = 1; i < r.size(); ++i) ASSERT_GE(r[i], r[i - 1]) << i;
  EXPECT_LT(r[0], r[320]);
  // Brighter scene levels give brighter output over the middle of the range.
  EXPECT_LT(r[240], r[320]);
}

TEST(HdrMasterTonePass, VignetteAndGrainParameters) {
  model::Recipe r;
  EXPECT_EQ(master_vignette_params(r, 600, 400).style, 255);
  r.effects.vignette = -0.5f;
  r.effects.vignette_roundness = -1.0f;
  r.effects.vignette_highlights = 0.3f;
  VignetteParams v = master_vignette_params(r, 600, 400);
  EXPECT_NEAR(v.exponent, 40.0f, 1e-4f);  // 2 / 0.05
  EXPECT_EQ(v.highlights, 0.3f);
  EXPECT_EQ(v.sx, 1.0f);
  EXPECT_NEAR(v.midpoint_logit, 0.0f, 1e-6f);
  r.effects.vignette_roundness = 1.0f;
  v = master_vignette_params(r, 600, 0);  // H = 0 takes max(H, 1)
  EXPECT_TRUE(std::isfinite(v.sx) && std::isfinite(v.sy));
  EXPECT_FLOAT_EQ(v.sx / v.sy, std::pow(600.0f, 0.92f));
  r.effects.grain_roughness = 0.5f;
  r.effects.grain_size = 0.25f;
  const GrainParams g = master_grain_params(r, 6000, 4000, 1.0f);
  const float s = 1.0f * (3.627f * 0.25f + 0.1555f);
  EXPECT_FLOAT_EQ(g.size, 2.0f * s);
  EXPECT_FLOAT_EQ(g.g2, 0.1132f);
  EXPECT_FLOAT_EQ(g.roughness, 0.3538f * std::exp(s / -0.7055f));
}

TEST(BuildPixelParams, RefusalsAndToneSlots) {
  StageFixture f;
  EXPECT_FALSE(build_pixel_params(f.request, f.recipe, nullptr));  // no profile
  f.recipe.profile = std::make_shared<model::CameraProfile>();
  model::Recipe hdr = f.recipe;
  hdr.hdr.enabled = true;
  EXPECT_FALSE(build_pixel_params(f.request, hdr, nullptr));
  // An SDR rendition with a response curve renders on the CPU only.
  f.recipe.hdr.sdr.brightness = 0.5f;
  EXPECT_FALSE(build_pixel_params(f.request, f.recipe, nullptr));
  f.recipe.hdr.sdr.brightness = 0.0f;

  f.recipe.effects.dehaze = 0.4f;
  f.recipe.contrast = 0.2f;
  const PixelParams p = build_pixel_params(f.request, f.recipe, nullptr).value();
  const std::size_t s = p.profile_tables->tables.size();
  const auto own = [&](const slot::Range& r, std::size_t i = 0) {
    return p.tables[static_cast<std::size_t>(p.at(r, i)) - s];
  };
  const PixelStages staged = f.run();
  EXPECT_EQ(own(slot::SCENE_WHITE), staged.scene_tables->curve.white_rows[0]);
  EXPECT_EQ(p.at(slot::DEHAZE), 0.4f);
  EXPECT_GE(p.at(slot::HAZE), static_cast<float>(s));
  // The haze slots hold the tone stage's haze map (the tone list's entry shares it): its width,
  // its cells per output pixel and its values.
  ASSERT_NE(staged.scene_tables->handoff.map, nullptr);
  const DehazeMap& haze = *staged.scene_tables->handoff.map;
  EXPECT_EQ(p.at(slot::HAZE, 1), static_cast<float>(haze.width));
  EXPECT_EQ(p.at(slot::HAZE, 3), staged.scene_tables->handoff.scale_x);
  EXPECT_EQ(own(slot::HAZE), haze.map[0]);
  EXPECT_EQ(own(slot::BASIC, 0), (*monotone_curve_table(0.2f, staged.measurement.pivot))[0]);
  EXPECT_EQ(p.at(slot::LOCAL_PIVOT), staged.measurement.pivot);
  EXPECT_EQ(p.at(slot::SCENE_PRINT, 4), 0.0f);  // no print curve
  // A local tone map goes into the local slots: its grid by reference (flattened on the device
  // with the Clarity map after the logs), its curves into the tables.
  f.recipe.effects.clarity = 0.3f;
  const PixelStages local = f.run();
  ASSERT_NE(local.local_tone_map, nullptr);
  const LocalToneMap& map = *local.local_tone_map;
  ASSERT_TRUE(map.clarity.has_value());
  const PixelParams l = assemble_pixel_params(f.recipe, local, f.setup).value();
  const auto own_l = [&](const slot::Range& r, std::size_t i) {
    return l.tables[static_cast<std::size_t>(l.at(r)) - s + i];
  };
  EXPECT_EQ(l.at(slot::LOCAL), 1.0f);
  EXPECT_EQ(l.local_grid, map.grid);
  EXPECT_TRUE(l.local_clarity_map);
  EXPECT_EQ(l.at(slot::LOCAL_SIZE, 0), static_cast<float>(map.width));
  EXPECT_EQ(l.at(slot::LOCAL_SCALE, 1), map.sy);
  EXPECT_EQ(l.at(slot::CLARITY_MAP),
            static_cast<float>((l.local_guided ? 5 : 1) * map.width * map.height));
  EXPECT_EQ(own_l(slot::CLARITY_PIX, 47), map.clarity->pixel_curve.v[47]);
  EXPECT_EQ(l.at(slot::CLARITY_BASE, 2), map.clarity->base_curve.hi);
  EXPECT_LT(l.at(slot::SHADOWS), 0.0f);  // no Shadows
  EXPECT_TRUE(build_pixel_params(f.request, f.recipe, nullptr));
}

}  // namespace
}  // namespace trevanoke::engine
