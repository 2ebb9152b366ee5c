#include "common/large_buffer.h"

#include <cstdint>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace kelvane {

void reserve_large(std::string& s, std::size_t capacity) {
  s.reserve(capacity);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (capacity < 2 * kHuge) return;
  // Only the untouched part past the current contents, in whole huge pages.
  const auto start = reinterpret_cast<std::uintptr_t>(s.data() + s.size());
  const auto end = reinterpret_cast<std::uintptr_t>(s.data()) + capacity;
  const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = end & ~(kHuge - 1);
  // Advice only: where the kernel declines, the buffer works as before.
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace kelvane
