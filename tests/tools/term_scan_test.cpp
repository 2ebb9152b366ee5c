/*
 * Compares TermScanner with a plain search that is slow but easy to verify. reference_positions
 * lower-cases the text and searches it once per term; scanned runs the scanner and sorts its hits,
 * so the order in which scan reports them does not matter. Fixed cases are checked against both,
 * random ones only against each other. Separate tests cover the byte flags that scan returns and
 * the line break check, which takes such a flag as an argument.
 */
#include "tools/term_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace kelvane::tools {
namespace {

// Occurrences the slow way: lower-case ASCII letters, then count each term
// left to right without overlaps.
std::vector<std::size_t> reference_positions(std::string_view bytes, const std::vector<std::string>& terms) {
  std::string lowered(bytes);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  std::vector<std::size_t> out;
  for (const auto& term : terms) {
    // Going on at at + term.size() rules out overlaps within one term, but different terms may
    // overlap and a term listed twice gives its positions twice. Terms must be lower case already,
    // and not empty, since an empty one would be found at the same place forever.
    for (std::size_t at = lowered.find(term); at != std::string::npos; at = lowered.find(term, at + term.size())) {
      out.push_back(at);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::size_t> scanned(const TermScanner& scanner, std::string_view bytes, TermScanner::Seen& seen) {
  std::vector<std::size_t> out;
  seen = scanner.scan(bytes, out);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TermScanner, FindsWhatLowerCasingFinds) {
  // Expected positions are start offsets over all terms, in ascending order. In "Alpha beta
  // ALPHABET" the last word gives alpha at 11, ab at 15 and bet at 16, although ab shares its a
  // with alpha and its b with bet. In the second case @ [ ^ lie exactly 32 below ` { ~, so folding
  // by that bit alone would wrongly report position 4.
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> terms;
    std::vector<std::size_t> positions;
  } cases[] = {
      {"letters fold, in the vector part and the tail",
       std::string(40, '.') + "NeEdLe " + std::string(3, '.') + "needle",
       {"needle"},
       {40, 50}},
      {"only letters fold: @ [ ^ are not ` { ~", "@[^ `{~ @[^", {"@[^"}, {0, 8}},
      {"occurrences do not overlap", std::string(37, 'A'), {"aaa"}, {0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33}},
      {"terms longer than a vector",
       "x" + std::string(2, 'Q') + "longtermLONGTERMlongterm!" + std::string(40, '.'),
       {"longtermlongtermlongterm"},
       {3}},
      {"several terms in one pass", "Alpha beta ALPHABET", {"alpha", "bet", "ab"}, {0, 6, 11, 15, 16}},
      {"a term at the very end", std::string(31, ' ') + "END", {"end"}, {31}},
      {"shorter than a term", "ab", {"abc"}, {}},
  };
  for (const auto& c : cases) {
    const TermScanner scanner(c.terms);
    TermScanner::Seen seen;
    EXPECT_EQ(scanned(scanner, c.bytes, seen), c.positions) << c.name;
    EXPECT_EQ(reference_positions(c.bytes, c.terms), c.positions) << c.name << " (the reference)";
    EXPECT_FALSE(seen.nul) << c.name;
    EXPECT_FALSE(seen.non_ascii) << c.name;
  }

  // Random texts over a small alphabet, so terms occur often and overlap;
  // long enough for several vector steps, with up to ten terms at once.
  std::mt19937 rng(20270103);
  // Holds both cases of a and b, and the pairs @ ` and [ { that differ by 32 without being
  // letters.
  const std::string alphabet = "abAB@`[{ \n";
  for (int n = 0; n < 400; ++n) {
    std::string bytes;
    const std::size_t size = rng() % 300;
    for (std::size_t k = 0; k < size; ++k) bytes += alphabet[rng() % alphabet.size()];
    std::vector<std::string> terms;
    for (std::size_t t = 0, count = 1 + rng() % 10; t < count; ++t) {
      std::string term;
      // Terms draw from lower-case letters and symbols only, as the reference search requires.
      for (std::size_t k = 0, length = 1 + rng() % 6; k < length; ++k) term += "ab@`["[rng() % 5];
      terms.push_back(term);
    }
    TermScanner::Seen seen;
    EXPECT_EQ(scanned(TermScanner(terms), bytes, seen), reference_positions(bytes, terms)) << "text " << n;
  }
}

TEST(TermScanner, NotesNulAndNonAsciiBytesAnywhere) {
  const TermScanner scanner({"abc"});
  // Sizes on both sides of 16 and its multiples, with the special byte at every offset, so neither
  // a full block nor a leftover tail can miss it.
  for (std::size_t size : {1u, 15u, 16u, 17u, 40u, 100u}) {
    for (std::size_t at = 0; at < size; ++at) {
      for (const char special : {'\0', '\x80', '\xff'}) {
        std::string bytes(size, 'x');
        bytes[at] = special;
        TermScanner::Seen seen;
        scanned(scanner, bytes, seen);
        // Each flag must answer to its own kind of byte; 0x80 and 0xff are the lowest and highest
        // non-ASCII values.
        EXPECT_EQ(seen.nul, special == '\0') << size << " at " << at;
        EXPECT_EQ(seen.non_ascii, special != '\0') << size << " at " << at;
      }
    }
  }
}

// A line feed alone is not an "other" break, but a carriage return, a vertical tab and 0x1e are.
TEST(TermScanner, OtherLineBreaks) {
  const struct {
    std::string bytes;
    bool non_ascii, other;
  } cases[] = {
      {std::string(40, 'a') + "\n\tb\n", false, false},
      {std::string(40, 'a') + "\r\n", false, true},
      {"a\vb", false, true},
      {std::string(33, 'x') + "\x1e", false, true},
      {std::string(20, 'a') + "\x01\x1f\n", false, false},  // other control bytes are no line breaks
      {"caf\xc3\xa9\n", true, false},
      {std::string(20, 'x') + "\xc2\x85", true, true},
      {"x\xe2\x80\xa8y", true, true},
      {"x\xe2\x80\xa9", true, true},
      {"x\xe2\x80\xa8y", false, false},  // NEL and the separators count only in non-ASCII text
  };
  // The flag comes from the table, not from a scan, so the same bytes can be tried with both
  // settings.
  for (const auto& c : cases) {
    EXPECT_EQ(TermScanner::has_other_breaks(c.bytes, c.non_ascii), c.other) << c.bytes;
  }
}

}  // namespace
}  // namespace kelvane::tools
