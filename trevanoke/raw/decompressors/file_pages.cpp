/*
 * Keeps a small process-wide table of file mappings and hands the pages of a mapped stretch back
 * to the system once it has been read. A mapping is registered, its stretches are released, and at
 * the end it is forgotten. A mutex guards the table, and an atomic count lets a release skip the
 * lock while nothing is registered.
 */
#include "trevanoke/raw/decompressors/file_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace trevanoke::raw {

namespace {

struct Mapping {
  uintptr_t begin = 0, end = 0;
};

constexpr std::size_t kMaxMappings = 16;

struct Registry {
  std::mutex mutex;
  std::array<Mapping, kMaxMappings> mappings{};
  std::atomic<std::size_t> count{0};
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void register_file_mapping(const void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto at = reinterpret_cast<uintptr_t>(data);
  for (Mapping& m : r.mappings) {
    if (m.begin == 0) {
      m = Mapping{at, at + size};
      r.count.fetch_add(1, std::memory_order_release);
      return;
    }
  }
}

void forget_file_mapping(const void* data) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto at = reinterpret_cast<uintptr_t>(data);
  for (Mapping& m : r.mappings) {
    if (m.begin != 0 && m.begin == at) {
      m = Mapping{};
      r.count.fetch_sub(1, std::memory_order_release);
      return;
    }
  }
}

void release_read_pages(const void* data, std::size_t size) {
  Registry& r = registry();
  if (r.count.load(std::memory_order_acquire) == 0 || data == nullptr || size == 0) return;
  const auto at = reinterpret_cast<uintptr_t>(data);
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (page == 0 || page > (uintptr_t{1} << 30) || at + size < at) return;
  // Rounds inwards so that bytes outside the stretch keep their pages: with 4096-byte pages, 5000
  // to 13000 becomes 8192 to 12288. A stretch without a whole page gives nothing back.
  const uintptr_t begin = (at + page - 1) & ~(page - 1), end = (at + size) & ~(page - 1);
  if (end <= begin) return;
  // Held through madvise, so the mapping cannot be forgotten between the check and the call.
  std::lock_guard lock(r.mutex);
  for (const Mapping& m : r.mappings) {
    if (m.begin != 0 && m.begin <= begin && end <= m.end) {
      (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
      return;
    }
  }
}

}  // namespace trevanoke::raw
