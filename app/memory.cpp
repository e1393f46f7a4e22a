#include "app/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

namespace pelquora::app {

namespace {

// Set only between the restart and the restarted program's first call: "1" and the
// GLIBC_TUNABLES it had, or "0" when it had none.
constexpr const char* kTunablesBefore = "PELQUORA_TUNABLES_BEFORE";

// Whether the kernel gives transparent huge pages to memory that asks for them.
bool kernel_offers_huge_pages() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  const std::string modes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return modes.find("[always]") != std::string::npos ||
         modes.find("[madvise]") != std::string::npos;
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

int back_large_blocks_with_huge_pages(char** argv) {
  if (const char* before = std::getenv(kTunablesBefore)) {
    // The restarted program: its allocator has read the tunable.
    restore_tunables(before);
    unsetenv(kTunablesBefore);
    return 1;
  }
  const char* current = std::getenv("GLIBC_TUNABLES");
  const std::optional<std::string> tunables = tunables_with_huge_pages(current);
  if (!tunables || argv == nullptr || argv[0] == nullptr || !kernel_offers_huge_pages()) return 0;
  // The program's own file by its real path: the process keeps its name (a start through
  // /proc/self/exe would be named "exe").
  std::string program(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", program.data(), program.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= program.size()) return 0;
  program.resize(static_cast<std::size_t>(length));
  const std::string before = current != nullptr ? "1" + std::string(current) : "0";
  setenv(kTunablesBefore, before.c_str(), 1);
  setenv("GLIBC_TUNABLES", tunables->c_str(), 1);
  execv(program.c_str(), argv);
  // No restart: the program goes on as it is.
  restore_tunables(before.c_str());
  unsetenv(kTunablesBefore);
  return 0;
}

void give_back_free_memory() {
  malloc_trim(0);
}

}  // namespace pelquora::app
