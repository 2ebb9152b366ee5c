// Numbers the distinct lines of the texts a diff compares: equal lines get
// equal numbers, so the line matcher compares integers, never text.
//
// The table is one flat open-addressing array of 8-byte slots (32 bits of
// the line's 64-bit hash and its number), indexed by the hash's other bits.
// Hashes are computed a few lines ahead of the lookups, so the slot a later
// line needs is prefetched while the current one is probed, and the texts of
// two lines are compared only when their hashes agree. Nothing is allocated
// per line.
//
// An object numbers the lines of one diff on one thread; separate objects
// may be used on any threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kelvane::tools {

// The 64-bit hash of one line's bytes.
std::uint64_t line_hash(std::string_view line);

class LineInterner {
 public:
  using HashFunction = std::uint64_t (*)(std::string_view);

  // `expected_lines`: about how many lines all calls of intern() will see
  // together (the table grows past it if needed). `hash` is replaceable so
  // tests can force every line into one probe chain.
  explicit LineInterner(std::size_t expected_lines, HashFunction hash = line_hash);
  LineInterner(const LineInterner&) = delete;
  LineInterner& operator=(const LineInterner&) = delete;

  // Appends the number of each of `lines` to `ids`: the number of the first
  // equal line seen by this object, or the next unused one (0, 1, 2, …).
  // The lines' bytes must outlive the object.
  void intern(std::span<const std::string_view> lines, std::vector<int>& ids);

  // How many distinct lines were seen.
  std::size_t size() const { return representatives_.size(); }

 private:
  struct Slot {
    std::uint32_t tag = 0;  // the hash's low 32 bits
    int id = -1;            // -1: empty
  };

  std::size_t home(std::uint64_t hash) const { return static_cast<std::size_t>(hash >> shift_); }
  void grow();

  HashFunction hash_;
  std::vector<Slot> slots_;  // size a power of two, at most half full
  std::size_t mask_ = 0;
  int shift_ = 0;                                  // 64 − log2(slots): the hash's high bits index
  std::vector<std::string_view> representatives_;  // by number: the first line seen
  std::vector<std::uint64_t> hashes_;              // by number: the representative's hash
};

}  // namespace kelvane::tools
