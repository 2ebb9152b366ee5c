// Unified diffs in the form `diff -u` writes, for edit previews.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane::tools {

// Longest diff text handed out, in code points.
inline constexpr std::size_t kMaxDiffChars = 20000;

// The unified diff that turns `before` into `after`, or "" when they are
// equal. Header lines "--- a/<path>" and "+++ b/<path>" (path exactly as
// given, no time stamps), hunks "@@ -s,c +s,c @@" with 3 lines of context
// (a count of 1 written as the start alone, an empty side as "0,0").
// Lines are split at LF and keep their own break (a CRLF line ends in
// "\r\n"); a last line without a break is followed by a line break and the
// marker line "\ No newline at end of file", as `diff -u` writes it, so GNU
// patch applies every diff exactly. The result is cut to `max_chars` code
// points.
// The line matching is Myers' linear-space algorithm over hashed lines,
// with a cost cap on very different inputs (correct, possibly not minimal
// hunks there). Pure function; thread-safe.
std::string unified_diff(std::string_view before, std::string_view after, std::string_view path,
                         std::size_t max_chars = kMaxDiffChars);

}  // namespace kelvane::tools
