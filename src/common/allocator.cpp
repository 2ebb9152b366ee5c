#include "common/allocator.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kelvane {

bool bound_allocator_retention(const AllocatorBounds& bounds) {
#if defined(__GLIBC__)
  // Setting the two thresholds also stops glibc from moving them on its
  // own as large blocks come and go.
  bool ok = ::mallopt(M_ARENA_MAX, bounds.arenas) == 1;
  ok = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bounds.mmap_threshold)) == 1 && ok;
  ok = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(bounds.trim_threshold)) == 1 && ok;
  return ok;
#else
  (void)bounds;
  return false;
#endif
}

bool release_free_memory() {
#if defined(__GLIBC__)
  return ::malloc_trim(0) == 1;
#else
  return false;
#endif
}

}  // namespace kelvane
