#include "app/app_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace pelquora::app {
namespace {

ThumbnailCache::Bytes bytes(uint8_t b) {
  return std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{b});
}

// A run's revisions start above all an earlier run reached, so an image URL of a restarted
// application never names the render of an earlier run, and stay exact in the page's numbers.
TEST(EditRevision, EachRunStartsAboveTheRevisionsOfEarlierRuns) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const std::chrono::nanoseconds start = seconds(1'766'000'000);  // a run in December 2025
  EXPECT_GE(first_edit_revision(start + seconds(1)) - first_edit_revision(start),
            uint64_t{1} << 22);
  // Restarted within the same second: above the revisions a run can reach in that time.
  EXPECT_GE(first_edit_revision(start + milliseconds(300)) - first_edit_revision(start),
            (uint64_t{1} << 22) * 3 / 10);
  EXPECT_GT(first_edit_revision(start), 1u);
  EXPECT_LT(first_edit_revision(seconds(3'800'000'000)), uint64_t{1} << 53);  // 2090
  AppState state;
  EXPECT_GE(state.library.edit_revision.load(), first_edit_revision(start));
}

TEST(ThumbnailCache, EvictsExactlyTheOldestAtTheLimit) {
  ThumbnailCache cache;
  for (uint32_t i = 0; i < ThumbnailCache::kLimit; ++i)
    cache.insert({"p" + std::to_string(i), 2, 1, 420}, bytes(1));
  ASSERT_EQ(cache.size(), 2500u);
  cache.insert({"new", 2, 1, 420}, bytes(2));
  EXPECT_EQ(cache.size(), 2500u);
  EXPECT_EQ(cache.find({"p0", 2, 1, 420}), nullptr);
  EXPECT_NE(cache.find({"p1", 2, 1, 420}), nullptr);
  EXPECT_NE(cache.find({"new", 2, 1, 420}), nullptr);
}

TEST(ThumbnailCache, ReplacingAKeyEvictsNothing) {
  ThumbnailCache cache(2);
  cache.insert({"a", 2, 1, 420}, bytes(1));
  cache.insert({"b", 2, 1, 420}, bytes(1));
  cache.insert({"a", 2, 1, 420}, bytes(7));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ((*cache.find({"a", 2, 1, 420}))[0], 7);
  EXPECT_NE(cache.find({"b", 2, 1, 420}), nullptr);
  // Every part of the key counts: another size is another entry.
  EXPECT_EQ(cache.find({"a", 2, 1, 240}), nullptr);
}

TEST(ThumbnailCache, RemovePhotoDropsEverySizeOfIt) {
  ThumbnailCache cache;
  cache.insert({"a", 2, 1, 420}, bytes(1));
  cache.insert({"a", 2, 1, 240}, bytes(1));
  cache.insert({"b", 2, 1, 420}, bytes(1));
  cache.remove_photo("a");
  EXPECT_EQ(cache.size(), 1u);
  // The queue lost the entries too: filling up to the limit evicts "b" first, not a ghost.
  ThumbnailCache small(2);
  small.insert({"a", 2, 1, 420}, bytes(1));
  small.insert({"b", 2, 1, 420}, bytes(1));
  small.remove_photo("a");
  small.insert({"c", 2, 1, 420}, bytes(1));
  small.insert({"d", 2, 1, 420}, bytes(1));
  EXPECT_EQ(small.find({"b", 2, 1, 420}), nullptr);
  EXPECT_NE(small.find({"c", 2, 1, 420}), nullptr);
}

TEST(RenderLimiter, OneMoreThanTheLimitWaitsUntilAPermitIsReleased) {
  AppState state;
  std::vector<RenderLimiter::Permit> held;
  const uint64_t limit = thumbnail_render_limit();
  EXPECT_GE(limit, 6u);
  for (uint64_t i = 0; i < limit; ++i) held.push_back(state.thumbnails.thumbnail_permits.acquire());
  EXPECT_EQ(state.thumbnails.thumbnail_permits.in_use(), limit);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto p = state.thumbnails.thumbnail_permits.acquire();
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());  // never true before a release
  held.pop_back();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(state.thumbnails.thumbnail_permits.in_use(), limit - 1);
  EXPECT_EQ(state.thumbnails.preview_permits.limit(), 2u);
}

TEST(PathLocks, OneLockPerPath) {
  PathLocks locks;
  auto a1 = locks.lock_for("/p/a.cr2");
  auto a2 = locks.lock_for("/p/a.cr2");
  auto b = locks.lock_for("/p/A.cr2");
  EXPECT_EQ(a1, a2);
  EXPECT_NE(a1, b);
}

TEST(AppState, CountersStartAtTheirFirstValuesAndResourceDirIsSetOnce) {
  AppState state;
  EXPECT_EQ(state.library.folder_generation.fetch_add(1), 1u);  // the first opened folder gets 2
  EXPECT_LE(state.library.edit_revision.load(), first_edit_revision_now());
  EXPECT_EQ(state.jobs.publish_sequence.load(), 1u);
  EXPECT_FALSE(state.engine.resource_dir());
  state.engine.set_resource_dir_once("/opt/a");
  state.engine.set_resource_dir_once("/opt/b");
  EXPECT_EQ(*state.engine.resource_dir(), "/opt/a");
}

}  // namespace
}  // namespace pelquora::app
