/*
 * Checks that interning gives equal lines one number and different lines different numbers, in
 * first-seen order, under line_hash and two colliding hashes. A std::map numbering supplies the
 * expected ids. For each case and hash a fresh interner takes side a and then side b into one
 * vector, so numbers from the first side carry over to the second.
 */
#include "tools/line_interner.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kelvane::tools {
namespace {

// Every line in one probe chain: only the texts can tell lines apart.
std::uint64_t same_hash(std::string_view) { return 0x0123456789ABCDEFULL; }
// Equal high bits (one home slot), tags that differ for some lines only.
std::uint64_t same_home(std::string_view line) { return line.size() % 3; }

// The numbering a map gives: first-seen order over both sides.
std::vector<int> reference_ids(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::map<std::string, int> seen;
  std::vector<int> ids;
  for (const auto* side : {&a, &b}) {
    // The size is taken before the insertion, so a new line gets the next free number and a known
    // one keeps its own: x, y, x and an empty line give 0, 1, 0, 2.
    for (const auto& line : *side) ids.push_back(seen.try_emplace(line, static_cast<int>(seen.size())).first->second);
  }
  return ids;
}

TEST(LineInterner, EqualLinesShareANumberWhateverTheHashesDo) {
  std::vector<std::string> big_a, big_b;
  for (int i = 0; i < 3000; ++i) {
    // Side a holds 1700 distinct rows. Side b holds the 300 multiples of 7 below 2100, 57 of them
    // from 1701 up, so 1757 numbers are needed.
    big_a.push_back("row " + std::to_string(i % 1700) + "\n");
    big_b.push_back("row " + std::to_string((i * 7) % 2100) + "\n");
  }
  const struct {
    const char* name;
    std::vector<std::string> a, b;
  } cases[] = {
      {"duplicates within and across", {"x\n", "y\n", "x\n", "\n"}, {"y\n", "\n", "z\n", "x\n"}},
      {"breaks and the last byte tell lines apart", {"a\r\n", "a\n", "a", "ab\n"}, {"a\n", "a\r\n", "ab", "ac\n"}},
      {"empty sides", {}, {"only\n"}},
      {"long lines differing late",
       {std::string(100, 'q') + "1\n", std::string(100, 'q') + "2\n"},
       {std::string(100, 'q') + "2\n", std::string(100, 'q') + "3\n"}},
      {"more distinct lines than expected: the table grows", big_a, big_b},
  };
  const struct {
    const char* name;
    LineInterner::HashFunction hash;
  } hashes[] = {{"line_hash", line_hash}, {"one chain", same_hash}, {"one home slot", same_home}};
  for (const auto& c : cases) {
    const std::vector<std::string_view> a(c.a.begin(), c.a.end()), b(c.b.begin(), c.b.end());
    const std::vector<int> expected = reference_ids(c.a, c.b);
    for (const auto& h : hashes) {
      LineInterner interner(2, h.hash);
      std::vector<int> ids;
      interner.intern(a, ids);
      interner.intern(b, ids);
      EXPECT_EQ(ids, expected) << c.name << " with " << h.name;
      EXPECT_EQ(interner.size(), static_cast<std::size_t>(
                                     expected.empty() ? 0 : *std::max_element(expected.begin(), expected.end()) + 1))
          << c.name << " with " << h.name;
    }
  }
}

}  // namespace
}  // namespace kelvane::tools
