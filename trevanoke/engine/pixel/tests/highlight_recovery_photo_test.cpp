// Highlight recovery on a real camera file: the Canon EOS 30D raw of Debian's rawtran-doc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "trevanoke/decode/develop.h"
#include "trevanoke/engine/pixel/highlight_recovery.h"

namespace trevanoke::engine {
namespace {

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

TEST(HighlightRecoveryPhoto, ClippedChannelsRebuiltUnclippedPixelsBitIdentical) {
  if (!std::filesystem::exists(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";
  auto opened = decode::open_raw_photo(kRaw);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  // This file's as-shot white balance does not reach the opened photo yet (its gains read 0):
  // use the as-shot coefficients LibRaw's raw-identify reports (2226, 1024, 1485 over 1024).
  if (!(opened->description.gains[1] > 0.0f)) {
    opened->description.gains = {2226.0f / 1024.0f, 1.0f, 1485.0f / 1024.0f};
  }
  auto developed = decode::develop_raw_photo(std::move(*opened), true, nullptr);
  ASSERT_TRUE(developed.has_value()) << developed.error().message;
  const auto levels = clip_levels(developed->description.gains);

  // The file is exposed well below clipping (its brightest sample is 1487 of 4095, as LibRaw's
  // unprocessed_raw shows). Expose its light two stops further and clip each channel at its
  // sensor level, as the camera would have recorded it.
  base::Image3F* light = developed->image.pixels.dense();
  ASSERT_NE(light, nullptr);
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < light->height(); ++y) {
      float* row = light->row(c, y);
      for (std::size_t x = 0; x < light->width(); ++x) row[x] = std::min(row[x] * 4.0f, levels[c]);
    }
  }

  // The developed light, before recovery.
  const decode::PixelStore& store = developed->image.pixels;
  std::vector<decode::Rgb> before(store.pixel_count());
  for (std::size_t i = 0; i < before.size(); ++i) before[i] = store.pixel_at(i);

  auto finished = finish_highlight_recovery(std::move(*developed), nullptr);
  ASSERT_TRUE(finished.has_value()) << finished.error().message;
  const auto companion = finished->image.recovered->get();
  ASSERT_NE(companion, nullptr);

  std::size_t clipped = 0, rebuilt = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const decode::Rgb kept = finished->image.pixels.pixel_at(i);
    ASSERT_EQ(std::memcmp(kept.data(), before[i].data(), sizeof kept), 0) << i;
    const decode::Rgb r = companion->image.pixels.pixel_at(i);
    bool low = true;
    for (std::size_t c = 0; c < 3; ++c) {
      ASSERT_GE(r[c], before[i][c]) << i;
      low = low && before[i][c] / levels[c] <= 0.25f;
    }
    if (low) {
      ASSERT_EQ(std::memcmp(r.data(), before[i].data(), sizeof r), 0) << i;
      continue;
    }
    // A channel at clipping (weight 1) under brighter neighbours rises to their mean.
    for (std::size_t c = 0; c < 3; ++c) {
      if (before[i][c] / levels[c] < 1.0f) continue;
      ++clipped;
      const float others = (before[i][(c + 1) % 3] + before[i][(c + 2) % 3]) / 2.0f;
      if (others > before[i][c]) {
        ++rebuilt;
        ASSERT_GE(r[c], others * 0.999f) << i;
      }
    }
  }
  EXPECT_GT(clipped, 1000u);
  EXPECT_GT(rebuilt, 0u);
  ASSERT_NE(finished->image.pixels.overrides(), nullptr);
  std::printf("clipped channels %zu, raised %zu, stored %zu of %zu pixels\n", clipped, rebuilt,
              finished->image.pixels.overrides()->values.size(), before.size());
}

}  // namespace
}  // namespace trevanoke::engine
