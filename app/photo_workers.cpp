#include "app/photo_workers.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "app/memory.h"
#include "trevanoke/base/pool.h"

namespace pelquora::app {

std::size_t photo_worker_count(std::size_t items, unsigned processors) {
  std::size_t n = processors == 0 ? 4 : std::min<std::size_t>(processors, 6);
  return std::min(n, items);
}

bool should_report_photo_progress(uint64_t done, uint64_t total) {
  return total <= 16 || done == total || done % 8 == 0;
}

std::expected<void, std::string> run_parallel_photo_workers(
    std::size_t items, const trevanoke::base::CancelFlag& cancel,
    const std::function<void(std::size_t index)>& body, PhotoWorkAccumulators& acc,
    const PhotoWorkerOptions& options) {
  unsigned processors =
      options.processors ? *options.processors : std::thread::hardware_concurrency();
  std::size_t workers = photo_worker_count(items, processors);
  if (workers == 0) return {};

  std::atomic<bool> abnormal{false};
  std::mutex progress_mutex;
  auto loop = [&] {
    // A job's photos give way to the renders the user waits for, unless the job says otherwise.
    std::optional<trevanoke::base::BackgroundWork> background;
    if (options.background) background.emplace();
    // Its waits for memory end with the job.
    const ImageWorkCancel stop(cancel);
    for (;;) {
      if (cancel.is_cancelled()) {
        acc.canceled.store(true);
        return;
      }
      uint64_t index = acc.next_index.fetch_add(1);
      if (index >= items) return;
      try {
        body(static_cast<std::size_t>(index));
      } catch (...) {
        abnormal.store(true);
        return;
      }
      // Counted under the lock it is told under, so that the counts are told in order.
      if (options.progress) {
        std::lock_guard lock(progress_mutex);
        options.progress(acc.done.fetch_add(1) + 1, items);
      } else {
        acc.done.fetch_add(1);
      }
    }
  };

  bool start_failed = false;
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      try {
        threads.emplace_back(loop);
      } catch (const std::system_error&) {
        start_failed = true;
        break;
      }
    }
  }  // every worker has ended here
  if (abnormal.load() || start_failed) {
    return std::unexpected(std::string("a photo worker ended abnormally"));
  }
  return {};
}

}  // namespace pelquora::app
