// How the application hands memory back to the system: a bounded number of allocator arenas
// (glibc gives each busy thread its own, up to eight per core, and freed memory stays in them),
// and a trim of the free memory once a burst of image work is over.
#pragma once

#include <cstddef>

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
// first free a full-size photo's planes come from the arenas and stay there once freed.
inline constexpr int kLargeBlockBytes = 16 << 20;

// Fixes the allocator's threshold for such blocks at kLargeBlockBytes, unless
// MALLOC_MMAP_THRESHOLD_ says otherwise; called first in main, with bound_allocator_arenas.
// Gives the threshold in force (0 when the environment set it).
int return_large_blocks_when_freed();

// Returns the allocator's free memory to the system (after a burst of renders).
void give_back_free_memory();

}  // namespace pelquora::app
