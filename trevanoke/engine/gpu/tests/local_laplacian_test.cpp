// The local Laplacian filter on the test device against the CPU filter on the log2 luminance of
// real photos, both pyramid kinds; the inputs that come back as copies; and what a run that runs
// out of memory or loses its device leaves behind.
#include "trevanoke/engine/gpu/local_laplacian.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>

#include "trevanoke/engine/gpu/tests/pyramid_test_support.h"
#include "trevanoke/engine/local/local_tone_filters.h"

namespace trevanoke::engine::gpu {
namespace {

// A grid of log2 luminance in row order, packed without gaps. Empty `values` with zero sides stand
// for a photo that could not be loaded, so callers test `values.empty()` before using the grid.
struct Grid {
  std::vector<float> values;
  std::uint32_t width = 0, height = 0;
};

// log2 of the photo's luminance, floored at 2^-14, as the local tone code feeds the filter.
Grid log_luminance(const char* path, std::uint32_t long_edge) {
  Grid g;
  auto photo = testing::real_photo(path, long_edge);
  if (!photo) return g;
  const auto v = photo->image.pixels.base_view();
  g.width = static_cast<std::uint32_t>(v.width());
  g.height = static_cast<std::uint32_t>(v.height());
  for (std::size_t y = 0; y < v.height(); ++y)
    for (std::size_t x = 0; x < v.width(); ++x) {
      // The three weights add up to 1, so a neutral pixel keeps its own value as luminance: 0.25
      // in all planes gives 0.25, and log2 makes that -2.
      const float l =
          0.2880402f * v.row(0, y)[x] + 0.7118741f * v.row(1, y)[x] + 0.0000857f * v.row(2, y)[x];
      // The clamp has to come before the log2: a black pixel would otherwise give minus infinity
      // and a negative one NaN. With it, both give -14.
      g.values.push_back(std::log2(std::clamp(l, 0.00006103515625f, 1e12f)));
    }
  return g;
}

// The reference for the checks below: runs the CPU filter on the same values, depth and pyramid
// kind as the GPU call and flattens the result, so the two can be compared sample by sample.
std::vector<float> cpu_filter(const Grid& g, std::size_t levels, bool sym) {
  base::PlaneView<const float> view(g.values.data(), g.width, g.height, g.width);
  return testing::flat(local_tone::laplacian_filter(view, levels, sym).value().const_view());
}

TEST(LocalLaplacianOnGpu, MatchesTheCpuFilterOnRealPhotosForBothPyramidKinds) {
  PYRAMID_TEST_CONTEXT(ctx);
  struct Case {
    const char* path;
    std::uint32_t edge;
  };
  for (const Case& c : {Case{testing::kLadyBird, 181}, Case{testing::kRaw, 150}}) {
    const Grid g = log_luminance(c.path, c.edge);
    // A photo that is not installed is passed over, so the other one is still compared.
    if (g.values.empty()) continue;
    for (const bool sym : {false, true}) {
      // The depth rule goes with the pyramid kind, and the one `levels` value is handed to both
      // filters; different depths would compare different pyramids.
      const std::size_t levels = sym ? local_tone::full_depth_levels(g.width, g.height)
                                     : local_tone::map_base_levels(g.width, g.height);
      // The context is shared by all rounds of the loops. Without this reset, the flag from an
      // earlier round would satisfy the check below.
      ctx.used_gpu = false;
      auto gpu = local_laplacian_on_gpu(ctx, g.values, g.width, g.height,
                                        static_cast<std::uint32_t>(levels), sym);
      ASSERT_TRUE(gpu.has_value()) << ctx.gpu_error.value_or("");
      EXPECT_TRUE(ctx.used_gpu);
      const testing::Comparison cmp = testing::compare(*gpu, cpu_filter(g, levels, sym));
      std::cout << "local Laplacian " << c.path << " sym " << sym << ": " << cmp << "\n";
      // The values are log2, so a difference of 1e-4 is a luminance ratio of about 1.00007.
      EXPECT_LT(cmp.worst, 1e-4) << cmp;
    }
  }
}

TEST(LocalLaplacianOnGpu, NarrowGridsFollowTheCopyRulesOfEachKind) {
  PYRAMID_TEST_CONTEXT(ctx);
  // One pixel wide, so only the height leaves room to halve. The values swing between -5 and 1,
  // starting at -2 for i = 0, which keeps the grid from being flat.
  Grid g{{}, 1, 37};
  for (std::uint32_t i = 0; i < 37; ++i) g.values.push_back(std::sin(0.4f * i) * 3.0f - 2.0f);
  for (const bool sym : {false, true}) {
    // Both kinds take the full depth here, unlike the photo test, where the kind without `sym`
    // uses the map's base levels.
    const std::size_t levels = local_tone::full_depth_levels(1, 37);
    auto gpu =
        local_laplacian_on_gpu(ctx, g.values, 1, 37, static_cast<std::uint32_t>(levels), sym);
    ASSERT_TRUE(gpu.has_value());
    const testing::Comparison cmp = testing::compare(*gpu, cpu_filter(g, levels, sym));
    EXPECT_LT(cmp.worst, 1e-4) << "sym " << sym << ": " << cmp;
  }
}

TEST(LocalLaplacianOnGpu, FlatMismatchedAndEmptyGridsComeBackAsCopies) {
  PYRAMID_TEST_CONTEXT(ctx);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> values;
    std::uint32_t w, h, levels;
  };
  // In order: a flat grid; one whose finite values are all equal, beside a NaN and an infinity;
  // three values for a 2 x 2 grid; zero levels; and no values at all. In every case the call has
  // to succeed and return its input.
  for (const Case& c : {Case{std::vector<float>(64, 1.5f), 8, 8, 2},
                        Case{{1.0f, nan, 1.0f, std::numeric_limits<float>::infinity()}, 2, 2, 1},
                        Case{{1.0f, 2.0f, 3.0f}, 2, 2, 1}, Case{{1.0f, 2.0f, 3.0f, 4.0f}, 2, 2, 0},
                        Case{{}, 0, 0, 1}}) {
    ctx.used_gpu = false;
    auto out = local_laplacian_on_gpu(ctx, c.values, c.w, c.h, c.levels, false);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), c.values.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      // NaN is unequal even to itself, so it needs a check of its own; infinity compares equal and
      // goes through the ordinary one.
      if (std::isnan(c.values[i])) {
        EXPECT_TRUE(std::isnan((*out)[i]));
      } else {
        EXPECT_EQ((*out)[i], c.values[i]);
      }
    }
    // The flag is expected for copies too, so it does not tell a copy from a filtered result.
    EXPECT_TRUE(ctx.used_gpu);
  }
}

TEST(LocalLaplacianOnGpu, OutOfMemoryLeavesTheGpuOnAndALostDeviceTurnsItOff) {
  PYRAMID_TEST_CONTEXT(ctx);
  const Grid g = log_luminance(testing::kLadyBird, 64);
  if (g.values.empty()) GTEST_SKIP() << "No mate-backgrounds photo";
  const auto levels = static_cast<std::uint32_t>(local_tone::map_base_levels(g.width, g.height));
  const GpuLaplacianHook hook(ctx);
  // The limit is set from what is already allocated, leaving 1024 bytes, or 256 floats. A grid of
  // 64 x 43 values alone takes 11008 bytes.
  ctx.device().set_memory_limit_for_tests(ctx.device().allocated_bytes() + 1024);
  EXPECT_FALSE(hook.filter(g.values, g.width, g.height, levels, false).has_value());
  EXPECT_TRUE(ctx.on());
  EXPECT_EQ(ctx.local_laplacian, nullptr);  // the caches were cleared
  // Zero lifts the limit, and the same hook must then work again on the same context, with results
  // as close to the CPU's as before.
  ctx.device().set_memory_limit_for_tests(0);
  auto again = hook.filter(g.values, g.width, g.height, levels, false);
  ASSERT_TRUE(again.has_value()) << ctx.gpu_error.value_or("");
  EXPECT_LT(testing::compare(*again, cpu_filter(g, levels, false)).worst, 1e-4);

  // The loss comes last because it turns the context off, and the steps above need it on.
  ctx.device().force_device_loss_for_tests();
  EXPECT_FALSE(hook.filter(g.values, g.width, g.height, levels, false).has_value());
  EXPECT_FALSE(ctx.on());
  EXPECT_TRUE(ctx.gpu_error.has_value());
}

TEST(LocalLaplacianParams, BlocksGoAtTheirStrideAndGiveTheirOffsets) {
  std::vector<std::byte> staging;
  std::uint32_t index = 0;
  LocalLaplacianParams p;
  p.count = 7;
  p.first = -3.5f;
  // The call returns the byte offset of the block it wrote and advances `index` by one, so with a
  // stride of 256 the second block starts at 256, however small the struct is.
  EXPECT_EQ(push_parameter_block(staging, index, 256, p), 0u);
  EXPECT_EQ(push_parameter_block(staging, index, 256, p), 256u);
  EXPECT_EQ(index, 2u);
  std::uint32_t count = 0;
  float first = 0;
  // Reads the second block, at bytes 292 and 304 of the staging data. This pins `count` to offset
  // 36 and `first` to offset 48 within a block, so moving a field of the struct fails here.
  std::memcpy(&count, staging.data() + 256 + 36, 4);
  std::memcpy(&first, staging.data() + 256 + 48, 4);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(first, -3.5f);
}

}  // namespace
}  // namespace trevanoke::engine::gpu
