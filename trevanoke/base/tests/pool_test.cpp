#include "trevanoke/base/pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "trevanoke/base/background_thread.h"

namespace trevanoke::base {
namespace {

// A component's own error type, to show the pool is not tied to base::Error.
struct DecodeError {
  int code;
  std::string text;
};

// Waits until the run asks this task to stop. The deadline only keeps a broken stop from hanging
// the test; reaching it is a failure.
bool wait_for_stop(const PoolStop& stop) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!stop.stop_requested()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Tracks how many tasks run at the same moment.
struct Concurrency {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void enter() {
    const int n = now.fetch_add(1) + 1;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
    // Long enough that other threads get to enter while this task runs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    while (std::chrono::steady_clock::now() < until) {
    }
  }
  void leave() { now.fetch_sub(1); }
};

TEST(Pool, MapGivesResultsInIndexOrderForEveryThreadCount) {
  for (std::size_t threads : {1u, 2u, 5u, 16u}) {
    PoolOptions<Error> options;
    options.threads = threads;
    auto r = parallel_map(
        10'000, [](std::size_t i) -> Result<std::string> { return std::to_string(i * 3); },
        options);
    ASSERT_TRUE(r.has_value()) << threads;
    ASSERT_EQ(r->size(), 10'000u);
    for (std::size_t i = 0; i < r->size(); ++i) ASSERT_EQ((*r)[i], std::to_string(i * 3));
  }
}

TEST(Pool, MapTakesMoveOnlyAndInfallibleResults) {
  auto owned = parallel_map(100, [](std::size_t i) -> Result<std::unique_ptr<int>> {
    return std::make_unique<int>(static_cast<int>(i));
  });
  ASSERT_TRUE(owned.has_value());
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(*(*owned)[i], static_cast<int>(i));

  // Plain values (work that cannot fail) and bool, whose vector packs bits.
  auto flags = parallel_map(1000, [](std::size_t i) { return i % 3 == 0; });
  ASSERT_TRUE(flags.has_value());
  for (std::size_t i = 0; i < 1000; ++i) EXPECT_EQ((*flags)[i], i % 3 == 0);

  auto none = parallel_map(0, [](std::size_t) { return 1; });
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(Pool, OneThreadRunsSeriallyInOrderOnTheCallingThread) {
  std::vector<std::size_t> order;
  std::vector<std::thread::id> ids;
  PoolOptions<Error> options;
  options.threads = 1;
  auto r = parallel_for(
      50,
      [&](std::size_t i) -> Status {
        order.push_back(i);  // unsynchronised on purpose: only one thread may run tasks
        ids.push_back(std::this_thread::get_id());
        return {};
      },
      options);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(order.size(), 50u);
  for (std::size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(order[i], i);
    EXPECT_EQ(ids[i], std::this_thread::get_id());
  }

  // A failure ends the serial run at once: nothing after it starts.
  order.clear();
  auto failed = parallel_for(
      50,
      [&](std::size_t i) -> Status {
        order.push_back(i);
        if (i == 7) return fail(ErrorKind::kCorrupt, "Bad strip 7");
        return {};
      },
      options);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Bad strip 7");
  EXPECT_EQ(order.size(), 8u);
}

TEST(Pool, ByIndexReportsTheLowestFailedIndexAsASerialRunWould) {
  // Several failures; the lowest one must win on every run, whichever finishes first, and every
  // index below it must still have run.
  for (int round = 0; round < 20; ++round) {
    std::vector<std::atomic<bool>> ran(4000);
    PoolOptions<DecodeError> options;
    options.threads = 8;
    options.order = ErrorOrder::kByIndex;
    auto r = parallel_map(
        4000,
        [&](std::size_t i) -> std::expected<int, DecodeError> {
          ran[i] = true;
          if (i == 3100 || i == 1500 || i == 2999) {
            return std::unexpected(DecodeError{static_cast<int>(i), "tile"});
          }
          return static_cast<int>(i);
        },
        options);
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().code, 1500) << "round " << round;
    for (std::size_t i = 0; i <= 1500; ++i) ASSERT_TRUE(ran[i]) << i;
  }
}

TEST(Pool, ByIndexStopsTasksAboveTheFailureOnly) {
  // Index 0 and 1 wait until they are told to stop, which must never happen for them: they are
  // below the failure. Tasks above it wait for the stop, which must come.
  std::atomic<int> stopped_above{0};
  std::atomic<bool> below_saw_stop{false};
  std::atomic<int> started{0};
  PoolOptions<Error> options;
  options.threads = 4;
  options.order = ErrorOrder::kByIndex;
  auto r = parallel_for(
      64,
      [&](std::size_t i, const PoolStop& stop) -> Status {
        started.fetch_add(1);
        if (i == 2) return fail(ErrorKind::kCorrupt, "Row 2");
        if (i < 2) {
          if (stop.stop_requested()) below_saw_stop = true;
          return {};
        }
        if (wait_for_stop(stop)) stopped_above.fetch_add(1);
        return {};
      },
      options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Row 2");
  EXPECT_FALSE(below_saw_stop);
  // Indices 0 to 2 ran; every task above them that started saw the stop, and each of the other
  // three threads had at most one such task in flight.
  EXPECT_EQ(stopped_above.load(), started.load() - 3);
  EXPECT_LE(started.load(), 3 + 3);
}

TEST(Pool, FirstToHappenStopsEveryOtherTask) {
  std::atomic<int> started{0};
  std::atomic<int> missed_stop{0};
  PoolOptions<Error> options;
  options.threads = 4;
  options.order = ErrorOrder::kFirstToHappen;
  auto r = parallel_for(
      100'000,
      [&](std::size_t i, const PoolStop& stop) -> Status {
        started.fetch_add(1);
        if (i == 0) return fail(ErrorKind::kCorrupt, "Stripe 0");
        if (!wait_for_stop(stop)) missed_stop.fetch_add(1);
        return {};
      },
      options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Stripe 0");
  EXPECT_EQ(missed_stop.load(), 0);
  // Each thread had at most one task in flight when the stop came, and none started after.
  EXPECT_LE(started.load(), 4);
}

TEST(Pool, FirstToHappenReportsOneOfTheFailures) {
  PoolOptions<Error> options;
  options.threads = 6;
  options.order = ErrorOrder::kFirstToHappen;
  auto r = parallel_for(
      1000,
      [&](std::size_t i) -> Status {
        if (i % 100 == 99) return fail(ErrorKind::kCorrupt, "Block " + std::to_string(i));
        return {};
      },
      options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kCorrupt);
  const std::string& m = r.error().message;
  ASSERT_EQ(m.rfind("Block ", 0), 0u);
  EXPECT_EQ(std::stoi(m.substr(6)) % 100, 99);
}

TEST(Pool, CancelBeforeTheRunStartsNothing) {
  CancelFlag flag;
  flag.cancel();
  std::atomic<int> calls{0};
  for (std::size_t threads : {1u, 4u}) {
    PoolOptions<DecodeError> options;
    options.threads = threads;
    options.cancel = Cancellation<DecodeError>{flag, DecodeError{-1, "Decoding cancelled"}};
    auto r = parallel_map(
        100,
        [&](std::size_t) -> std::expected<int, DecodeError> {
          calls.fetch_add(1);
          return 1;
        },
        options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "Decoding cancelled");
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(Pool, CancelDuringTheRunStopsWithTheCallersError) {
  // Serial: the task that sets the flag finishes, and nothing after it starts.
  {
    CancelFlag flag;
    std::vector<std::size_t> ran;
    PoolOptions<Error> options;
    options.threads = 1;
    options.cancel = Cancellation<Error>{flag, Error(ErrorKind::kCancelled, "Render superseded")};
    auto r = parallel_for(
        20,
        [&](std::size_t i) {
          ran.push_back(i);
          if (i == 4) flag.cancel();
        },
        options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::kCancelled);
    EXPECT_EQ(r.error().message, "Render superseded");
    EXPECT_EQ(ran.size(), 5u);
  }
  // Parallel: tasks waiting on the stop see the cancel, under both orders.
  for (ErrorOrder order : {ErrorOrder::kByIndex, ErrorOrder::kFirstToHappen}) {
    CancelFlag flag;
    std::atomic<int> missed_stop{0};
    std::atomic<int> started{0};
    PoolOptions<Error> options;
    options.threads = 4;
    options.order = order;
    options.cancel = Cancellation<Error>{flag, Error(ErrorKind::kCancelled, "Decoding cancelled")};
    auto r = parallel_for(
        10'000,
        [&](std::size_t i, const PoolStop& stop) {
          started.fetch_add(1);
          if (i == 0) {
            flag.cancel();
            return;
          }
          if (!wait_for_stop(stop)) missed_stop.fetch_add(1);
        },
        options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Decoding cancelled");
    EXPECT_EQ(missed_stop.load(), 0);
    EXPECT_LE(started.load(), 4);
  }
}

TEST(Pool, ByIndexPrefersALowerFailureOverALaterCancel) {
  CancelFlag flag;
  PoolOptions<Error> options;
  options.threads = 4;
  options.order = ErrorOrder::kByIndex;
  options.cancel = Cancellation<Error>{flag, Error(ErrorKind::kCancelled, "Decoding cancelled")};
  std::atomic<bool> failed{false};
  auto r = parallel_for(
      64,
      [&](std::size_t i, const PoolStop& stop) -> Status {
        if (i == 0) {
          failed = true;
          return fail(ErrorKind::kCorrupt, "Row 0");
        }
        // Cancel only after index 0 has failed, from a task above it.
        while (!failed) std::this_thread::yield();
        flag.cancel();
        return {};
      },
      options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Row 0");
}

TEST(Pool, ChunksCoverTheBufferInBandsWithAShorterLast) {
  constexpr std::size_t kWidth = 7;
  constexpr std::size_t kRows = 10;
  constexpr std::size_t kBandRows = 3;
  for (std::size_t threads : {1u, 3u}) {
    std::vector<int> image(kWidth * kRows, -1);
    std::vector<std::size_t> sizes(chunk_count(image.size(), kBandRows * kWidth));
    PoolOptions<Error> options;
    options.threads = threads;
    auto r = parallel_chunks(
        std::span<int>(image), kBandRows * kWidth,
        [&](std::size_t band, std::span<int> rows) -> Status {
          sizes[band] = rows.size();
          // The band must start at its own rows.
          if (rows.data() != image.data() + band * kBandRows * kWidth) {
            return fail(ErrorKind::kOther, "Band in the wrong place");
          }
          for (int& v : rows) {
            if (v != -1) return fail(ErrorKind::kOther, "Sample written twice");
            v = static_cast<int>(band);
          }
          return {};
        },
        options);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(sizes, (std::vector<std::size_t>{21, 21, 21, 7}));
    for (std::size_t i = 0; i < image.size(); ++i) {
      EXPECT_EQ(image[i], static_cast<int>(i / (kBandRows * kWidth))) << i;
    }
  }

  // An empty buffer has no chunks; a chunk size of 0 is the whole buffer as one chunk.
  std::vector<float> empty;
  int calls = 0;
  EXPECT_TRUE(parallel_chunks(std::span<float>(empty), 4, [&](std::size_t, std::span<float>) {
                ++calls;
              }).has_value());
  EXPECT_EQ(calls, 0);
  std::vector<float> five(5);
  EXPECT_TRUE(parallel_chunks(std::span<float>(five), 0, [&](std::size_t k, std::span<float> c) {
                ++calls;
                EXPECT_EQ(k, 0u);
                EXPECT_EQ(c.size(), 5u);
              }).has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(chunk_count(10, 5), 2u);
  EXPECT_EQ(chunk_count(11, 5), 3u);
  EXPECT_EQ(chunk_count(0, 5), 0u);
}

TEST(Pool, ChunkFailureIsReportedByBandIndex) {
  std::vector<uint16_t> data(1000);
  PoolOptions<DecodeError> options;
  options.threads = 4;
  auto r = parallel_chunks(
      std::span<uint16_t>(data), 64,
      [&](std::size_t k, std::span<uint16_t>) -> std::expected<void, DecodeError> {
        if (k == 9 || k == 13) return std::unexpected(DecodeError{static_cast<int>(k), "strip"});
        return {};
      },
      options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, 9);
}

TEST(Pool, NeverRunsMoreTasksAtOnceThanItsThreads) {
  for (std::size_t threads : {2u, 3u}) {
    Concurrency c;
    PoolOptions<Error> options;
    options.threads = threads;
    ASSERT_TRUE(parallel_for(
                    200,
                    [&](std::size_t) {
                      c.enter();
                      c.leave();
                    },
                    options)
                    .has_value());
    EXPECT_LE(c.most.load(), static_cast<int>(threads));
  }
}

TEST(Pool, DefaultThreadCountIsConfigurable) {
  EXPECT_EQ(default_thread_count(), hardware_thread_count());
  EXPECT_GE(hardware_thread_count(), 1u);
  set_default_thread_count(2);
  EXPECT_EQ(default_thread_count(), 2u);
  Concurrency c;
  ASSERT_TRUE(parallel_for(100, [&](std::size_t) {
                c.enter();
                c.leave();
              }).has_value());
  EXPECT_LE(c.most.load(), 2);

  set_default_thread_count(1);
  std::vector<std::size_t> order;  // serial: no lock needed
  ASSERT_TRUE(parallel_for(10, [&](std::size_t i) { order.push_back(i); }).has_value());
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  set_default_thread_count(0);
  EXPECT_EQ(default_thread_count(), hardware_thread_count());
}

TEST(Pool, TasksMayRunNestedRuns) {
  PoolOptions<Error> outer;
  outer.threads = 3;
  auto r = parallel_map(
      8,
      [](std::size_t i) -> Result<std::size_t> {
        PoolOptions<Error> inner;
        inner.threads = 2;
        TREVANOKE_ASSIGN_OR_RETURN(auto parts,
                                   parallel_map(
                                       100, [i](std::size_t j) { return i * 100 + j; }, inner));
        std::size_t sum = 0;
        for (std::size_t v : parts) sum += v;
        return sum;
      },
      outer);
  ASSERT_TRUE(r.has_value());
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ((*r)[i], i * 100 * 100 + 4950);
}

// Background work gives way to interactive renders. The pause limit is set long for the tests
// that must see a pause end only when the render ends.
class PoolPriority : public ::testing::Test {
 protected:
  void TearDown() override { set_background_pause_limit(std::chrono::milliseconds(250)); }

  // Waits until `n` background threads wait for the interactive renders; the deadline only keeps
  // a broken pause from hanging the test.
  static bool wait_for_paused(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (background_threads_paused() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

TEST_F(PoolPriority, BackgroundWorkWaitsWhileAnInteractiveRenderIsInFlightAndResumesAfter) {
  set_background_pause_limit(std::chrono::hours(1));
  // Serially on the background thread, and on the pool's workers too.
  for (std::size_t threads : {1u, 4u}) {
    std::atomic<int> ran{0};
    auto interactive = std::make_unique<InteractiveWork>();
    std::thread background([&] {
      BackgroundWork scope;
      PoolOptions<Error> options;
      options.threads = threads;
      EXPECT_TRUE(parallel_for(
          8, [&](std::size_t) { ++ran; }, options));
    });
    EXPECT_TRUE(wait_for_paused(1)) << threads;
    EXPECT_EQ(ran.load(), 0) << threads;
    // A second render in flight keeps it waiting until both end.
    auto second = std::make_unique<InteractiveWork>();
    interactive.reset();
    EXPECT_GE(background_threads_paused(), 1u) << threads;
    EXPECT_EQ(ran.load(), 0) << threads;
    second.reset();
    background.join();
    EXPECT_EQ(ran.load(), 8) << threads;
    EXPECT_EQ(background_threads_paused(), 0u) << threads;
  }

  // Work outside a BackgroundWork never waits for the renders.
  InteractiveWork render;
  std::atomic<int> ran{0};
  PoolOptions<Error> options;
  options.threads = 4;
  EXPECT_TRUE(parallel_for(
      8, [&](std::size_t) { ++ran; }, options));
  EXPECT_EQ(ran.load(), 8);
}

// A render that waits for something the background thread holds only delays it: the thread
// goes on after the pause limit even while renders stay in flight.
TEST_F(PoolPriority, ABackgroundPauseEndsAtItsLimit) {
  set_background_pause_limit(std::chrono::milliseconds(1));
  InteractiveWork interactive;
  std::atomic<int> ran{0};
  std::thread background([&] {
    BackgroundWork scope;
    PoolOptions<Error> options;
    options.threads = 1;
    EXPECT_TRUE(parallel_for(
        3, [&](std::size_t) { ++ran; }, options));
  });
  background.join();
  EXPECT_EQ(ran.load(), 3);
}

// The tasks of a background thread's runs, on whichever thread they run and in runs nested in
// them, are background work; the tasks of other runs, on the same worker threads after them, are
// not.
TEST_F(PoolPriority, ABackgroundRunsTasksAreBackgroundOnEveryThread) {
  std::atomic<int> foreground{0};
  std::atomic<int> tasks{0};
  auto count = [&] {
    ++tasks;
    if (!on_background_thread()) ++foreground;
  };
  std::thread background([&] {
    BackgroundWork scope;
    PoolOptions<Error> options;
    options.threads = 4;
    EXPECT_TRUE(parallel_for(
        64,
        [&](std::size_t) {
          count();
          PoolOptions<Error> inner;
          inner.threads = 2;
          EXPECT_TRUE(parallel_for(
              4, [&](std::size_t) { count(); }, inner));
        },
        options));
  });
  background.join();
  EXPECT_EQ(tasks.load(), 64 * 5);
  EXPECT_EQ(foreground.load(), 0);

  EXPECT_FALSE(on_background_thread());
  std::atomic<int> marked{0};
  PoolOptions<Error> options;
  options.threads = 4;
  EXPECT_TRUE(parallel_for(
      256,
      [&](std::size_t) {
        if (on_background_thread()) ++marked;
      },
      options));
  EXPECT_EQ(marked.load(), 0);
}

// Work held to a few threads: its runs, those nested in their tasks and those asking for more
// threads than the bound, run on at most that many threads, each of which works under the bound;
// with one they run on the caller. Outside, runs spread again.
TEST(PoolBound, RunsHeldToAFewThreadsStayOnThem) {
  for (const std::size_t bound : {1u, 3u}) {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::set<std::size_t> bounds, counts;
    const auto note = [&] {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
      bounds.insert(thread_bound());
      counts.insert(default_thread_count());
    };
    run_with_threads(bound, [&] {
      PoolOptions<Error> wide;
      wide.threads = 16;
      EXPECT_TRUE(parallel_for(
          256,
          [&](std::size_t) {
            note();
            // Long enough that the bound's other threads take part.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            EXPECT_TRUE(parallel_for(4, [&](std::size_t) { note(); }));
          },
          wide));
    });
    EXPECT_LE(threads.size(), bound) << bound;
    if (bound == 1) {
      EXPECT_TRUE(threads.contains(std::this_thread::get_id()));
    }
    EXPECT_EQ(bounds, std::set<std::size_t>{bound}) << bound;
    EXPECT_EQ(counts, std::set<std::size_t>{bound}) << bound;
    EXPECT_EQ(thread_bound(), 0u);
  }
  EXPECT_EQ(default_thread_count(), hardware_thread_count());
}

}  // namespace
}  // namespace trevanoke::base
