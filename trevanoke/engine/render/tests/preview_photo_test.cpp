// The preview pyramid on a real camera file: the Canon EOS 30D raw of Debian's rawtran-doc.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "trevanoke/decode/develop.h"
#include "trevanoke/engine/local/texture_pass.h"
#include "trevanoke/engine/render/preview_pyramid.h"

namespace trevanoke::engine {
namespace {

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

// Develops a real raw file, wraps its pixels in a TonePhoto and then checks three things in turn:
// which level a needed size selects, that level 1 is an exact 2 × 2 mean, and that the deeper
// level keeps the brightness. The test skips where the file is not installed, but a file that
// fails to open or develop is a failure.
TEST(PreviewPyramidPhoto, LevelsOfTheDevelopedRaw) {
  if (!std::filesystem::exists(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";
  auto opened = decode::open_raw_photo(kRaw);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  // Written as a negated comparison so that a NaN green gain is replaced too, not just zero or a
  // negative one.
  if (!(opened->description.gains[1] > 0.0f)) opened->description.gains = {1, 1, 1};
  auto developed = decode::develop_raw_photo(std::move(*opened), true, nullptr);
  ASSERT_TRUE(developed.has_value()) << developed.error().message;
  // This view points into the developed photo's own pixels, so they are copied row by row into an
  // image that the TonePhoto can own.
  const base::ImageView3<const float> camera = developed->image.pixels.base_view();
  base::Image3F pixels = base::Image3F::create(camera.width(), camera.height()).value();
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < camera.height(); ++y)
      std::copy_n(camera.row(c, y), camera.width(), pixels.row(c, y));
  const auto w = static_cast<uint32_t>(camera.width()), h = static_cast<uint32_t>(camera.height());
  TonePhoto description;
  description.crop = {w, h, w, h, w, h, 0, 0};
  description.developed_width = w;
  description.developed_height = h;
  const SharedPhoto photo = photo_with_pixels(description, std::move(pixels));
  const uint32_t long_side = std::max(w, h);
  // The level numbers below depend on the photo's size. With a long side of 3504, for example, the
  // halvings are 1752, 876 and 438: 1752 is short of 1800, and 876 is the last that still covers
  // 800.
  ASSERT_GE(long_side, 3000u);

  // A preview at 1800 pixels needs more than the first halving: the photo itself.
  std::optional<PreviewPyramid> cache;
  EXPECT_EQ(cpu_pyramid_level(cache, photo, photo, nullptr, 1800.0f, nullptr).value(), photo);
  // At 800 pixels, level 2 (a quarter of the long side, at least 800).
  const SharedPhoto level =
      cpu_pyramid_level(cache, photo, photo, nullptr, 800.0f, nullptr).value();
  EXPECT_EQ(preview_pyramid_level(long_side, 800.0f), 2u);
  EXPECT_EQ(level->width(), pyramid_level_side(w, 2));
  EXPECT_EQ(level->height(), pyramid_level_side(h, 2));
  EXPECT_GE(std::max(level->width(), level->height()), 800u);
  EXPECT_EQ(cpu_pyramid_level(cache, photo, photo, nullptr, 800.0f, nullptr).value(), level);

  // Level 1 is the 2 × 2 mean of the cleaned samples; the levels keep the photo's light (no
  // sample negative or NaN, the mean within a hundredth).
  const base::Image3F& full = *photo->pixels;
  // Level n sits at index n - 1. Level 1 is present although only level 2 was asked for, because
  // each level is halved from the one above it.
  const base::Image3F& half = *cache->levels[0]->pixels;
  // These are level 1 coordinates: (517, 301) averages source columns 1034 and 1035 of rows 602
  // and 603. The last point needs a source of at least 2402 × 1602 pixels.
  for (const auto& [x, y] : {std::pair<std::size_t, std::size_t>{0, 0}, {517, 301}, {1200, 800}}) {
    for (std::size_t c = 0; c < 3; ++c) {
      float sum = 0.0f;
      const Vec3 a = texture::clip_at_black(
          {full.row(0, 2 * y)[2 * x], full.row(1, 2 * y)[2 * x], full.row(2, 2 * y)[2 * x]});
      const Vec3 b =
          texture::clip_at_black({full.row(0, 2 * y)[2 * x + 1], full.row(1, 2 * y)[2 * x + 1],
                                  full.row(2, 2 * y)[2 * x + 1]});
      const Vec3 d =
          texture::clip_at_black({full.row(0, 2 * y + 1)[2 * x], full.row(1, 2 * y + 1)[2 * x],
                                  full.row(2, 2 * y + 1)[2 * x]});
      const Vec3 e = texture::clip_at_black({full.row(0, 2 * y + 1)[2 * x + 1],
                                             full.row(1, 2 * y + 1)[2 * x + 1],
                                             full.row(2, 2 * y + 1)[2 * x + 1]});
      // The additions keep this exact grouping because the comparison below is for equality, and
      // float sums change with their order.
      sum = (((a[c] + b[c]) + d[c]) + e[c]) * 0.25f;
      EXPECT_EQ(half.row(c, y)[x], sum) << x << " " << y << " " << c;
    }
  }
  // Negative samples count as zero here, since the full photo has not been through the clean-up at
  // black that the level's samples had.
  const auto mean = [](const base::Image3F& img, std::size_t c) {
    double s = 0;
    for (std::size_t y = 0; y < img.height(); ++y)
      for (std::size_t x = 0; x < img.width(); ++x) s += std::max(img.row(c, y)[x], 0.0f);
    return s / static_cast<double>(img.width() * img.height());
  };
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < level->height(); ++y)
      for (std::size_t x = 0; x < level->width(); ++x) {
        const float v = level->pixels->row(c, y)[x];
        // A NaN fails this comparison as well, so one check covers both cases.
        ASSERT_TRUE(v >= 0.0f) << x << " " << y;
      }
    // The small absolute term keeps the tolerance above zero for a channel that is almost black.
    EXPECT_NEAR(mean(*level->pixels, c), mean(full, c), 1e-2 * mean(full, c) + 1e-6);
  }
}

}  // namespace
}  // namespace trevanoke::engine
