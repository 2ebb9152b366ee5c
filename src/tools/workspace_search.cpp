#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "common/errors.h"
#include "common/regex.h"
#include "common/text.h"
#include "tools/path_text.h"
#include "tools/workspace_io.h"
#include "tools/workspace_walk.h"

namespace kelvane::tools {

namespace {

constexpr std::size_t kMaxHitChars = 220;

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

Json SearchHit::to_json() const { return Json{{"path", path}, {"line", line}, {"text", text}, {"score", score}}; }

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
    std::vector<DirChild> children;
    Entry entry;
    while (auto task = work.take()) {
      if (const auto& dir = task->directory) {
        std::vector<SearchWork::File> files;
        if (list_directory(dir->absolute, children)) {
          for (const DirChild& child : children) {
            if (!enter_child(dir->absolute, dir->relative, dir->depth, child.name, entry)) continue;
            entry.kind = child.kind;
            if (child.kind == EntryKind::kDirectory) {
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

}  // namespace kelvane::tools
