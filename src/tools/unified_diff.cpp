#include "tools/unified_diff.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "common/text.h"
#include "tools/line_interner.h"

namespace kelvane::tools {
namespace {

constexpr std::ptrdiff_t kContext = 3;

std::ptrdiff_t count_line_feeds(std::string_view s);

std::vector<std::string_view> split_at_lf(std::string_view s) {
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<std::size_t>(count_line_feeds(s)) + 1);
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t lf = s.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? s.size() : lf + 1;
    lines.push_back(s.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Marks the lines of two int sequences that are not part of a longest
// common subsequence (Myers 1986, the linear-space variant with the middle
// snake; the cost cap keeps pathological inputs near-linear).
class LineMatcher {
 public:
  LineMatcher(const std::vector<int>& a, const std::vector<int>& b, std::vector<char>& changed_a,
              std::vector<char>& changed_b)
      : a_(a), b_(b), changed_a_(changed_a), changed_b_(changed_b) {
    const std::ptrdiff_t diags = static_cast<std::ptrdiff_t>(a.size() + b.size()) + 3;
    // Left uninitialised: a diagonal is always written before it is read,
    // and only the pages of the diagonals a search reaches are touched.
    fd_.reset(new std::ptrdiff_t[static_cast<std::size_t>(diags)]);
    bd_.reset(new std::ptrdiff_t[static_cast<std::size_t>(diags)]);
    offset_ = static_cast<std::ptrdiff_t>(b.size()) + 1;
    too_expensive_ = 1;
    for (std::ptrdiff_t d = diags; d != 0; d >>= 2) too_expensive_ <<= 1;
    too_expensive_ = std::max<std::ptrdiff_t>(4096, too_expensive_);
  }

  void run() { compare(0, static_cast<std::ptrdiff_t>(a_.size()), 0, static_cast<std::ptrdiff_t>(b_.size())); }

 private:
  std::ptrdiff_t& fd(std::ptrdiff_t k) { return fd_[static_cast<std::size_t>(k + offset_)]; }
  std::ptrdiff_t& bd(std::ptrdiff_t k) { return bd_[static_cast<std::size_t>(k + offset_)]; }
  int av(std::ptrdiff_t i) const { return a_[static_cast<std::size_t>(i)]; }
  int bv(std::ptrdiff_t i) const { return b_[static_cast<std::size_t>(i)]; }

  void compare(std::ptrdiff_t xoff, std::ptrdiff_t xlim, std::ptrdiff_t yoff, std::ptrdiff_t ylim) {
    // An explicit work list keeps deep splits off the call stack.
    struct Box {
      std::ptrdiff_t xoff, xlim, yoff, ylim;
    };
    std::vector<Box> work{{xoff, xlim, yoff, ylim}};
    while (!work.empty()) {
      Box box = work.back();
      work.pop_back();
      // Stripping equal ends settles those lines as unchanged and leaves a box whose first and
      // last lines differ, which the split search below expects.
      while (box.xoff < box.xlim && box.yoff < box.ylim && av(box.xoff) == bv(box.yoff)) {
        ++box.xoff;
        ++box.yoff;
      }
      while (box.xoff < box.xlim && box.yoff < box.ylim && av(box.xlim - 1) == bv(box.ylim - 1)) {
        --box.xlim;
        --box.ylim;
      }
      // With one side used up, what remains on the other has no partner.
      if (box.xoff == box.xlim) {
        for (auto y = box.yoff; y < box.ylim; ++y) changed_b_[static_cast<std::size_t>(y)] = 1;
        continue;
      }
      if (box.yoff == box.ylim) {
        for (auto x = box.xoff; x < box.xlim; ++x) changed_a_[static_cast<std::size_t>(x)] = 1;
        continue;
      }
      std::ptrdiff_t xmid = 0;
      std::ptrdiff_t ymid = 0;
      middle_snake(box.xoff, box.xlim, box.yoff, box.ylim, xmid, ymid);
      // A split on a corner would push a box identical to this one, and the loop would never end.
      if ((xmid == box.xoff && ymid == box.yoff) || (xmid == box.xlim && ymid == box.ylim)) {
        // No progress possible: the whole box counts as changed.
        for (auto x = box.xoff; x < box.xlim; ++x) changed_a_[static_cast<std::size_t>(x)] = 1;
        for (auto y = box.yoff; y < box.ylim; ++y) changed_b_[static_cast<std::size_t>(y)] = 1;
        continue;
      }
      // The two halves meet at the midpoint and share no line. Both searches reuse the same
      // diagonal arrays, which works because middle_snake sets the cells it reads before reading
      // them.
      work.push_back({xmid, box.xlim, ymid, box.ylim});
      work.push_back({box.xoff, xmid, box.yoff, ymid});
    }
  }

  // Searches from both corners at once, one more edit per round, until the two fronts meet on a
  // diagonal. fd holds the furthest x reached from the start, bd the smallest x reached from the
  // end. For a = 1,2 and b = 2,1 the first forward round reaches x = 2 on diagonal 1, the backward
  // round comes down to x = 1 there, and the split is (1, 0): drop 1, keep 2, add 1.
  void middle_snake(std::ptrdiff_t xoff, std::ptrdiff_t xlim, std::ptrdiff_t yoff, std::ptrdiff_t ylim,
                    std::ptrdiff_t& xmid, std::ptrdiff_t& ymid) {
    const std::ptrdiff_t dmin = xoff - ylim;
    const std::ptrdiff_t dmax = xlim - yoff;
    const std::ptrdiff_t fmid = xoff - yoff;
    const std::ptrdiff_t bmid = xlim - ylim;
    // The parity of the distance between the corner diagonals equals that of the total edit count.
    // An odd total can first meet in the forward pass, an even one in the backward pass, so each
    // pass tests just its own case.
    const bool odd = ((fmid - bmid) & 1) != 0;
    std::ptrdiff_t fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    fd(fmid) = xoff;
    bd(bmid) = xlim;
    for (std::ptrdiff_t cost = 1;; ++cost) {
      // The range widens by one diagonal per round, with -1 beyond it so the unset neighbour loses
      // the comparison. At the edge of the box it shrinks instead, which keeps the parity
      // alternating between rounds.
      if (fmin > dmin) {
        fd(--fmin - 1) = -1;
      } else {
        ++fmin;
      }
      if (fmax < dmax) {
        fd(++fmax + 1) = -1;
      } else {
        --fmax;
      }
      for (std::ptrdiff_t d = fmax; d >= fmin; d -= 2) {
        const std::ptrdiff_t tlo = fd(d - 1), thi = fd(d + 1);
        // Coming from d + 1 keeps x and takes a line of `b`; coming from d - 1 advances x past a
        // line of `a`. The larger x wins, and equal lines are then followed at no cost.
        std::ptrdiff_t x = tlo < thi ? thi : tlo + 1;
        std::ptrdiff_t y = x - d;
        while (x < xlim && y < ylim && av(x) == bv(y)) {
          ++x;
          ++y;
        }
        fd(d) = x;
        if (odd && bmin <= d && d <= bmax && bd(d) <= x) {
          xmid = x;
          ymid = y;
          return;
        }
      }
      if (bmin > dmin) {
        // The backward search keeps the smallest x, so its sentinel is the largest value.
        bd(--bmin - 1) = PTRDIFF_MAX;
      } else {
        ++bmin;
      }
      if (bmax < dmax) {
        bd(++bmax + 1) = PTRDIFF_MAX;
      } else {
        --bmax;
      }
      for (std::ptrdiff_t d = bmax; d >= bmin; d -= 2) {
        const std::ptrdiff_t tlo = bd(d - 1), thi = bd(d + 1);
        std::ptrdiff_t x = tlo < thi ? tlo : thi - 1;
        std::ptrdiff_t y = x - d;
        while (xoff < x && yoff < y && av(x - 1) == bv(y - 1)) {
          --x;
          --y;
        }
        bd(d) = x;
        if (!odd && fmin <= d && d <= fmax && x <= fd(d)) {
          xmid = x;
          ymid = y;
          return;
        }
      }
      if (cost >= too_expensive_) {
        // Give up on a minimal answer: split at whichever end got further.
        std::ptrdiff_t fxybest = -1, fxbest = xoff;
        for (std::ptrdiff_t d = fmax; d >= fmin; d -= 2) {
          // A stored x may lie past the box; it is pulled back along its diagonal, so x - y still
          // equals d.
          std::ptrdiff_t x = std::min(fd(d), xlim);
          std::ptrdiff_t y = x - d;
          if (ylim < y) {
            x = ylim + d;
            y = ylim;
          }
          if (fxybest < x + y) {
            fxybest = x + y;
            fxbest = x;
          }
        }
        std::ptrdiff_t bxybest = PTRDIFF_MAX, bxbest = xlim;
        for (std::ptrdiff_t d = bmax; d >= bmin; d -= 2) {
          std::ptrdiff_t x = std::max(xoff, bd(d));
          std::ptrdiff_t y = x - d;
          if (y < yoff) {
            x = yoff + d;
            y = yoff;
          }
          if (x + y < bxybest) {
            bxybest = x + y;
            bxbest = x;
          }
        }
        // Compares the distance covered from the start with the distance covered from the end,
        // both as x + y.
        if ((xlim + ylim) - bxybest < fxybest - (xoff + yoff)) {
          xmid = fxbest;
          ymid = fxybest - fxbest;
        } else {
          xmid = bxbest;
          ymid = bxybest - bxbest;
        }
        return;
      }
    }
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<char>& changed_a_;
  std::vector<char>& changed_b_;
  std::unique_ptr<std::ptrdiff_t[]> fd_;
  std::unique_ptr<std::ptrdiff_t[]> bd_;
  std::ptrdiff_t offset_ = 0;
  std::ptrdiff_t too_expensive_ = 4096;
};

// Per-line "changed" flags for both sides.
void mark_changes(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                  std::vector<char>& changed_a, std::vector<char>& changed_b) {
  changed_a.assign(a.size(), 0);
  changed_b.assign(b.size(), 0);
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  const std::size_t a_end = a.size() - suffix;
  const std::size_t b_end = b.size() - suffix;

  // Equivalence classes of lines; seen[c] says in which files class c occurs.
  const std::span<const std::string_view> middle_a(a.data() + prefix, a_end - prefix);
  const std::span<const std::string_view> middle_b(b.data() + prefix, b_end - prefix);
  LineInterner classes(middle_a.size() + middle_b.size());
  std::vector<int> ids_a, ids_b;
  classes.intern(middle_a, ids_a);
  classes.intern(middle_b, ids_b);
  std::vector<std::uint8_t> seen(classes.size(), 0);  // bit 1: in a, bit 2: in b
  for (const int id : ids_a) seen[static_cast<std::size_t>(id)] |= 1;
  for (const int id : ids_b) seen[static_cast<std::size_t>(id)] |= 2;
  // A line with no twin in the other file is changed for certain; leaving it
  // out of the matching keeps the result minimal and the matching small.
  std::vector<int> fa, fb;
  std::vector<std::size_t> fa_index, fb_index;
  fa.reserve(ids_a.size());
  fa_index.reserve(ids_a.size());
  fb.reserve(ids_b.size());
  fb_index.reserve(ids_b.size());
  for (std::size_t i = 0; i < ids_a.size(); ++i) {
    if (seen[static_cast<std::size_t>(ids_a[i])] == 3) {
      fa.push_back(ids_a[i]);
      fa_index.push_back(i + prefix);
    } else {
      changed_a[i + prefix] = 1;
    }
  }
  for (std::size_t j = 0; j < ids_b.size(); ++j) {
    if (seen[static_cast<std::size_t>(ids_b[j])] == 3) {
      fb.push_back(ids_b[j]);
      fb_index.push_back(j + prefix);
    } else {
      changed_b[j + prefix] = 1;
    }
  }
  std::vector<char> fchanged_a(fa.size(), 0), fchanged_b(fb.size(), 0);
  LineMatcher(fa, fb, fchanged_a, fchanged_b).run();
  for (std::size_t i = 0; i < fa.size(); ++i) {
    if (fchanged_a[i]) changed_a[fa_index[i]] = 1;
  }
  for (std::size_t j = 0; j < fb.size(); ++j) {
    if (fchanged_b[j]) changed_b[fb_index[j]] = 1;
  }
}

// The parts at both ends that the two texts share in whole lines, less the
// context lines a hunk shows next to a change: only the rest is split and
// matched, so a small change to a huge file costs a scan, not a diff.
struct CommonEnds {
  std::size_t head = 0;           // bytes left out at the start
  std::ptrdiff_t head_lines = 0;  // lines in them
  std::size_t tail = 0;           // bytes left out at the end
};

std::size_t line_start_before(std::string_view s, std::size_t at) {
  while (at > 0 && s[at - 1] != '\n') --at;
  return at;
}

// Line feeds in `s`, eight bytes at a time (a huge file's head is counted
// on every diff).
std::ptrdiff_t count_line_feeds(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  constexpr std::uint64_t kFeeds = kOnes * '\n';
  std::ptrdiff_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    const std::uint64_t x = word ^ kFeeds;  // a zero byte where a line feed was
    // Exact zero-byte test: high bit set only for bytes that were zero.
    const std::uint64_t zeros = ~(((x & ~kHighs) + ~kHighs) | x | ~kHighs);
    count += static_cast<std::ptrdiff_t>(((zeros >> 7) * kOnes) >> 56);  // sums the per-byte flags
  }
  for (; i < s.size(); ++i) count += s[i] == '\n';
  return count;
}

CommonEnds common_ends(std::string_view a, std::string_view b) {
  CommonEnds ends;
  const std::size_t limit = std::min(a.size(), b.size());
  std::size_t same = 0;
  constexpr std::size_t kChunk = 4096;
  while (same + kChunk <= limit && std::memcmp(a.data() + same, b.data() + same, kChunk) == 0) same += kChunk;
  while (same < limit && a[same] == b[same]) ++same;
  // Back to the start of the line the first difference is in, then the
  // context lines before it.
  std::size_t head = line_start_before(a, same);
  for (std::ptrdiff_t k = 0; k < kContext && head > 0; ++k) head = line_start_before(a, head - 1);
  ends.head = head;
  ends.head_lines = count_line_feeds(a.substr(0, head));
  // The shared end, not reaching into the head of either text.
  const std::size_t tail_limit = limit - head;
  std::size_t tail = 0;
  while (tail < tail_limit && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  // It must start right after a line break that lies inside it (then it
  // starts a line in both texts), and keep the context lines after the change.
  std::size_t start = a.size() - tail;
  for (std::ptrdiff_t k = 0; k <= kContext; ++k) {
    const std::size_t lf = a.find('\n', start);
    if (lf == std::string_view::npos) return ends;
    start = lf + 1;
  }
  ends.tail = a.size() - start;
  return ends;
}

// One run of changes as half-open, 0-based line ranges. A pure insertion has an empty `a` range, a
// pure deletion an empty `b` range.
struct Block {
  std::ptrdiff_t a_start, a_end, b_start, b_end;
};

// Writes a hunk range from 0-based, half-open bounds. 4 to 10 prints "5,6", and a single line
// prints its number without a count. An empty range names the line before it, so a new file starts
// from "0,0".
void append_range(std::string& out, std::ptrdiff_t lo, std::ptrdiff_t hi) {
  const std::ptrdiff_t length = hi - lo;
  if (length == 1) {
    out += std::to_string(lo + 1);
    return;
  }
  out += std::to_string(length == 0 ? lo : lo + 1);
  out += ',';
  out += std::to_string(length);
}

// One diff line: the mark, the line with its own break, and for a last line
// without a break the line break and marker line `diff -u` writes, so patch
// knows the line ends the file unterminated.
void append_line(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  if (!line.ends_with('\n')) out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::string unified_diff(std::string_view before, std::string_view after, std::string_view path,
                         std::size_t max_chars) {
  if (before == after) return "";
  const CommonEnds ends = common_ends(before, after);
  const std::ptrdiff_t offset = ends.head_lines;
  const auto a = split_at_lf(before.substr(ends.head, before.size() - ends.head - ends.tail));
  const auto b = split_at_lf(after.substr(ends.head, after.size() - ends.head - ends.tail));
  std::vector<char> changed_a, changed_b;
  mark_changes(a, b, changed_a, changed_b);

  std::vector<Block> blocks;
  const auto na = static_cast<std::ptrdiff_t>(a.size());
  const auto nb = static_cast<std::ptrdiff_t>(b.size());
  for (std::ptrdiff_t i = 0, j = 0; i < na || j < nb;) {
    if (i < na && j < nb && !changed_a[static_cast<std::size_t>(i)] && !changed_b[static_cast<std::size_t>(j)]) {
      ++i;
      ++j;
      continue;
    }
    Block block{i, i, j, j};
    while (i < na && changed_a[static_cast<std::size_t>(i)]) ++i;
    while (j < nb && changed_b[static_cast<std::size_t>(j)]) ++j;
    block.a_end = i;
    block.b_end = j;
    blocks.push_back(block);
  }

  std::string out;
  out += "--- a/";
  out += path;
  out += "\n+++ b/";
  out += path;
  out += '\n';
  const std::size_t byte_budget = max_chars > SIZE_MAX / 4 ? SIZE_MAX : max_chars * 4;
  for (std::size_t first = 0; first < blocks.size() && out.size() < byte_budget;) {
    std::size_t last = first;
    while (last + 1 < blocks.size() && blocks[last + 1].a_start - blocks[last].a_end <= 2 * kContext) ++last;
    const std::ptrdiff_t lead = std::min(kContext, blocks[first].a_start);
    const std::ptrdiff_t a_lo = blocks[first].a_start - lead;
    const std::ptrdiff_t b_lo = blocks[first].b_start - lead;
    const std::ptrdiff_t trail = std::min(kContext, na - blocks[last].a_end);
    const std::ptrdiff_t a_hi = blocks[last].a_end + trail;
    const std::ptrdiff_t b_hi = blocks[last].b_end + trail;
    out += "@@ -";
    append_range(out, a_lo + offset, a_hi + offset);
    out += " +";
    append_range(out, b_lo + offset, b_hi + offset);
    out += " @@\n";
    std::ptrdiff_t i = a_lo;
    for (std::size_t k = first; k <= last; ++k) {
      for (; i < blocks[k].a_start; ++i) append_line(out, ' ', a[static_cast<std::size_t>(i)]);
      for (i = blocks[k].a_start; i < blocks[k].a_end; ++i) append_line(out, '-', a[static_cast<std::size_t>(i)]);
      for (auto j = blocks[k].b_start; j < blocks[k].b_end; ++j) append_line(out, '+', b[static_cast<std::size_t>(j)]);
    }
    for (; i < a_hi; ++i) append_line(out, ' ', a[static_cast<std::size_t>(i)]);
    first = last + 1;
  }
  if (out.size() > max_chars) out.resize(text::cut(out, max_chars).size());
  return out;
}

}  // namespace kelvane::tools
