/*
 * Checks how clipped camera channels are rebuilt, from a single pixel up to a whole photo and its
 * round trip through the decode cache. photo_of builds a synthetic developed photo,
 * finish_highlight_recovery or the hook takes it by move, and values_of reads pixels back for
 * bit-exact comparison. A finished photo and its companion share one buffer of recovered light,
 * and the finished photo adds overrides where its developed light differs. The companion sits in
 * the cell image.recovered, which take_recovered_light can fill even through a const photo.
 */
#include "trevanoke/engine/pixel/highlight_recovery.h"

#include "trevanoke/decode/decode_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

#include <unistd.h>

namespace trevanoke::engine {
namespace {

using decode::DevelopedPhoto;
using decode::Rgb;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Stricter than ==: the bytes tell -0.0 from 0.0, and a NaN matches a NaN with the same bits.
bool same_bits(const Rgb& a, const Rgb& b) {
  return std::memcmp(a.data(), b.data(), sizeof(Rgb)) == 0;
}

TEST(ReconstructClippedPixel, Cases) {
  // Against these levels the first input below has the fractions 0.5/2, 0.25/1 and 0.375/1.5, all
  // exactly 0.25, so that row pins a quarter itself as still untouched.
  const std::array<float, 3> levels{2.0f, 1.0f, 1.5f};
  struct Case {
    Rgb in;
    std::optional<Rgb> out;
  };
  const Case cases[] = {
      // Every channel at or below a quarter: nothing to do.
      {{0.5f, 0.25f, 0.375f}, std::nullopt},
      {{0.5f, 0.1f, 0.0f}, std::nullopt},
      // Red clipped (weight 1), green and blue at weight 0: red becomes max(red, mean).
      {{2.0f, 0.25f, 0.3f}, Rgb{2.0f, 0.25f, 0.3f}},
      {{2.5f, 0.0f, 0.0f}, Rgb{2.5f, 0.0f, 0.0f}},
      // Green clipped below the others' mean is raised to it; the others stay.
      {{0.5f, 1.0f, 0.375f}, Rgb{0.5f, 1.0f, 0.375f}},
      {{0.5f, 1.2f, 0.3f}, Rgb{0.5f, 1.2f, 0.3f}},
  };
  for (const Case& c : cases) {
    const auto out = reconstruct_clipped_pixel(c.in, levels);
    // An empty result and an unchanged pixel are different answers. {2.0, 0.25, 0.3} has red at
    // its level, so a value comes back, yet the others' mean of 0.275 is below 2.0 and no channel
    // moves.
    ASSERT_EQ(out.has_value(), c.out.has_value()) << c.in[0];
    if (out) {
      EXPECT_TRUE(same_bits(*out, *c.out)) << (*out)[0] << " " << (*out)[1];
    }
  }
  // A clipped green under bright red and blue rises to their mean; red and blue are only ever
  // raised from their own value.
  const auto lifted = reconstruct_clipped_pixel({4.0f, 1.0f, 3.0f}, {100.0f, 1.0f, 100.0f});
  // Red and blue are at 0.04 and 0.03 of their levels, so only green is rebuilt: (4.0 + 3.0) / 2 =
  // 3.5.
  ASSERT_TRUE(lifted);
  EXPECT_TRUE(same_bits(*lifted, {4.0f, 3.5f, 3.0f}));
  // With every channel clipped, all three climb towards the brightest, none past it.
  const auto all = reconstruct_clipped_pixel({4.0f, 1.0f, 3.0f}, {4.0f, 1.0f, 3.0f});
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[0], 4.0f);
  EXPECT_GT((*all)[1], 3.9f);
  EXPECT_LE((*all)[1], 4.0f);
  EXPECT_GT((*all)[2], 3.9f);
  // A NaN fraction counts as above a quarter, and a NaN difference raises nothing.
  const auto nan = reconstruct_clipped_pixel({kNaN, 0.1f, 0.1f}, levels);
  ASSERT_TRUE(nan);
  EXPECT_EQ((*nan)[1], 0.1f);
}

TEST(ClipLevels, FloorsAtOneThousandth) {
  // NaN has to end at the floor too, which makes operand order matter: std::max(NaN, 0.001f)
  // returns NaN, while std::max(0.001f, NaN) returns 0.001f.
  EXPECT_EQ(clip_levels({0.0f, kNaN, 2.0f}), (std::array<float, 3>{0.001f, 0.001f, 2.0f}));
  EXPECT_EQ(clip_levels({-1.0f, 0.0005f, 1.0f}), (std::array<float, 3>{0.001f, 0.001f, 1.0f}));
}

// A photo of w × h pixels with white balance (2, 1, 1.5) and a few clipped pixels.
DevelopedPhoto photo_of(uint32_t w, uint32_t h, bool clipped) {
  DevelopedPhoto photo;
  photo.description.gains = {2.0f, 1.0f, 1.5f};
  auto image = base::Image3F::create(w, h);
  EXPECT_TRUE(image.has_value());
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const float t = static_cast<float>(x + y) / static_cast<float>(w + h);
      // Over the levels 2, 1 and 1.5 each channel comes to 0.2 * t. As t stays below 1, these
      // pixels never pass a quarter and recovery leaves them alone at the default gains.
      Rgb p{0.4f * t, 0.2f * t, 0.3f * t};
      // Picks one pixel in any eleven neighbours of a row and puts its red exactly at the level.
      // At t = 0 the pixel is {2.0, 0.3, 0.0}: green is above a quarter of its level but under the
      // 1.0 mean of red and blue, so there is something to raise.
      if (clipped && (x * 7 + y * 3) % 11 == 0) p = {2.0f, 0.3f + 0.5f * t, 1.5f * t};
      for (std::size_t c = 0; c < 3; ++c) image->row(c, y)[x] = p[c];
    }
  }
  photo.image.pixels = decode::PixelStore(std::move(*image));
  photo.image.width = w;
  photo.image.height = h;
  return photo;
}

std::vector<Rgb> values_of(const decode::PixelStore& store) {
  std::vector<Rgb> out(store.pixel_count());
  // pixel_at takes overrides into account, so a store that sits on the recovered buffer still
  // yields its developed light here.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = store.pixel_at(i);
  return out;
}

TEST(FinishHighlightRecovery, KeepsTheDevelopedLightBesideTheRecoveredBuffer) {
  // 67 pixels a row: the rows' bits share 64-bit words.
  DevelopedPhoto photo = photo_of(67, 23, true);
  // Copied out before the move below, as the finished photo's own pixels are what is being tested.
  const std::vector<Rgb> developed = values_of(photo.image.pixels);
  auto finished = finish_highlight_recovery(std::move(photo), nullptr);
  ASSERT_TRUE(finished.has_value()) << finished.error().message;
  const auto companion = finished->image.recovered->get();
  ASSERT_NE(companion, nullptr);

  const decode::OverridePixels* overrides = finished->image.pixels.overrides();
  ASSERT_NE(overrides, nullptr);
  // One buffer serves both photos; the developed light survives only through the overrides checked
  // below.
  EXPECT_EQ(overrides->buffer, *companion->image.pixels.shared_buffer());

  const std::vector<Rgb> kept = values_of(finished->image.pixels);
  const std::vector<Rgb> recovered = values_of(companion->image.pixels);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < developed.size(); ++i) {
    ASSERT_TRUE(same_bits(kept[i], developed[i])) << i;
    // The gains must repeat those set in photo_of, because the photo that held them has been moved
    // from.
    const auto rebuilt = reconstruct_clipped_pixel(developed[i], clip_levels({2.0f, 1.0f, 1.5f}));
    const Rgb want = rebuilt ? *rebuilt : developed[i];
    ASSERT_TRUE(same_bits(recovered[i], want)) << i;
    changed += !same_bits(want, developed[i]);
  }
  EXPECT_GT(changed, 0u);
  // Only pixels whose bits really change are stored. A pixel that was examined but came back
  // identical costs no override.
  EXPECT_EQ(overrides->values.size(), changed);

  // Reconstruction of the finished photo starts again from the developed light.
  auto again = recover_highlight_light(*finished, nullptr);
  // Starting from the shared buffer instead would raise pixels that were already raised, and the
  // comparison below would fail.
  ASSERT_TRUE(again.has_value());
  const std::vector<Rgb> twice = values_of(again->image.pixels);
  for (std::size_t i = 0; i < twice.size(); ++i) ASSERT_TRUE(same_bits(twice[i], recovered[i]));

  // A finished photo is returned as it is.
  const Rgb* stored = finished->image.pixels.overrides()->values.data();
  auto unchanged = finish_highlight_recovery(std::move(*finished), nullptr);
  ASSERT_TRUE(unchanged.has_value());
  // The same address, not just equal values, shows that the second call passed the stored
  // overrides through without rebuilding them.
  EXPECT_EQ(unchanged->image.pixels.overrides()->values.data(), stored);
  EXPECT_EQ(unchanged->image.recovered->get(), companion);
}

TEST(FinishHighlightRecovery, NothingAboveAQuarterSharesOneBuffer) {
  DevelopedPhoto photo = photo_of(40, 10, false);
  const std::vector<Rgb> developed = values_of(photo.image.pixels);
  auto finished = finish_highlight_recovery(std::move(photo), nullptr);
  ASSERT_TRUE(finished.has_value());
  // With no pixel changed there is nothing to override, so both photos can point at the same
  // buffer as it is.
  EXPECT_TRUE(finished->image.pixels.is_shared());
  const auto companion = finished->image.recovered->get();
  ASSERT_NE(companion, nullptr);
  EXPECT_EQ(*finished->image.pixels.shared_buffer(), *companion->image.pixels.shared_buffer());
  const std::vector<Rgb> kept = values_of(finished->image.pixels);
  for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_TRUE(same_bits(kept[i], developed[i]));
}

TEST(FinishHighlightRecovery, CancelledBeforeTheCallIsSuperseded) {
  base::CancelFlag cancel;
  cancel.cancel();
  auto finished = finish_highlight_recovery(photo_of(8, 8, true), &cancel);
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().message, "Render superseded");
  EXPECT_EQ(finished.error().kind, base::ErrorKind::kCancelled);

  // take_recovered_light leaves the cell empty on failure.
  const DevelopedPhoto photo = photo_of(8, 8, true);
  // The photo is const, yet its cell can be filled. A cancelled attempt must leave the cell empty
  // so that the later call without a flag can still succeed and fill it.
  ASSERT_FALSE(take_recovered_light(photo, &cancel).has_value());
  EXPECT_EQ(photo.image.recovered->get(), nullptr);
  ASSERT_TRUE(take_recovered_light(photo, nullptr).has_value());
  EXPECT_NE(photo.image.recovered->get(), nullptr);
}

TEST(FinishHighlightRecovery, ZeroWhiteBalanceIsAThousandth) {
  DevelopedPhoto photo = photo_of(4, 1, false);
  // The levels become 0.001, so a pixel such as {0.08, 0.04, 0.06} is far above clipping in every
  // channel, and green and blue climb towards red.
  photo.description.gains = {0.0f, 0.0f, 0.0f};
  // Every channel above 0.00025 is above a quarter of its level: pixels move.
  auto finished = finish_highlight_recovery(std::move(photo), nullptr);
  ASSERT_TRUE(finished.has_value());
  ASSERT_NE(finished->image.pixels.overrides(), nullptr);
}

TEST(TakeRecoveredLight, RenderedPhotoGetsACopyAndOneWinnerAcrossThreads) {
  DevelopedPhoto photo = photo_of(16, 16, true);
  // A rendered photo skips reconstruction: its pixels at the clip level must come back unchanged.
  photo.description.rendered = true;
  const std::vector<Rgb> developed = values_of(photo.image.pixels);
  std::vector<std::shared_ptr<const DevelopedPhoto>> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own element of a vector that is already full size, so no lock is
    // needed, and the joins come before the first read.
    threads.emplace_back([&, i] { seen[i] = *take_recovered_light(photo, nullptr); });
  }
  for (auto& t : threads) t.join();
  // Pointer equality: whichever thread fills the cell first, all callers receive that one
  // companion.
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  const std::vector<Rgb> copy = values_of(seen[0]->image.pixels);
  for (std::size_t i = 0; i < copy.size(); ++i) ASSERT_TRUE(same_bits(copy[i], developed[i]));
}

TEST(FinishHighlightRecovery, RenderedPhotoSharesItsPixelsWithTheCompanion) {
  DevelopedPhoto photo = photo_of(16, 16, true);
  photo.description.rendered = true;
  auto finished = highlight_recovery_hook()(std::move(photo), nullptr);
  ASSERT_TRUE(finished.has_value());
  ASSERT_TRUE(finished->image.pixels.is_shared());
  EXPECT_EQ(*finished->image.pixels.shared_buffer(),
            *finished->image.recovered->get()->image.pixels.shared_buffer());
}

}  // namespace
}  // namespace trevanoke::engine

namespace trevanoke::engine {
namespace {

// The decode cache stores what highlight recovery leaves: the developed light and the companion
// read back bit for bit.
TEST(FinishHighlightRecovery, DecodeCacheKeepsBothVersions) {
  // The process id keeps test runs that overlap from deleting each other's folder; a leftover with
  // the same id is cleared first.
  const auto folder =
      std::filesystem::temp_directory_path() / ("pelquora-recovery-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  const decode::DecodeCache cache(folder, "test-build", 1u << 30);
  DevelopedPhoto photo = photo_of(67, 23, true);
  // Reading the cache needs the description, and the photo is moved away on the next line.
  const decode::PhotoDescription description = photo.description;
  auto finished = highlight_recovery_hook()(std::move(photo), nullptr);
  ASSERT_TRUE(finished.has_value());
  ASSERT_TRUE(decode::write_decode_cache(cache, "key", *finished).has_value());
  const auto read = decode::read_decode_cache(cache, "key", description);
  ASSERT_TRUE(read.has_value());
  const auto want_developed = values_of(finished->image.pixels);
  const auto want_recovered = values_of(finished->image.recovered->get()->image.pixels);
  const auto got_developed = values_of(read->image.pixels);
  const auto got_recovered = values_of(read->image.recovered->get()->image.pixels);
  ASSERT_EQ(got_developed.size(), want_developed.size());
  for (std::size_t i = 0; i < want_developed.size(); ++i) {
    ASSERT_TRUE(same_bits(got_developed[i], want_developed[i])) << i;
    ASSERT_TRUE(same_bits(got_recovered[i], want_recovered[i])) << i;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace trevanoke::engine
