// How the application hands memory back to the system: a bounded number of allocator arenas
// (glibc gives each busy thread its own, up to eight per core, and freed memory stays in them),
// large blocks backed by huge pages, and a trim of the free memory once a burst of image work is
// over.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trevanoke/base/cancel.h"

namespace pelquora::app {

// The allocator arenas the application allows, unless MALLOC_ARENA_MAX says otherwise. Two
// serve the render and command threads as fast as one per thread on this work, without
// keeping gigabytes of freed render buffers.
inline constexpr int kAllocatorArenas = 2;

// Bounds the allocator's arenas; called first in main, before any thread starts. Gives the
// number in force (0 when MALLOC_ARENA_MAX set it).
int bound_allocator_arenas();

// Blocks of this size or more come straight from the system and go back to it when freed.
// glibc's own threshold follows the largest block freed so far (up to 32 MiB), so after the
// first free a full-size photo's planes come from the arenas and stay there once freed. One
// huge page: a render's row and tile buffers of a few megabytes, freed in another order than
// they were taken, left 16 MiB's arenas fragmented (3 GB held after some hundred thumbnails of
// 4K raw frames, 0.35 GB with 2 MiB), and a block of a huge page or more costs a fault or two.
inline constexpr int kLargeBlockBytes = 2 << 20;

// Fixes the allocator's threshold for such blocks at kLargeBlockBytes, unless
// MALLOC_MMAP_THRESHOLD_ says otherwise; called first in main, with bound_allocator_arenas.
// Gives the threshold in force (0 when the environment set it).
int return_large_blocks_when_freed();

// The allocator's tunable that asks the kernel for transparent huge pages under its blocks.
inline constexpr std::string_view kHugePagesTunable = "glibc.malloc.hugetlb";

// GLIBC_TUNABLES (`current`, null when unset) with the huge-page tunable set to 1 added, or
// nothing when it already names that tunable (the environment's choice stands).
std::optional<std::string> tunables_with_huge_pages(const char* current);

// Backing the allocator's large blocks with 2 MiB pages where the kernel offers transparent huge
// pages: a fresh full-size float plane then costs some fifty page faults instead of some
// twenty-five thousand, and freeing it is as cheap. glibc reads its tunables only when a process
// starts, so the program starts itself again (same process, same arguments) with the tunable
// added to GLIBC_TUNABLES, and the restarted program puts GLIBC_TUNABLES back as it was, so that
// the programs it runs inherit the environment it was given. Nothing happens when GLIBC_TUNABLES
// already names the tunable, when the kernel has no transparent huge pages, or when the restart
// fails.
//
// The restart: run by the loader before any library's initialisers (a program asks for it with
// PELQUORA_RESTART_WITH_HUGE_PAGES at namespace scope in its main file), so that they run once.
// Reads the environment from `envp` and passes the restarted program its own.
void restart_with_huge_pages(int argc, char** argv, char** envp);

// In the restarted program, puts GLIBC_TUNABLES back as it was; called first in main. Gives 1
// in the restarted program, else 0.
int finish_huge_page_restart();

// Places restart_with_huge_pages among the functions the loader runs before initialising the
// libraries (only a program's own file has them).
#define PELQUORA_RESTART_WITH_HUGE_PAGES                                                  \
  [[gnu::section(".preinit_array"), gnu::used]] static void (*const pelquora_huge_pages)( \
      int, char**, char**) = &pelquora::app::restart_with_huge_pages

// Returns the allocator's free memory to the system (after a burst of renders).
void give_back_free_memory();

// Why a request for room in a MemoryBudget got none.
struct BudgetRefusal {
  enum class Kind : std::uint8_t {
    // The work's cancel was set while it waited (a job cancelled, a request whose asker left).
    kCancelled,
    // The budget was shut down: the application stops.
    kShutDown,
    // The work needs more than the whole budget: it must ask for a smaller scale that fits.
    kAboveBudget,
    // Work that cannot be made at a smaller scale (a full-size export, a raw whose decode holds
    // its samples whole) that needs more than the whole budget and more than the machine's free
    // memory holds.
    kAboveFreeMemory,
    // Asked on a task of the data-parallel pool, which must never wait: the holder of a
    // reservation may need the pool's workers.
    kOnPoolWorker,
  };
  Kind kind = Kind::kCancelled;
  // What the work asked for, and the room it was weighed against (the budget, or the free
  // memory for kAboveFreeMemory).
  std::uint64_t needed = 0;
  std::uint64_t room = 0;
  // The sentence for the user.
  std::string message() const;
};

// The memory that the pictures made from photo files may hold at once: each piece of work
// (a thumbnail, a preview, a cover, an analysis image, an export, a camera look's fit) reserves
// what its decode and render will hold, as the file's declared size gives it, before it reads
// the file, and waits while the reservations held leave no room for it. The budget bounds: work
// whose estimate exceeds the whole budget is refused at once, saying what it needs, so that its
// caller asks for a scale that fits; only work that cannot be made smaller (a photo's picture at
// the size asked, export or not, as reserve_picture_work weighs it) may run alone above it, when
// the machine's free memory holds it (reserve_alone). No wait is without an end: each ends when
// the work's cancel is set (the flag passed, or the thread's ImageWorkCancel) and when the budget
// is shut down. A task of the data-parallel pool never waits (the work holding the room may need
// the pool's workers to finish): its requests are refused. The user's requests are let in before
// any waiting background work (the thumbnails made ahead, covers, jobs), and each kind is let in
// in the order it asked, so that a large picture is not passed over for ever by small ones. What
// is kept for later (decoded photos in a cache) keeps its reservation, and its keeper lets it go
// when a request waits for the room it holds.
class MemoryBudget {
 public:
  // The memory the machine has free for a full-size export, or none when it cannot be told.
  using FreeMemory = std::optional<std::uint64_t> (*)();
  explicit MemoryBudget(std::uint64_t bytes, FreeMemory free_memory = &usable_free_memory)
      : limit_(bytes), free_memory_(free_memory) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  enum class Priority : std::uint8_t { kUser, kBackground };

  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), bytes_(o.bytes_) {}
    Reservation& operator=(Reservation&& o) noexcept;
    ~Reservation() { release(); }
    void release();
    std::uint64_t bytes() const { return owner_ != nullptr ? bytes_ : 0; }
    // Moves `bytes` of this reservation (at most what it holds) into one of their own, for the
    // part of the work that outlives the rest (a decode kept in a cache).
    Reservation split(std::uint64_t bytes);

   private:
    friend class MemoryBudget;
    Reservation(MemoryBudget* owner, std::uint64_t bytes) : owner_(owner), bytes_(bytes) {}
    MemoryBudget* owner_ = nullptr;
    std::uint64_t bytes_ = 0;
  };
  using Reserved = std::expected<Reservation, BudgetRefusal>;

  // What keeps pictures made under reservations for later use (a cache of decoded photos): the
  // first request waiting for room asks the keepers to let go of what it would still lack once
  // the work under way has given its room back (of everything, for work that must run alone).
  class Keeper {
   public:
    virtual ~Keeper() = default;
    // The reservations of what it keeps.
    virtual std::uint64_t kept_bytes() const = 0;
    // Lets go of what is least likely to be asked for again, until about `bytes` of its
    // reservations are let go or nothing is kept; true when anything was let go. Called with no
    // lock of the budget held.
    virtual bool let_go(std::uint64_t bytes) = 0;
  };
  // A keeper is asked from its addition to its removal; the removal waits while it is asked.
  void add_keeper(Keeper* keeper);
  void remove_keeper(Keeper* keeper);
  // Asks the keepers to let go of all they keep, at once: for work that is better made without
  // the pictures kept for later beside it in the process's memory (a large export after the
  // previews of its photo).
  void let_kept_go();

  // Waits until `bytes` fit beside the reservations held, and this request is the first of its
  // kind waiting (a background request also waits while any user request does). Refused at once
  // above the whole budget and on a task of the pool (a debug build stops there: the call is a
  // fault of its caller); refused while it waits once `cancel` or the thread's ImageWorkCancel is
  // set, or the budget is shut down.
  Reserved reserve(std::uint64_t bytes, Priority priority,
                   const trevanoke::base::CancelFlag* cancel = nullptr);
  // As reserve, with the priority of the calling thread (background_image_work()).
  Reserved reserve(std::uint64_t bytes);
  // As reserve, for work that cannot be made at a smaller scale (a full-size export, a raw's
  // decode that holds its samples whole or makes an image the size asked): work above the
  // whole budget waits until nothing else is held and then runs alone, when the machine's free
  // memory holds it (weighed before it waits and again when its turn comes); otherwise it is
  // refused (kAboveFreeMemory) before it starts.
  Reserved reserve_alone(std::uint64_t bytes, Priority priority,
                         const trevanoke::base::CancelFlag* cancel = nullptr);
  // The reservation when `bytes` fit now and no request of its kind (or a user's, for background
  // work) waits before it; none otherwise, at once. For work that already holds memory (a kept
  // decode it found), which must not wait while it holds it: two such waiters could each keep
  // the other from its room for ever. Never waits, so a task of the pool may call it.
  std::optional<Reservation> try_reserve(std::uint64_t bytes, Priority priority);

  // Ends every wait (refused, kShutDown) and refuses every later request: called where the
  // application stops. The reservations held stay valid and go back as they end.
  void shut_down();

  std::uint64_t limit() const { return limit_; }
  std::uint64_t in_use() const;
  std::size_t waiting() const;

  // MemAvailable of /proc/meminfo less a margin for the rest of the system (an eighth of it and
  // 256 MiB); none when it cannot be read.
  static std::optional<std::uint64_t> usable_free_memory();

 private:
  Reserved wait_for_room(std::uint64_t bytes, Priority priority,
                         const trevanoke::base::CancelFlag* cancel, bool alone);
  void give_back(std::uint64_t bytes);
  // Lets the ticket's turn pass (its request gave up), and the next ones that gave up.
  void pass_over(bool user, std::uint64_t ticket);
  // Asks the keepers to let go of what a request of `bytes` lacks beside what they keep.
  bool ask_keepers(std::uint64_t bytes);

  const std::uint64_t limit_;
  const FreeMemory free_memory_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t in_use_ = 0;
  bool shut_down_ = false;
  // Reservations given back so far: a waiting request asks the keepers again after each.
  std::uint64_t given_back_ = 0;
  // The tickets of the requests waiting, by kind: the next to let in and the next to hand out,
  // and those of requests that gave up before their turn.
  std::uint64_t next_user_ = 0, user_tickets_ = 0;
  std::uint64_t next_background_ = 0, background_tickets_ = 0;
  std::set<std::uint64_t> gone_user_, gone_background_;
  // Over the keepers, apart: keepers are asked without the budget's own lock.
  std::mutex keepers_mutex_;
  std::vector<Keeper*> keepers_;
};

// The budget of the pictures made from photo files. 1 GiB: one engine render of a photo of some
// seventy megapixels, or many reduced decodes at once; the decoded photos kept for the previews
// are inside it, so that the process stays under 1.5 GiB while it makes them.
inline constexpr std::uint64_t kImageWorkBudgetBytes = std::uint64_t{1} << 30;
MemoryBudget& image_work_budget();

// Puts another budget in the place of image_work_budget() while it lives, for tests that weigh
// work against a budget and a free memory of their own. Made and ended while no image work runs;
// scopes do not nest.
class ImageWorkBudgetStandIn {
 public:
  explicit ImageWorkBudgetStandIn(MemoryBudget& budget);
  ~ImageWorkBudgetStandIn();
  ImageWorkBudgetStandIn(const ImageWorkBudgetStandIn&) = delete;
  ImageWorkBudgetStandIn& operator=(const ImageWorkBudgetStandIn&) = delete;
};

// Held by a thread while it makes pictures nobody is waiting for (thumbnails made ahead of the
// grid, collection covers): its reservations wait behind the user's. A thread of a job's
// background work (trevanoke::base::on_background_thread) counts as such too.
class BackgroundImageWork {
 public:
  BackgroundImageWork();
  ~BackgroundImageWork();
  BackgroundImageWork(const BackgroundImageWork&) = delete;
  BackgroundImageWork& operator=(const BackgroundImageWork&) = delete;

 private:
  bool was_ = false;
};
bool background_image_work();
// The priority of the calling thread's requests: kBackground under background_image_work().
MemoryBudget::Priority image_work_priority();

// Held by a thread for the span of one piece of image work: its waits for room in the budget end
// when the work's cancel is set (a job's cancel, a request whose asker has gone). Scopes nest;
// any of them set ends the wait. Each belongs to the thread that made it.
class ImageWorkCancel {
 public:
  explicit ImageWorkCancel(const trevanoke::base::CancelFlag& cancel);
  explicit ImageWorkCancel(std::shared_ptr<const std::atomic<bool>> cancel);
  ~ImageWorkCancel();
  ImageWorkCancel(const ImageWorkCancel&) = delete;
  ImageWorkCancel& operator=(const ImageWorkCancel&) = delete;
  // Whether this thread's work is cancelled.
  static bool cancelled();

 private:
  std::shared_ptr<const std::atomic<bool>> flag_;
  ImageWorkCancel* outer_;
};

}  // namespace pelquora::app
