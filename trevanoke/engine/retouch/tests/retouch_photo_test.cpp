// Heal, clone and infrared dust removal on real photographs: a mate-backgrounds JPEG and the
// Canon EOS 30D raw of rawtran-doc with a synthetic blemish pasted in, and film scans with an
// infrared page written by python3-tifffile (tests/data/make_ir_scans.py). Skipped where the
// Debian package is absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/photo_open.h"
#include "trevanoke/engine/retouch/heal.h"
#include "trevanoke/engine/retouch/infrared_dust.h"
#include "trevanoke/engine/retouch/retouch_cache.h"
#include "trevanoke/engine/retouch/retouch_layers.h"
#include "trevanoke/engine/retouch/tests/retouch_test_support.h"

namespace trevanoke::engine {
namespace {

constexpr const char* kJpeg = "/usr/share/backgrounds/mate/nature/LadyBird.jpg";
constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

std::filesystem::path fixture(const char* name) {
  return std::filesystem::path(TREVANOKE_RETOUCH_DATA) / name;
}

// A raw file gives nullopt just as a failed open does, so a caller's assertion stops in both
// cases. The is_raw() check has to come before std::get, which throws if the variant holds another
// alternative.
std::optional<decode::DevelopedPhoto> open_rendered(const std::filesystem::path& path) {
  auto opened = decode::open_photo_file(path, decode::PhotoOpenServices{}, nullptr);
  if (!opened || opened->is_raw()) return std::nullopt;
  return std::get<decode::DevelopedPhoto>(std::move(opened->photo));
}

std::shared_ptr<const decode::DevelopedPhoto> raw_photo() {
  // The static is filled on the first call and shared afterwards, so the raw is developed at most
  // once per process. A null result is kept in the same way, whether the file was absent or the
  // opening or developing failed.
  static const std::shared_ptr<const decode::DevelopedPhoto> photo =
      []() -> std::shared_ptr<const decode::DevelopedPhoto> {
    if (!std::filesystem::exists(kRaw)) return nullptr;
    auto opened = decode::open_raw_photo(kRaw);
    if (!opened) return nullptr;
    auto developed = decode::develop_raw_photo(std::move(*opened), false, nullptr);
    if (!developed) return nullptr;
    return std::make_shared<decode::DevelopedPhoto>(std::move(*developed));
  }();
  return photo;
}

// This is the plain sum of the three channels, not a weighted luminance, so white at 1.0 gives
// 3.0. The tests only compare such sums with each other, so the scale does not matter.
float luma(const decode::DevelopedPhoto& p, std::size_t x, std::size_t y) {
  return test::px(p, 0, x, y) + test::px(p, 1, x, y) + test::px(p, 2, x, y);
}

// The mean absolute difference to `clean` over the disc, and the mean absolute step between
// neighbours along the ring at the spot's edge.
struct Measures {
  double inside = 0, edge_step = 0;
};
// Both figures are means per pixel, so results of different photos at one spot compare directly.
// The 40-pixel window must hold the whole ring, which limits r_edge to 39, and the spot must lie
// far enough from the borders, because coordinates are cast to unsigned and the right and lower
// neighbours are read too.
Measures measure(const decode::DevelopedPhoto& p, const decode::DevelopedPhoto& clean, int cx,
                 int cy, float r_inside, float r_edge) {
  Measures m;
  int n_in = 0, n_edge = 0;
  for (int y = cy - 40; y <= cy + 40; ++y) {
    for (int x = cx - 40; x <= cx + 40; ++x) {
      const float d = std::hypot(static_cast<float>(x - cx), static_cast<float>(y - cy));
      const auto ux = static_cast<std::size_t>(x), uy = static_cast<std::size_t>(y);
      if (d <= r_inside) {
        m.inside += std::fabs(luma(p, ux, uy) - luma(clean, ux, uy));
        ++n_in;
      }
      // The ring is two pixels wide: for r_edge 14 it takes the pixels with a distance between 13
      // and 15. Each adds its step to the right and its step down, so a visible seam counts
      // whichever way it runs.
      if (std::fabs(d - r_edge) < 1.0f) {
        m.edge_step += std::fabs(luma(p, ux + 1, uy) - luma(p, ux, uy)) +
                       std::fabs(luma(p, ux, uy + 1) - luma(p, ux, uy));
        ++n_edge;
      }
    }
  }
  // The centre pixel has distance 0 and always counts as inside, so n_in is at least 1. n_edge
  // needs a ring that meets the pixel grid, as radius 14 does at (14, 0).
  m.inside /= n_in;
  m.edge_step /= n_edge;
  return m;
}

// Heals a bright blemish pasted into the photo at (cx, cy); the healed spot must be close to the
// clean photo and show no step at its edge.
void heal_pasted_blemish(const decode::DevelopedPhoto& clean, int cx, int cy) {
  const std::size_t w = clean.image.pixels.width(), h = clean.image.pixels.height();
  auto pixels = copy_photo_pixels(clean);
  // A fatal assertion returns from this helper only, so a test that calls it twice still runs the
  // second spot.
  ASSERT_TRUE(pixels);
  const float radius = 9.0f;
  for (int y = cy - 12; y <= cy + 12; ++y)
    for (int x = cx - 12; x <= cx + 12; ++x)
      if (std::hypot(static_cast<float>(x - cx), static_cast<float>(y - cy)) <= radius)
        for (std::size_t c = 0; c < 3; ++c) {
          float& v = pixels->row(c, static_cast<std::size_t>(y))[x];
          // The added 0.3 keeps the blemish visible on dark ground, where a factor alone would do
          // little: 0 becomes 0.3 and 0.2 becomes 0.9.
          v = v * 3.0f + 0.3f;
        }
  decode::DevelopedPhoto blemished =
      photo_with_store(clean, decode::PixelStore(std::move(*pixels)));
  // Healing writes into the photo it is given, so it gets pixels of its own. The blemished photo
  // must survive for the "before" measure.
  auto copy = copy_photo_pixels(blemished);
  decode::DevelopedPhoto healed = photo_with_store(clean, decode::PixelStore(std::move(*copy)));
  const RetouchFrame frame = test::full_frame(w, h);
  const float long_side = static_cast<float>(std::max(w, h));
  model::RetouchOp op;
  op.mode = model::RetouchMode::kHeal;
  // The half pixel places the spot on the pixel's centre, since position 0 maps to -0.5 in the
  // buffer: (cx + 0.5) / w comes back as cx. The radius is a fraction of the long side and comes
  // to 14 pixels, which leaves 5 around the blemish of radius 9 for the feather.
  op.shape = model::RetouchSpot{{(static_cast<float>(cx) + 0.5f) / static_cast<float>(w),
                                 (static_cast<float>(cy) + 0.5f) / static_cast<float>(h)},
                                14.0f / long_side};
  // The source lies 30 pixels to the right and covers cx + 16 to cx + 44. It therefore touches
  // neither the blemish, which ends at cx + 9, nor the spot itself, which ends at cx + 14.
  op.offset = {30.0f / static_cast<float>(w), 0.0f};
  op.feather = 0.5f;
  heal_clone_patch(spot_step(op, frame), healed);
  const Measures before = measure(blemished, clean, cx, cy, radius, 14.0f);
  const Measures after = measure(healed, clean, cx, cy, radius, 14.0f);
  // Measured against itself the clean photo has an inside difference of 0. Only its edge_step is
  // of use: the step the natural texture already has along the ring.
  const Measures original = measure(clean, clean, cx, cy, radius, 14.0f);
  EXPECT_LT(after.inside, 0.15 * before.inside);
  // The small constant keeps the limit above zero where the clean ring is flat and its own step is
  // close to 0.
  EXPECT_LT(after.edge_step, 1.5 * original.edge_step + 1e-3);
  // Outside the spot's box nothing moved.
  EXPECT_EQ(test::px(healed, 1, static_cast<std::size_t>(cx + 40), static_cast<std::size_t>(cy)),
            test::px(clean, 1, static_cast<std::size_t>(cx + 40), static_cast<std::size_t>(cy)));
}

TEST(RetouchPhoto, HealsABlemishOnARealJpeg) {
  if (!std::filesystem::exists(kJpeg)) GTEST_SKIP() << "mate-backgrounds is not installed";
  const auto photo = open_rendered(kJpeg);
  ASSERT_TRUE(photo);
  heal_pasted_blemish(*photo, 1700, 500);
  heal_pasted_blemish(*photo, 640, 1200);
}

TEST(RetouchPhoto, HealsABlemishOnARealRaw) {
  const auto photo = raw_photo();
  if (photo == nullptr) GTEST_SKIP() << "rawtran-doc is not installed";
  heal_pasted_blemish(*photo, 1200, 900);
}

TEST(RetouchPhoto, CloneCopiesTheSourceExactlyWhereItsMaskIsOne) {
  if (!std::filesystem::exists(kJpeg)) GTEST_SKIP() << "mate-backgrounds is not installed";
  const auto opened = open_rendered(kJpeg);
  ASSERT_TRUE(opened);
  // The fractions below become whole pixels only at this width: 2560 / 256 = 10 and 2560 / 64 =
  // 40. A picture of another size stops here rather than in the pixel comparison.
  ASSERT_EQ(opened->image.pixels.width(), 2560u);
  const std::shared_ptr<const decode::DevelopedPhoto> clean =
      std::make_shared<decode::DevelopedPhoto>(
          photo_with_store(*opened, decode::PixelStore(std::move(*copy_photo_pixels(*opened)))));
  model::Recipe recipe;
  model::RetouchOp op;
  op.mode = model::RetouchMode::kClone;
  // Powers of two of the 2560 × 1600 frame: the source lies exactly 40 pixels to the right.
  op.shape = model::RetouchSpot{{0.5f, 0.5f}, 1.0f / 256.0f};  // 10 pixels
  op.offset = {1.0f / 64.0f, 0.0f};
  recipe.retouch.push_back(op);
  const auto layers = apply_retouch_layers({clean, &recipe});
  ASSERT_TRUE(layers);
  const decode::DevelopedPhoto& out = *layers->retouched;
  for (int dy = -9; dy <= 9; ++dy)
    for (int dx = -9; dx <= 9; ++dx) {
      // Only pixels well inside the spot are compared. The loop is centred on 1280, 800, half a
      // pixel off the true centre on both axes, so a pixel at distance 9 here is at most about
      // 9.71 from it, still under the radius of 10.
      if (dx * dx + dy * dy > 81) continue;
      // The spot's centre is at pixel 1279.5, 799.5.
      const auto x = static_cast<std::size_t>(1280 + dx), y = static_cast<std::size_t>(800 + dy);
      for (std::size_t c = 0; c < 3; ++c)
        ASSERT_EQ(test::px(out, c, x, y), test::px(*clean, c, x + 40, y)) << dx << "," << dy;
    }
}

TEST(RetouchPhoto, IncrementalUpdatesEqualAFullRenderOnARealPhoto) {
  if (!std::filesystem::exists(kJpeg)) GTEST_SKIP() << "mate-backgrounds is not installed";
  const auto opened = open_rendered(kJpeg);
  ASSERT_TRUE(opened);
  const std::shared_ptr<const decode::DevelopedPhoto> base =
      std::make_shared<decode::DevelopedPhoto>(
          photo_with_store(*opened, decode::PixelStore(std::move(*copy_photo_pixels(*opened)))));
  const RetouchFrame frame = retouch_frame_of(*base);
  std::vector<model::RetouchOp> ops;
  for (int i = 0; i < 8; ++i) {
    model::RetouchOp op;
    // Operations 1, 4 and 7 clone and the others heal, so the cache is tried with both modes in
    // one list.
    op.mode = i % 3 == 1 ? model::RetouchMode::kClone : model::RetouchMode::kHeal;
    op.shape = model::RetouchSpot{
        {0.1f + 0.1f * static_cast<float>(i), 0.3f + 0.05f * static_cast<float>(i % 4)}, 0.006f};
    op.offset = {0.02f, -0.03f};
    op.feather = 0.4f;
    ops.push_back(op);
  }
  RetouchCache cache;
  // The first call has no earlier state and fills the cache; its pixels are not compared. The
  // second call must use the same cache and base for an incremental update to take place.
  ASSERT_TRUE(retouch_with_cache(cache, base, {}, ops, frame, nullptr));
  // Spot 3 moves from (0.4, 0.45) by 0.02 on both axes. Its old place must return to the base
  // pixels and its new one must be painted, so the update covers both.
  ops[3].shape = model::RetouchSpot{{0.42f, 0.47f}, 0.006f};
  const auto moved = retouch_with_cache(cache, base, {}, ops, frame, nullptr);
  ASSERT_TRUE(moved);
  // The moved spot and the neighbours whose reach shares its cells run again, not all eight.
  EXPECT_NE(std::find(cache.last_run.begin(), cache.last_run.end(), 3u), cache.last_run.end());
  EXPECT_LT(cache.last_run.size(), ops.size());
  // The reference is rendered from the base without the cache, and the comparison is bit for bit,
  // so a stale cell cannot hide behind a tolerance.
  const auto full = apply_retouch_to_photo(*base, {}, ops, frame);
  ASSERT_TRUE(full);
  EXPECT_TRUE(test::same_pixels(**moved, **full));
}

TEST(RetouchPhoto, DustInAScansInfraredPageIsFoundAndFilled) {
  auto dusty_photo = open_rendered(fixture("scan_dust.tif"));
  auto clean_photo = open_rendered(fixture("scan_clean.tif"));
  ASSERT_TRUE(dusty_photo && clean_photo);
  ASSERT_TRUE(dusty_photo->image.has_infrared);
  const std::shared_ptr<const decode::DevelopedPhoto> dusty =
      std::make_shared<decode::DevelopedPhoto>(std::move(*dusty_photo));
  const std::shared_ptr<const decode::DevelopedPhoto> clean =
      std::make_shared<decode::DevelopedPhoto>(std::move(*clean_photo));
  const auto repaired = infrared_dust_mask(dusty, 50.0f, true, nullptr);
  ASSERT_TRUE(repaired);
  // The result must be another photo than the input, or the sums below would compare the dusty
  // scan with itself.
  ASSERT_NE(*repaired, dusty);
  const base::Plane16& page = *dusty->image.infrared;
  const std::size_t w = page.width(), h = page.height();
  // Looks for dust in a square of 2 * reach + 1 pixels a side, cut off at the page's borders. The
  // lower bounds are tested before subtracting because the coordinates are unsigned: with reach 5,
  // x = 3 scans columns 0 to 8 instead of wrapping round.
  const auto near_dust = [&](std::size_t x, std::size_t y, std::size_t reach) {
    for (std::size_t yy = y > reach ? y - reach : 0; yy < std::min(h, y + reach + 1); ++yy)
      for (std::size_t xx = x > reach ? x - reach : 0; xx < std::min(w, x + reach + 1); ++xx)
        if (page(xx, yy) < 40000) return true;
    return false;
  };
  double before = 0, after = 0;
  std::size_t dust = 0;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      // Dust blocks infrared light, so low values mark it. Pixels fall into three groups: dust,
      // whose error is summed; pixels with no dust within 5, which must be bit-identical to the
      // input; and the border between, which the repair may change and which is not checked.
      if (page(x, y) < 40000) {
        before += std::fabs(luma(*dusty, x, y) - luma(*clean, x, y));
        after += std::fabs(luma(**repaired, x, y) - luma(*clean, x, y));
        ++dust;
      } else if (!near_dust(x, y, 5)) {
        ASSERT_EQ(luma(**repaired, x, y), luma(*dusty, x, y)) << x << "," << y;
      }
    }
  }
  ASSERT_GT(dust, 100u);
  // Both sums run over the same dust pixels, so they compare without dividing by the count.
  EXPECT_LT(after, 0.25 * before);
  // The clean scan's pixels come back unchanged.
  const auto untouched = infrared_dust_mask(clean, 50.0f, true, nullptr);
  ASSERT_TRUE(untouched);
  EXPECT_TRUE(test::same_pixels(**untouched, *clean));
}

}  // namespace
}  // namespace trevanoke::engine
