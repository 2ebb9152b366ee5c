#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/errors.h"
#include "common/text.h"
#include "tools/workspace_folder.h"
#include "tools/workspace_io.h"
#include "tools/workspace_tools.h"

namespace kelvane::tools {

namespace fs = std::filesystem;

namespace {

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

// An open file of the workspace, closed when it goes.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Opens the resolved `target` for reading beneath the root, following no
// link on the way (one swapped in since the confinement check is refused).
// Throws NotFound (the path as given) when it is not a regular file.
int open_workspace_file(const fs::path& root, const fs::path& target, const std::string& relative_path) {
  const fs::path relative = target.lexically_relative(root);
  const WorkspaceFolder folder(root, relative.parent_path(), relative_path, {});
  if (!folder.present()) throw NotFound(relative_path);
  const int fd = folder.open_for_reading(relative.filename().string());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw NotFound(relative_path);
  }
  return fd;
}

// Reads up to `want` bytes (fewer only at the end of the file).
std::size_t read_up_to(int fd, char* into, std::size_t want, const std::string& shown) {
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, into + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error("Cannot read " + shown + ": " + std::strerror(errno) + ".");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Reads at most `limit` bytes from the start of a file into `out`. Returns
// true when that is the whole file. Throws Error when it cannot be read.
bool read_prefix(int fd, std::string& out, std::size_t limit, const std::string& shown) {
  ::lseek(fd, 0, SEEK_SET);
  out.clear();
  char block[65536];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof block, limit - out.size());
    const std::size_t got = read_up_to(fd, block, want, shown);
    out.append(block, got);
    if (got < want) return true;
  }
  char probe = 0;
  return read_up_to(fd, &probe, 1, shown) == 0;
}

// Hands a file to `consume` as decoded text, one block at a time, never
// splitting a UTF-8 sequence or a CR LF pair between blocks; stops when
// `consume` returns false. Throws Error when the file cannot be read.
template <typename Consume>
void read_blocks(int fd, const std::string& shown, Consume&& consume) {
  std::string pending;
  char block[65536];
  for (;;) {
    const std::size_t got = read_up_to(fd, block, sizeof block, shown);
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

}  // namespace

Json ExcerptRecord::to_json() const {
  return Json{{"path", path}, {"start_line", start_line}, {"end_line", end_line}, {"content", content}};
}

std::string WorkspaceTools::read_text(const std::string& relative_path, std::size_t max_chars) const {
  const fs::path target = readable_path(relative_path);
  const OpenFile file(open_workspace_file(workspace_root_, target, relative_path));
  // Only the start of the file is read: 4 bytes per character suffice unless
  // undecodable bytes were dropped, in which case the prefix grows.
  std::size_t limit = max_chars > (SIZE_MAX - 8) / 8 ? SIZE_MAX : max_chars * 4 + 8;
  std::string bytes;
  for (;;) {
    const bool whole = read_prefix(file.fd(), bytes, limit, relative_path);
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
  const OpenFile file(open_workspace_file(workspace_root_, target, relative_path));
  const int start = std::max(1, start_line);
  // One pass over the file in blocks: only the excerpt's own characters are
  // kept, and reading ends once the line after the excerpt is reached.
  ExcerptScanner scan(start, end_line, max_chars);
  read_blocks(file.fd(), relative_path, [&](std::string_view decoded) { return scan.feed(decoded); });
  const int stop = std::max(start, std::min(end_line, scan.line_count()));
  return {relative_form(target), start, stop, scan.take_content()};
}

}  // namespace kelvane::tools
