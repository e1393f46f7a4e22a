/*
 * Pins the flat parameter block that the per-pixel develop reads: a header of slots plus float
 * tables, some shared per profile and some owned by one render. The cases build a small profile,
 * assemble SDR or HDR parameters from a recipe and its stages, then follow header offsets into the
 * tables. Offsets count through the profile tables first and the render's own tables after them,
 * so a test subtracts the profile tables' length before it indexes `p.tables`. Other cases cover
 * the cache that shares profile tables and the flags derived from a finished block.
 */
#include "trevanoke/engine/tone/pixel_params.h"

#include <gtest/gtest.h>

#include <thread>

#include "trevanoke/engine/pixel/profile_hdr_tone.h"
#include "trevanoke/engine/tone/tone_records.h"

namespace trevanoke::engine {
namespace {

// Builds the smallest profile with a hue map. Its two entries of three floats take 6 places, which
// is why the tone knots are expected at offset 6 in SdrBuildValues.
std::shared_ptr<const model::CameraProfile> profile_with(std::vector<model::CurvePoint> tone,
                                                         float k1 = 2856, float k2 = 6504) {
  auto p = std::make_shared<model::CameraProfile>();
  p->tone = std::move(tone);
  p->kelvin1 = k1;
  p->kelvin2 = k2;
  model::Table hue;
  hue.dims = {2, 1, 1};
  hue.data = {{1, 1, 1}, {2, 1, 1}};
  p->hue1 = hue;
  return p;
}

TEST(PixelParamSlots, ContiguousLayout) {
  std::size_t next = 0;
  for (const slot::Range& r : slot::kAll) {
    // Each range must start where the one before it ended, so a gap, an overlap or an entry out of
    // order in `kAll` fails here with the slot's name.
    EXPECT_EQ(r.first, next) << r.name;
    next = r.first + r.len;
  }
  EXPECT_EQ(next, slot::kHeaderLen);
  // A fixed position as well as a contiguous one: adding or resizing a slot ahead of the mixer
  // keeps the loop happy but moves this number.
  EXPECT_EQ(slot::HDR_MIXER.first, 267u);
}

TEST(PixelParams, SdrBuildValues) {
  model::Recipe recipe;
  recipe.profile = profile_with({{0, 0}, {0.5f, 0.6f}, {1, 1}});
  recipe.exposure = 0.5f;
  recipe.camera_exposure = 0.25f;
  recipe.curve_saturation = 3.0f;
  EXPECT_FALSE(assemble_pixel_params(model::Recipe{}, PixelStages{}, ProfileRenderSetup{}));
  ProfileRenderSetup scan;
  // Mode 1 is what `negative_response_context` gives for a rendered scan, and the SDR assembly
  // returns nothing for it.
  scan.negative_mode = 1;
  EXPECT_FALSE(assemble_pixel_params(recipe, PixelStages{}, scan));

  PixelStages st;
  st.master = std::make_shared<std::vector<float>>(4097, 0.5f);
  const PixelParams p = assemble_pixel_params(recipe, st, ProfileRenderSetup{}).value();
  EXPECT_EQ(p.at(slot::MASKS), 0.0f);
  // An absent table is marked -1 and not 0, because 0 is a real offset: the hue map below starts
  // there.
  EXPECT_EQ(p.at(slot::SCENE_TABLES), -1.0f);
  EXPECT_EQ(p.at(slot::HDR, 0), -1.0f);
  EXPECT_EQ(p.at(slot::HDR, 1), -1.0f);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(p.at(slot::HDR_MIXER, i), -1.0f);
  EXPECT_EQ(p.at(slot::HDR_CONTRAST), -1.0f);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(p.at(slot::ENH_CHANNELS, i), -1.0f);
  EXPECT_EQ(p.at(slot::HAZE), -1.0f);
  for (std::size_t i = 100; i <= 166; ++i) EXPECT_EQ(p.header[i], 0.0f) << i;
  // The recipe's own exposure and the camera's are summed: 0.5 + 0.25 = 0.75.
  EXPECT_EQ(p.at(slot::EXPOSURE_EV), 0.75f);
  // The slot holds 1 even though the recipe asks for a curve saturation of 3.
  EXPECT_EQ(p.at(slot::REFINE_SATURATION), 1.0f);
  EXPECT_EQ(p.at(slot::NEGATIVE), 0.0f);
  // Own tables count from the profile tables' length; the scene-tone block (1921 + 177 floats)
  // always comes first.
  const float own = static_cast<float>(p.profile_tables->tables.size());
  EXPECT_EQ(p.at(slot::SCENE_WHITE), own);
  // The master curve follows the scene block directly: 1921 + 177 = 2098 floats after the first
  // own table.
  EXPECT_EQ(p.at(slot::MASTER), own + 2098.0f);
  EXPECT_EQ(p.at(slot::PARAMETRIC_LUT), -1.0f);
  // Only the render's own floats are counted here; the profile tables stay in their shared object.
  EXPECT_EQ(p.tables.size(), 2098u + 4097u);
  // The profile tables: hue map first, tone knots, then the local Contrast table.
  const ProfileTables& pt = *p.profile_tables;
  EXPECT_EQ(pt.hue_map.offset, 0.0f);
  EXPECT_EQ(pt.tone_offset, 6.0f);
  EXPECT_EQ(pt.tone_count, 3.0f);
  // Knots at 0, 0.5 and 1 are evenly spaced, so the middle one sits at 1/2.
  EXPECT_TRUE(pt.uniform_knots);
  EXPECT_EQ(pt.tables[static_cast<std::size_t>(pt.local_contrast_offset) + 390], 0.5559f);
}

TEST(PixelParams, HueWeightAndUniformKnots) {
  // With both calibration temperatures equal there is no span to interpolate over, and the weight
  // is expected to be 0.
  auto equal = profile_with({{0, 0}, {1, 1}}, 5000, 5000);
  EXPECT_EQ(hue_map_weight(*equal, 4000), 0.0f);
  auto p = profile_with({{0, 0}, {1, 1}});
  // Outside 2856 to 6504 the weight stays at the nearer end: 2000 gives 0 and 10000 gives 1.
  EXPECT_EQ(hue_map_weight(*p, 2000), 0.0f);
  EXPECT_EQ(hue_map_weight(*p, 10000), 1.0f);
  EXPECT_GT(hue_map_weight(*p, 4000), 0.0f);
  EXPECT_FALSE(build_profile_tables(*profile_with({{0, 0}})).uniform_knots);
  EXPECT_FALSE(build_profile_tables(*profile_with({})).uniform_knots);
  // Even spacing would put the middle of three knots at 0.5, so 0.4 breaks it. The two cases above
  // have fewer than two knots, hence no spacing at all.
  EXPECT_FALSE(build_profile_tables(*profile_with({{0, 0}, {0.4f, 0.5f}, {1, 1}})).uniform_knots);
}

TEST(ProfileTableCache, RecencyDeathAndIdentity) {
  std::vector<std::shared_ptr<const model::CameraProfile>> live;
  // Nine live profiles are one more than the cache keeps, so the size stops at 8 while all nine
  // still exist.
  for (int i = 0; i < 9; ++i) {
    live.push_back(profile_with({{0, 0}, {1, 1}}));
    profile_tables_for(live.back());
  }
  EXPECT_EQ(profile_table_cache_size(), 8u);
  const auto first = profile_tables_for(live[8]);
  EXPECT_EQ(profile_tables_for(live[8]), first);
  // Dropping the last owner of the profile removes its entry, although `first` still holds the
  // tables: an entry lives as long as its profile, not its tables.
  live.pop_back();
  EXPECT_EQ(profile_table_cache_size(), 7u);
  // A new profile, even at a reused address, gets its own tables.
  live.clear();
  auto a = profile_with({{0, 0}, {1, 1}});
  const auto ta = profile_tables_for(a);
  // Frees the profile so that the next allocation may land on the same address. A cache keyed by
  // address alone could then return the old two-knot tables instead of three knots.
  a.reset();
  auto b = profile_with({{0, 0}, {0.5f, 0.5f}, {1, 1}});
  EXPECT_EQ(profile_tables_for(b)->tone_count, 3.0f);
  // Two threads building the same profile end with one entry and equal tables.
  auto c = profile_with({{0, 0}, {1, 1}});
  std::shared_ptr<const ProfileTables> t1, t2;
  std::thread x([&] { t1 = profile_tables_for(c); });
  std::thread y([&] { t2 = profile_tables_for(c); });
  x.join();
  y.join();
  // Contents are compared, not pointers, since both threads may have built tables; the next line
  // checks that later calls agree on one object. Reading `t1` and `t2` is sound only after both
  // joins.
  EXPECT_EQ(t1->tables, t2->tables);
  EXPECT_EQ(profile_tables_for(c), profile_tables_for(c));
}

TEST(HdrPixelParams, SlotsAndToneTable) {
  model::Recipe recipe;
  recipe.profile = profile_with({{0, 0}, {1, 1}});
  PixelStages st;
  const std::vector<float> whites(85, 0.25f);
  // Two things are required and are withheld in turn: first the HDR finish in the stages, then a
  // filled Whites table.
  EXPECT_FALSE(assemble_hdr_pixel_params(recipe, st, ProfileRenderSetup{}, {whites}));
  st.hdr = HdrFinish{};
  EXPECT_FALSE(assemble_hdr_pixel_params(recipe, st, ProfileRenderSetup{}, {}));
  // The tone is passed by address, so it has to be a named object that outlives the call.
  const std::function<float(float)> tone = [](float x) { return x <= 1e-3f ? 0.0f : x; };
  PixelParams p =
      assemble_hdr_pixel_params(recipe, st, ProfileRenderSetup{}, {whites, &tone, {1, 1.2f, 0.1f}})
          .value();
  const std::size_t base = p.profile_tables->tables.size() + 2098;  // after the scene block
  EXPECT_EQ(p.at(slot::HDR, 0), static_cast<float>(base));
  EXPECT_EQ(p.at(slot::HDR, 1), static_cast<float>(base + 85));
  const std::size_t t0 =
      static_cast<std::size_t>(p.at(slot::HDR, 1)) - p.profile_tables->tables.size();
  // The table has 32 samples per stop: 384 samples separate scene value 1 at index 512 from 2^12
  // at index 896. Index 0 is therefore 2^-16, low enough for the test tone to return 0.
  EXPECT_EQ(p.tables[t0 + 512], 0.0f);   // log2 of the tone at scene value 1
  EXPECT_EQ(p.tables[t0 + 896], 12.0f);  // the last sample is at 2^12
  EXPECT_EQ(p.tables[t0], -126.0f);      // a tone of 0 is stored as log2 of the least normal
  EXPECT_EQ(p.at(slot::HDR_LOOK, 0), 1.0f);
  EXPECT_EQ(p.at(slot::HDR_CONTRAST), -1.0f);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(p.at(slot::ENH_CHANNELS, i), -1.0f);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(p.at(slot::HDR_LOOK_CHANNELS, i), 0.0f);
  DevelopVariant v;
  develop_variant_flags(v, p, 0);
  EXPECT_TRUE(v.hdr);
  // An HDR profile brings its own curve.
  const PixelParams own =
      assemble_hdr_pixel_params(recipe, st, ProfileRenderSetup{}, {whites}).value();
  EXPECT_EQ(own.at(slot::HDR, 1), -1.0f);
}

// Here the Whites table and the tone come out of the stages instead of being passed in. The test
// adds one missing piece at a time, so each refusal has a single cause.
TEST(HdrPixelParams, FromTheStagesOfAnHdrRender) {
  model::Recipe recipe;
  recipe.profile = profile_with({{0, 0}, {1, 1}});
  PixelStages st;
  EXPECT_FALSE(hdr_pixel_params(recipe, st, ProfileRenderSetup{}));  // not an HDR render
  st.hdr = HdrFinish{};
  SceneToneTables tables = new_tone_tables();
  st.scene_tables = std::make_shared<const SceneToneTables>(tables);
  EXPECT_FALSE(hdr_pixel_params(recipe, st, ProfileRenderSetup{}));  // no Whites gain table
  tables.curve.hdr_whites_gain = std::make_shared<const std::vector<float>>(85, 0.5f);
  // The shared copy made earlier does not see the change to `tables`, so a new copy has to be put
  // into the stages.
  st.scene_tables = std::make_shared<const SceneToneTables>(tables);
  EXPECT_FALSE(hdr_pixel_params(recipe, st, ProfileRenderSetup{}));  // a curve without a fit
  st.hdr->hdr_tone = std::make_shared<const HdrToneRecord>(HdrToneRecord{HdrToneFit{}});
  const PixelParams p = hdr_pixel_params(recipe, st, ProfileRenderSetup{}).value();
  const std::size_t shared = p.profile_tables->tables.size();
  const auto gain = static_cast<std::size_t>(p.at(slot::HDR, 0)) - shared;
  EXPECT_EQ(p.tables[gain], 0.5f);
  // The identity fit: the tone table holds log2 of the scene value.
  const auto tone = static_cast<std::size_t>(p.at(slot::HDR, 1)) - shared;
  EXPECT_EQ(p.tables[tone + 512], 0.0f);
  // One stop above scene value 1 is 32 samples further on, and log2(2) is 1.
  EXPECT_EQ(p.tables[tone + 544], 1.0f);
  EXPECT_EQ(p.at(slot::HDR_LOOK, 0), 0.0f);  // no Enhanced look
  // An HDR profile renders its own curve: no tone table.
  auto own = std::make_shared<model::CameraProfile>(*recipe.profile);
  own->dynamic_range = model::ProfileDynamicRange::kHigh;
  recipe.profile = own;
  EXPECT_EQ(hdr_pixel_params(recipe, st, ProfileRenderSetup{}).value().at(slot::HDR, 1), -1.0f);
}

// The same block and the same `v` are edited and reused throughout, so earlier changes stay in
// force and each call must also clear flags that no longer apply.
TEST(DevelopVariant, Flags) {
  model::Recipe recipe;
  recipe.profile = profile_with({{0, 0}, {1, 1}});
  PixelStages st;
  PixelParams p = assemble_pixel_params(recipe, st, ProfileRenderSetup{}).value();
  DevelopVariant v;
  develop_variant_flags(v, p, 2);
  EXPECT_FALSE(v.hdr);
  EXPECT_FALSE(v.curves);
  EXPECT_FALSE(v.color);
  EXPECT_FALSE(v.masks);
  EXPECT_TRUE(v.tone_uniform);
  EXPECT_EQ(v.output_space, 2);
  // A level only 0.001 short of 1 is enough to turn on the curve work.
  p.header[slot::LEVELS.first + 1] = 0.999f;
  develop_variant_flags(v, p, 0);
  EXPECT_TRUE(v.curves);
  // An RGB table with amount 0 is no colour work.
  p.header[slot::RGB.first] = 5;
  p.header[slot::RGB.first + 5] = 0;
  develop_variant_flags(v, p, 0);
  EXPECT_FALSE(v.color);
  p.header[slot::RGB.first + 5] = 0.5f;
  develop_variant_flags(v, p, 0);
  EXPECT_TRUE(v.color);
  // Masks imply Dehaze; Clarity needs a local tone map.
  p.mask_weights = std::make_shared<const std::vector<std::uint32_t>>(4, 0u);
  p.header[slot::CLARITY_MAP.first] = 3;
  develop_variant_flags(v, p, 0);
  EXPECT_TRUE(v.dehaze);
  EXPECT_FALSE(v.clarity);
  p.header[slot::LOCAL.first] = 1;
  develop_variant_flags(v, p, 0);
  EXPECT_TRUE(v.clarity);
  // Without profile tables the knots are read from the render's own tables.
  p.profile_tables.reset();
  // Knots are stored as x, y pairs, so three knots fill these six floats.
  p.tables = {0, 0, 0.5f, 0.5f, 1, 1};
  p.header[slot::TONE.first] = 0;
  p.header[slot::TONE_COUNT.first] = 3;
  develop_variant_flags(v, p, 0);
  EXPECT_TRUE(v.tone_uniform);
  // Four knots would need eight floats and only six exist; the answer must be false without
  // reading beyond the end.
  p.header[slot::TONE_COUNT.first] = 4;  // runs past the tables
  develop_variant_flags(v, p, 0);
  EXPECT_FALSE(v.tone_uniform);
}

}  // namespace
}  // namespace trevanoke::engine
