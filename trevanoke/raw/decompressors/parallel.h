// The decompressors' use of the shared data-parallel pool (oneTBB): its thread count and a
// parallel loop over indices whose first error, in index order, is the result, with early stop.
#pragma once

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>

#include "trevanoke/base/cancel.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// Threads of the pool the caller runs in (a tbb::task_arena narrows it).
inline std::size_t pool_threads() {
  const int n = tbb::this_task_arena::max_concurrency();
  return n < 1 ? 1 : static_cast<std::size_t>(n);
}

// Runs fn(i) for i in [0, n) on the pool; fn returns std::expected<void, RawError>. Once a task
// fails the others stop at their next index; the error of the lowest failing index is returned.
template <class Fn>
std::expected<void, RawError> parallel_for_each_index(std::size_t n, Fn&& fn, std::size_t grain = 1) {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::optional<std::pair<std::size_t, RawError>> first;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      if (stop.load(std::memory_order_relaxed)) return;
      auto st = fn(i);
      if (!st) {
        std::lock_guard<std::mutex> lock(mu);
        if (!first || i < first->first) first.emplace(i, std::move(st).error());
        stop.store(true, std::memory_order_relaxed);
        return;
      }
    }
  });
  if (first) return std::unexpected(std::move(first->second));
  return {};
}

}  // namespace trevanoke::raw
