#include "trevanoke/base/pool.h"

#include <map>
#include <thread>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace trevanoke::base {
namespace {

std::atomic<std::size_t> g_default_threads{0};

// One arena per thread count, made on first use and kept for the life of the process (arenas may
// be entered from several threads at once). Never destroyed, so no arena outlives TBB's own
// globals at exit.
tbb::task_arena& arena_for(std::size_t threads) {
  static std::mutex* mutex = new std::mutex;
  static auto* arenas = new std::map<std::size_t, std::unique_ptr<tbb::task_arena>>;
  std::lock_guard lock(*mutex);
  auto& slot = (*arenas)[threads];
  if (!slot) {
    const int concurrency = threads > 4096 ? 4096 : static_cast<int>(threads);
    slot = std::make_unique<tbb::task_arena>(concurrency);
  }
  return *slot;
}

}  // namespace

std::size_t hardware_thread_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

std::size_t default_thread_count() {
  const std::size_t n = g_default_threads.load(std::memory_order_relaxed);
  return n == 0 ? hardware_thread_count() : n;
}

void set_default_thread_count(std::size_t threads) {
  g_default_threads.store(threads, std::memory_order_relaxed);
}

namespace pool_detail {

std::size_t resolve_threads(std::size_t threads) {
  return threads == 0 ? default_thread_count() : threads;
}

namespace {
// How many pool tasks the thread is running now (tasks nest when a task runs a pool run).
thread_local std::size_t tasks_running = 0;
}  // namespace

void run_ranges(std::size_t threads, std::size_t count, std::size_t grain,
                const std::function<void(std::size_t, std::size_t)>& body) {
  tbb::task_arena& arena = arena_for(threads);
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        ++tasks_running;
                        struct Leave {
                          ~Leave() { --tasks_running; }
                        } leave;
                        body(r.begin(), r.end());
                      });
  });
}

}  // namespace pool_detail

bool on_pool_worker() {
  return pool_detail::tasks_running > 0;
}
}  // namespace trevanoke::base
