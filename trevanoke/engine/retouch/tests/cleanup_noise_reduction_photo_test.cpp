// The photo-level noise reduction on a real photo: the Canon EOS 30D raw of the rawtran-doc
// package (ISO 640), developed by our raw front end with its as-shot white balance. Colour noise
// reduction quiets the chroma of a flat patch without moving its colour or any pixel's
// luminance; luminance noise reduction quiets flat areas more than edges and keeps the chroma;
// a cancel in the middle of the work gives "Render superseded".
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/local/local_tone_filters.h"
#include "trevanoke/engine/local/tests/lane_targets.h"
#include "trevanoke/engine/pixel/render_cancel.h"
#include "trevanoke/engine/retouch/cleanup_noise_reduction.h"

namespace trevanoke::engine {
namespace {

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

// Developed once per process and shared by the tests, as development is the slow part; the
// static's initialisation is thread-safe. The pointer is null when the file is absent or cannot be
// opened or developed, and every caller must then skip.
SharedDevelopedPhoto developed_photo() {
  static const SharedDevelopedPhoto photo = []() -> SharedDevelopedPhoto {
    if (!std::filesystem::exists(kRaw)) return nullptr;
    auto opened = decode::open_raw_photo(kRaw);
    if (!opened) return nullptr;
    auto developed = decode::develop_raw_photo(std::move(*opened), true, nullptr);
    if (!developed) return nullptr;
    return std::make_shared<const decode::DevelopedPhoto>(std::move(*developed));
  }();
  return photo;
}

model::Recipe recipe_of(float chroma, float luma) {
  model::Recipe r;
  r.noise_chroma = chroma;
  r.noise_luma = luma;
  return r;
}

// Uses the denoiser's own luma weights. With any others, the tight limits on luminance change
// below would measure the difference in weights instead of the filter.
float luma_at(base::ImageView3<const float> v, std::size_t x, std::size_t y) {
  return kDenoiseLumaWeights[0] * v.row(0, y)[x] + kDenoiseLumaWeights[1] * v.row(1, y)[x] +
         kDenoiseLumaWeights[2] * v.row(2, y)[x];
}

base::PlaneF luma_plane(base::ImageView3<const float> v) {
  base::PlaneF p = base::PlaneF::create(v.width(), v.height()).value();
  for (std::size_t y = 0; y < v.height(); ++y)
    for (std::size_t x = 0; x < v.width(); ++x) p(x, y) = luma_at(v, x, y);
  return p;
}

struct Stats {
  double mean = 0, variance = 0;
};
// Mean and variance of f(x, y) over a square patch.
template <class F>
Stats patch_stats(std::size_t x0, std::size_t y0, std::size_t size, F&& f) {
  double sum = 0, sq = 0;
  for (std::size_t y = y0; y < y0 + size; ++y)
    for (std::size_t x = x0; x < x0 + size; ++x) {
      const double v = f(x, y);
      sum += v, sq += v * v;
    }
  const double n = static_cast<double>(size * size);
  return {sum / n, std::max(sq / n - (sum / n) * (sum / n), 0.0)};
}

// 32 × 32 blocks of the photo, each with the spread of its 9 × 9-smoothed luminance: the ones
// with the least spread are flat, the ones with the most hold edges.
struct Block {
  // The block's top left corner in pixels.
  std::size_t x, y;
  float spread, mean;
};
// Sorts from flattest to edgiest, so tests take flat blocks from the front and edges from the
// back. Spread is the range of the smoothed luminance, because in the raw luminance noise alone
// would widen the range of a flat block. The mean comes from the unsmoothed values.
std::vector<Block> blocks_by_spread(const base::PlaneF& lum) {
  const base::PlaneF smooth = local_tone::box_mean(lum.const_view(), 4).value();
  std::vector<Block> blocks;
  // Leaves a margin of at least 32 pixels on every side, so that border handling does not enter
  // the statistics. A height of 128 gives rows at 32 and 64.
  for (std::size_t by = 32; by + 64 <= lum.height(); by += 32)
    for (std::size_t bx = 32; bx + 64 <= lum.width(); bx += 32) {
      float lo = 1e9f, hi = -1e9f;
      double sum = 0;
      for (std::size_t y = by; y < by + 32; ++y)
        for (std::size_t x = bx; x < bx + 32; ++x) {
          lo = std::min(lo, smooth(x, y)), hi = std::max(hi, smooth(x, y));
          sum += lum(x, y);
        }
      blocks.push_back({bx, by, hi - lo, static_cast<float>(sum / 1024.0)});
    }
  std::sort(blocks.begin(), blocks.end(),
            [](const Block& a, const Block& b) { return a.spread < b.spread; });
  return blocks;
}

// FNV-1a of the bits of every sample.
std::uint64_t digest_of(base::ImageView3<const float> v) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < v.height(); ++y)
      for (std::size_t x = 0; x < v.width(); ++x) {
        h ^= std::bit_cast<std::uint32_t>(v.row(c, y)[x]);
        h *= 1099511628211ull;
      }
  return h;
}

TEST(PhotoNoiseReductionOnRealPhoto, EveryInstructionSetGivesTheSameBits) {
  const SharedDevelopedPhoto photo = developed_photo();
  if (photo == nullptr) GTEST_SKIP() << "rawtran-doc's IMG_5952.CR2 is not installed";
  // One recipe with chroma reduction alone and one with both kinds.
  for (const auto& [chroma, luma] : {std::pair{0.25f, 0.0f}, {0.4f, 0.3f}}) {
    std::vector<std::uint64_t> digests;
    testing::on_every_lane_target([&] {
      const auto out = denoise_photo(photo, recipe_of(chroma, luma), nullptr, nullptr);
      // An ASSERT inside the lambda leaves only the lambda. The test is then marked as failed, and
      // the loop below compares the digests that were collected.
      ASSERT_TRUE(out) << out.error().message;
      digests.push_back(digest_of((*out)->image.pixels.base_view()));
    });
    for (const std::uint64_t d : digests) EXPECT_EQ(d, digests.front()) << chroma << " " << luma;
  }
}

TEST(PhotoNoiseReductionOnRealPhoto, ColourNoiseReductionQuietsFlatChromaAndKeepsItsColour) {
  const SharedDevelopedPhoto photo = developed_photo();
  if (photo == nullptr) GTEST_SKIP() << "rawtran-doc is not installed";
  const auto out = denoise_photo(photo, recipe_of(0.25f, 0.0f), nullptr, nullptr);
  ASSERT_TRUE(out) << out.error().message;
  // Compares pointers: the denoiser must hand back a new photo, or the checks below would compare
  // the input with itself.
  ASSERT_NE(*out, photo);
  const base::ImageView3<const float> before = photo->image.pixels.base_view();
  const base::ImageView3<const float> after = (*out)->image.pixels.base_view();
  ASSERT_EQ(after.width(), before.width());
  ASSERT_EQ(after.height(), before.height());

  // The luminance of every pixel stays (up to float rounding).
  double worst_luma = 0;
  // Looks at every third row and column, one pixel in nine.
  for (std::size_t y = 0; y < before.height(); y += 3)
    for (std::size_t x = 0; x < before.width(); x += 3)
      worst_luma =
          std::max<double>(worst_luma, std::fabs(luma_at(after, x, y) - luma_at(before, x, y)));
  EXPECT_LT(worst_luma, 1e-5);

  // The five flattest mid-tone blocks: chroma variance falls, mean colour stays.
  const std::vector<Block> blocks = blocks_by_spread(luma_plane(before));
  int checked = 0;
  for (const Block& b : blocks) {
    // Skips near-black and bright blocks. The check on channel means allows one percent of the
    // mean, which close to black would leave almost no room.
    if (b.mean < 0.02f || b.mean > 0.5f) continue;
    // Chroma is measured as red less green and blue less green, hence channels 0 and 2.
    for (const int ch : {0, 2}) {
      const auto chroma = [&](base::ImageView3<const float> v) {
        return [v, ch](std::size_t x, std::size_t y) {
          return static_cast<double>(v.row(static_cast<std::size_t>(ch), y)[x]) - v.row(1, y)[x];
        };
      };
      const Stats s0 = patch_stats(b.x, b.y, 32, chroma(before));
      const Stats s1 = patch_stats(b.x, b.y, 32, chroma(after));
      // Half the variance means the noise's standard deviation falls to about 71 percent or less.
      EXPECT_LT(s1.variance, 0.5 * s0.variance) << "block " << b.x << "," << b.y << " ch " << ch;
      // The mean moves by less than a tenth of the noise it had.
      EXPECT_LT(std::fabs(s1.mean - s0.mean), 0.1 * std::sqrt(s0.variance))
          << "block " << b.x << "," << b.y << " ch " << ch;
    }
    for (std::size_t c = 0; c < 3; ++c) {
      const auto channel = [&](base::ImageView3<const float> v) {
        return [v, c](std::size_t x, std::size_t y) { return v.row(c, y)[x]; };
      };
      const Stats m0 = patch_stats(b.x, b.y, 32, channel(before));
      const Stats m1 = patch_stats(b.x, b.y, 32, channel(after));
      EXPECT_NEAR(m1.mean, m0.mean, 0.01 * m0.mean) << "block " << b.x << "," << b.y;
    }
    if (++checked == 5) break;
  }
  // Without this the test would pass on a photo that offers no suitable block at all.
  EXPECT_EQ(checked, 5);
}

TEST(PhotoNoiseReductionOnRealPhoto, LuminanceNoiseReductionQuietsFlatAreasMoreThanEdges) {
  const SharedDevelopedPhoto photo = developed_photo();
  if (photo == nullptr) GTEST_SKIP() << "rawtran-doc is not installed";
  const auto out = denoise_photo(photo, recipe_of(0.0f, 0.5f), nullptr, nullptr);
  ASSERT_TRUE(out) << out.error().message;
  const base::ImageView3<const float> before = photo->image.pixels.base_view();
  const base::ImageView3<const float> after = (*out)->image.pixels.base_view();
  const base::PlaneF lum0 = luma_plane(before);
  const base::PlaneF lum1 = luma_plane(after);

  // The chroma of every pixel stays.
  double worst_chroma = 0;
  for (std::size_t y = 0; y < before.height(); y += 3)
    for (std::size_t x = 0; x < before.width(); x += 3)
      for (const std::size_t c : {0u, 2u}) {
        const double d0 = before.row(c, y)[x] - before.row(1, y)[x];
        const double d1 = after.row(c, y)[x] - after.row(1, y)[x];
        worst_chroma = std::max(worst_chroma, std::fabs(d1 - d0));
      }
  EXPECT_LT(worst_chroma, 1e-5);

  // The fine luminance variance left, after over before, in the flattest and the edgiest tenth
  // of the blocks (fine: the luminance less its 3 × 3 mean).
  const base::PlaneF mean0 = local_tone::box_mean(lum0.const_view(), 1).value();
  const base::PlaneF mean1 = local_tone::box_mean(lum1.const_view(), 1).value();
  const std::vector<Block> blocks = blocks_by_spread(lum0);
  // The share of fine variance that survives in a block: 1 means untouched, 0.25 means half the
  // amplitude. Subtracting the local mean removes slow gradients, so they do not pass for noise.
  const auto kept = [&](const Block& b) {
    const Stats s0 = patch_stats(b.x, b.y, 32, [&](std::size_t x, std::size_t y) {
      return static_cast<double>(lum0(x, y)) - mean0(x, y);
    });
    const Stats s1 = patch_stats(b.x, b.y, 32, [&](std::size_t x, std::size_t y) {
      return static_cast<double>(lum1(x, y)) - mean1(x, y);
    });
    return s1.variance / s0.variance;
  };
  const std::size_t tenth = blocks.size() / 10;
  double flat = 0, edges = 0;
  // Averages the ratios of single blocks rather than pooling their variances, so one strong edge
  // cannot outweigh the rest. The two ends of the sorted list are walked inwards together.
  for (std::size_t i = 0; i < tenth; ++i) {
    flat += kept(blocks[i]) / static_cast<double>(tenth);
    edges += kept(blocks[blocks.size() - 1 - i]) / static_cast<double>(tenth);
  }
  EXPECT_LT(flat, 0.6) << "edges kept " << edges;
  // The absolute limit alone would also accept a filter that blurs everything alike. This one
  // demands a gap: if edges keep 0.8, flat blocks must stay under 0.6.
  EXPECT_LT(flat, 0.75 * edges);
  // The mean brightness of the flat blocks stays.
  for (std::size_t i = 0; i < 5; ++i) {
    const Block& b = blocks[i];
    const Stats m0 = patch_stats(b.x, b.y, 32, [&](std::size_t x, std::size_t y) {
      return static_cast<double>(lum0(x, y));
    });
    const Stats m1 = patch_stats(b.x, b.y, 32, [&](std::size_t x, std::size_t y) {
      return static_cast<double>(lum1(x, y));
    });
    // The blocks are not filtered by brightness here, so a small absolute allowance is added for
    // very dark ones, where one percent of the mean is next to nothing.
    EXPECT_NEAR(m1.mean, m0.mean, 0.01 * m0.mean + 1e-4) << b.x << "," << b.y;
  }
}

// Develops its own copy, because the shared photo is made with the other setting of the flag. Once
// the file is there, a failure to open or develop it fails the test instead of skipping it.
TEST(PhotoNoiseReductionOnRealPhoto, AHalfSizeDevelopmentDenoisesFromTheSecondLevel) {
  if (!std::filesystem::exists(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";
  auto opened = decode::open_raw_photo(kRaw);
  ASSERT_TRUE(opened) << opened.error().message;
  auto developed = decode::develop_raw_photo(std::move(*opened), false, nullptr);
  ASSERT_TRUE(developed) << developed.error().message;
  const auto half = std::make_shared<const decode::DevelopedPhoto>(std::move(*developed));
  ASSERT_TRUE(half->image.fast);
  // Its first level stands for the full photo's second.
  EXPECT_NEAR(denoise_level_offset(*half), 1.0f, 0.01f);
  const auto out = denoise_photo(half, recipe_of(0.25f, 0.0f), nullptr, nullptr);
  ASSERT_TRUE(out) << out.error().message;
  const base::ImageView3<const float> before = half->image.pixels.base_view();
  const base::ImageView3<const float> after = (*out)->image.pixels.base_view();
  // The flattest block of all, whatever its brightness.
  const Block flat = blocks_by_spread(luma_plane(before)).front();
  const auto red_less_green = [](base::ImageView3<const float> v) {
    return [v](std::size_t x, std::size_t y) {
      return static_cast<double>(v.row(0, y)[x]) - v.row(1, y)[x];
    };
  };
  const Stats s0 = patch_stats(flat.x, flat.y, 32, red_less_green(before));
  const Stats s1 = patch_stats(flat.x, flat.y, 32, red_less_green(after));
  // Allows 0.7 of the variance to remain, against 0.5 for the full-size photo.
  EXPECT_LT(s1.variance, 0.7 * s0.variance);
  EXPECT_LT(std::fabs(s1.mean - s0.mean), 0.1 * std::sqrt(s0.variance));
}

TEST(PhotoNoiseReductionOnRealPhoto, ACancelDuringTheWorkGivesRenderSuperseded) {
  // Fetched before the thread starts, so that a first development does not use up the delay before
  // the cancel.
  const SharedDevelopedPhoto photo = developed_photo();
  if (photo == nullptr) GTEST_SKIP() << "rawtran-doc is not installed";
  const base::CancelFlag cancel;
  // Sets the flag 20 milliseconds in, while the main thread is expected to be still denoising. The
  // thread refers to the local flag, so it has to end before that goes out of scope.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel.cancel();
  });
  const auto out = denoise_photo(photo, recipe_of(0.5f, 0.5f), nullptr, &cancel);
  // Joined before the first assertion, since a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, kRenderSuperseded);
}

}  // namespace
}  // namespace trevanoke::engine
