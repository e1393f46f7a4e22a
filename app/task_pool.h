// The application's blocking pool: a bounded set of worker threads on which commands, image
// requests and jobs run as tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pelquora::app {

// Threads are started on demand, one more whenever a task arrives and no worker is idle, up to
// the bound; later tasks wait in the queue. The destructor runs the queued tasks and joins.
class TaskPool {
 public:
  explicit TaskPool(std::size_t max_threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues the task. False when the pool is stopping, or when no worker exists and none could
  // be started (the task is then dropped).
  bool post(std::function<void()> task);

  std::size_t thread_count() const;

  // The process-wide pool (64 threads at most). It is never destroyed: running background
  // tasks are not waited for at exit.
  static TaskPool& blocking();

 private:
  void worker_loop();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace pelquora::app
