// The data-parallel pool: a thin wrapper over oneTBB that runs independent tasks over an index
// range or over disjoint chunks of one buffer, keeps results in index order and stops early on
// the first error by a stated rule.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"

namespace trevanoke::base {

// The number of logical processors the system reports, at least 1.
std::size_t hardware_thread_count();

// The thread count used when a run asks for none: hardware_thread_count() until
// set_default_thread_count changes it, and the bound of work held to a few threads
// (background_thread.h). Setting 0 returns to the hardware count.
std::size_t default_thread_count();
void set_default_thread_count(std::size_t threads);

// True while the calling thread runs a task of the pool (a worker, or a caller helping with its
// own run): such a thread must not block waiting for other work of the pool.
bool on_pool_worker();

// Work the user is not waiting for (a camera-look fit, a job's photos) yields to the renders the
// user is waiting for. A thread holds a BackgroundWork while it does such work: the pool runs it
// starts, and the runs nested in their tasks, go to arenas of low priority, which TBB gives its
// worker threads after those of normal priority; and every thread of that work, before each index
// it starts, waits while an InteractiveWork is held anywhere in the process (at most
// background_pause_limit() at a time, so that a render that waits for something the work holds
// is only delayed). The pool keeps worker threads to spare for those waiting, so that the
// interactive runs still have a worker for every processor. Scopes nest; each belongs to the
// thread that made it.
class BackgroundWork {
 public:
  BackgroundWork();
  ~BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;
};

// Held for the span of a render the user is waiting for (a preview), on any thread.
class InteractiveWork {
 public:
  InteractiveWork();
  ~InteractiveWork();
  InteractiveWork(const InteractiveWork&) = delete;
  InteractiveWork& operator=(const InteractiveWork&) = delete;
};

// The longest a background thread waits at once: 250 ms unless set otherwise.
std::chrono::milliseconds background_pause_limit();
void set_background_pause_limit(std::chrono::milliseconds limit);

// True while the calling thread holds a BackgroundWork or runs a task of a run one started.
bool on_background_thread();
// On such a thread: waits while an InteractiveWork is held (at most background_pause_limit()).
// Elsewhere it returns at once. For a long task that takes its own work items in a loop.
void yield_to_interactive();
// The threads of background work waiting now for the interactive renders to end.
std::size_t background_threads_paused();

// Which failure a run reports when several tasks fail.
enum class ErrorOrder {
  // The failure of the lowest index, as a serial run in index order would report it. Tasks above
  // a failed index stop; tasks below it still run, since one of them may fail first in order.
  kByIndex,
  // The failure recorded first in time; every other task stops as soon as it sees the stop.
  kFirstToHappen,
};

// A cancel flag and the error a run returns when a task sees it set.
template <class E>
struct Cancellation {
  CancelFlag flag;
  E error;
};

// How one run is spread and stopped. The error type E is that of the tasks.
template <class E = Error>
struct PoolOptions {
  // Threads that take part, the calling thread included. 0: default_thread_count(). 1 runs the
  // tasks serially on the calling thread, in index order.
  std::size_t threads = 0;
  ErrorOrder order = ErrorOrder::kByIndex;
  // The least number of consecutive indices handed to a thread at once.
  std::size_t grain = 1;
  // Tested before every index (every chunk). When seen set, no further index starts and the
  // run's failure at that index is the cancellation's error, ordered by `order` like any other.
  std::optional<Cancellation<E>> cancel;
};

namespace pool_detail {

// Runs body(begin, end) over subranges that together cover [0, count) exactly once, on at most
// `threads` threads (the calling thread joins in). Returns when every subrange has run.
void run_ranges(std::size_t threads, std::size_t count, std::size_t grain,
                const std::function<void(std::size_t, std::size_t)>& body);

std::size_t resolve_threads(std::size_t threads);

template <class R>
struct ExpectedTraits {
  static constexpr bool kIsExpected = false;
};
template <class T, class E>
struct ExpectedTraits<std::expected<T, E>> {
  static constexpr bool kIsExpected = true;
  using Value = T;
  using ErrorType = E;
};

template <class R>
constexpr bool kIsExpected = ExpectedTraits<std::remove_cvref_t<R>>::kIsExpected;

// The error type of a task result: its expected's error, or Error for tasks that cannot fail.
template <class R>
struct ErrorOf {
  using type = Error;
};
template <class R>
requires kIsExpected<R>
struct ErrorOf<R> {
  using type = typename ExpectedTraits<std::remove_cvref_t<R>>::ErrorType;
};

// The value type of a task result: its expected's value, or the result itself.
template <class R>
struct ValueOf {
  using type = std::remove_cvref_t<R>;
};
template <class R>
requires kIsExpected<R>
struct ValueOf<R> {
  using type = typename ExpectedTraits<std::remove_cvref_t<R>>::Value;
};

class StopState;

}  // namespace pool_detail

// What a task may test between its own rows to end early: true once the run is stopping in a way
// that makes this task's result unused (a failure under kFirstToHappen, a failure at a lower
// index under kByIndex, or the cancel flag).
class PoolStop {
 public:
  bool stop_requested() const;

 private:
  friend class pool_detail::StopState;
  PoolStop(const pool_detail::StopState* state, std::size_t index) : state_(state), index_(index) {}
  const pool_detail::StopState* state_;
  std::size_t index_;
};

namespace pool_detail {

// The stop marks shared by the tasks of one run.
class StopState {
 public:
  StopState(ErrorOrder order, const CancelFlag* cancel) : order_(order), cancel_(cancel) {}

  bool cancel_set() const { return cancel_ != nullptr && cancel_->is_cancelled(); }

  // Whether a task at `index` need not start (or may end early).
  bool should_stop(std::size_t index) const {
    if (stop_all_.load(std::memory_order_acquire)) return true;
    if (index > lowest_failed_.load(std::memory_order_acquire)) return true;
    return cancel_set();
  }

  // Marks a failure at `index`: tasks above it stop, and with stops_all (a cancel) or under
  // kFirstToHappen every task stops.
  void note_failure(std::size_t index, bool stops_all) {
    if (stops_all || order_ == ErrorOrder::kFirstToHappen) {
      stop_all_.store(true, std::memory_order_release);
    }
    std::size_t seen = lowest_failed_.load(std::memory_order_acquire);
    while (index < seen &&
           !lowest_failed_.compare_exchange_weak(seen, index, std::memory_order_acq_rel)) {
    }
  }

  PoolStop stop_for(std::size_t index) const { return PoolStop(this, index); }
  ErrorOrder order() const { return order_; }

 private:
  ErrorOrder order_;
  const CancelFlag* cancel_;
  std::atomic<bool> stop_all_{false};
  std::atomic<std::size_t> lowest_failed_{SIZE_MAX};
};

// The failure a run reports, chosen by the run's ErrorOrder.
template <class E>
class FailureSlot {
 public:
  void offer(std::size_t index, E error, ErrorOrder order) {
    std::lock_guard lock(mutex_);
    const bool take = !error_.has_value() || (order == ErrorOrder::kByIndex && index < index_);
    if (take) {
      error_.emplace(std::move(error));
      index_ = index;
    }
  }
  bool has_error() const { return error_.has_value(); }
  E take() { return std::move(*error_); }

 private:
  std::mutex mutex_;
  std::optional<E> error_;
  std::size_t index_ = SIZE_MAX;
};

// Calls fn(args..., stop) when fn takes the stop, else fn(args...).
template <class Fn, class... Args>
decltype(auto) call_task(Fn& fn, const PoolStop& stop, Args&&... args) {
  if constexpr (std::is_invocable_v<Fn&, Args..., const PoolStop&>) {
    return fn(std::forward<Args>(args)..., stop);
  } else {
    return fn(std::forward<Args>(args)...);
  }
}

template <class Fn, class... Args>
using TaskResult = decltype(call_task(std::declval<Fn&>(), std::declval<const PoolStop&>(),
                                      std::declval<Args>()...));

// Runs task(index) for every index in [0, count) under the options: serially in index order for
// one thread, otherwise on the pool. `task` returns std::optional<E>: a failure or nothing.
template <class E, class Task>
std::expected<void, E> run_indexed(std::size_t count, const PoolOptions<E>& options, Task&& task) {
  const CancelFlag* cancel = options.cancel ? &options.cancel->flag : nullptr;
  if (count == 0) return {};
  if (cancel != nullptr && cancel->is_cancelled()) return std::unexpected(options.cancel->error);

  const std::size_t threads = resolve_threads(options.threads);
  StopState state(options.order, cancel);
  if (threads == 1 || count == 1) {
    for (std::size_t i = 0; i < count; ++i) {
      yield_to_interactive();
      if (cancel != nullptr && cancel->is_cancelled()) {
        return std::unexpected(options.cancel->error);
      }
      std::optional<E> failure = task(i, state.stop_for(i));
      if (failure) return std::unexpected(std::move(*failure));
    }
    return {};
  }

  FailureSlot<E> slot;
  run_ranges(threads, count, options.grain == 0 ? 1 : options.grain,
             [&](std::size_t begin, std::size_t end) {
               for (std::size_t i = begin; i < end; ++i) {
                 yield_to_interactive();
                 if (state.should_stop(i)) {
                   // The lowest failed index only falls, so every later index of this range
                   // would stop too.
                   if (state.cancel_set()) {
                     state.note_failure(i, true);
                     slot.offer(i, options.cancel->error, options.order);
                   }
                   return;
                 }
                 std::optional<E> failure = task(i, state.stop_for(i));
                 if (failure) {
                   state.note_failure(i, false);
                   slot.offer(i, std::move(*failure), options.order);
                 }
               }
             });
  if (slot.has_error()) return std::unexpected(slot.take());
  return {};
}

}  // namespace pool_detail

inline bool PoolStop::stop_requested() const {
  return state_->should_stop(index_);
}

// Runs fn(index) (or fn(index, stop)) for every index in [0, count) and gives the results in index
// order. fn returns std::expected<T, E> (or a plain T for work that cannot fail). On failure the
// run stops early and returns the error chosen by options.order; the results are dropped.
template <class Fn,
          class E = typename pool_detail::ErrorOf<pool_detail::TaskResult<Fn, std::size_t>>::type>
auto parallel_map(std::size_t count, Fn&& fn, const PoolOptions<E>& options = {}) -> std::expected<
    std::vector<typename pool_detail::ValueOf<pool_detail::TaskResult<Fn, std::size_t>>::type>, E> {
  using R = pool_detail::TaskResult<Fn, std::size_t>;
  using T = typename pool_detail::ValueOf<R>::type;
  static_assert(!std::is_void_v<T>, "parallel_map needs a value per index: use parallel_for");
  auto slots = std::make_unique<std::optional<T>[]>(count);
  auto status = pool_detail::run_indexed<E>(
      count, options, [&](std::size_t i, const PoolStop& stop) -> std::optional<E> {
        if constexpr (pool_detail::kIsExpected<R>) {
          R r = pool_detail::call_task(fn, stop, i);
          if (!r.has_value()) return std::move(r).error();
          slots[i].emplace(std::move(r).value());
        } else {
          slots[i].emplace(pool_detail::call_task(fn, stop, i));
        }
        return std::nullopt;
      });
  if (!status.has_value()) return std::unexpected(std::move(status).error());
  std::vector<T> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(std::move(*slots[i]));
  return out;
}

// Runs fn(index) (or fn(index, stop)) for every index in [0, count). fn returns
// std::expected<void, E> (or nothing for work that cannot fail).
template <class Fn,
          class E = typename pool_detail::ErrorOf<pool_detail::TaskResult<Fn, std::size_t>>::type>
std::expected<void, E> parallel_for(std::size_t count, Fn&& fn,
                                    const PoolOptions<E>& options = {}) {
  using R = pool_detail::TaskResult<Fn, std::size_t>;
  return pool_detail::run_indexed<E>(count, options,
                                     [&](std::size_t i, const PoolStop& stop) -> std::optional<E> {
                                       if constexpr (pool_detail::kIsExpected<R>) {
                                         R r = pool_detail::call_task(fn, stop, i);
                                         if (!r.has_value()) return std::move(r).error();
                                       } else {
                                         pool_detail::call_task(fn, stop, i);
                                       }
                                       return std::nullopt;
                                     });
}

// The number of chunks of chunk_size elements (the last one shorter) that cover size elements.
constexpr std::size_t chunk_count(std::size_t size, std::size_t chunk_size) {
  return chunk_size == 0 ? (size == 0 ? 0 : 1) : size / chunk_size + (size % chunk_size != 0);
}

// Cuts buffer into consecutive disjoint chunks of chunk_size elements, the last one shorter, and
// runs fn(chunk_index, chunk) (or fn(chunk_index, chunk, stop)) for each; chunk k starts at
// element k × chunk_size. A band of rows is chunk_size = rows × row length. A chunk_size of 0 is
// taken as the whole buffer. fn returns std::expected<void, E> or nothing.
template <class T, class Fn,
          class E = typename pool_detail::ErrorOf<
              pool_detail::TaskResult<Fn, std::size_t, std::span<T>>>::type>
std::expected<void, E> parallel_chunks(std::span<T> buffer, std::size_t chunk_size, Fn&& fn,
                                       const PoolOptions<E>& options = {}) {
  using R = pool_detail::TaskResult<Fn, std::size_t, std::span<T>>;
  const std::size_t size = buffer.size();
  const std::size_t step = chunk_size == 0 ? size : chunk_size;
  return pool_detail::run_indexed<E>(chunk_count(size, chunk_size), options,
                                     [&](std::size_t k, const PoolStop& stop) -> std::optional<E> {
                                       const std::size_t begin = k * step;
                                       const std::size_t length = std::min(step, size - begin);
                                       std::span<T> chunk = buffer.subspan(begin, length);
                                       if constexpr (pool_detail::kIsExpected<R>) {
                                         R r = pool_detail::call_task(fn, stop, k, chunk);
                                         if (!r.has_value()) return std::move(r).error();
                                       } else {
                                         pool_detail::call_task(fn, stop, k, chunk);
                                       }
                                       return std::nullopt;
                                     });
}

}  // namespace trevanoke::base
