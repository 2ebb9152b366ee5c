#include "tools/line_interner.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kelvane::tools {

namespace {

constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
constexpr std::size_t kMinSlots = 16;
// Lines ahead whose slot is prefetched: enough to cover a memory miss.
constexpr std::size_t kPrefetchDistance = 16;

void prefetch(const void* at) {
#if defined(__GNUC__)
  __builtin_prefetch(at);
#else
  (void)at;
#endif
}

std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
  h = (h ^ word) * kMultiplier;
  return h ^ (h >> 29);
}

}  // namespace

std::uint64_t line_hash(std::string_view line) {
  const char* p = line.data();
  std::size_t n = line.size();
  std::uint64_t h = n * kMultiplier;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = mix(h, word);
  }
  if (n > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, n);
    h = mix(h, word);
  }
  // The slot index is taken from the high bits: spread every input bit there.
  h ^= h >> 32;
  h *= kMultiplier;
  return h ^ (h >> 29);
}

LineInterner::LineInterner(std::size_t expected_lines, HashFunction hash) : hash_(hash) {
  // Lines of the two sides of a diff mostly pair up: about half as many
  // distinct lines as lines, which this size keeps at most half full.
  const std::size_t slots = std::bit_ceil(std::max(kMinSlots, expected_lines));
  slots_.assign(slots, Slot{});
  mask_ = slots - 1;
  shift_ = 64 - std::countr_zero(slots);
}

void LineInterner::grow() {
  slots_.assign(slots_.size() * 2, Slot{});
  mask_ = slots_.size() - 1;
  --shift_;
  for (std::size_t id = 0; id < hashes_.size(); ++id) {
    std::size_t at = home(hashes_[id]);
    while (slots_[at].id >= 0) at = (at + 1) & mask_;
    slots_[at] = {static_cast<std::uint32_t>(hashes_[id]), static_cast<int>(id)};
  }
}

void LineInterner::intern(std::span<const std::string_view> lines, std::vector<int>& ids) {
  ids.reserve(ids.size() + lines.size());
  // The hashes of the next kPrefetchDistance lines, in a ring.
  std::uint64_t ahead[kPrefetchDistance];
  const std::size_t n = lines.size();
  for (std::size_t k = 0; k < kPrefetchDistance && k < n; ++k) {
    ahead[k] = hash_(lines[k]);
    prefetch(&slots_[home(ahead[k])]);
  }
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t h = ahead[k % kPrefetchDistance];
    if (k + kPrefetchDistance < n) {
      const std::uint64_t later = hash_(lines[k + kPrefetchDistance]);
      ahead[k % kPrefetchDistance] = later;
      prefetch(&slots_[home(later)]);
    }
    const auto tag = static_cast<std::uint32_t>(h);
    for (std::size_t at = home(h);; at = (at + 1) & mask_) {
      const Slot slot = slots_[at];
      if (slot.id < 0) {
        const int id = static_cast<int>(representatives_.size());
        slots_[at] = {tag, id};
        representatives_.push_back(lines[k]);
        hashes_.push_back(h);
        ids.push_back(id);
        if (representatives_.size() * 2 > slots_.size()) grow();
        break;
      }
      const auto id = static_cast<std::size_t>(slot.id);
      if (slot.tag == tag && hashes_[id] == h && representatives_[id] == lines[k]) {
        ids.push_back(slot.id);
        break;
      }
    }
  }
}

}  // namespace kelvane::tools
