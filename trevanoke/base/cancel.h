// The shared cancel flag that the owner of an operation sets and every long loop tests.
#pragma once

#include <atomic>
#include <memory>

namespace trevanoke::base {

// A cheap, copyable handle on one atomic flag. A default-constructed CancelFlag has its own
// flag; copies share it. Loops test it every few rows (decoders every 64 rows).
class CancelFlag {
 public:
  CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  void cancel() const { flag_->store(true, std::memory_order_release); }
  void reset() const { flag_->store(false, std::memory_order_release); }
  bool is_cancelled() const { return flag_->load(std::memory_order_acquire); }
  explicit operator bool() const { return is_cancelled(); }

  // The underlying atomic, for code that stores the shared pointer itself.
  const std::shared_ptr<std::atomic<bool>>& shared() const { return flag_; }

  friend bool operator==(const CancelFlag& a, const CancelFlag& b) { return a.flag_ == b.flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace trevanoke::base
