#include "app/memory.h"

#include <malloc.h>

#include <cstdlib>

namespace pelquora::app {

int bound_allocator_arenas() {
  // The environment is read by the allocator itself at its first use.
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return 0;
  return mallopt(M_ARENA_MAX, kAllocatorArenas) == 1 ? kAllocatorArenas : 0;
}

int return_large_blocks_when_freed() {
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr) return 0;
  return mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes) == 1 ? kLargeBlockBytes : 0;
}

void give_back_free_memory() {
  malloc_trim(0);
}

}  // namespace pelquora::app
