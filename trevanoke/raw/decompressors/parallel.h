// The decompressors' use of the shared data-parallel pool: its thread count and a parallel loop
// over indices whose first error, in index order, is the result, with early stop.
#pragma once

#include <tbb/task_arena.h>

#include <cstddef>
#include <expected>
#include <utility>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/pool.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// Threads of the pool the caller runs in (a tbb::task_arena narrows it).
inline std::size_t pool_threads() {
  const int n = tbb::this_task_arena::max_concurrency();
  return n < 1 ? 1 : static_cast<std::size_t>(n);
}

// Runs fn(i) for i in [0, n) on pool_threads() threads; fn returns std::expected<void, RawError>.
// Indices above a failed one stop; the error of the lowest failing index is returned, as a
// serial run in index order would give it.
template <class Fn>
std::expected<void, RawError> parallel_for_each_index(std::size_t n, Fn&& fn,
                                                      std::size_t grain = 1) {
  base::PoolOptions<RawError> options;
  options.threads = pool_threads();
  options.order = base::ErrorOrder::kByIndex;
  options.grain = grain;
  return base::parallel_for(n, std::forward<Fn>(fn), options);
}

}  // namespace trevanoke::raw
