#include "app/memory.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace pelquora::app {
namespace {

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

}  // namespace
}  // namespace pelquora::app
