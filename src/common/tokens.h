// The one token scan of the system: the maximal runs of token characters
// (word characters of any script and "_", see text::is_word_char, plus "/"
// and "-") of an already lower-cased text. Every keyword table, the skill
// router and the memory's search read a text through it, each adding its
// own documented step on top:
//   - intent resolver: runs stripped of "_", "-" and "/" at both ends
//     (strip_token_edges), then its Arabic prefix variants;
//   - safety guard: the same stripping, with its own Arabic variants;
//   - skill router: runs as they are, and again over the text without
//     Arabic marks;
//   - markdown memory search: distinct runs of at least three characters;
//   - episode index: runs as they are, with their counts.
// Inner hyphens and slashes stay inside a run ("multi-step", "src/app");
// a dot or any other character splits. Two readers keep a narrower ASCII
// rule of their own on purpose, where non-Latin words must form no token:
// the council's browser summary (letters, digits, "_" and "-", three or
// more) and the context memory's fact search (a-z, 0-9, "_", "/", "-").
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/text.h"

namespace kelvane::text {

inline bool is_token_char(char32_t cp) { return cp == U'/' || cp == U'-' || is_word_char(cp); }

namespace detail {
// Byte classes for the scan: ASCII token characters, ASCII separators, and
// bytes that start or continue a multi-byte character (decoded to decide).
enum TokenByte : std::uint8_t { kSeparator = 0, kTokenByte = 1, kMultiByte = 2 };

inline constexpr std::array<std::uint8_t, 256> kTokenBytes = [] {
  std::array<std::uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    const bool token =
        (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' || b == '/' || b == '-';
    table[static_cast<std::size_t>(b)] = b >= 0x80 ? kMultiByte : token ? kTokenByte : kSeparator;
  }
  return table;
}();
}  // namespace detail

// Calls `visit(std::string_view run)` with each maximal run of token
// characters of `lowered`, in order; the views point into `lowered`.
template <typename Visit>
void for_each_token_run(std::string_view lowered, Visit&& visit) {
  const auto* data = reinterpret_cast<const unsigned char*>(lowered.data());
  const std::size_t n = lowered.size();
  std::size_t i = 0;
  while (i < n) {
    while (i < n && detail::kTokenBytes[data[i]] == detail::kSeparator) ++i;
    const std::size_t start = i;
    while (i < n) {
      const std::uint8_t cls = detail::kTokenBytes[data[i]];
      if (cls == detail::kTokenByte) {
        ++i;
      } else if (cls == detail::kMultiByte) {
        std::size_t next = i;
        if (!is_token_char(decode_next(lowered, next))) break;
        i = next;
      } else {
        break;
      }
    }
    if (i > start) {
      visit(lowered.substr(start, i - start));
    } else if (i < n) {
      decode_next(lowered, i);  // a multi-byte character that is no token character
    }
  }
}

// A run without the "_", "-" and "/" at its ends (empty when nothing else
// is left).
inline std::string_view strip_token_edges(std::string_view run) {
  const auto edge = [](char c) { return c == '_' || c == '-' || c == '/'; };
  while (!run.empty() && edge(run.front())) run.remove_prefix(1);
  while (!run.empty() && edge(run.back())) run.remove_suffix(1);
  return run;
}

}  // namespace kelvane::text
