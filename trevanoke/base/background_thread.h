// Work held to a few threads, and whether the work the user waits for is under way: for the
// camera-look fits, on one thread of the lowest priority, and for a grid's thumbnails, many at
// once, each on a share of the processors.
#pragma once

#include <cstddef>
#include <functional>

namespace trevanoke::base {

// Runs `work` on at most `threads` threads (at least 1), the caller's among them, in an arena of
// TBB of its own: every run of the pool it starts, and every run nested in them, stays on those
// threads whatever thread count it asks for (default_thread_count() is `threads` there), and so
// does every TBB algorithm it calls directly; with 1 they run serially on the caller. Returns when
// `work` has; an exception of `work` passes through.
void run_with_threads(std::size_t threads, const std::function<void()>& work);

// The bound of run_with_threads the calling thread works under (its own, or that of the run whose
// task it runs), or 0 outside one.
std::size_t thread_bound();

// True while an InteractiveWork (pool.h) is held anywhere in the process.
bool interactive_work_held();

}  // namespace trevanoke::base
