#include "app/memory.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/test_support.h"
#include "trevanoke/base/pool.h"

extern char** environ;

namespace pelquora::app {
namespace {

using testing::KeptReservations;

TEST(HugePageTunables, AddedUnlessTheEnvironmentNamesThem) {
  struct Case {
    const char* current;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {nullptr, "glibc.malloc.hugetlb=1"},
      {"", "glibc.malloc.hugetlb=1"},
      {"glibc.malloc.arena_max=4", "glibc.malloc.arena_max=4:glibc.malloc.hugetlb=1"},
      {"glibc.malloc.hugetlb=0", std::nullopt},
      {"glibc.malloc.arena_max=4:glibc.malloc.hugetlb=2", std::nullopt},
      {"glibc.malloc.hugetlb=1:glibc.malloc.arena_max=4", std::nullopt},
      // A longer name that starts with the tunable's is another tunable.
      {"glibc.malloc.hugetlbx=0", "glibc.malloc.hugetlbx=0:glibc.malloc.hugetlb=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tunables_with_huge_pages(c.current), c.expected)
        << (c.current != nullptr ? c.current : "(null)");
  }
}

// The probe's report, run with the environment of this process less GLIBC_TUNABLES and the
// restart marker, plus `extra`.
std::string run_probe(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("GLIBC_TUNABLES=", 0) == 0 || entry.rfind("PELQUORA_TUNABLES_BEFORE=", 0) == 0)
      continue;
    env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = PELQUORA_MEMORY_PROBE;
  char* argv[] = {program.data(), nullptr};
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (spawned != 0) return "not started";
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "failed: " + text;
  return text;
}

bool kernel_offers_huge_pages() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  const std::string modes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return modes.find("[always]") != std::string::npos ||
         modes.find("[madvise]") != std::string::npos;
}

TEST(HugePages, TheRestartedProgramAdvisesLargeBlocksAndKeepsItsEnvironment) {
  if (!kernel_offers_huge_pages()) GTEST_SKIP() << "the kernel has no transparent huge pages";
  // The restarted process keeps its name (the kernel keeps the first 15 bytes of the file's).
  EXPECT_EQ(run_probe({}),
            "name pelquora_memory\nrestarted 1\ntunables (unset)\nmarker (unset)\nadvised 1\n");
  EXPECT_EQ(run_probe({"GLIBC_TUNABLES=glibc.malloc.arena_max=4"}),
            "name pelquora_memory\nrestarted 1\ntunables glibc.malloc.arena_max=4\nmarker "
            "(unset)\nadvised 1\n");
  EXPECT_EQ(run_probe({"GLIBC_TUNABLES="}),
            "name pelquora_memory\nrestarted 1\ntunables \nmarker (unset)\nadvised 1\n");
}

TEST(HugePages, AnEnvironmentThatNamesTheTunableIsLeftAlone) {
  // No restart, and no block advised for huge pages (the advice is the tunable's alone).
  EXPECT_EQ(run_probe({"GLIBC_TUNABLES=glibc.malloc.hugetlb=0"}),
            "name pelquora_memory\nrestarted 0\ntunables glibc.malloc.hugetlb=0\nmarker "
            "(unset)\nadvised 0\n");
}

// Waits until `done` holds, a minute at most (a guard against a hang).
template <class Done>
bool eventually(const Done& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Work whose sum exceeds the budget waits for room and is never refused; at no time do the
// reservations held exceed the budget.
TEST(MemoryBudget, WorkBeyondTheBudgetWaitsForRoom) {
  MemoryBudget budget(100);
  std::atomic<int> granted{0}, refused{0};
  std::atomic<uint64_t> held{0}, most{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 12; ++i) {
    workers.emplace_back([&, i] {
      auto r = budget.reserve(
          40, i % 2 ? MemoryBudget::Priority::kUser : MemoryBudget::Priority::kBackground);
      if (!r || r->bytes() != 40) {
        ++refused;
        return;
      }
      ++granted;
      const uint64_t now = held += 40;
      for (uint64_t m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      held -= 40;
    });
  }
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(granted.load(), 12);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_LE(most.load(), 80u);
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

// The free memory the tests' budgets see.
std::atomic<uint64_t> g_free_memory{0};
std::optional<uint64_t> test_free_memory() {
  return g_free_memory.load();
}

// A request above the whole budget is refused at once, saying what it needs, whatever is held;
// only a full-size export may run alone above it, and only when the machine's free memory holds
// it: it waits until nothing else is held, and what asks after it waits until it is done.
TEST(MemoryBudget, WorkAboveTheWholeBudgetIsRefusedUnlessItMayRunAloneInFreeMemory) {
  MemoryBudget budget(100 << 20, &test_free_memory);
  for (MemoryBudget::Priority priority :
       {MemoryBudget::Priority::kUser, MemoryBudget::Priority::kBackground}) {
    // Nothing it could wait for would ever make room for it: its answer is a refusal at once.
    auto refused = budget.reserve(250 << 20, priority);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, BudgetRefusal::Kind::kAboveBudget);
    EXPECT_EQ(refused.error().message(),
              "The picture needs 250 MiB of memory, more than the 100 MiB the application's image "
              "work may hold");
  }
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_TRUE(budget.reserve(100 << 20, MemoryBudget::Priority::kUser)) << "the whole budget fits";

  // An export at full size that the free memory cannot hold is refused before it waits.
  auto small = budget.reserve(30 << 20, MemoryBudget::Priority::kBackground);
  ASSERT_TRUE(small);
  g_free_memory = 200 << 20;
  auto too_large = budget.reserve_alone(250 << 20, MemoryBudget::Priority::kUser);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind, BudgetRefusal::Kind::kAboveFreeMemory);
  EXPECT_EQ(too_large.error().message(),
            "Not enough free memory for the picture: it needs 250 MiB of memory, more than the "
            "application's image work may hold, and 200 MiB is free");
  EXPECT_EQ(budget.waiting(), 0u);

  g_free_memory = 1000 << 20;
  std::atomic<bool> large_in{false}, after_in{false};
  std::thread large([&] {
    auto r = budget.reserve_alone(250 << 20, MemoryBudget::Priority::kUser);
    ASSERT_TRUE(r);
    large_in = true;
    EXPECT_EQ(budget.in_use(), uint64_t{250} << 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(after_in.load());
  });
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(large_in.load());
  std::thread after([&] {
    auto r = budget.reserve(10 << 20, MemoryBudget::Priority::kUser);
    EXPECT_TRUE(r);
    after_in = true;
  });
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
  small->release();
  large.join();
  after.join();
  EXPECT_TRUE(after_in.load());
  EXPECT_EQ(budget.in_use(), 0u);

  // The free memory is weighed again when its turn comes: gone meanwhile, the export is refused
  // and the one behind it let in.
  auto held = budget.reserve(50 << 20, MemoryBudget::Priority::kUser);
  ASSERT_TRUE(held);
  std::optional<MemoryBudget::Reserved> late;
  std::thread export_alone(
      [&] { late = budget.reserve_alone(250 << 20, MemoryBudget::Priority::kUser); });
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  g_free_memory = 100 << 20;
  held->release();
  export_alone.join();
  ASSERT_TRUE(late);
  ASSERT_FALSE(*late);
  EXPECT_EQ(late->error().kind, BudgetRefusal::Kind::kAboveFreeMemory);
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(budget.in_use(), 0u);
}

// No wait is without an end: a request waiting for room gives up when its cancel is set (the
// flag it passes, or the one its thread holds for its work), and every waiting request ends,
// and every later one is refused at once, when the budget is shut down. The room held stays
// valid and goes back as it ends.
TEST(MemoryBudget, WaitsEndOnTheirWorksCancelAndAtShutDown) {
  MemoryBudget budget(100);
  auto held = budget.reserve(80, MemoryBudget::Priority::kUser);
  ASSERT_TRUE(held);
  using Kind = BudgetRefusal::Kind;
  const auto waiter = [&](auto&& ask) {
    return std::async(std::launch::async, [&budget, ask] {
      auto r = ask(budget);
      return r ? std::optional<Kind>() : std::optional<Kind>(r.error().kind);
    });
  };
  trevanoke::base::CancelFlag passed, held_by_thread;
  auto by_flag = waiter(
      [passed](MemoryBudget& b) { return b.reserve(50, MemoryBudget::Priority::kUser, &passed); });
  auto by_scope = waiter([held_by_thread](MemoryBudget& b) {
    const ImageWorkCancel work(held_by_thread);
    return b.reserve(50);
  });
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
  passed.cancel();
  held_by_thread.cancel();
  for (auto* f : {&by_flag, &by_scope}) {
    ASSERT_EQ(f->wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_EQ(f->get(), Kind::kCancelled);
  }
  EXPECT_EQ(budget.waiting(), 0u);

  std::vector<std::future<std::optional<Kind>>> waiting;
  for (MemoryBudget::Priority priority :
       {MemoryBudget::Priority::kUser, MemoryBudget::Priority::kBackground}) {
    waiting.push_back(waiter([priority](MemoryBudget& b) { return b.reserve(50, priority); }));
  }
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
  budget.shut_down();
  for (auto& f : waiting) {
    ASSERT_EQ(f.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_EQ(f.get(), Kind::kShutDown);
  }
  auto later = budget.reserve(1, MemoryBudget::Priority::kUser);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, Kind::kShutDown);
  EXPECT_EQ(budget.in_use(), 80u);
  held->release();
  EXPECT_EQ(budget.in_use(), 0u);
}

// The shape of a hang: tasks of the data-parallel pool ask for room that a holder has, and the
// holder's work needs a run of the pool before it gives its room back (a decode that converts
// its rows on the pool). A task waiting in the budget would keep its worker, and the holder's
// run would never get one. A task of the pool is refused at once instead (a debug build stops
// there), and the holder's run ends.
TEST(MemoryBudget, ATaskOfThePoolNeverWaitsForRoom) {
#if defined(TREVANOKE_DEBUG_CHECKS) || !defined(NDEBUG)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MemoryBudget alone(100);
  EXPECT_DEATH((void)trevanoke::base::parallel_for(
                   2, [&](std::size_t) { (void)alone.reserve(10, MemoryBudget::Priority::kUser); }),
               "data-parallel pool");
#else
  MemoryBudget budget(100);
  auto held = budget.reserve(80, MemoryBudget::Priority::kUser);
  ASSERT_TRUE(held);
  const std::size_t tasks = 2 * trevanoke::base::hardware_thread_count() + 2;
  std::atomic<std::size_t> refused{0}, granted{0};
  std::atomic<bool> holder_done{false};
  auto asking = std::async(std::launch::async, [&] {
    (void)trevanoke::base::parallel_for(tasks, [&](std::size_t) {
      auto r = budget.reserve(50, MemoryBudget::Priority::kBackground);
      if (!r && r.error().kind == BudgetRefusal::Kind::kOnPoolWorker) ++refused;
      if (r) ++granted;
      // Each task holds its worker a while, as a decode would.
      for (int i = 0; i < 50 && !holder_done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  // The holder's work, on a thread of its own, needs the pool before it gives its room back.
  auto holder = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::atomic<std::size_t> rows{0};
    (void)trevanoke::base::parallel_for(64, [&](std::size_t) { ++rows; });
    holder_done = true;
    held->release();
    return rows.load();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  if (holder.wait_until(deadline) != std::future_status::ready ||
      asking.wait_until(deadline) != std::future_status::ready) {
    // The threads hang for ever: nothing can join them.
    std::fprintf(stderr, "the holder's pool run and the pool's tasks hang\n");
    std::_Exit(1);
  }
  EXPECT_EQ(holder.get(), 64u);
  EXPECT_EQ(refused.load(), tasks);
  EXPECT_EQ(granted.load(), 0u);
  EXPECT_EQ(budget.in_use(), 0u);
  // Room taken without a wait is a pool task's to take.
  (void)trevanoke::base::parallel_for(
      4, [&](std::size_t) { EXPECT_TRUE(budget.try_reserve(10, MemoryBudget::Priority::kUser)); });
#endif
}

// A user's request waiting for room goes before background work that asked earlier, and a
// large request is not passed over by a smaller one of its kind that came after it.
TEST(MemoryBudget, TheUsersRequestsGoFirstAndEachKindInTurn) {
  MemoryBudget budget(100);
  auto first = budget.reserve(50, MemoryBudget::Priority::kBackground);
  auto second = budget.reserve(45, MemoryBudget::Priority::kUser);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->bytes() + second->bytes(), 95u);
  std::atomic<bool> go{false};
  std::atomic<int> let_in{0};
  auto ask = [&](uint64_t bytes, MemoryBudget::Priority priority) {
    return std::thread([&, bytes, priority] {
      auto r = budget.reserve(bytes, priority);
      ++let_in;
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  };
  std::vector<std::thread> threads;
  threads.push_back(ask(40, MemoryBudget::Priority::kBackground));
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  threads.push_back(ask(60, MemoryBudget::Priority::kUser));
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
  // Room for this one (5 of 100 are free), but not before the large one.
  threads.push_back(ask(5, MemoryBudget::Priority::kUser));
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 3; }));
  second->release();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(let_in.load(), 0);
  EXPECT_EQ(budget.in_use(), 50u);
  // Room for both users' requests; the background one, first to ask, waits behind them.
  first->release();
  ASSERT_TRUE(eventually([&] { return let_in.load() == 2; }));
  EXPECT_EQ(budget.in_use(), 65u);
  EXPECT_EQ(budget.waiting(), 1u);
  go = true;
  ASSERT_TRUE(eventually([&] { return let_in.load() == 3; }));
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(budget.in_use(), 0u);
}

// What is kept for later gives way to work waiting for room only as far as the work under way
// will not give that room back: a request that fits once the running work ends waits for it and
// takes nothing from the cache; one that needs more takes what it lacks, the oldest first; one
// above the whole budget takes everything.
TEST(MemoryBudget, KeptPicturesGiveWayOnlyForTheRoomTheyHold) {
  MemoryBudget budget(100, &test_free_memory);
  g_free_memory = 1000;
  KeptReservations cache(budget);
  cache.keep(*budget.reserve(30, MemoryBudget::Priority::kUser));
  cache.keep(*budget.reserve(30, MemoryBudget::Priority::kUser));
  auto running = budget.reserve(30, MemoryBudget::Priority::kUser);
  std::atomic<bool> in{false};
  std::thread waits([&] {
    auto r = budget.reserve(40, MemoryBudget::Priority::kUser);
    in = true;
  });
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(in.load());
  EXPECT_EQ(cache.kept_bytes(), 60u) << "the running work gives room back";
  running->release();
  waits.join();
  EXPECT_TRUE(in.load());
  EXPECT_EQ(cache.kept_bytes(), 60u);

  // 60 kept and 55 asked: 15 lacking, one of the kept reservations goes.
  auto larger = budget.reserve(55, MemoryBudget::Priority::kBackground);
  EXPECT_EQ(cache.kept_bytes(), 30u);
  ASSERT_FALSE(cache.asked.empty());
  EXPECT_EQ(cache.asked.back(), 15u);
  larger->release();
  // Above the whole budget, at full size: everything kept goes, and the work runs alone.
  auto alone = budget.reserve_alone(150, MemoryBudget::Priority::kUser);
  EXPECT_EQ(cache.kept_bytes(), 0u);
  EXPECT_EQ(budget.in_use(), 150u);
  alone->release();
  EXPECT_EQ(budget.in_use(), 0u);
}

// A request that gives up while it waits passes its turn on: the one behind it is let in when
// room comes, and the one that gave up takes nothing. A request that must not wait (it holds a
// kept picture) gets room only when it fits at once and nobody waits before it.
// Work made better without the kept pictures beside it has them let go at once, all of them,
// whatever room is left.
TEST(MemoryBudget, KeptPicturesAreAllLetGoWhenAsked) {
  MemoryBudget budget(100, &test_free_memory);
  KeptReservations cache(budget);
  cache.keep(*budget.reserve(20, MemoryBudget::Priority::kUser));
  cache.keep(*budget.reserve(10, MemoryBudget::Priority::kUser));
  budget.let_kept_go();
  EXPECT_EQ(cache.kept_bytes(), 0u);
  EXPECT_EQ(budget.in_use(), 0u);
  budget.let_kept_go();
  EXPECT_EQ(cache.asked.size(), 1u) << "nothing kept: nothing asked";
}

TEST(MemoryBudget, ARequestThatGivesUpPassesItsTurnAndOneThatMayNotWaitAsksOnce) {
  MemoryBudget budget(100);
  auto held = budget.reserve(80, MemoryBudget::Priority::kUser);
  trevanoke::base::CancelFlag cancel;
  std::optional<MemoryBudget::Reserved> given_up;
  std::thread first([&] { given_up = budget.reserve(50, MemoryBudget::Priority::kUser, &cancel); });
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  std::atomic<bool> second_in{false};
  std::thread second([&] {
    auto r = budget.reserve(40, MemoryBudget::Priority::kUser);
    second_in = true;
  });
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
  EXPECT_FALSE(budget.try_reserve(10, MemoryBudget::Priority::kUser)) << "others wait before it";
  cancel.cancel();
  first.join();
  ASSERT_TRUE(given_up);
  EXPECT_FALSE(*given_up);
  EXPECT_EQ(budget.waiting(), 1u);
  held->release();
  second.join();
  EXPECT_TRUE(second_in.load());
  EXPECT_EQ(budget.waiting(), 0u);
  auto at_once = budget.try_reserve(100, MemoryBudget::Priority::kBackground);
  ASSERT_TRUE(at_once);
  EXPECT_FALSE(budget.try_reserve(1, MemoryBudget::Priority::kUser)) << "no room";
  auto part = at_once->split(30);
  EXPECT_EQ(part.bytes(), 30u);
  EXPECT_EQ(at_once->bytes(), 70u);
  at_once.reset();
  EXPECT_EQ(budget.in_use(), 30u);
  part.release();
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace pelquora::app
