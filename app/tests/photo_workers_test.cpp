/*
 * Pins down how the photo worker pool sizes itself, thins its progress reports, runs each item
 * once and ends on cancellation or an exception. The pool tests pass a callback that the workers
 * run concurrently, so what it touches is atomic, behind a mutex or recorded through the
 * accumulators. Results are read after the pool call returns, when the callbacks have ended. The
 * processor count is set where a test depends on how many workers run, which keeps it independent
 * of the machine.
 */
#include "app/photo_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <set>
#include <stdexcept>
#include <vector>

#include "trevanoke/base/pool.h"

namespace pelquora::app {
namespace {

TEST(PhotoWorkers, WorkerCount) {
  struct Case {
    std::size_t items;
    unsigned processors;
    std::size_t workers;
  };
  // The smallest of items, processors and 6 wins, and zero processors counts as 4: 100 items on 16
  // processors give 6, while 2 items on 0 give 2.
  const Case cases[] = {{3, 16, 3}, {100, 16, 6}, {100, 0, 4}, {2, 0, 2}, {100, 5, 5}, {0, 8, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(photo_worker_count(c.items, c.processors), c.workers)
        << c.items << " items, " << c.processors << " processors";
  }
}

TEST(PhotoWorkers, ProgressRule) {
  std::vector<uint64_t> reported;
  for (uint64_t done = 1; done <= 40; ++done) {
    if (should_report_photo_progress(done, 40)) reported.push_back(done);
  }
  // With 40 items every eighth count is reported, five in all; with 16, each one is.
  EXPECT_EQ(reported, (std::vector<uint64_t>{8, 16, 24, 32, 40}));
  for (uint64_t done = 1; done <= 16; ++done) EXPECT_TRUE(should_report_photo_progress(done, 16));
}

TEST(PhotoWorkers, EveryItemOnceAndProgressForEach) {
  PhotoWorkAccumulators acc;
  // Guards seen alone; foreground is counted outside this lock and so is atomic.
  std::mutex m;
  std::multiset<std::size_t> seen;
  std::atomic<int> foreground{0};
  std::vector<uint64_t> progress;
  PhotoWorkerOptions options;
  options.processors = 16;
  options.progress = [&](uint64_t done, uint64_t total) {
    EXPECT_EQ(total, 100u);
    progress.push_back(done);  // under the pool's progress lock
  };
  trevanoke::base::CancelFlag cancel;
  auto r = run_parallel_photo_workers(
      100, cancel,
      [&](std::size_t i) {
        // A job's photos are background work, which gives way to the renders the user waits for.
        if (!trevanoke::base::on_background_thread()) ++foreground;
        std::lock_guard lock(m);
        seen.insert(i);
      },
      acc, options);
  ASSERT_TRUE(r);
  // A multiset keeps repeats, so an item run twice would show here.
  EXPECT_EQ(seen.size(), 100u);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(seen.count(i), 1u);
  EXPECT_EQ(acc.done.load(), 100u);
  EXPECT_EQ(foreground.load(), 0);
  EXPECT_FALSE(acc.canceled.load());
  // Told in order: a bar that follows them never steps back.
  std::vector<uint64_t> in_order(100);
  std::iota(in_order.begin(), in_order.end(), uint64_t{1});
  EXPECT_EQ(progress, in_order);
}

TEST(PhotoWorkers, CancelStopsNewPhotosButStartedOnesFinish) {
  PhotoWorkAccumulators acc;
  trevanoke::base::CancelFlag cancel;
  std::atomic<int> started{0};
  PhotoWorkerOptions options;
  options.processors = 6;
  auto r = run_parallel_photo_workers(
      40, cancel,
      [&](std::size_t i) {
        ++started;
        if (i == 4) cancel.cancel();  // during the 5th photo
        acc.record_written("id" + std::to_string(i), WrittenValues{i, 1, 0});
      },
      acc, options);
  // Cancellation is not an error: the call succeeds and the accumulators carry the canceled flag.
  ASSERT_TRUE(r);
  EXPECT_TRUE(acc.canceled.load());
  EXPECT_LT(started.load(), 40);
  // Exactly the photos that were started have been written, and all of them finished.
  EXPECT_EQ(acc.written.size(), static_cast<std::size_t>(started.load()));
  // The number started varies with thread timing, so the totals are compared with it and not with
  // a constant.
  EXPECT_EQ(acc.done.load(), static_cast<uint64_t>(started.load()));
}

TEST(PhotoWorkers, AnAbnormalWorkerFailsThePoolAfterTheOthersFinish) {
  PhotoWorkAccumulators acc;
  trevanoke::base::CancelFlag cancel;
  std::atomic<int> finished{0};
  PhotoWorkerOptions options;
  options.processors = 3;
  auto r = run_parallel_photo_workers(
      30, cancel,
      [&](std::size_t i) {
        // Thrown before the increment, so item 2 is not counted: 30 - 1 = 29.
        if (i == 2) throw std::runtime_error("fault");
        ++finished;
      },
      acc, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "a photo worker ended abnormally");
  EXPECT_EQ(finished.load(), 29);  // the other workers took the remaining photos
}

TEST(PhotoWorkers, NoItemsStartsNoWorker) {
  PhotoWorkAccumulators acc;
  bool ran = false;
  EXPECT_TRUE(run_parallel_photo_workers(
      0, trevanoke::base::CancelFlag(), [&](std::size_t) { ran = true; }, acc));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace pelquora::app
