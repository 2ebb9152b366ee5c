#include "tools/workspace_tools.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/regex.h"
#include "common/text.h"
#include "tools/path_text.h"
#include "tools/unified_diff.h"

namespace kelvane::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxKeyFiles = 40;
constexpr std::size_t kMaxFileTypes = 8;
constexpr std::size_t kMaxHitChars = 220;
constexpr int kMaxLinkHops = 40;

enum class Kind { kDirectory, kFile, kLink, kOther };

struct Child {
  std::string name;
  Kind kind;
};

bool same_component(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
  return text::to_lower(path_text(a)) == text::to_lower(path_text(b));
#else
  return a == b;
#endif
}

// Whether `path` equals `root` or lies below it, compared component by component.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || !same_component(*p, *r)) return false;
  }
  return true;
}

// Absolute form of `path` with `.` and `..` collapsed and links followed as
// far as the path exists; a missing tail stays as written (realpath rules).
fs::path resolve_path(const fs::path& path) {
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path);
  std::vector<fs::path> pending;  // components still to walk, next at the back
  for (const auto& part : absolute.relative_path()) pending.push_back(part);
  std::reverse(pending.begin(), pending.end());
  fs::path result = absolute.root_path();
  int hops = 0;
  while (!pending.empty()) {
    fs::path part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      result = result.parent_path();
      continue;
    }
    fs::path next = result / part;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(next, ec))) {
      if (++hops > kMaxLinkHops) throw InvalidArgument("Too many levels of symbolic links: " + path_text(path));
      const fs::path target = fs::read_symlink(next, ec);
      if (ec) throw Error("Cannot read link " + path_text(next) + ": " + ec.message());
      const fs::path target_parts = target.relative_path();
      std::vector<fs::path> parts(target_parts.begin(), target_parts.end());
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(*it);
      if (target.is_absolute()) result = target.root_path();
      continue;
    }
    result = std::move(next);
  }
  return result;
}

bool is_skipped_name(std::string_view name) {
  return std::find(IGNORED_DIRS.begin(), IGNORED_DIRS.end(), name) != IGNORED_DIRS.end();
}

// Names the records cannot carry faithfully are left out of every walk.
bool is_unusable_name(std::string_view name) {
  return name.find_first_of("\n\r") != std::string_view::npos || !text::is_valid_utf8(name);
}

std::string extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return text::to_lower(name.substr(dot));
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
#ifdef _WIN32
  const std::string lp = text::to_lower(pattern), ln = text::to_lower(name);
  pattern = lp;
  name = ln;
#endif
  // Iterative '*' / '?' matcher with one backtrack point.
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_key_file(std::string_view name) {
  return std::any_of(KEY_FILE_PATTERNS.begin(), KEY_FILE_PATTERNS.end(),
                     [&](std::string_view pattern) { return wildcard_match(pattern, name); });
}

std::string join_path(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (out.empty() || (out.back() != '/' && out.back() != static_cast<char>(fs::path::preferred_separator))) {
    out += static_cast<char>(fs::path::preferred_separator);
  }
  out += name;
  return out;
}

// Lists one directory, names sorted by character code (case-insensitively
// on Windows). Returns false when the directory cannot be read.
bool list_directory(const std::string& dir, std::vector<Child>& out) {
  out.clear();
#ifdef _WIN32
  std::error_code ec;
  fs::directory_iterator it(path_from_text(dir), ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const auto& entry = *it;
    Kind kind = Kind::kOther;
    if (entry.is_symlink(ec)) {
      kind = Kind::kLink;
    } else if (entry.is_directory(ec)) {
      kind = Kind::kDirectory;
    } else if (entry.is_regular_file(ec)) {
      kind = Kind::kFile;
    }
    out.push_back({path_text(entry.path().filename()), kind});
  }
  std::sort(out.begin(), out.end(),
            [](const Child& a, const Child& b) { return text::to_lower(a.name) < text::to_lower(b.name); });
#else
  DIR* handle = opendir(dir.c_str());
  if (handle == nullptr) return false;
  while (const dirent* entry = readdir(handle)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    Kind kind = Kind::kOther;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(handle), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
    }
    if (type == DT_DIR) {
      kind = Kind::kDirectory;
    } else if (type == DT_REG) {
      kind = Kind::kFile;
    } else if (type == DT_LNK) {
      kind = Kind::kLink;
    }
    out.push_back({name, kind});
  }
  closedir(handle);
  std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
#endif
  return true;
}

// Reads a whole file into `out`. Returns false when it is larger than
// `max_bytes`; throws Error when it cannot be read.
bool read_bytes(const fs::path& path, std::string& out, std::size_t max_bytes = SIZE_MAX) {
#ifdef _WIN32
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("Cannot read " + path_text(path) + ".");
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::size_t>(in.tellg());
  if (size > max_bytes) return false;
  in.seekg(0);
  out.resize(size);
  in.read(out.data(), static_cast<std::streamsize>(size));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return true;
#else
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("Cannot read " + path_text(path) + ": " + std::strerror(errno) + ".");
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    throw Error("Cannot read " + path_text(path) + ": " + std::strerror(err) + ".");
  }
  if (static_cast<std::size_t>(st.st_size) > max_bytes) {
    close(fd);
    return false;
  }
  // One spare byte lets the read that finds the end land in the same buffer.
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == out.size()) out.resize(out.size() + 65536);  // the file may have grown
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      throw Error("Cannot read " + path_text(path) + ": " + std::strerror(err) + ".");
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  out.resize(done);
  if (done > max_bytes) return false;
  return true;
#endif
}

// Writes bytes as they are, replacing the file in place.
void write_bytes(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw Error("Cannot write " + path_text(path) + ".");
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) throw Error("Cannot write " + path_text(path) + ".");
}

std::string decode(std::string_view bytes) {
  return text::is_valid_utf8(bytes) ? std::string(bytes) : text::repair_utf8(bytes, text::Repair::kDrop);
}

// CRLF and lone CR read as LF (the reading rule of text files).
std::string normalise_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Reads at most `limit` bytes from the start of a file into `out`. Returns
// true when that is the whole file. Throws Error when it cannot be read.
bool read_prefix(const fs::path& path, std::string& out, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("Cannot read " + path_text(path) + ".");
  out.clear();
  char block[65536];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof block, limit - out.size());
    in.read(block, static_cast<std::streamsize>(want));
    const auto got = static_cast<std::size_t>(in.gcount());
    out.append(block, got);
    if (got < want) {
      if (in.bad()) throw Error("Cannot read " + path_text(path) + ".");
      return true;
    }
  }
  return in.peek() == std::char_traits<char>::eof();
}

// Hands a file to `consume` as decoded text, one block at a time, never
// splitting a UTF-8 sequence or a CR LF pair between blocks; stops when
// `consume` returns false. Throws Error when the file cannot be read.
template <typename Consume>
void read_blocks(const fs::path& path, Consume&& consume) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("Cannot read " + path_text(path) + ".");
  std::string pending;
  char block[65536];
  for (;;) {
    in.read(block, sizeof block);
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0 && in.bad()) throw Error("Cannot read " + path_text(path) + ".");
    pending.append(block, got);
    const bool last = got < sizeof block;
    std::size_t keep = 0;
    if (!last) {
      // Hold back a sequence the block cut short, and a final CR that may
      // pair with the next block's LF.
      std::size_t lead = pending.size();
      for (std::size_t back = 1; back <= 3 && back <= pending.size(); ++back) {
        const auto byte = static_cast<unsigned char>(pending[pending.size() - back]);
        if ((byte & 0xC0) != 0x80) {
          lead = pending.size() - back;
          break;
        }
      }
      if (lead < pending.size()) {
        const auto byte = static_cast<unsigned char>(pending[lead]);
        const std::size_t need = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        if (pending.size() - lead < need) keep = pending.size() - lead;
      }
      if (keep == 0 && !pending.empty() && pending.back() == '\r') keep = 1;
    }
    const std::string decoded = decode(std::string_view(pending).substr(0, pending.size() - keep));
    pending.erase(0, pending.size() - keep);
    if (!consume(std::string_view(decoded)) || last) return;
  }
}

// Follows the lines of a file fed block by block (line boundaries as
// text::split_lines draws them) and keeps lines `start`..`end` joined by LF,
// cut to `max_chars` characters.
class ExcerptScanner {
 public:
  // An end before the start keeps the start line alone.
  ExcerptScanner(int start, int end, std::size_t max_chars)
      : start_(start), end_(std::max(start, end)), max_chars_(max_chars) {}

  // Returns false once the rest of the file cannot change the excerpt.
  bool feed(std::string_view decoded) {
    for (const std::string_view piece : text::split_lines(decoded, true)) {
      const std::vector<std::string_view> body_of = text::split_lines(piece);
      const std::string_view body = body_of.empty() ? std::string_view() : body_of.front();
      const bool ends_line = body.size() < piece.size();
      if (!body.empty()) {
        line_has_text_ = true;
        if (in_range()) append(body);
      }
      if (ends_line) {
        if (in_range()) append({});  // the line exists even when empty
        separator_due_ = in_range() && line_ < end_;
        ++line_;
        line_has_text_ = false;
        if (line_ > end_) return false;
      }
      // The last line of the range is cut already: nothing further shows.
      if (line_ >= end_ && line_has_text_ && max_chars_ > 0 && chars_ >= max_chars_) return false;
    }
    return true;
  }
  // Lines seen: all of the file's lines once it was read to its end, else
  // at least the excerpt's end line.
  int line_count() const { return line_ - 1 + (line_has_text_ ? 1 : 0); }
  std::string take_content() { return std::move(content_); }

 private:
  bool in_range() const { return line_ >= start_ && line_ <= end_; }
  void append(std::string_view body) {
    if (separator_due_) {
      separator_due_ = false;
      add("\n");
    }
    add(body);
  }
  void add(std::string_view part) {
    if (chars_ >= max_chars_ || part.empty()) return;
    const std::string_view kept = text::cut(part, max_chars_ - chars_);
    chars_ += text::length(kept);
    content_.append(kept);
  }

  const int start_;
  const int end_;
  const std::size_t max_chars_;
  int line_ = 1;
  bool line_has_text_ = false;
  bool separator_due_ = false;
  std::size_t chars_ = 0;
  std::string content_;
};

// Trimmed, inner runs of white space as one blank.
std::string collapse_white_space(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  bool pending_blank = false;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t at = i;
    const char32_t cp = text::decode_next(line, i);
    if (text::is_space(cp)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out.append(line.substr(at, i - at));
  }
  return out;
}

// Lower-cases ASCII bytes into `out` in one pass; reports whether the text
// holds non-ASCII bytes and whether it holds line breaks other than LF.
void lower_ascii(std::string_view in, std::string& out, bool& non_ascii, bool& other_breaks) {
  out.resize(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  auto* q = reinterpret_cast<unsigned char*>(out.data());
  unsigned char high = 0;
  unsigned char special = 0;
  const std::size_t n = in.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    high |= c;
    special |= static_cast<unsigned char>((c == '\r') | (static_cast<unsigned char>(c - 0x0B) < 2) |
                                          (static_cast<unsigned char>(c - 0x1C) < 3));
    q[i] = static_cast<unsigned char>(c + ((static_cast<unsigned char>(c - 'A') < 26) << 5));
  }
  non_ascii = (high & 0x80) != 0;
  other_breaks = special != 0;
}

// Byte offsets where lines start (the Unicode line boundaries, or LF only).
std::vector<std::size_t> line_starts(std::string_view s, bool lf_only) {
  std::vector<std::size_t> starts;
  if (s.empty()) return starts;
  starts.push_back(0);
  const std::size_t n = s.size();
  if (lf_only) {
    for (const char* at = static_cast<const char*>(std::memchr(s.data(), '\n', n)); at != nullptr;) {
      const std::size_t next = static_cast<std::size_t>(at - s.data()) + 1;
      if (next >= n) break;
      starts.push_back(next);
      at = static_cast<const char*>(std::memchr(s.data() + next, '\n', n - next));
    }
    return starts;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t end;
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) {
      end = i + 1;
    } else if (c == '\r') {
      end = (i + 1 < n && s[i + 1] == '\n') ? i + 2 : i + 1;
    } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      end = i + 2;
    } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      end = i + 3;
    } else {
      continue;
    }
    if (end < n) starts.push_back(end);
    i = end - 1;
  }
  return starts;
}

const char* find_bytes(const char* hay, std::size_t hay_size, std::string_view needle) {
#ifdef _WIN32
  const std::string_view h(hay, hay_size);
  const std::size_t at = h.find(needle);
  return at == std::string_view::npos ? nullptr : hay + at;
#else
  return static_cast<const char*>(memmem(hay, hay_size, needle.data(), needle.size()));
#endif
}

// Scans one decoded file for the tokens and appends its hits.
void scan_file(const std::string& relative, std::string_view bytes, const std::vector<std::string>& tokens,
               int path_boost, std::string& lowered, std::vector<SearchHit>& hits) {
  // Empty files yield nothing; a NUL byte marks a binary file, which is not text to search.
  if (bytes.empty() || std::memchr(bytes.data(), '\0', bytes.size()) != nullptr) return;
  bool non_ascii = false;
  bool other_breaks = false;
  lower_ascii(bytes, lowered, non_ascii, other_breaks);
  std::string decoded_storage;
  std::string_view decoded = bytes;
  if (non_ascii) {
    decoded_storage = decode(bytes);
    decoded = decoded_storage;
    lowered = text::to_lower(decoded);
    if (decoded.empty()) return;
  }
  // Token occurrences over the whole text equal those per line: tokens hold no line breaks.
  std::vector<std::size_t> positions;
  for (const auto& token : tokens) {
    const char* base = lowered.data();
    std::size_t from = 0;
    while (from < lowered.size()) {
      const char* at = find_bytes(base + from, lowered.size() - from, token);
      if (at == nullptr) break;
      const auto offset = static_cast<std::size_t>(at - base);
      positions.push_back(offset);
      from = offset + token.size();
    }
  }
  if (positions.empty() && path_boost == 0) return;
  const bool lf_only = !non_ascii && !other_breaks;
  const std::vector<std::size_t> lower_starts = line_starts(lowered, lf_only);
  std::vector<int> line_hits(lower_starts.size(), 0);
  for (const std::size_t offset : positions) {
    const auto line = std::upper_bound(lower_starts.begin(), lower_starts.end(), offset) - lower_starts.begin() - 1;
    ++line_hits[static_cast<std::size_t>(line)];
  }
  // The original lines: the same byte offsets for ASCII text, else split afresh.
  std::vector<std::string_view> original;
  if (non_ascii) original = text::split_lines(decoded);
  auto line_text = [&](std::size_t index) -> std::string_view {
    if (non_ascii) return index < original.size() ? original[index] : std::string_view();
    const std::size_t start = lower_starts[index];
    const std::size_t end = index + 1 < lower_starts.size() ? lower_starts[index + 1] : decoded.size();
    return decoded.substr(start, end - start);
  };
  for (std::size_t index = 0; index < line_hits.size(); ++index) {
    if (line_hits[index] == 0 && path_boost == 0) continue;
    std::string collapsed = collapse_white_space(line_text(index));
    if (collapsed.empty()) continue;
    if (collapsed.size() > kMaxHitChars) collapsed.resize(text::cut(collapsed, kMaxHitChars).size());
    hits.push_back({relative, static_cast<int>(index) + 1, std::move(collapsed), line_hits[index] + 2 * path_boost});
  }
}

}  // namespace

// ---------------------------------------------------------------- records

Json ExcerptRecord::to_json() const {
  return Json{{"path", path}, {"start_line", start_line}, {"end_line", end_line}, {"content", content}};
}

Json SearchHit::to_json() const { return Json{{"path", path}, {"line", line}, {"text", text}, {"score", score}}; }

Json WorkspaceSummary::to_json() const {
  Json types = Json::object();
  for (const auto& [extension, count] : file_types) types[extension] = count;
  return Json{{"workspace_root", workspace_root}, {"artifact_root", artifact_root},
              {"file_count", file_count},         {"tree", tree},
              {"key_files", key_files},           {"file_types", types}};
}

Json RollbackRecord::to_json() const {
  return Json{{"path", path}, {"existed_before", existed_before}, {"previous_content", previous_content}};
}

RollbackRecord RollbackRecord::from_json(const Json& value) {
  const json::RecordReader reader(value, "RollbackRecord");
  RollbackRecord record;
  record.path = reader.text("path");
  const Json& existed = reader.require("existed_before");
  if (!existed.is_boolean()) reader.fail("existed_before", "must be true or false");
  record.existed_before = existed.get<bool>();
  record.previous_content = reader.text_or("previous_content", "");
  return record;
}

Json EditPreview::to_json() const {
  return Json{
      {"path", path},     {"mode", mode},       {"created", created},           {"existed_before", existed_before},
      {"before", before}, {"changed", changed}, {"bytes_before", bytes_before}, {"bytes_after", bytes_after},
      {"diff", diff},     {"after", after}};
}

Json EditResult::to_json() const {
  return Json{{"path", path},
              {"mode", mode},
              {"created", created},
              {"changed", changed},
              {"bytes_before", bytes_before},
              {"bytes_after", bytes_after},
              {"bytes_written", bytes_written},
              {"diff", diff},
              {"rollback", rollback.to_json()}};
}

Json RollbackResult::to_json() const { return Json{{"path", path}, {"restored", restored}, {"deleted", deleted}}; }

// ---------------------------------------------------------------- the walk

struct WorkspaceTools::Entry {
  std::string absolute;  // native path below the workspace root
  std::string relative;  // relative form
  std::string_view name;
  int depth = 1;  // number of components
  Kind kind = Kind::kOther;
};

enum class WalkStep { kContinue, kSkipChildren, kStop };

bool WorkspaceTools::enter_child(const std::string& parent_absolute, const std::string& parent_relative,
                                 int parent_depth, const std::string& name, Entry& entry) const {
  if (is_skipped_name(name) || is_unusable_name(name)) return false;
  entry.absolute = join_path(parent_absolute, name);
  if (entry.absolute == artifact_text_ || entry.absolute == artifact_unresolved_text_) return false;
  entry.relative = parent_relative.empty() ? name : parent_relative + "/" + name;
  entry.name = name;
  entry.depth = parent_depth + 1;
  return true;
}

template <typename Visit>
void WorkspaceTools::walk(Visit&& visit) const {
  struct Frame {
    std::string absolute;
    std::string relative;
    int depth;
    std::vector<Child> children;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({path_text(workspace_root_), "", 0, {}, 0});
  if (!list_directory(stack.back().absolute, stack.back().children)) return;
  Entry entry;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.children.size()) {
      stack.pop_back();
      continue;
    }
    const Child& child = frame.children[frame.next++];
    if (!enter_child(frame.absolute, frame.relative, frame.depth, child.name, entry)) continue;
    entry.kind = child.kind;
    const WalkStep step = visit(static_cast<const Entry&>(entry));
    if (step == WalkStep::kStop) return;
    if (step == WalkStep::kContinue && child.kind == Kind::kDirectory) {
      Frame next{entry.absolute, entry.relative, entry.depth, {}, 0};
      if (list_directory(next.absolute, next.children)) stack.push_back(std::move(next));
    }
  }
}

bool WorkspaceTools::counts_as_file(const Entry& entry) const {
  if (entry.kind == Kind::kFile) return true;
  if (entry.kind != Kind::kLink) return false;
  try {
    const fs::path target = resolve_path(path_from_text(entry.absolute));
    std::error_code ec;
    return is_within(target, workspace_root_) && fs::is_regular_file(target, ec);
  } catch (const Error&) {
    return false;  // a link loop is no file
  }
}

std::string WorkspaceTools::relative_form(const fs::path& resolved) const {
  std::string out = resolved.lexically_relative(workspace_root_).generic_string();
  return out.empty() ? "." : out;
}

// ---------------------------------------------------------------- public

WorkspaceTools::WorkspaceTools(contracts::OperatorSettings settings) : settings_(std::move(settings)) {
  workspace_root_ = resolve_path(settings_.workspace_root);
  artifact_root_unresolved_ = (workspace_root_ / settings_.artifact_dir_name).lexically_normal();
  fs::create_directories(resolve_path(settings_.artifact_root()));
  artifact_root_ = resolve_path(settings_.artifact_root());
  state_root_ = resolve_path(settings_.state_root());
  artifact_text_ = path_text(artifact_root_);
  artifact_unresolved_text_ = path_text(artifact_root_unresolved_);
}

fs::path WorkspaceTools::readable_path(const std::string& relative_path) const {
  const fs::path resolved = resolve_workspace_path(relative_path);
  // The approval key and the state database are not the operator's to read.
  if (is_within(resolved, state_root_)) {
    throw PermissionError("Path lies in the workspace's protected state folder: " + relative_path);
  }
  return resolved;
}

fs::path WorkspaceTools::writable_path(const std::string& relative_path) const {
  const fs::path resolved = readable_path(relative_path);
  // A repository's config and hooks start programs on the next git command.
  for (const auto& part : resolved.lexically_relative(workspace_root_)) {
    if (part == ".git") throw PermissionError("Edits inside a .git folder are refused: " + relative_path);
  }
  return resolved;
}

fs::path WorkspaceTools::resolve_workspace_path(const std::string& relative_path) const {
  const fs::path resolved = resolve_path(workspace_root_ / path_from_text(relative_path));
  if (!is_within(resolved, workspace_root_)) throw PermissionError("Path escapes workspace root.");
  return resolved;
}

std::vector<std::string> WorkspaceTools::tree_snapshot(int max_depth, int limit) const {
  std::vector<std::string> lines;
  if (limit <= 0) return lines;
  walk([&](const Entry& entry) {
    if (lines.size() >= static_cast<std::size_t>(limit)) return WalkStep::kStop;
    if (entry.depth > max_depth) return WalkStep::kSkipChildren;
    lines.push_back(entry.kind == Kind::kDirectory ? entry.relative + "/" : entry.relative);
    return entry.depth >= max_depth ? WalkStep::kSkipChildren : WalkStep::kContinue;
  });
  return lines;
}

std::vector<std::string> WorkspaceTools::key_files() const {
  std::vector<std::string> found;
  walk([&](const Entry& entry) {
    if (is_key_file(entry.name) && counts_as_file(entry)) found.push_back(entry.relative);
    return found.size() >= kMaxKeyFiles ? WalkStep::kStop : WalkStep::kContinue;
  });
  return found;
}

WorkspaceSummary WorkspaceTools::workspace_summary() const {
  WorkspaceSummary summary;
  summary.workspace_root = path_text(workspace_root_);
  summary.artifact_root = path_text(artifact_root_);
  // One walk gathers the count, the tree and the key files: all three
  // follow the same walk order and skip rules.
  std::vector<std::pair<std::string, long long>> types;
  std::unordered_map<std::string, std::size_t> type_index;
  constexpr int kTreeDepth = 3;
  constexpr std::size_t kTreeLimit = 120;
  bool tree_full = false;
  walk([&](const Entry& entry) {
    if (!tree_full) {
      if (summary.tree.size() >= kTreeLimit) {
        tree_full = true;
      } else if (entry.depth <= kTreeDepth) {
        summary.tree.push_back(entry.kind == Kind::kDirectory ? entry.relative + "/" : entry.relative);
      }
    }
    if (entry.kind == Kind::kDirectory || !counts_as_file(entry)) return WalkStep::kContinue;
    ++summary.file_count;
    std::string extension = extension_of(entry.name);
    if (extension.empty()) extension = "<none>";
    auto [it, inserted] = type_index.try_emplace(extension, types.size());
    if (inserted) types.emplace_back(std::move(extension), 0);
    ++types[it->second].second;
    if (summary.key_files.size() < kMaxKeyFiles && is_key_file(entry.name)) summary.key_files.push_back(entry.relative);
    return WalkStep::kContinue;
  });
  std::stable_sort(types.begin(), types.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (types.size() > kMaxFileTypes) types.resize(kMaxFileTypes);
  summary.file_types = std::move(types);
  return summary;
}

std::string WorkspaceTools::read_text(const std::string& relative_path, std::size_t max_chars) const {
  const fs::path target = readable_path(relative_path);
  std::error_code ec;
  if (!fs::is_regular_file(target, ec)) throw NotFound(relative_path);
  // Only the start of the file is read: 4 bytes per character suffice unless
  // undecodable bytes were dropped, in which case the prefix grows.
  std::size_t limit = max_chars > (SIZE_MAX - 8) / 8 ? SIZE_MAX : max_chars * 4 + 8;
  std::string bytes;
  for (;;) {
    const bool whole = read_prefix(target, bytes, limit);
    std::string decoded = normalise_newlines(decode(bytes));
    if (whole || text::length(decoded) >= max_chars) return std::string(text::cut(decoded, max_chars));
    limit = limit > SIZE_MAX / 2 ? SIZE_MAX : limit * 2;
  }
}

std::string WorkspaceTools::read_full_text(const std::string& relative_path, std::size_t max_chars) const {
  return read_text(relative_path, max_chars);
}

ExcerptRecord WorkspaceTools::read_excerpt(const std::string& relative_path, int start_line, int end_line,
                                           std::size_t max_chars) const {
  const fs::path target = readable_path(relative_path);
  std::error_code ec;
  if (!fs::is_regular_file(target, ec)) throw NotFound(relative_path);
  const int start = std::max(1, start_line);
  // One pass over the file in blocks: only the excerpt's own characters are
  // kept, and reading ends once the line after the excerpt is reached.
  ExcerptScanner scan(start, end_line, max_chars);
  read_blocks(target, [&](std::string_view decoded) { return scan.feed(decoded); });
  const int stop = std::max(start, std::min(end_line, scan.line_count()));
  return {relative_form(target), start, stop, scan.take_content()};
}

std::vector<std::string> WorkspaceTools::query_tokens(std::string_view query) {
  static const Regex kRun("query token", R"([\w./\\-]+)");
  const std::string lowered = text::to_lower(text::repair_utf8(query, text::Repair::kDrop));
  std::vector<std::string> tokens;
  for (const auto& match : kRun.find_all(lowered)) {
    std::string token(match.str());
    std::replace(token.begin(), token.end(), '\\', '/');
    const std::size_t first = token.find_first_not_of("./-");
    if (first == std::string::npos) continue;
    token = token.substr(first, token.find_last_not_of("./-") - first + 1);
    if (text::length(token) < 3) continue;
    if (std::find(STOP_WORDS.begin(), STOP_WORDS.end(), token) != STOP_WORDS.end()) continue;
    if (std::find(tokens.begin(), tokens.end(), token) != tokens.end()) continue;
    tokens.push_back(std::move(token));
  }
  return tokens;
}

namespace {

// The work of one search, shared by its threads: directories still to list
// and batches of files still to scan. Any thread may take any task and add
// the tasks it finds; the search is over when no task is queued or running.
class SearchWork {
 public:
  struct Directory {
    std::string absolute;
    std::string relative;
    int depth = 0;
  };
  struct File {
    std::string absolute;
    std::string relative;
  };
  struct Task {
    std::optional<Directory> directory;  // set: list it; else scan `files`
    std::vector<File> files;
  };

  void add(Task task) {
    {
      const std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      ++pending_;
    }
    ready_.notify_one();
  }
  // The next task, waiting while others run; nullopt when the search is
  // over or was given up. Each task taken is ended with done().
  std::optional<Task> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !tasks_.empty() || pending_ == 0 || given_up_; });
    if (given_up_ || tasks_.empty()) return std::nullopt;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
  }
  void done() {
    bool over = false;
    {
      const std::lock_guard lock(mutex_);
      over = --pending_ == 0;
    }
    if (over) ready_.notify_all();
  }
  // A thread failed: every thread stops taking tasks.
  void give_up() {
    {
      const std::lock_guard lock(mutex_);
      given_up_ = true;
    }
    ready_.notify_all();
  }
  std::size_t queued() const {
    const std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;   // guarded by mutex_
  std::size_t pending_ = 0;  // tasks queued or running; guarded by mutex_
  bool given_up_ = false;    // guarded by mutex_
};

// Files per scan task, and files found before each further thread starts:
// a small workspace is searched on the calling thread alone.
constexpr std::size_t kSearchBatch = 32;
constexpr std::size_t kFilesPerSearchThread = 64;

// Reads and scans `files`, appending their hits.
void scan_files(const std::vector<SearchWork::File>& files, const std::vector<std::string>& tokens, std::string& bytes,
                std::string& lowered, std::vector<SearchHit>& hits) {
  for (const auto& file : files) {
    try {
      if (!read_bytes(path_from_text(file.absolute), bytes, MAX_SCAN_FILE_BYTES)) continue;
    } catch (const Error&) {
      continue;  // unreadable files are not searched
    }
    const std::string relative_lower = text::to_lower(file.relative);
    int path_boost = 0;
    for (const auto& token : tokens) {
      if (relative_lower.find(token) != std::string::npos) ++path_boost;
    }
    scan_file(file.relative, bytes, tokens, path_boost, lowered, hits);
  }
}

unsigned automatic_search_threads() {
  const unsigned hardware = std::thread::hardware_concurrency();
  return std::clamp(hardware, 1u, MAX_SEARCH_THREADS);
}

}  // namespace

std::vector<SearchHit> WorkspaceTools::search_text(const std::string& query, std::size_t max_hits,
                                                   unsigned threads) const {
  const std::vector<std::string> tokens = query_tokens(query);
  std::vector<SearchHit> hits;
  if (tokens.empty()) return hits;
  if (threads == 0) threads = automatic_search_threads();

  // The walk's own rules (skipped names, the artifact root, links, listing
  // failures) decide which files are read, as in walk(), but directories are
  // listed by whichever thread is free. Every hit carries its path and line
  // and the final order is total on (score, path, line), so neither the
  // thread count nor the order of the work changes the result.
  SearchWork work;
  std::atomic<std::size_t> found{0};
  const auto run = [&](std::vector<SearchHit>& own, const auto& after_task) {
    std::string bytes;
    std::string lowered;
    std::vector<Child> children;
    Entry entry;
    while (auto task = work.take()) {
      if (const auto& dir = task->directory) {
        std::vector<SearchWork::File> files;
        if (list_directory(dir->absolute, children)) {
          for (const Child& child : children) {
            if (!enter_child(dir->absolute, dir->relative, dir->depth, child.name, entry)) continue;
            entry.kind = child.kind;
            if (child.kind == Kind::kDirectory) {
              work.add({SearchWork::Directory{entry.absolute, entry.relative, entry.depth}, {}});
              continue;
            }
            const std::string extension = extension_of(entry.name);
            if (std::find(TEXT_EXTENSIONS.begin(), TEXT_EXTENSIONS.end(), extension) == TEXT_EXTENSIONS.end()) continue;
            if (!counts_as_file(entry)) continue;
            files.push_back({entry.absolute, entry.relative});
            found.fetch_add(1, std::memory_order_relaxed);
            if (files.size() == kSearchBatch) {
              work.add({std::nullopt, std::move(files)});
              files.clear();
            }
          }
        }
        scan_files(files, tokens, bytes, lowered, own);
      } else {
        scan_files(task->files, tokens, bytes, lowered, own);
      }
      work.done();
      after_task();
    }
  };

  std::vector<std::vector<SearchHit>> helper_hits(threads - 1);
  std::vector<std::thread> helpers;
  std::mutex error_mutex;
  std::exception_ptr helper_error;  // guarded by error_mutex
  const auto no_more = [] {};
  // Only the calling thread starts helpers, once enough files were found
  // and work is waiting for them.
  const auto start_helpers = [&] {
    while (helpers.size() + 1 < threads && work.queued() > 0 &&
           found.load(std::memory_order_relaxed) >= (helpers.size() + 1) * kFilesPerSearchThread) {
      std::vector<SearchHit>& own = helper_hits[helpers.size()];
      helpers.emplace_back([&run, &own, &no_more, &work, &error_mutex, &helper_error] {
        try {
          run(own, no_more);
        } catch (...) {
          {
            const std::lock_guard lock(error_mutex);
            if (!helper_error) helper_error = std::current_exception();
          }
          work.give_up();
        }
      });
    }
  };
  work.add({SearchWork::Directory{path_text(workspace_root_), "", 0}, {}});
  try {
    run(hits, start_helpers);
  } catch (...) {
    work.give_up();
    for (auto& helper : helpers) helper.join();
    throw;
  }
  for (auto& helper : helpers) helper.join();
  if (helper_error) std::rethrow_exception(helper_error);
  for (auto& own : helper_hits) {
    hits.insert(hits.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  }

  auto better = [](const SearchHit& a, const SearchHit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.path != b.path) return a.path < b.path;
    return a.line < b.line;
  };
  if (hits.size() > max_hits) {
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(max_hits), hits.end(), better);
    hits.resize(max_hits);
  } else {
    std::sort(hits.begin(), hits.end(), better);
  }
  return hits;
}

std::string WorkspaceTools::write_artifact(const std::string& relative_path, const std::string& content,
                                           bool overwrite) const {
  const fs::path target = resolve_path(artifact_root_ / path_from_text(relative_path));
  if (!is_within(target, artifact_root_)) throw PermissionError("Artifact target escapes the allowed artifact root.");
  if (is_within(target, state_root_)) {
    throw PermissionError("Artifact target lies in the workspace's protected state folder: " + relative_path);
  }
  std::error_code ec;
  if (!overwrite && fs::exists(fs::symlink_status(target, ec))) {
    throw AlreadyExists("Artifact already exists: " + path_text(target));
  }
  fs::create_directories(target.parent_path());
#ifdef _WIN32
  std::string data;
  data.reserve(content.size());
  for (char c : content) {
    if (c == '\n') data += '\r';
    data += c;
  }
#else
  const std::string& data = content;
#endif
  // Exclusive creation closes the gap between the check above and the write.
#ifdef _WIN32
  std::FILE* file = _wfopen(target.c_str(), overwrite ? L"wb" : L"wbx");
#else
  std::FILE* file = std::fopen(target.c_str(), overwrite ? "wb" : "wbx");
#endif
  if (file == nullptr) {
    if (!overwrite && errno == EEXIST) throw AlreadyExists("Artifact already exists: " + path_text(target));
    throw Error("Cannot write " + path_text(target) + ": " + std::strerror(errno) + ".");
  }
  const bool ok = std::fwrite(data.data(), 1, data.size(), file) == data.size();
  if (std::fclose(file) != 0 || !ok) throw Error("Cannot write " + path_text(target) + ".");
  return path_text(target);
}

namespace {

std::string render_text_edit(const std::string& before, bool exists, const std::string& mode, const EditTexts& texts) {
  const std::string normalized = text::to_lower(text::trim(mode));
  auto needs_content = [&](const char* message) -> const std::string& {
    if (!texts.content) throw InvalidArgument(message);
    return *texts.content;
  };
  auto ends_with_break = [](const std::string& s) { return !s.empty() && (s.back() == '\n' || s.back() == '\r'); };
  if (normalized == "create") {
    if (exists) throw AlreadyExists("Create mode refused to overwrite an existing file.");
    return needs_content("Create mode requires content.");
  }
  if (normalized == "write" || normalized == "overwrite") return needs_content("Write mode requires content.");
  if (normalized == "append") {
    const std::string& content = needs_content("Append mode requires content.");
    const bool separate = !before.empty() && !ends_with_break(before);
    return before + (separate ? "\n" : "") + content;
  }
  if (normalized == "prepend") {
    const std::string& content = needs_content("Prepend mode requires content.");
    const bool separate = !before.empty() && !ends_with_break(content);
    return content + (separate ? "\n" : "") + before;
  }
  if (normalized == "replace") {
    if (!exists) throw NotFound("Replace mode requires an existing file.");
    if (!texts.find_text || texts.find_text->empty()) throw InvalidArgument("Replace mode requires find_text.");
    if (!texts.replace_text) throw InvalidArgument("Replace mode requires replace_text.");
    const std::size_t at = before.find(*texts.find_text);
    if (at == std::string::npos)
      throw InvalidArgument("The requested text to replace was not found in the target file.");
    std::string result = before;
    result.replace(at, texts.find_text->size(), *texts.replace_text);
    return result;
  }
  throw InvalidArgument("Unsupported edit mode: " + mode);
}

std::string preserve_line_endings(const std::string& before, std::string rendered) {
  if (before.find("\r\n") == std::string::npos || rendered.find("\r\n") != std::string::npos) return rendered;
  std::string out;
  out.reserve(rendered.size() + rendered.size() / 16);
  for (char c : rendered) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

EditPreview WorkspaceTools::preview_text_edit(const std::string& relative_path, const std::string& mode,
                                              const EditTexts& texts) const {
  const fs::path target = writable_path(relative_path);
  std::error_code ec;
  const auto status = fs::status(target, ec);
  const bool exists = fs::exists(status);
  if (exists && !fs::is_regular_file(status)) throw IsADirectory(relative_path);
  const auto too_large = [&](std::uintmax_t bytes, const char* what) {
    return InvalidArgument("Cannot edit " + relative_path + ": " + what + " " + std::to_string(bytes) +
                           " bytes, more than the edit limit of " + std::to_string(settings_.edit_max_bytes) +
                           " bytes (setting edit_max_bytes).");
  };
  if (exists) {
    const std::uintmax_t size = fs::file_size(target, ec);
    if (!ec && size > settings_.edit_max_bytes) throw too_large(size, "the file holds");
  }
  EditPreview preview;
  preview.path = relative_form(target);
  preview.mode = mode;
  preview.created = !exists;
  preview.existed_before = exists;
  if (exists) {
    read_bytes(target, preview.before);
    // Dropping undecodable bytes on write would lose data the user never saw.
    if (!text::is_valid_utf8(preview.before)) {
      throw InvalidArgument("Cannot edit " + relative_path + ": the file is not valid UTF-8 text.");
    }
  }
  preview.after = preserve_line_endings(preview.before, render_text_edit(preview.before, exists, mode, texts));
  if (preview.after.size() > settings_.edit_max_bytes) throw too_large(preview.after.size(), "the edited text holds");
  preview.changed = preview.before != preview.after;
  preview.bytes_before = static_cast<long long>(preview.before.size());
  preview.bytes_after = static_cast<long long>(preview.after.size());
  preview.diff = unified_diff(preview.before, preview.after, relative_path);
  return preview;
}

EditResult WorkspaceTools::apply_text_edit(const std::string& relative_path, const std::string& mode,
                                           const EditTexts& texts) const {
  EditPreview preview = preview_text_edit(relative_path, mode, texts);
  const fs::path target = writable_path(relative_path);
  fs::create_directories(target.parent_path());
  write_bytes(target, preview.after);
  EditResult result;
  result.path = preview.path;
  result.mode = preview.mode;
  result.created = preview.created;
  result.changed = preview.changed;
  result.bytes_before = preview.bytes_before;
  result.bytes_after = static_cast<long long>(fs::file_size(target));
  result.bytes_written = result.bytes_after;
  result.diff = std::move(preview.diff);
  result.rollback = {preview.path, preview.existed_before, std::move(preview.before)};
  return result;
}

RollbackResult WorkspaceTools::rollback_text_edit(const std::string& relative_path, bool existed_before,
                                                  const std::string& previous_content) const {
  const fs::path target = writable_path(relative_path);
  RollbackResult result;
  result.path = relative_form(target);
  if (existed_before) {
    fs::create_directories(target.parent_path());
    write_bytes(target, previous_content);
    result.restored = true;
    return result;
  }
  std::error_code ec;
  const auto status = fs::symlink_status(target, ec);
  if (fs::is_directory(status)) throw IsADirectory(relative_path);
  if (fs::exists(status)) fs::remove(target);
  result.deleted = true;
  return result;
}

}  // namespace kelvane::tools
