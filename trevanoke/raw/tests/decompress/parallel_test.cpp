#include "trevanoke/raw/decompressors/parallel.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace trevanoke::raw {
namespace {

RawError error_at(std::size_t i) {
  return RawError::corrupt("index " + std::to_string(i));
}

TEST(ParallelForEachIndex, TheLowestFailingIndexWinsEvenWhenItStartsLast) {
  // Index 0 holds back until the last index has failed; index 1, after it in the same thread's
  // range, still has to run and its failure is the one a serial run would report.
  for (int threads : {1, 2, 4}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      constexpr std::size_t kCount = 8;
      std::atomic<bool> last_failed{false};
      auto st =
          parallel_for_each_index(kCount, [&](std::size_t i) -> std::expected<void, RawError> {
            if (i == 0) {
              for (int k = 0; k < 200 && !last_failed.load(); ++k) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
              return {};
            }
            if (i == 1 || i == kCount - 1) {
              if (i == kCount - 1) last_failed.store(true);
              return std::unexpected(error_at(i));
            }
            return {};
          });
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, "index 1") << threads << " threads";
    });
  }
}

TEST(ParallelForEachIndex, RunsEveryIndexOnceWhenNothingFails) {
  tbb::task_arena arena(3);
  arena.execute([] {
    std::vector<std::atomic<int>> seen(1000);
    auto st = parallel_for_each_index(
        seen.size(),
        [&](std::size_t i) -> std::expected<void, RawError> {
          seen[i].fetch_add(1);
          return {};
        },
        16);
    ASSERT_TRUE(st);
    for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
  });
}

}  // namespace
}  // namespace trevanoke::raw
