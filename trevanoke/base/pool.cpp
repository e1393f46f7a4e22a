#include "trevanoke/base/pool.h"

#include <condition_variable>
#include <map>
#include <thread>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "trevanoke/base/background_thread.h"

namespace trevanoke::base {
namespace {

std::atomic<std::size_t> g_default_threads{0};

// One arena per thread count and priority, made on first use and kept for the life of the process
// (arenas may be entered from several threads at once). Never destroyed, so no arena outlives
// TBB's own globals at exit. TBB gives its worker threads to the arenas of normal priority first.
tbb::task_arena& arena_for(std::size_t threads, bool background) {
  // Worker threads to spare: a background task waiting for the interactive renders holds its
  // worker, which the interactive runs then do without. Never destroyed, like the arenas.
  [[maybe_unused]] static auto* spare = new tbb::global_control(
      tbb::global_control::max_allowed_parallelism, 2 * hardware_thread_count());
  static std::mutex* mutex = new std::mutex;
  static auto* arenas =
      new std::map<std::pair<std::size_t, bool>, std::unique_ptr<tbb::task_arena>>;
  std::lock_guard lock(*mutex);
  auto& slot = (*arenas)[{threads, background}];
  if (!slot) {
    const int concurrency = threads > 4096 ? 4096 : static_cast<int>(threads);
    slot = std::make_unique<tbb::task_arena>(
        concurrency, 1,
        background ? tbb::task_arena::priority::low : tbb::task_arena::priority::normal);
  }
  return *slot;
}

// The interactive renders in flight, and the wake-up of the background threads waiting for them
// to end (never destroyed: background threads may still wait at exit).
std::atomic<std::size_t> g_interactive{0};
std::atomic<std::size_t> g_paused{0};
std::atomic<std::chrono::milliseconds::rep> g_pause_limit{250};
std::mutex& interactive_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::condition_variable& interactive_ended() {
  static auto* ended = new std::condition_variable;
  return *ended;
}

// BackgroundWork scopes the thread holds, and tasks of background runs it runs now.
thread_local std::size_t background_scopes = 0;
thread_local std::size_t background_tasks = 0;
// The bound of run_with_threads the thread works under (its own, or that of the run whose task it
// runs); 0 for none.
thread_local std::size_t thread_bound_now = 0;

}  // namespace

BackgroundWork::BackgroundWork() {
  ++background_scopes;
}

BackgroundWork::~BackgroundWork() {
  --background_scopes;
}

InteractiveWork::InteractiveWork() {
  g_interactive.fetch_add(1, std::memory_order_acq_rel);
}

InteractiveWork::~InteractiveWork() {
  if (g_interactive.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Taken so that a background thread between its test and its wait does not miss the wake-up.
    { std::lock_guard lock(interactive_mutex()); }
    interactive_ended().notify_all();
  }
}

void run_with_threads(std::size_t threads, const std::function<void()>& work) {
  threads = std::clamp<std::size_t>(threads, 1, 4096);
  // An arena of its own, the caller's slot among them: at most threads - 1 workers of TBB join
  // the algorithms run in it.
  tbb::task_arena arena(static_cast<int>(threads), 1);
  struct Leave {
    std::size_t was;
    ~Leave() { thread_bound_now = was; }
  } leave{std::exchange(thread_bound_now, threads)};
  arena.execute(work);
}

std::size_t thread_bound() {
  return thread_bound_now;
}

bool interactive_work_held() {
  return g_interactive.load(std::memory_order_acquire) != 0;
}

bool on_background_thread() {
  return background_scopes > 0 || background_tasks > 0;
}

std::chrono::milliseconds background_pause_limit() {
  return std::chrono::milliseconds(g_pause_limit.load(std::memory_order_relaxed));
}

void set_background_pause_limit(std::chrono::milliseconds limit) {
  g_pause_limit.store(limit.count(), std::memory_order_relaxed);
}

void yield_to_interactive() {
  if (!on_background_thread() || g_interactive.load(std::memory_order_acquire) == 0) return;
  std::unique_lock lock(interactive_mutex());
  g_paused.fetch_add(1, std::memory_order_acq_rel);
  interactive_ended().wait_for(lock, background_pause_limit(),
                               [] { return g_interactive.load(std::memory_order_acquire) == 0; });
  g_paused.fetch_sub(1, std::memory_order_acq_rel);
}

std::size_t background_threads_paused() {
  return g_paused.load(std::memory_order_acquire);
}

std::size_t hardware_thread_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

std::size_t default_thread_count() {
  if (thread_bound_now != 0) return thread_bound_now;
  const std::size_t n = g_default_threads.load(std::memory_order_relaxed);
  return n == 0 ? hardware_thread_count() : n;
}

void set_default_thread_count(std::size_t threads) {
  g_default_threads.store(threads, std::memory_order_relaxed);
}

namespace pool_detail {

std::size_t resolve_threads(std::size_t threads) {
  if (threads == 0) return default_thread_count();
  return thread_bound_now != 0 ? std::min(threads, thread_bound_now) : threads;
}

namespace {
// How many pool tasks the thread is running now (tasks nest when a task runs a pool run).
thread_local std::size_t tasks_running = 0;
}  // namespace

void run_ranges(std::size_t threads, std::size_t count, std::size_t grain,
                const std::function<void(std::size_t, std::size_t)>& body) {
  const bool background = on_background_thread();
  const std::size_t bound = thread_bound_now;
  const auto run = [&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        ++tasks_running;
                        if (background) ++background_tasks;
                        // A worker of a bounded run works under its bound.
                        struct Leave {
                          bool background;
                          std::size_t bound_was;
                          ~Leave() {
                            --tasks_running;
                            if (background) --background_tasks;
                            thread_bound_now = bound_was;
                          }
                        } leave{background, std::exchange(thread_bound_now, bound)};
                        body(r.begin(), r.end());
                      });
  };
  // A bounded run stays in the arena of its bound, which the caller is in.
  if (bound != 0) {
    run();
  } else {
    arena_for(threads, background).execute(run);
  }
}

}  // namespace pool_detail

bool on_pool_worker() {
  return pool_detail::tasks_running > 0;
}
}  // namespace trevanoke::base
