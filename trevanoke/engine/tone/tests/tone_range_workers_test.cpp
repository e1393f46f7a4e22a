/*
 * Checks the ranking, filtering and averaging helpers behind the tone measurement against
 * hand-worked values, a full sort or a plain reference written here. The heap size functions turn
 * a percentile rank into a k, a bounded heap then holds the k largest or smallest values in the
 * order of total_order_key, and its root is the value at that rank. NaN handling differs by
 * helper: the heaps rank NaN like a value, while the minimum and the median pass over it. The
 * tests share no data, but one changes the default thread count and sets it to 0 when done.
 */
#include "trevanoke/engine/tone/tone_range_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "trevanoke/base/pool.h"

namespace trevanoke::engine {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(ToneRangeWorkers, TotalOrderKeyOrdersSignedZeroInfinityAndNaN) {
  // Ascending, with strict steps: the two zeros need different keys although they compare equal as
  // floats, and the subnormal 1e-40 must not collapse into zero.
  const float ordered[] = {-kNaN, -kInf, -1.0f, -0.0f, 0.0f, 1e-40f, 1.0f, kInf, kNaN};
  for (std::size_t i = 1; i < std::size(ordered); ++i) {
    EXPECT_LT(total_order_key(ordered[i - 1]), total_order_key(ordered[i])) << i;
  }
}

TEST(ToneRangeWorkers, HeapsKeepTheKthValueAndNeverGrow) {
  const std::vector<float> v = {5, 1, 4, 1, 5, 9, 2, 6};
  const BoundedHeap three = largest_k(v, 3);
  EXPECT_EQ(three.size(), 3u);
  // The root is the weakest value kept: the three largest are 9, 6 and 5, so the root is 5 and the
  // other 5 is left out.
  EXPECT_EQ(three.root(), 5.0f);
  // Sorted 1 1 2 4 5 5 6 9: equal values are both kept.
  EXPECT_EQ(smallest_k(v, 2).root(), 1.0f);
  EXPECT_EQ(smallest_k(v, 3).root(), 2.0f);
  EXPECT_EQ(smallest_k(v, 4).root(), 4.0f);

  // A quiet NaN orders above every number; one with the sign bit set below every number.
  EXPECT_EQ(smallest_k(std::vector<float>{3, kNaN, 2}, 1).root(), 2.0f);
  const auto negative_nan = smallest_k(std::vector<float>{3, -kNaN, 2}, 1).root();
  ASSERT_TRUE(negative_nan.has_value());
  // NaN equals nothing, itself included, so the result is tested with isnan.
  EXPECT_TRUE(std::isnan(*negative_nan));

  // A heap without values, from k = 0 or from empty input, has no root, so callers must check
  // before they dereference it.
  const BoundedHeap none = largest_k(v, 0);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_FALSE(none.root().has_value());
  EXPECT_FALSE(largest_k({}, 4).root().has_value());
}

// Many values cut into pieces on the pool give the same roots as a full sort, whatever the
// thread count.
TEST(ToneRangeWorkers, SplitHeapsMatchSortedRanks) {
  std::mt19937 rng(7);
  std::normal_distribution<float> d(0.0f, 3.0f);
  std::vector<float> v(150'001);
  for (float& x : v) x = d(rng);
  // One NaN ranks last in the sorted copy and takes one place among the largest, which shifts the
  // highlight rank alike on both sides; sorted[0] stays a number.
  v[77] = kNaN;
  std::vector<float> sorted = v;
  // Plain < is no strict weak ordering once a NaN is present, and std::sort requires one, so the
  // keys are compared instead.
  std::sort(sorted.begin(), sorted.end(),
            [](float a, float b) { return total_order_key(a) < total_order_key(b); });
  const std::size_t n = v.size();
  const std::size_t kh = highlight_heap_size(n), kb = black_heap_size(n);
  for (std::size_t threads : {1u, 3u, 8u}) {
    base::set_default_thread_count(threads);
    // For n = 150001 the highlight rank is 99 · 150000 / 100 = 148500, so the heap holds 1501
    // values; the black rank is 150, so its heap holds 151.
    EXPECT_EQ(*largest_k(v, kh).root(), sorted[99 * (n - 1) / 100]) << threads;
    EXPECT_EQ(*smallest_k(v, kb).root(), sorted[(n - 1) / 1000]) << threads;
    EXPECT_EQ(min_ignoring_nan(v), sorted[0]) << threads;
  }
  base::set_default_thread_count(0);
}

TEST(ToneRangeWorkers, PercentileHeapSizes) {
  // 1000 values: the highlight from rank 989, the black from rank 0; 1001 values: rank 1.
  EXPECT_EQ(1000 - highlight_heap_size(1000), 989u);
  EXPECT_EQ(black_heap_size(1000), 1u);
  EXPECT_EQ(black_heap_size(1001), 2u);
  EXPECT_EQ(highlight_heap_size(1), 1u);
  EXPECT_EQ(local_tone_heap_size(1), 1u);
  EXPECT_EQ(local_tone_heap_size(2001), 3u);
}

TEST(ToneRangeWorkers, MinimumIgnoresNaN) {
  // With no number to read the result is +infinity, the start value that any finite sample would
  // lower.
  EXPECT_EQ(min_ignoring_nan(std::vector<float>{kNaN, kNaN}), kInf);
  EXPECT_EQ(min_ignoring_nan({}), kInf);
  EXPECT_EQ(min_ignoring_nan(std::vector<float>{kNaN, 4, -2, kNaN}), -2.0f);
}

TEST(ToneRangeWorkers, RectAndIndexHeapsReadTheRightElements) {
  // A 4 × 3 plane of value 10·y + x; the rectangle x0 = 1, y0 = 1, two wide, two rows.
  base::Plane<float> p = base::Plane<float>::create(4, 3).value();
  for (std::size_t y = 0; y < 3; ++y)
    for (std::size_t x = 0; x < 4; ++x) p(x, y) = static_cast<float>(10 * y + x);
  // The rectangle holds 11, 12, 21 and 22, so the second smallest is 12.
  EXPECT_EQ(smallest_k_in_rect(p.const_view(), 1, 1, 2, 4, 2).root(), 12.0f);
  const std::vector<float> v = {9, 8, 7, 6};
  const std::vector<std::size_t> idx = {0, 3, 1};
  // The indices pick 9, 6 and 8. Index 2 is left out; if its 7 were read, the root would be 7.
  EXPECT_EQ(smallest_k_at_indices(v, idx, 2).root(), 8.0f);
  const std::vector<float> offsets = {0, 0, 0, 100};
  const std::vector<float> first = {0, 1, 2, 3}, second(4, 0.5f);
  const ToneChangeSource source{first, second, offsets};
  // A change is first - second + offset: 3 - 0.5 + 100 = 102.5.
  EXPECT_EQ(source.at(3), 102.5f);
  // Changes at indices 0, 3, 1: -0.5, 102.5, 0.5.
  EXPECT_EQ(smallest_k_tone_change_at_indices(source, idx, 2).root(), 0.5f);
}

TEST(ToneRangeWorkers, MedianRemovesSpikesAndKeepsEdges) {
  EXPECT_EQ(median_3x3(std::vector<float>{7}, 1, 1), std::vector<float>{7});
  std::vector<float> spike(25, 1.0f);
  spike[12] = 50.0f;
  // The spike sits two pixels from each border, so a window holds it at most once among nine
  // samples and the median stays 1.
  for (float v : median_3x3(spike, 5, 5)) EXPECT_EQ(v, 1.0f);
  std::vector<float> step(30);
  for (std::size_t i = 0; i < 30; ++i) step[i] = (i % 6) < 3 ? 0.0f : 1.0f;
  // Beside the edge a window has six samples from its own side and three from the other, so the
  // step does not move.
  EXPECT_EQ(median_3x3(step, 6, 5), step);
  // NaN neighbours are ignored, not spread.
  std::vector<float> holes(9, 2.0f);
  holes[4] = kNaN;
  EXPECT_EQ(median_3x3(holes, 3, 3)[4], 2.0f);
}

// The median of planes holding NaNs of both signs, zeros of both signs, infinities and repeats is
// the one std::fmin and std::fmax give by the same network (which zero of two equal ones comes
// out is the compiler's choice there).
TEST(ToneRangeWorkers, MedianIsTheLibraryMinMaxNetwork) {
  // With a NaN the operand order matters: (NaN, 1, 2) gives 1 but (1, 2, NaN) gives 2. The
  // reference therefore has to repeat the network step by step; a sort of the remaining numbers
  // could differ.
  const auto med3 = [](float a, float b, float c) {
    return std::fmax(std::fmin(a, b), std::fmin(std::fmax(a, b), c));
  };
  const auto reference = [&](const std::vector<float>& p, std::size_t w, std::size_t h) {
    std::vector<float> out(w * h);
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        float lo[3], mid[3], hi[3];
        for (int r = 0; r < 3; ++r) {
          // Signed arithmetic lets row -1 clamp to 0, where an unsigned index would wrap to a huge
          // value. Border samples are thus repeated.
          const std::size_t yy = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(y) + r - 1,
                                                            0, static_cast<std::ptrdiff_t>(h) - 1);
          const auto at = [&](int dx) {
            const std::size_t xx = std::clamp<std::ptrdiff_t>(
                static_cast<std::ptrdiff_t>(x) + dx, 0, static_cast<std::ptrdiff_t>(w) - 1);
            return p[yy * w + xx];
          };
          const float a = at(-1), b = at(0), c = at(1);
          lo[r] = std::fmin(std::fmin(a, b), c);
          hi[r] = std::fmax(std::fmax(a, b), c);
          mid[r] = med3(a, b, c);
        }
        // The median of nine is the median of three values: the largest row minimum, the median of
        // the row medians and the smallest row maximum.
        out[y * w + x] =
            med3(std::fmax(std::fmax(lo[0], lo[1]), lo[2]), med3(mid[0], mid[1], mid[2]),
                 std::fmin(std::fmin(hi[0], hi[1]), hi[2]));
      }
    }
    return out;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> values = {0.0f, -0.0f, kNaN, -kNaN, inf, -inf, 1.0f, -2.5f, 1.0f};
  std::mt19937 random(3);
  for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{3, 3}, {17, 9}, {40, 31}}) {
    std::vector<float> plane(w * h);
    for (float& v : plane) v = values[random() % values.size()];
    const std::vector<float> got = median_3x3(plane, w, h), want = reference(plane, w, h);
    for (std::size_t i = 0; i < plane.size(); ++i) {
      // NaN matches NaN of either sign, and == accepts either zero.
      ASSERT_TRUE(std::isnan(want[i]) ? std::isnan(got[i]) : got[i] == want[i])
          << w << " x " << h << " at " << i << ": " << got[i] << " for " << want[i];
    }
  }
}

TEST(ToneRangeWorkers, BoxGridSizesAndMeans) {
  // The longer side is held to 128 and the other follows in proportion, rounded down: 200 · 128 /
  // 300 = 85.3 gives 85. An image already within 128 is not enlarged.
  EXPECT_EQ(box_grid_size(300, 200), (std::array<std::uint32_t, 2>{128, 85}));
  EXPECT_EQ(box_grid_size(1000, 10), (std::array<std::uint32_t, 2>{128, 1}));
  EXPECT_EQ(box_grid_size(100, 50), (std::array<std::uint32_t, 2>{100, 50}));
  // 3 × 1 pixels stay 3 cells; a 256 × 2 image averages pixel pairs across and both rows down.
  std::vector<Vec3> img(256 * 2);
  for (std::size_t i = 0; i < img.size(); ++i) {
    const float v = static_cast<float>(i % 256);
    img[i] = {v, 2 * v, 1};
  }
  const BoxGrid g = box_grid_128(img, 256, 2);
  ASSERT_EQ(g.width, 128u);
  ASSERT_EQ(g.height, 1u);
  // Cell 5 averages columns 10 and 11, so 10.5 and twice that; the constant third channel stays 1
  // only if the sum is divided by the full pixel count.
  EXPECT_EQ(g.cells[5], (Vec3{10.5f, 21.0f, 1.0f}));
}

TEST(ToneRangeWorkers, LuminanceCollectors) {
  const std::vector<Vec3> px = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {4, 0, 0}};
  // Black gets the finite floor -12, where log2(0) would be minus infinity.
  EXPECT_EQ(prophoto_log_luminance(px)[0], -12.0f);
  const std::vector<float> all = prophoto_luminance(px);
  EXPECT_FLOAT_EQ(all[3], 4 * 0.2880402f);
  // Two rows of two with stride 2, the right column only.
  const std::vector<float> right = prophoto_luminance_of_rows(px, 2, PixelRect{1, 0, 2, 2});
  EXPECT_EQ(right, (std::vector<float>{all[1], all[3]}));
}

}  // namespace
}  // namespace trevanoke::engine
