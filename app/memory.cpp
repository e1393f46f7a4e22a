#include "app/memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "trevanoke/base/error.h"
#include "trevanoke/base/pool.h"

namespace pelquora::app {

namespace {

// Set only between the restart and the restarted program's first call: "1" and the
// GLIBC_TUNABLES it had, or "0" when it had none.
constexpr const char* kTunablesBefore = "PELQUORA_TUNABLES_BEFORE";

// Whether the kernel gives transparent huge pages to memory that asks for them. Plain system
// calls: this runs before the C++ library is initialised.
bool kernel_offers_huge_pages() {
  const int fd = open("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char modes[128] = {};
  const ssize_t n = read(fd, modes, sizeof modes - 1);
  close(fd);
  if (n <= 0) return false;
  const std::string_view text(modes, static_cast<std::size_t>(n));
  return text.find("[always]") != std::string_view::npos ||
         text.find("[madvise]") != std::string_view::npos;
}

// The value of NAME in `envp`, or null.
const char* value_in(char** envp, std::string_view name) {
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return *e + name.size() + 1;
    }
  }
  return nullptr;
}

void restore_tunables(const char* before) {
  if (before[0] == '1') {
    setenv("GLIBC_TUNABLES", before + 1, 1);
  } else {
    unsetenv("GLIBC_TUNABLES");
  }
}

}  // namespace

int bound_allocator_arenas() {
  // The environment is read by the allocator itself at its first use.
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return 0;
  return mallopt(M_ARENA_MAX, kAllocatorArenas) == 1 ? kAllocatorArenas : 0;
}

int return_large_blocks_when_freed() {
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr) return 0;
  return mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes) == 1 ? kLargeBlockBytes : 0;
}

std::optional<std::string> tunables_with_huge_pages(const char* current) {
  const std::string setting = std::string(kHugePagesTunable) + "=1";
  if (current == nullptr || current[0] == '\0') return setting;
  // Tunables are NAME=VALUE pairs joined by ':'.
  std::string_view rest = current;
  while (!rest.empty()) {
    const std::size_t end = rest.find(':');
    const std::string_view pair = rest.substr(0, end);
    if (pair.substr(0, pair.find('=')) == kHugePagesTunable) return std::nullopt;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::string(current) + ":" + setting;
}

void restart_with_huge_pages(int, char** argv, char** envp) {
  if (argv == nullptr || argv[0] == nullptr || value_in(envp, kTunablesBefore) != nullptr) return;
  const char* current = value_in(envp, "GLIBC_TUNABLES");
  const std::optional<std::string> tunables = tunables_with_huge_pages(current);
  if (!tunables || !kernel_offers_huge_pages()) return;
  // The program's own file by its real path: the process keeps its name (a start through
  // /proc/self/exe would be named "exe").
  char program[4096];
  const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  if (length <= 0) return;
  program[length] = '\0';
  // The environment less GLIBC_TUNABLES, with the tunables and what they were before.
  std::vector<std::string> added = {
      "GLIBC_TUNABLES=" + *tunables,
      std::string(kTunablesBefore) + "=" + (current != nullptr ? "1" + std::string(current) : "0")};
  std::vector<char*> env;
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("GLIBC_TUNABLES=")) env.push_back(*e);
  }
  for (std::string& a : added) env.push_back(a.data());
  env.push_back(nullptr);
  execve(program, argv, env.data());
  // No restart: the program goes on as it is.
}

int finish_huge_page_restart() {
  const char* before = std::getenv(kTunablesBefore);
  if (before == nullptr) return 0;
  // The restarted program: its allocator has read the tunable.
  restore_tunables(before);
  unsetenv(kTunablesBefore);
  return 1;
}

void give_back_free_memory() {
  malloc_trim(0);
}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::exchange(o.owner_, nullptr);
    bytes_ = o.bytes_;
  }
  return *this;
}

void MemoryBudget::Reservation::release() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->give_back(bytes_);
}

MemoryBudget::Reservation MemoryBudget::Reservation::split(std::uint64_t bytes) {
  if (owner_ == nullptr) return Reservation();
  bytes = std::min(bytes, bytes_);
  bytes_ -= bytes;
  return Reservation(owner_, bytes);
}

void MemoryBudget::add_keeper(Keeper* keeper) {
  std::lock_guard lock(keepers_mutex_);
  keepers_.push_back(keeper);
}

void MemoryBudget::remove_keeper(Keeper* keeper) {
  std::lock_guard lock(keepers_mutex_);
  std::erase(keepers_, keeper);
}

void MemoryBudget::let_kept_go() {
  // Asked as for work above the whole budget: everything back.
  (void)ask_keepers(limit_ + 1);
}

bool MemoryBudget::ask_keepers(std::uint64_t bytes) {
  std::lock_guard lock(keepers_mutex_);
  uint64_t kept = 0;
  for (const Keeper* keeper : keepers_) kept += keeper->kept_bytes();
  // Work that runs alone needs everything back; other work what the room left beside the kept
  // pictures lacks (the work under way gives its own back when it ends).
  uint64_t wanted = bytes > limit_ ? kept : kept + bytes > limit_ ? kept + bytes - limit_ : 0;
  bool any = false;
  for (Keeper* keeper : keepers_) {
    if (wanted == 0) break;
    const uint64_t had = keeper->kept_bytes();
    if (keeper->let_go(wanted)) any = true;
    const uint64_t has = keeper->kept_bytes();
    wanted -= std::min(wanted, had > has ? had - has : 0);
  }
  return any;
}

void MemoryBudget::pass_over(bool user, std::uint64_t ticket) {
  std::uint64_t& next = user ? next_user_ : next_background_;
  std::set<std::uint64_t>& gone = user ? gone_user_ : gone_background_;
  if (ticket != next) {
    gone.insert(ticket);
    return;
  }
  ++next;
  while (gone.erase(next) != 0) ++next;
}

namespace {

// Bytes as whole MiB, rounded up.
std::uint64_t mib(std::uint64_t bytes) {
  return (bytes + (std::uint64_t{1} << 20) - 1) >> 20;
}

thread_local ImageWorkCancel* work_cancel = nullptr;

}  // namespace

std::string BudgetRefusal::message() const {
  switch (kind) {
    case Kind::kCancelled:
      return "Cancelled while waiting for memory";
    case Kind::kShutDown:
      return "The application is stopping";
    case Kind::kAboveBudget:
      return fmt::format(
          "The picture needs {} MiB of memory, more than the {} MiB the application's image work "
          "may hold",
          mib(needed), mib(room));
    case Kind::kAboveFreeMemory:
      return fmt::format(
          "Not enough free memory for the picture: it needs {} MiB of memory, more than the "
          "application's image work may hold, and {} MiB is free",
          mib(needed), mib(room));
    case Kind::kOnPoolWorker:
      return "Image work asked for memory on a task of the data-parallel pool, which may not wait";
  }
  return "No memory for the picture";
}

std::optional<std::uint64_t> MemoryBudget::usable_free_memory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib) {
    std::getline(in, unit);
    if (key != "MemAvailable:") continue;
    const std::uint64_t bytes = kib * 1024;
    const std::uint64_t margin = bytes / 8 + (std::uint64_t{256} << 20);
    return bytes > margin ? bytes - margin : 0;
  }
  return std::nullopt;
}

MemoryBudget::Reserved MemoryBudget::reserve(std::uint64_t bytes, Priority priority,
                                             const trevanoke::base::CancelFlag* cancel) {
  if (bytes > limit_)
    return std::unexpected(BudgetRefusal{BudgetRefusal::Kind::kAboveBudget, bytes, limit_});
  return wait_for_room(bytes, priority, cancel, false);
}

MemoryBudget::Reserved MemoryBudget::reserve_alone(std::uint64_t bytes, Priority priority,
                                                   const trevanoke::base::CancelFlag* cancel) {
  return wait_for_room(bytes, priority, cancel, bytes > limit_);
}

MemoryBudget::Reserved MemoryBudget::wait_for_room(std::uint64_t bytes, Priority priority,
                                                   const trevanoke::base::CancelFlag* cancel,
                                                   bool alone) {
  using Kind = BudgetRefusal::Kind;
  const auto refusal = [&](Kind kind, std::uint64_t room = 0) {
    return std::unexpected(BudgetRefusal{kind, bytes, room});
  };
  // The work holding the room this one waits for may need the pool's workers to end (a decode
  // that converts its rows on the pool): a worker that waited could keep it from them for ever.
  if (trevanoke::base::on_pool_worker()) {
    TREVANOKE_DASSERT(!"image work waits for memory on a task of the data-parallel pool");
    return refusal(Kind::kOnPoolWorker);
  }
  // What the machine has free, for work that runs alone above the budget.
  const auto free_refusal = [&]() -> std::optional<BudgetRefusal> {
    const std::optional<std::uint64_t> free =
        free_memory_ != nullptr ? free_memory_() : std::nullopt;
    if (free && *free >= bytes) return std::nullopt;
    return BudgetRefusal{Kind::kAboveFreeMemory, bytes, free.value_or(0)};
  };
  if (alone) {
    if (auto refused = free_refusal()) return std::unexpected(*refused);
  }
  const auto stopped = [&] {
    return (cancel != nullptr && cancel->is_cancelled()) || ImageWorkCancel::cancelled();
  };
  std::unique_lock lock(mutex_);
  if (shut_down_) return refusal(Kind::kShutDown);
  const bool user = priority == Priority::kUser;
  const std::uint64_t ticket = user ? user_tickets_++ : background_tickets_++;
  // Gives the turn up, with why.
  const auto give_up = [&](BudgetRefusal why) -> Reserved {
    pass_over(user, ticket);
    lock.unlock();
    changed_.notify_all();
    return std::unexpected(why);
  };
  std::optional<std::uint64_t> asked_at;  // given_back_ when the keepers were last asked
  for (;;) {
    const bool first =
        user ? ticket == next_user_ : ticket == next_background_ && next_user_ == user_tickets_;
    if (first && (alone ? in_use_ == 0 : in_use_ + bytes <= limit_)) {
      if (!alone) break;
      // Its turn: the machine's memory is weighed again, as it is now.
      lock.unlock();
      std::optional<BudgetRefusal> refused = free_refusal();
      lock.lock();
      if (refused) return give_up(*refused);
      if (in_use_ == 0) break;
      continue;
    }
    if (shut_down_) return give_up(BudgetRefusal{Kind::kShutDown, bytes, 0});
    if (stopped()) return give_up(BudgetRefusal{Kind::kCancelled, bytes, 0});
    if (first && asked_at != given_back_) {
      // What is kept for later gives way to work that waits for its room.
      asked_at = given_back_;
      lock.unlock();
      const bool let_go = ask_keepers(bytes);
      lock.lock();
      if (let_go) continue;
    }
    // A cancel flag cannot wake the wait: it is looked at again every 50 ms.
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
  pass_over(user, ticket);
  in_use_ += bytes;
  lock.unlock();
  // The next of the queue may fit beside this one.
  changed_.notify_all();
  return Reservation(this, bytes);
}

void MemoryBudget::shut_down() {
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
  }
  changed_.notify_all();
}

std::optional<MemoryBudget::Reservation> MemoryBudget::try_reserve(std::uint64_t bytes,
                                                                   Priority priority) {
  std::lock_guard lock(mutex_);
  const bool nobody_waits =
      priority == Priority::kUser
          ? next_user_ == user_tickets_
          : next_user_ == user_tickets_ && next_background_ == background_tickets_;
  if (!nobody_waits || in_use_ + bytes > limit_) return std::nullopt;
  in_use_ += bytes;
  return Reservation(this, bytes);
}

MemoryBudget::Reserved MemoryBudget::reserve(std::uint64_t bytes) {
  return reserve(bytes, image_work_priority());
}

void MemoryBudget::give_back(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    in_use_ -= bytes;
    ++given_back_;
  }
  changed_.notify_all();
}

std::uint64_t MemoryBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::size_t MemoryBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      (user_tickets_ - next_user_ - gone_user_.size()) +
      (background_tickets_ - next_background_ - gone_background_.size()));
}

namespace {

std::atomic<MemoryBudget*> stand_in_budget{nullptr};

}  // namespace

MemoryBudget& image_work_budget() {
  if (MemoryBudget* stand_in = stand_in_budget.load(std::memory_order_acquire)) return *stand_in;
  // Never destroyed: background work may still hold a reservation at exit.
  static MemoryBudget* budget = new MemoryBudget(kImageWorkBudgetBytes);
  return *budget;
}

ImageWorkBudgetStandIn::ImageWorkBudgetStandIn(MemoryBudget& budget) {
  stand_in_budget.store(&budget, std::memory_order_release);
}

ImageWorkBudgetStandIn::~ImageWorkBudgetStandIn() {
  stand_in_budget.store(nullptr, std::memory_order_release);
}

namespace {

thread_local bool background_pictures = false;

}  // namespace

BackgroundImageWork::BackgroundImageWork() : was_(std::exchange(background_pictures, true)) {}

BackgroundImageWork::~BackgroundImageWork() {
  background_pictures = was_;
}

bool background_image_work() {
  return background_pictures || trevanoke::base::on_background_thread();
}

MemoryBudget::Priority image_work_priority() {
  return background_image_work() ? MemoryBudget::Priority::kBackground
                                 : MemoryBudget::Priority::kUser;
}

ImageWorkCancel::ImageWorkCancel(const trevanoke::base::CancelFlag& cancel)
    : ImageWorkCancel(std::shared_ptr<const std::atomic<bool>>(cancel.shared())) {}

ImageWorkCancel::ImageWorkCancel(std::shared_ptr<const std::atomic<bool>> cancel)
    : flag_(std::move(cancel)), outer_(std::exchange(work_cancel, this)) {}

ImageWorkCancel::~ImageWorkCancel() {
  work_cancel = outer_;
}

bool ImageWorkCancel::cancelled() {
  for (const ImageWorkCancel* scope = work_cancel; scope != nullptr; scope = scope->outer_) {
    if (scope->flag_ && scope->flag_->load(std::memory_order_acquire)) return true;
  }
  return false;
}

}  // namespace pelquora::app
