// A program for the memory test: it sets up its allocator as the application's main does, then
// prints whether it was restarted, the GLIBC_TUNABLES and restart marker it runs with, and
// whether a large block it allocates lies in memory advised for huge pages.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "app/memory.h"

namespace {

// Whether the mapping holding `p` carries the kernel's huge-page advice ("hg" in its VmFlags).
bool advised_for_huge_pages(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(p);
  bool inside = false;
  std::string line;
  while (std::getline(smaps, line)) {
    unsigned long long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx ", &from, &to) == 2) {
      inside = at >= from && at < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.find(" hg") != std::string::npos;
    }
  }
  return false;
}

}  // namespace

PELQUORA_RESTART_WITH_HUGE_PAGES;

int main() {
  const int restarted = pelquora::app::finish_huge_page_restart();
  pelquora::app::bound_allocator_arenas();
  pelquora::app::return_large_blocks_when_freed();
  const std::size_t size = 64 << 20;
  auto* block = static_cast<char*>(std::malloc(size));
  if (block == nullptr) return 1;
  std::memset(block, 1, size);
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  std::printf("name %s\nrestarted %d\ntunables %s\nmarker %s\nadvised %d\n", name.c_str(),
              restarted, tunables != nullptr ? tunables : "(unset)",
              std::getenv("PELQUORA_TUNABLES_BEFORE") != nullptr ? "set" : "(unset)",
              advised_for_huge_pages(block + size / 2) ? 1 : 0);
  std::free(block);
  return 0;
}
