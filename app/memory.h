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

// Returns the allocator's free memory to the system (after a burst of renders).
void give_back_free_memory();

}  // namespace pelquora::app
