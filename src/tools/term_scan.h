// Finds ASCII search terms in raw file bytes, letters matched without regard
// to case, in one pass over the bytes that also notes whether they hold a
// NUL byte or any byte outside ASCII.
//
// Each term is looked for through two of its bytes (the two rarest in
// source text) compared sixteen positions at a time; only positions where
// both agree are compared in full. Several terms share the one pass.
//
// Constant after construction; scan() may be called on any threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::tools {

class TermScanner {
 public:
  // `terms`: non-empty, lower-case ASCII terms.
  explicit TermScanner(const std::vector<std::string>& terms);

  struct Seen {
    bool nul = false;        // a NUL byte occurs
    bool non_ascii = false;  // a byte of 0x80 or above occurs
  };

  // Appends to `positions` the byte offset of every occurrence of every
  // term in `bytes`, ASCII letters folded to lower case: for each term the
  // non-overlapping occurrences a left-to-right count finds (in no
  // particular order across terms). Occurrences are only exact for text
  // whose lower-casing changes nothing but ASCII letters; Seen tells the
  // caller when the text may not be such.
  Seen scan(std::string_view bytes, std::vector<std::size_t>& positions) const;

  // Whether `bytes` hold a line break other than LF (CR, VT, FF, the
  // separators 0x1C to 0x1E, and when `non_ascii` NEL, U+2028 and U+2029).
  static bool has_other_breaks(std::string_view bytes, bool non_ascii);

 private:
  struct Term {
    std::string text;
    std::vector<std::uint64_t> words;   // the text eight bytes at a time, zero-padded
    std::vector<std::uint64_t> folds;   // 0x20 in each letter's byte
    std::size_t first = 0, second = 0;  // offsets of the two bytes probed
  };

  bool matches(const Term& term, const unsigned char* at) const;

  std::vector<Term> terms_;
  std::size_t reach_ = 0;  // the largest probed offset
};

}  // namespace kelvane::tools
