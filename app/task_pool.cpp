/*
 * Runs posted tasks on worker threads that take them first in, first out from one queue; one mutex
 * guards the queue, the idle count and the stop flag. A post may start a worker, then wakes one.
 * Stopping refuses new posts but lets the workers empty the queue.
 */
#include "app/task_pool.h"

#include <system_error>

namespace pelquora::app {

TaskPool::TaskPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool TaskPool::post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { worker_loop(); });
    } catch (const std::system_error&) {
      // With a worker alive the task stays queued for it; with none it would wait for ever, so it
      // is taken back.
      if (threads_.empty()) {
        queue_.pop_back();
        return false;
      }
    }
  }
  lock.unlock();
  wake_.notify_one();
  return true;
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void TaskPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task that ends abnormally must not take the worker with it; its owner reports it.
    }
    lock.lock();
  }
}

TaskPool& TaskPool::blocking() {
  static TaskPool* pool = new TaskPool(64);
  return *pool;
}

}  // namespace pelquora::app
