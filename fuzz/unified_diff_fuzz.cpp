// The unified diff on two fuzzed texts (split at the first NUL byte).
// Property: applying the diff to the old text with the small applier below
// gives the new text; equal texts give "".
//
// The applier reads hunks by their counts, line by line; a line followed by
// "\ No newline at end of file" loses its break, and old-side lines (" "
// and "-") must equal the old text's lines.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/fuzz_support.h"
#include "tools/unified_diff.h"

namespace {

using namespace kelvane;

std::vector<std::string_view> split_keeping_breaks(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Reads "s" or "s,c" at `pos`; a lone start means a count of one.
bool read_range(std::string_view diff, std::size_t& pos, std::size_t& start, std::size_t& count) {
  auto number = [&](std::size_t& out) {
    if (pos >= diff.size() || diff[pos] < '0' || diff[pos] > '9') return false;
    out = 0;
    while (pos < diff.size() && diff[pos] >= '0' && diff[pos] <= '9') out = out * 10 + (diff[pos++] - '0');
    return true;
  };
  if (!number(start)) return false;
  count = 1;
  if (pos < diff.size() && diff[pos] == ',') {
    ++pos;
    if (!number(count)) return false;
  }
  return true;
}

struct Applier {
  std::string_view diff;
  std::vector<std::string_view> old_lines;

  // Applies the hunks from `pos` on, with `copied` old lines already used and
  // `out` the new text so far. Returns the whole new text, or nullopt.
  std::optional<std::string> hunks(std::size_t pos, std::size_t copied, std::string out) const {
    if (pos == diff.size()) {
      for (std::size_t i = copied; i < old_lines.size(); ++i) out += old_lines[i];
      return out;
    }
    if (diff.substr(pos, 4) != "@@ -") return std::nullopt;
    pos += 4;
    std::size_t old_start = 0, old_count = 0, new_start = 0, new_count = 0;
    if (!read_range(diff, pos, old_start, old_count)) return std::nullopt;
    if (diff.substr(pos, 2) != " +") return std::nullopt;
    pos += 2;
    if (!read_range(diff, pos, new_start, new_count)) return std::nullopt;
    if (diff.substr(pos, 4) != " @@\n") return std::nullopt;
    pos += 4;
    // An empty side is written "s,0" with s the line before the hunk.
    const std::size_t first = old_count == 0 ? old_start : old_start - 1;
    if (old_count > 0 && old_start == 0) return std::nullopt;
    if (first < copied || first > old_lines.size()) return std::nullopt;
    for (std::size_t i = copied; i < first; ++i) out += old_lines[i];
    return body(pos, first, old_count, new_count, std::move(out));
  }

  std::optional<std::string> body(std::size_t pos, std::size_t line, std::size_t old_left, std::size_t new_left,
                                  std::string out) const {
    constexpr std::string_view kNoBreak = "\\ No newline at end of file\n";
    while (old_left + new_left > 0) {
      if (pos >= diff.size()) return std::nullopt;
      const char kind = diff[pos++];
      const std::size_t nl = diff.find('\n', pos);
      if (nl == std::string_view::npos) return std::nullopt;
      std::string_view content = diff.substr(pos, nl + 1 - pos);
      pos = nl + 1;
      if (diff.substr(pos).starts_with(kNoBreak)) {
        content.remove_suffix(1);
        pos += kNoBreak.size();
      }
      if (kind == ' ' || kind == '-') {
        if (old_left == 0 || (kind == ' ' && new_left == 0) || line >= old_lines.size()) return std::nullopt;
        if (content != old_lines[line]) return std::nullopt;
        ++line;
        --old_left;
        if (kind == ' ') {
          out += content;
          --new_left;
        }
      } else if (kind == '+' && new_left > 0) {
        out += content;
        --new_left;
      } else {
        return std::nullopt;
      }
    }
    return hunks(pos, line, std::move(out));
  }
};

std::optional<std::string> apply_diff(std::string_view diff, std::string_view before) {
  constexpr std::string_view kHeader = "--- a/f.txt\n+++ b/f.txt\n";
  if (!diff.starts_with(kHeader)) return std::nullopt;
  const Applier applier{diff, split_keeping_breaks(before)};
  return applier.hunks(kHeader.size(), 0, {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = kelvane::fuzz::as_text(data, size);
  const std::size_t split = input.find('\0');
  const std::string_view before = input.substr(0, split);
  const std::string_view after = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);
  const std::string diff =
      kelvane::tools::unified_diff(before, after, "f.txt", std::numeric_limits<std::size_t>::max());
  if (before == after) {
    kelvane::fuzz::require(diff.empty(), "equal texts gave a diff", diff);
    return 0;
  }
  const std::optional<std::string> applied = apply_diff(diff, before);
  kelvane::fuzz::require(applied.has_value(), "the diff does not apply to the old text", diff);
  kelvane::fuzz::require(*applied == after, "the diff applied to the old text does not give the new text", diff);
  return 0;
}
