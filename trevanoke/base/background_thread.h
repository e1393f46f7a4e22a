// What a thread of background work kept to one processor uses (the camera-look fits, on one
// thread of the lowest priority): work held to the thread that runs it, and whether the work the
// user waits for is under way.
#pragma once

#include <functional>

namespace trevanoke::base {

// Runs `work` on the calling thread alone: every run of the pool it starts, and every run nested
// in them, runs serially on this thread whatever thread count it asks for (default_thread_count()
// is 1 there), and so does every TBB algorithm it calls directly. Returns when `work` has; an
// exception of `work` passes through.
void run_on_this_thread_alone(const std::function<void()>& work);

// True while the calling thread runs work given to run_on_this_thread_alone.
bool on_thread_alone();

// True while an InteractiveWork (pool.h) is held anywhere in the process.
bool interactive_work_held();

}  // namespace trevanoke::base
