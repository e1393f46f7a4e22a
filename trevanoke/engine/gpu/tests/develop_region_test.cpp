// The develop stage's own rules (dispatch folding, region limits and checks, the outside-photo
// positions, the masks' parameter slots, what the program declines) and, on lavapipe, its
// device behaviour: the buffer pool, the variant cache, the kept camera colours, pixels outside
// the photo, and the fallback after a lost device or an exhausted memory.
#include "trevanoke/engine/gpu/develop_region.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "trevanoke/engine/develop/scene_tone_stage.h"
#include "trevanoke/engine/gpu/tests/develop_test_support.h"
#include "trevanoke/engine/gpu/tests/gpu_test_device.h"
#include "trevanoke/engine/pixel/pixel_param_slots.h"
#include "trevanoke/engine/pixel/scene_tone.h"
#include "trevanoke/engine/tone/tone_records.h"
#include "trevanoke/model/default_tone_curve.h"

namespace trevanoke::engine {
namespace {

using testing::grey_region;
using testing::OwnedRegion;
using testing::plain_params;

TEST(DevelopDispatch, FoldsWorkgroupsIntoRows) {
  struct Row {
    std::uint64_t n;
    std::uint32_t x, y;
  };
  for (const Row r : {Row{300'000, 1172, 1}, Row{20'000'000, 65'535, 2}, Row{256, 1, 1},
                      Row{257, 2, 1}, Row{0, 0, 0}}) {
    const DevelopDispatch d = develop_dispatch(r.n, 65'535);
    EXPECT_EQ(d.x, r.x) << r.n;
    EXPECT_EQ(d.y, r.y) << r.n;
  }
}

TEST(DevelopRegionChecks, BudgetLimitsAndErrorsInOrder) {
  GpuLimits wide;
  wide.max_buffer_size = wide.max_storage_binding_size = 1ull << 31;
  EXPECT_TRUE(develop_region_fits(wide, 24'403'223, 0));
  EXPECT_FALSE(develop_region_fits(wide, 24'403'224, 0));
  GpuLimits small;
  small.max_storage_binding_size = 1200;
  EXPECT_TRUE(develop_region_fits(small, 100, 300));
  EXPECT_FALSE(develop_region_fits(small, 101, 0));
  EXPECT_FALSE(develop_region_fits(small, 10, 301));

  base::CancelFlag cancel;
  cancel.cancel();
  EXPECT_EQ(check_develop_region(small, 0, 0, 0, 0, &cancel).error().message, "Render superseded");
  EXPECT_EQ(check_develop_region(small, 0, 7, 0, 0, nullptr).error().message,
            "Empty develop region");
  EXPECT_EQ(check_develop_region(small, 101, 1, 0, 0, nullptr).error().message,
            "Region exceeds GPU buffer limits or memory budget");
  EXPECT_TRUE(check_develop_region(small, 10, 10, 100, 200, nullptr).has_value());
}

TEST(DevelopPositions, OutsideThePhotoBecomesTheOutsideMark) {
  const std::vector<float> in = {1.5f, 2.0f, NAN, 3.0f, -0.5f, NAN};
  const std::vector<float> out = device_positions(in);
  EXPECT_EQ(out[0], 1.5f);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(out[2]), 0xff61b1e6u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(out[3]), 0xff61b1e6u);
  EXPECT_EQ(out[4], -0.5f);  // only a NaN x marks a position outside
  EXPECT_TRUE(std::isnan(out[5]));
}

TEST(DevelopMasks, SlotsTablesAndWeights) {
  PixelParams p;
  auto shared = std::make_shared<ProfileTables>();
  shared->tables.assign(40, 0.0f);
  p.profile_tables = shared;
  p.tables.assign(10, 0.0f);
  LocalVector a{}, b{};
  a[L_EXPOSURE] = 0.5f;
  b[L_HUE] = 20.0f;
  const std::vector<LocalVector> adjustments = {a, b, a, b, a};
  auto packed = std::make_shared<const std::vector<std::uint32_t>>(6, 7u);
  attach_develop_masks(p, packed, adjustments, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(p.at(slot::MASKS), 5.0f);
  EXPECT_EQ(p.at(slot::MASK_WORDS), 2.0f);
  EXPECT_EQ(p.at(slot::MASK_DELTAS), 50.0f);  // after the shared and the own tables
  // The vectors, then the masks' Clarity block: empty (first float 0) without one.
  ASSERT_EQ(p.tables.size(), 10u + 5 * LOCAL_LEN + kMaskClarityLen);
  EXPECT_EQ(p.tables[10 + 5 * LOCAL_LEN], 0.0f);
  EXPECT_EQ(p.tables[10 + L_EXPOSURE], 0.5f);
  EXPECT_EQ(p.tables[10 + LOCAL_LEN + L_HUE], 20.0f);
  EXPECT_EQ(p.at(slot::LOCAL_WB, 5), 6.0f);
  EXPECT_EQ(p.mask_weights, packed);
  EXPECT_EQ(p.at(slot::SCENE_TABLES), -1.0f);  // no Whites or Blacks: no curve rows

  // A mask's Blacks appends the 2 × 8 rows of 129 Whites and Blacks samples after its vector
  // and the Clarity block, here the one the local tone map's assembly left.
  PixelParams q;
  q.header[slot::HDR.first] = -1.0f;  // an SDR render
  q.mask_clarity.assign(kMaskClarityLen, -1.0f);
  q.mask_clarity[0] = 1.0f;
  q.mask_clarity[1] = 0.25f;
  LocalVector blacks{};
  blacks[L_BLACKS] = -0.4f;
  const std::vector<LocalVector> one = {blacks};
  attach_develop_masks(q, packed, one, {});
  const std::size_t rows = LOCAL_LEN + kMaskClarityLen;
  EXPECT_EQ(q.at(slot::SCENE_TABLES), static_cast<float>(rows));
  ASSERT_EQ(q.tables.size(), rows + 2 * 8 * 129);
  EXPECT_EQ(q.tables[LOCAL_LEN], 1.0f);
  EXPECT_EQ(q.tables[LOCAL_LEN + 1], 0.25f);
  EXPECT_NEAR(q.tables[rows + (8 + 2) * 129 + 100], mask_row(1, 2, std::exp2(100 / 8.0f - 16)),
              1e-6f);

  // In an HDR master a mask's Whites act as a gain: its 129 bounds and 15 level weights follow
  // the rows.
  PixelParams h;
  h.header[slot::HDR.first] = 0.0f;
  attach_develop_masks(h, packed, one, {});
  ASSERT_EQ(h.tables.size(), rows + 2 * 8 * 129 + 129 + 15);
  EXPECT_EQ(h.tables[rows + 2 * 8 * 129 + 3], mask_whites_gain_bounds()[3]);
  EXPECT_EQ(h.tables[rows + 2 * 8 * 129 + 129], kHdrMaskWhitesWeight[0]);
  EXPECT_EQ(h.tables.back(), 1.0f);
}

TEST(DevelopDeclines, WhatTheProgramLeavesToTheCpu) {
  PixelStages base;
  base.scene_render = std::make_shared<const SceneToneRender>();
  PixelParams params;
  params.header[slot::HDR.first] = -1.0f;
  for (const slot::Range* r : {&slot::HAZE, &slot::MIXER, &slot::POINT, &slot::RGB, &slot::GRADE}) {
    params.header[r->first] = -1.0f;
  }
  EXPECT_FALSE(develop_program_declines(base, params, {}));
  struct Row {
    const char* what;
    std::function<void(PixelStages&, PixelParams&, LocalVector&)> edit;
  };
  const Row rows[] = {
      {"tap", [](PixelStages& s, PixelParams&, LocalVector&) { s.tap = PixelTap::kScene; }},
      {"hdr", [](PixelStages&, PixelParams& p, LocalVector&) { p.header[slot::HDR.first] = 0; }},
      {"an HDR master of a standard profile without its HDR tone",
       [](PixelStages& s, PixelParams& p, LocalVector&) {
         s.hdr = HdrFinish{};
         p.header[slot::HDR.first] = 0;
         p.header[slot::HDR.first + 1] = -1;
       }},
      {"no scene curve", [](PixelStages& s, PixelParams&, LocalVector&) { s.scene_render = {}; }},
      {"local tone",
       [](PixelStages&, PixelParams& p, LocalVector&) { p.header[slot::LOCAL.first] = 1; }},
      {"visualize range in ProPhoto",
       [](PixelStages& s, PixelParams& p, LocalVector&) {
         s.point_swatches.emplace_back().visualize = true;
         p.render_space = 2;
       }},
      {"black and white without a colour stage",
       [](PixelStages& s, PixelParams&, LocalVector&) {
         s.gray_grid = std::make_shared<const MixerGrid>();
       }},
  };
  for (const Row& r : rows) {
    PixelStages s = base;
    PixelParams p = params;
    LocalVector l{};
    r.edit(s, p, l);
    const std::vector<LocalVector> adjustments = {l};
    EXPECT_TRUE(develop_program_declines(s, p, adjustments)) << r.what;
  }
  // An HDR profile brings its own tone, and masks and positive Highlights of HDR masters
  // develop on the device.
  PixelStages hdr = base;
  hdr.hdr = HdrFinish{};
  PixelParams own_tone = params;
  own_tone.header[slot::HDR.first] = 0;
  own_tone.header[slot::HDR.first + 1] = -1;
  own_tone.header[slot::HDR_PROFILE.first] = 1;
  LocalVector lifted{};
  lifted[L_HIGHLIGHTS] = 0.5f;
  lifted[L_WHITES] = 0.3f;
  const std::vector<LocalVector> masks = {lifted};
  EXPECT_FALSE(develop_program_declines(hdr, own_tone, masks));
}

// ---- on the device

std::optional<gpu::Device> device_or_skip() {
  auto d = gpu::testing::open_test_device();
  if (!d) return std::nullopt;
  return *d;
}
#define REQUIRE_DEVICE(name)                          \
  std::optional<gpu::Device> name = device_or_skip(); \
  if (!name) GTEST_SKIP() << "no Vulkan device on this machine"

TEST(DevelopOnDevice, PoolKeepsBuffersPerRegionObjectAndDropsTheOldest) {
  REQUIRE_DEVICE(device);
  GpuContext context(*device, true);
  const PixelParams params = plain_params();
  const OwnedRegion a = grey_region(9, 7, 0.2f);
  ASSERT_TRUE(develop_region_on_gpu(context, a.view(), params, nullptr))
      << context.gpu_error.value_or("");
  ASSERT_TRUE(develop_region_on_gpu(context, a.view(), params, nullptr));
  ASSERT_EQ(context.develop->pool.size(), 1u);
  const std::uint64_t first = context.develop->pool.front().id;
  const OwnedRegion b = grey_region(9, 7, 0.2f);  // the same pixels, another object
  ASSERT_TRUE(develop_region_on_gpu(context, b.view(), params, nullptr));
  ASSERT_EQ(context.develop->pool.size(), 2u);
  EXPECT_NE(context.develop->pool.front().id, first);
  const OwnedRegion c = grey_region(3, 3, 0.5f), d = grey_region(4, 2, 0.5f);
  ASSERT_TRUE(develop_region_on_gpu(context, c.view(), params, nullptr));
  ASSERT_TRUE(develop_region_on_gpu(context, d.view(), params, nullptr));
  ASSERT_EQ(context.develop->pool.size(), 3u);
  EXPECT_EQ(context.develop->pool.back().region, b.samples);  // `a` went first
  // One variant served every pass; another output space compiles a second one.
  EXPECT_EQ(context.develop->variants.size(), 1u);
  PixelParams prophoto = params;
  prophoto.render_space = 2;
  ASSERT_TRUE(develop_region_on_gpu(context, d.view(), prophoto, nullptr));
  EXPECT_EQ(context.develop->variants.size(), 2u);
  // Nothing else holds `c` once it goes: the pool lets it go too.
  {
    OwnedRegion gone = grey_region(2, 2, 0.1f);
    ASSERT_TRUE(develop_region_on_gpu(context, gone.view(), params, nullptr));
  }
  EXPECT_TRUE(drop_unused_cached_buffers(context));
  EXPECT_FALSE(drop_unused_cached_buffers(context));
}

// A profile whose look table turns hues (6 hue, 3 saturation and 2 value divisions).
PixelParams look_table_params() {
  model::Recipe recipe;
  auto profile = std::make_shared<model::CameraProfile>();
  profile->tone = model::default_tone_curve();
  model::Table look;
  look.dims = {6, 3, 2};
  for (std::uint32_t z = 0; z < 2; ++z) {
    for (std::uint32_t x = 0; x < 6; ++x) {
      for (std::uint32_t y = 0; y < 3; ++y) {
        look.data.push_back(
            {12.0f * static_cast<float>(x) - 20.0f, 0.8f + 0.15f * y, 1.0f - 0.1f * z + 0.02f * x});
      }
    }
  }
  profile->look = look;
  recipe.profile = profile;
  PixelStages stages;
  stages.scene_tables = std::make_shared<const SceneToneTables>(new_tone_tables());
  return assemble_pixel_params(recipe, stages, ProfileRenderSetup{}).value();
}

// Colours of every hue and several saturations and levels.
OwnedRegion colour_region(std::uint32_t w, std::uint32_t h) {
  OwnedRegion r;
  r.width = w;
  r.height = h;
  for (std::uint32_t i = 0; i < w * h; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(w * h);
    r.samples->insert(r.samples->end(),
                      {0.05f + 0.6f * t, 0.3f * (1.0f - t) + 0.05f * static_cast<float>(i % 5),
                       0.4f * static_cast<float>(i % 7) / 7.0f + 0.02f});
    r.positions.insert(r.positions.end(), {static_cast<float>(i % w), static_cast<float>(i / w)});
  }
  return r;
}

bool any_texture_variant(const GpuContext& context) {
  return std::any_of(context.develop->variants.begin(), context.develop->variants.end(),
                     [](const auto& v) { return v.first[12] != 0; });
}

TEST(DevelopOnDevice, LookTableTexturesGiveTheTablesBufferResult) {
  REQUIRE_DEVICE(device);
  GpuContext context(*device, true);
  const PixelParams params = look_table_params();
  ASSERT_GE(params.at(slot::LOOK), 0.0f);
  const OwnedRegion region = colour_region(16, 12);
  const auto textured = develop_region_on_gpu(context, region.view(), params, nullptr);
  ASSERT_TRUE(textured) << context.gpu_error.value_or("");
  EXPECT_TRUE(any_texture_variant(context));
  ASSERT_TRUE(context.develop->textures && context.develop->textures->look);
  EXPECT_EQ(context.develop->textures->look->hue, 6u);
  EXPECT_EQ(context.develop->textures->look->saturation, 3u);
  // The same tables with an enhanced table that cannot be built (its cells run past the end):
  // not every table has its texture, so the program reads the look from the tables buffer,
  // interpolating the same cells with the same weights.
  auto broken = std::make_shared<ProfileTables>(*params.profile_tables);
  broken->enhanced = {static_cast<float>(broken->tables.size() - 3), 2.0f, 2.0f, 2.0f, 0.0f};
  PixelParams buffered = params;
  buffered.profile_tables = broken;
  const std::size_t variants = context.develop->variants.size();
  const auto read = develop_region_on_gpu(context, region.view(), buffered, nullptr);
  ASSERT_TRUE(read) << context.gpu_error.value_or("");
  EXPECT_EQ(context.develop->variants.size(), variants + 1);
  EXPECT_FALSE(context.develop->variants.back().first[12]);
  EXPECT_FALSE(context.develop->textures->enhanced);
  ASSERT_EQ(read->size(), textured->size());
  for (std::size_t i = 0; i < read->size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>((*read)[i]),
              std::bit_cast<std::uint32_t>((*textured)[i]))
        << i;
  }
  // The failed build is kept for those tables: the next render neither retries nor compiles.
  ASSERT_TRUE(develop_region_on_gpu(context, region.view(), buffered, nullptr));
  EXPECT_EQ(context.develop->variants.size(), variants + 1);
  EXPECT_EQ(context.develop->textures->tables.lock(), broken);
}

TEST(DevelopOnDevice, LutTexturesRefuseTablesTheDeviceCannotHold) {
  REQUIRE_DEVICE(device);
  const std::vector<float> shared(3 * 4 * 2 * 2, 0.5f);
  const float over = static_cast<float>(device->limits().max_texture_3d) + 1.0f;
  const struct {
    TableDescriptor d;
    bool built;
  } cases[] = {
      {{0.0f, 4.0f, 2.0f, 2.0f, 0.0f}, true},
      {{-1.0f, 4.0f, 2.0f, 2.0f, 0.0f}, false},  // no table
      {{0.0f, 0.0f, 2.0f, 2.0f, 0.0f}, false},   // an empty dimension
      {{0.0f, over, 1.0f, 1.0f, 0.0f}, false},   // past the largest 3D texture
      {{3.0f, 4.0f, 2.0f, 2.0f, 0.0f}, false},   // cells past the end
  };
  for (const auto& c : cases) {
    const auto t = build_lut_texture(*device, shared, c.d, "Profile Look 3D LUT");
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->has_value(), c.built) << c.d.offset << " " << c.d.hue;
  }
}

TEST(DevelopOnDevice, OutsidePixelsAreWhiteAndKeptColoursGoNeitherWriteRead) {
  REQUIRE_DEVICE(device);
  GpuContext context(*device, true);
  PixelParams params = plain_params();
  OwnedRegion r = grey_region(5, 4, 0.3f);
  r.positions[2 * 6] = NAN;
  model::Recipe key;
  key.exposure = 0.25f;
  params.kept_camera_key = key;
  std::vector<std::vector<float>> passes;
  std::vector<std::pair<bool, bool>> states;  // valid, written after each pass
  for (int pass = 0; pass < 4; ++pass) {
    if (pass == 3) params.kept_camera_key->exposure = 0.5f;  // a different key
    auto out = develop_region_on_gpu(context, r.view(), params, nullptr);
    ASSERT_TRUE(out) << context.gpu_error.value_or("");
    passes.push_back(*out);
    ASSERT_EQ(context.kept_colors.size(), 1u);
    states.emplace_back(context.kept_colors.front()->valid, context.kept_colors.front()->written);
  }
  // Neither (new), write (then valid), read (valid), a new key: neither again.
  EXPECT_EQ(states[0], std::make_pair(false, false));
  EXPECT_EQ(states[1], std::make_pair(true, false));
  EXPECT_EQ(states[2], std::make_pair(true, false));
  EXPECT_EQ(states[3], std::make_pair(false, false));
  for (const auto& p : passes) EXPECT_EQ(p, passes[0]);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(passes[0][3 * 6 + k], 1.0f);
  EXPECT_LT(passes[0][1], 0.9f);  // a photo pixel is developed, not white
}

TEST(DevelopOnDevice, JudgedCopyAndKeptReadPassMatchTheProPhotoRender) {
  REQUIRE_DEVICE(device);
  GpuContext context(*device, true);
  PixelParams params = plain_params();
  model::Recipe key;
  params.kept_camera_key = key;
  const OwnedRegion r = grey_region(7, 5, 0.35f);
  const std::uint64_t n = 35;
  // Two plain passes leave a valid kept colour; the ProPhoto render is the reference.
  const auto srgb = develop_region_on_gpu(context, r.view(), params, nullptr);
  ASSERT_TRUE(develop_region_on_gpu(context, r.view(), params, nullptr))
      << context.gpu_error.value_or("");
  PixelParams prophoto_params = params;
  prophoto_params.render_space = 2;
  prophoto_params.kept_camera_key.reset();
  const auto prophoto = develop_region_on_gpu(context, r.view(), prophoto_params, nullptr);
  ASSERT_TRUE(srgb && prophoto);

  // One judged pass: shown pixels, then the judged ProPhoto copy, in one 24-byte-a-pixel buffer.
  auto judged = device->create_buffer("Judged render", 24 * n, gpu::kStorage | gpu::kCopySrc);
  ASSERT_TRUE(judged);
  {
    gpu::Commands commands("Judged");
    ASSERT_TRUE(
        encode_develop_stage(context, r.view(), params, 0, &*judged, false, true, commands));
    ASSERT_TRUE(device->submit(std::move(commands), true));
  }
  auto both = device->read_back_floats(*judged, 0, 6 * n, nullptr, true);
  ASSERT_TRUE(both) << both.error().message;
  EXPECT_EQ(std::vector<float>(both->begin(), both->begin() + 3 * n), *srgb);
  EXPECT_EQ(std::vector<float>(both->begin() + 3 * n, both->end()), *prophoto);

  // A ProPhoto pass with kept read takes the camera colour kept by the passes before.
  auto kept = device->create_buffer("Judged render", 12 * n, gpu::kStorage | gpu::kCopySrc);
  ASSERT_TRUE(kept);
  {
    gpu::Commands commands("Kept read");
    ASSERT_TRUE(encode_develop_stage(context, r.view(), params, 2, &*kept, true, false, commands));
    ASSERT_TRUE(device->submit(std::move(commands), true));
  }
  auto read = device->read_back_floats(*kept, 0, 3 * n, nullptr, true);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *prophoto);
  DevelopVariant kept_read;
  develop_variant_flags(kept_read, params, 2);
  kept_read.kept_read = true;
  const auto key_bytes = develop_variant_key(kept_read);
  EXPECT_TRUE(std::any_of(context.develop->variants.begin(), context.develop->variants.end(),
                          [&](const auto& v) { return v.first == key_bytes; }));
}

TEST(DevelopOnDevice, LostDeviceAndExhaustedMemoryTurnTheContextOff) {
  const PixelParams params = plain_params();
  const OwnedRegion r = grey_region(16, 16, 0.2f);
  {
    REQUIRE_DEVICE(device);
    GpuContext context(*device, true);
    ASSERT_TRUE(develop_region_on_gpu(context, r.view(), params, nullptr));
    device->force_device_loss_for_tests();
    EXPECT_FALSE(develop_region_on_gpu(context, r.view(), params, nullptr));
    EXPECT_FALSE(context.on());
  }
  {
    REQUIRE_DEVICE(device);
    GpuContext context(*device, true);
    device->set_memory_limit_for_tests(device->allocated_bytes() + 1024);
    EXPECT_FALSE(develop_region_on_gpu(context, r.view(), params, nullptr));
    EXPECT_FALSE(context.on());
    EXPECT_TRUE(context.gpu_error.has_value());
    EXPECT_FALSE(context.develop);
    // Off for good: no further device work, even with memory again.
    device->set_memory_limit_for_tests(0);
    EXPECT_FALSE(develop_region_on_gpu(context, r.view(), params, nullptr));
  }
  {
    REQUIRE_DEVICE(device);
    GpuContext context(*device, true);
    base::CancelFlag cancel;
    cancel.cancel();
    EXPECT_FALSE(develop_region_on_gpu(context, r.view(), params, &cancel));
    EXPECT_TRUE(context.on());  // a cancelled render drops its error
  }
}

}  // namespace
}  // namespace trevanoke::engine
