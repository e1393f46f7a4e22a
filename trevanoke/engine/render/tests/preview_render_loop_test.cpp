// The sample cache of the preview path: four entries, most recently used first, within its
// budget, keyed by stage inputs compared bit for bit. The render loop itself runs on the device
// in the facade's GPU tests (core/tests/gpu_view_render_photo_test.cpp), against the CPU render.
#include "trevanoke/engine/render/preview_render_loop.h"

#include <gtest/gtest.h>

namespace trevanoke::engine {
namespace {

TEST(SampleCache, FourEntriesMostRecentFirstWithinTheBudget) {
  const auto key = [](std::uint32_t x) {
    StageInput k;
    k.region = {x, 0, 1, 1};
    return k;
  };
  const auto samples = [](std::uint64_t w) {
    auto s = std::make_shared<RegionSamples>();
    s->width = static_cast<std::uint32_t>(w);
    s->height = 1;
    return std::shared_ptr<const RegionSamples>(s);
  };
  SampleCache cache;
  for (std::uint32_t i = 0; i < 4; ++i) cache.insert(key(i), samples(10));
  EXPECT_TRUE(cache.find(key(0)));  // moved to the front
  cache.insert(key(4), samples(10));
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_FALSE(cache.find(key(1)));  // the least recently used went
  EXPECT_TRUE(cache.find(key(0)));
  // Exactly the largest region is kept; one pixel more is not; the budget then drops the rest.
  cache.insert(key(9), samples(SampleCache::kMaxPixels + 1));
  EXPECT_FALSE(cache.find(key(9)));
  cache.insert(key(8), samples(SampleCache::kMaxPixels));
  EXPECT_TRUE(cache.find(key(8)));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_LE(cache.cost(), SampleCache::kBudget);
  // Spread and crop compare bit for bit.
  StageInput a = key(1), b = key(1);
  b.spread = -0.0f;
  EXPECT_FALSE(same_stage_input(a, b));
}

}  // namespace
}  // namespace trevanoke::engine
