// How much freed memory the C library's allocator keeps for a process that
// runs for weeks with many threads (the agent gateway). By default glibc
// gives each thread that meets contention an arena of its own (up to eight
// per core) and raises its threshold for mapping large blocks separately
// every time such a block is freed, so per-message buffers of a few hundred
// KiB end up spread over many arenas and stay resident after they are
// freed: the resident set then grows with the number of messages although
// the live heap does not. These calls bound that retention for the whole
// process; only a program's entry point (which owns the process) calls
// them, never a library component.
//
// Where the allocator offers no such settings (anything but glibc) both
// calls do nothing and say so by returning false.
//
// Thread-safety: bound_allocator_retention is meant for program start,
// before the worker threads exist (arenas made earlier are kept);
// release_free_memory may be called from any thread at any time.
#pragma once

#include <cstddef>

namespace kelvane {

struct AllocatorBounds {
  int arenas = 4;                           // arenas for the whole process
  std::size_t mmap_threshold = 128 * 1024;  // blocks at least this large are mapped, and unmapped when freed
  std::size_t trim_threshold = 256 * 1024;  // free memory above this at an arena's top goes back to the system
};

// Applies the bounds; false where the allocator has no such settings or
// rejected one of them.
bool bound_allocator_retention(const AllocatorBounds& bounds = {});

// Hands the allocator's free pages back to the system (all arenas); false
// where that is not possible or nothing was returned.
bool release_free_memory();

}  // namespace kelvane
