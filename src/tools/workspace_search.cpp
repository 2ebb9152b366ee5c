#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "common/errors.h"
#include "common/mutex.h"
#include "common/regex.h"
#include "common/text.h"
#include "tools/path_text.h"
#include "tools/term_scan.h"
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

// The query's tokens, and the scanner of those that are ASCII.
struct SearchTerms {
  explicit SearchTerms(std::vector<std::string> all) : tokens(std::move(all)), scanner(ascii_of(tokens)) {
    all_ascii = std::all_of(tokens.begin(), tokens.end(), [](const std::string& t) { return is_ascii(t); });
  }
  static bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  }
  static std::vector<std::string> ascii_of(const std::vector<std::string>& tokens) {
    std::vector<std::string> out;
    for (const auto& token : tokens) {
      if (is_ascii(token)) out.push_back(token);
    }
    return out;
  }

  std::vector<std::string> tokens;
  TermScanner scanner;
  bool all_ascii = true;
};

// Whether searching the raw bytes of a text with non-ASCII bytes finds what
// searching its lower-cased decoding finds, for ASCII tokens: it does when
// the bytes are valid UTF-8 (nothing is dropped that could join two
// pieces) and hold neither of the two characters whose lower case is ASCII,
// U+0130 (to "i" and a combining dot) and the Kelvin sign U+212A (to "k").
bool raw_search_is_exact(std::string_view bytes) {
  return text::is_valid_utf8(bytes) && bytes.find("\xC4\xB0") == std::string_view::npos &&
         bytes.find("\xE2\x84\xAA") == std::string_view::npos;
}

// The scratch space one thread reuses from file to file.
struct ScanScratch {
  std::vector<std::size_t> positions;
  std::string lowered;
};

// The final order of hits: score descending, then path, then line. Total:
// no two hits share a path and a line.
bool ranks_before(int score, const std::string& path, int line, const SearchHit& other) {
  if (score != other.score) return score > other.score;
  if (path != other.path) return path < other.path;
  return line < other.line;
}
bool ranks_before(const SearchHit& a, const SearchHit& b) { return ranks_before(a.score, a.path, a.line, b); }

// The best hits one thread has met, at most `limit` of them. A line that
// cannot be among the first `limit` of the final order is passed over before
// its text is made; what is kept, merged over all threads, holds the first
// `limit` hits of the whole search.
class TopHits {
 public:
  explicit TopHits(std::size_t limit) : limit_(limit) {}

  // Whether a hit of this score, path and line would be kept now.
  bool wanted(int score, const std::string& path, int line) const {
    if (kept_.size() < limit_) return true;
    return limit_ > 0 && ranks_before(score, path, line, kept_.front());
  }
  // Keeps `hit` (which wanted() accepted), dropping the worst kept one when full.
  void add(SearchHit hit) {
    if (kept_.size() == limit_) {
      std::pop_heap(kept_.begin(), kept_.end(), order);
      kept_.pop_back();
    }
    kept_.push_back(std::move(hit));
    std::push_heap(kept_.begin(), kept_.end(), order);
  }
  std::vector<SearchHit>& kept() { return kept_; }

 private:
  static bool order(const SearchHit& a, const SearchHit& b) { return ranks_before(a, b); }

  std::size_t limit_;
  std::vector<SearchHit> kept_;  // a heap whose front is the worst kept hit
};

// Records the hits of one file: `positions` are the token occurrences as
// byte offsets into `text`, whose lines `starts` gives; `line_text` yields
// a line by index.
template <typename LineText>
void record_hits(const std::string& relative, const std::vector<std::size_t>& positions,
                 const std::vector<std::size_t>& starts, int path_boost, const LineText& line_text, TopHits& hits) {
  std::vector<int> line_hits(starts.size(), 0);
  for (const std::size_t offset : positions) {
    const auto line = std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin() - 1;
    ++line_hits[static_cast<std::size_t>(line)];
  }
  for (std::size_t index = 0; index < line_hits.size(); ++index) {
    if (line_hits[index] == 0 && path_boost == 0) continue;
    const int score = line_hits[index] + 2 * path_boost;
    const int line = static_cast<int>(index) + 1;
    if (!hits.wanted(score, relative, line)) continue;
    std::string collapsed = collapse_white_space(line_text(index));
    if (collapsed.empty()) continue;
    if (collapsed.size() > kMaxHitChars) collapsed.resize(text::cut(collapsed, kMaxHitChars).size());
    hits.add({relative, line, std::move(collapsed), score});
  }
}

// Scans one file's bytes for the tokens and appends its hits. The raw bytes
// are searched in one pass (ASCII letters folded); only a file whose
// lower-casing could change what matches (undecodable bytes, the two
// characters that lower to ASCII, non-ASCII tokens) is decoded and
// lower-cased whole.
void scan_file(const std::string& relative, std::string_view bytes, const SearchTerms& terms, int path_boost,
               ScanScratch& scratch, TopHits& hits) {
  // Empty files yield nothing; a NUL byte marks a binary file, which is not text to search.
  if (bytes.empty()) return;
  std::vector<std::size_t>& positions = scratch.positions;
  positions.clear();
  const TermScanner::Seen seen = terms.scanner.scan(bytes, positions);
  if (seen.nul) return;
  if (!seen.non_ascii || (terms.all_ascii && raw_search_is_exact(bytes))) {
    if (positions.empty() && path_boost == 0) return;
    const std::vector<std::size_t> starts = line_starts(bytes, !TermScanner::has_other_breaks(bytes, seen.non_ascii));
    record_hits(
        relative, positions, starts, path_boost,
        [&](std::size_t index) {
          const std::size_t start = starts[index];
          const std::size_t end = index + 1 < starts.size() ? starts[index + 1] : bytes.size();
          return bytes.substr(start, end - start);
        },
        hits);
    return;
  }
  const std::string decoded = decode(bytes);
  if (decoded.empty()) return;
  std::string& lowered = scratch.lowered;
  lowered = text::to_lower(decoded);
  // Token occurrences over the whole text equal those per line: tokens hold no line breaks.
  positions.clear();
  for (const auto& token : terms.tokens) {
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
  // Lower-casing keeps the line breaks, so the lines of the lowered text are
  // those of the decoded one.
  const std::vector<std::string_view> original = text::split_lines(decoded);
  record_hits(
      relative, positions, line_starts(lowered, false), path_boost,
      [&](std::size_t index) { return index < original.size() ? original[index] : std::string_view(); }, hits);
}

// The scratch space of one reading thread.
struct ReadBuffer {
  std::unique_ptr<char[]> data{new char[MAX_SCAN_FILE_BYTES + 1]};  // one byte more tells a file too large
  bool no_access_time = true;                                       // false once the system refused O_NOATIME
#ifdef _WIN32
  std::string text;
#endif
};

// A folder of the workspace whose entries are listed and whose files are
// then opened by name beneath it, so the kernel walks the folder's path once
// rather than once per file. Shared by the batches of its files; the
// descriptor is closed with the last of them. `held` counts the folders
// whose descriptor is open.
class Folder {
 public:
  Folder(std::string absolute, std::atomic<int>* held) : absolute_(std::move(absolute)), held_(held) {
#ifndef _WIN32
    if (held_ != nullptr) fd_ = open_directory(absolute_);
    if (fd_ >= 0) held_->fetch_add(1, std::memory_order_relaxed);
#endif
  }
  ~Folder() {
#ifndef _WIN32
    if (fd_ >= 0) {
      close(fd_);
      held_->fetch_sub(1, std::memory_order_relaxed);
    }
#endif
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Lists the folder; false when it cannot be read.
  bool list(std::vector<DirChild>& out) const {
#ifdef _WIN32
    return list_directory(absolute_, out);
#else
    return fd_ >= 0 ? list_directory_at(fd_, out) : list_directory(absolute_, out);
#endif
  }

  // The bytes of the file `name`, read into `buffer`; nullopt when the file
  // is larger than MAX_SCAN_FILE_BYTES or cannot be read (it is then not
  // searched).
  std::optional<std::string_view> read(const std::string& name, ReadBuffer& buffer) const {
#ifdef _WIN32
    try {
      if (!read_bytes(path_from_text(absolute_ + "\\" + name), buffer.text, MAX_SCAN_FILE_BYTES)) return std::nullopt;
    } catch (const Error&) {
      return std::nullopt;
    }
    return std::string_view(buffer.text);
#else
    const int fd = open_file(name, buffer);
    if (fd < 0) return std::nullopt;
    // Read until the end, or until one byte past the limit shows the file
    // too large: no size query beforehand.
    constexpr std::size_t kCapacity = MAX_SCAN_FILE_BYTES + 1;
    std::size_t done = 0;
    while (done < kCapacity) {
      const ssize_t got = ::read(fd, buffer.data.get() + done, kCapacity - done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        close(fd);
        return std::nullopt;
      }
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    close(fd);
    if (done > MAX_SCAN_FILE_BYTES) return std::nullopt;
    return std::string_view(buffer.data.get(), done);
#endif
  }

 private:
#ifndef _WIN32
  int open_file(const std::string& name, ReadBuffer& buffer) const {
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    for (;;) {
      int flags = kFlags;
#ifdef O_NOATIME
      // Searching changes nothing, so it leaves the access times alone;
      // the system allows that only on the user's own files.
      if (buffer.no_access_time) flags |= O_NOATIME;
#endif
      const int fd = fd_ >= 0 ? openat(fd_, name.c_str(), flags) : open((absolute_ + "/" + name).c_str(), flags);
      if (fd >= 0) return fd;
      if (errno == EINTR) continue;
      if (errno == EPERM && flags != kFlags) {
        buffer.no_access_time = false;
        continue;
      }
      return -1;
    }
  }

  int fd_ = -1;
#endif
  std::string absolute_;
  [[maybe_unused]] std::atomic<int>* held_;  // Windows opens every file by path and keeps no count
};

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
    std::string name;
    std::string relative;
  };
  struct Task {
    std::optional<Directory> directory;  // set: list it; else scan `files` of `folder`
    std::vector<File> files;
    std::shared_ptr<const Folder> folder;
  };

  void add(Task task) {
    {
      MutexLock lock(mutex_);
      tasks_.push_back(std::move(task));
      ++pending_;
    }
    ready_.notify_one();
  }
  // The next task, waiting while others run; nullopt when the search is
  // over or was given up. Each task taken is ended with done().
  std::optional<Task> take() {
    MutexLock lock(mutex_);
    ready_.wait(lock, [this]() REQUIRES(mutex_) { return !tasks_.empty() || pending_ == 0 || given_up_; });
    if (given_up_ || tasks_.empty()) return std::nullopt;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
  }
  void done() {
    bool over = false;
    {
      MutexLock lock(mutex_);
      over = --pending_ == 0;
    }
    if (over) ready_.notify_all();
  }
  // A thread failed: every thread stops taking tasks.
  void give_up() {
    {
      MutexLock lock(mutex_);
      given_up_ = true;
    }
    ready_.notify_all();
  }
  std::size_t queued() const {
    MutexLock lock(mutex_);
    return tasks_.size();
  }

  // Folders whose descriptor is open (listing, or held by queued batches).
  std::atomic<int> held_folders{0};

 private:
  mutable Mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<Task> tasks_ GUARDED_BY(mutex_);
  std::size_t pending_ GUARDED_BY(mutex_) = 0;  // tasks queued or running
  bool given_up_ GUARDED_BY(mutex_) = false;
};

// Files per scan task, and files found before each further thread starts:
// a small workspace is searched on the calling thread alone.
constexpr std::size_t kSearchBatch = 32;
constexpr std::size_t kFilesPerSearchThread = 64;
// Folders whose descriptor queued batches may keep open; past this, batches
// open their files by full path, so a wide tree cannot run the process out
// of descriptors.
constexpr int kMaxHeldFolders = 128;

// The number of tokens in the lower-cased relative form.
int path_boost_of(const std::string& relative, const std::vector<std::string>& tokens, std::string& lowered) {
  if (SearchTerms::is_ascii(relative)) {
    lowered.assign(relative);
    for (char& c : lowered) c = static_cast<char>(c | (static_cast<unsigned char>(c - 'A') < 26u ? 0x20 : 0));
  } else {
    lowered = text::to_lower(relative);
  }
  int boost = 0;
  for (const auto& token : tokens) {
    if (lowered.find(token) != std::string::npos) ++boost;
  }
  return boost;
}

// Reads and scans `files` of `folder`, appending their hits.
void scan_files(const Folder& folder, const std::vector<SearchWork::File>& files, const SearchTerms& terms,
                ReadBuffer& buffer, ScanScratch& scratch, TopHits& hits) {
  for (const auto& file : files) {
    const std::optional<std::string_view> bytes = folder.read(file.name, buffer);
    if (!bytes) continue;
    const int path_boost = path_boost_of(file.relative, terms.tokens, scratch.lowered);
    scan_file(file.relative, *bytes, terms, path_boost, scratch, hits);
  }
}

unsigned automatic_search_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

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
  std::vector<SearchHit> hits;
  const SearchTerms terms(query_tokens(query));
  if (terms.tokens.empty()) return hits;
  if (threads == 0) threads = automatic_search_threads();

  // The walk's own rules (skipped names, the artifact root, links, listing
  // failures) decide which files are read, as in walk(), but directories are
  // listed by whichever thread is free. Every hit carries its path and line
  // and the final order is total on (score, path, line), so neither the
  // thread count nor the order of the work changes the result.
  SearchWork work;
  std::atomic<std::size_t> found{0};
  const auto run = [&](TopHits& own, const auto& after_task) {
    ReadBuffer buffer;
    ScanScratch scratch;
    std::vector<DirChild> children;
    Entry entry;
    while (auto task = work.take()) {
      if (const auto& dir = task->directory) {
        const auto folder = std::make_shared<const Folder>(dir->absolute, &work.held_folders);
        // Batches handed to other threads share the open folder while few
        // are held; past that, a descriptor-less twin.
        std::shared_ptr<const Folder> shared;
        std::vector<SearchWork::File> files;
        if (folder->list(children)) {
          for (const DirChild& child : children) {
            if (!enter_child(dir->absolute, dir->relative, dir->depth, child.name, entry)) continue;
            entry.kind = child.kind;
            if (child.kind == EntryKind::kDirectory) {
              work.add({SearchWork::Directory{entry.absolute, entry.relative, entry.depth}, {}, nullptr});
              continue;
            }
            const std::string extension = extension_of(entry.name);
            if (std::find(TEXT_EXTENSIONS.begin(), TEXT_EXTENSIONS.end(), extension) == TEXT_EXTENSIONS.end()) continue;
            if (!counts_as_file(entry)) continue;
            files.push_back({child.name, entry.relative});
            found.fetch_add(1, std::memory_order_relaxed);
            if (files.size() == kSearchBatch) {
              if (shared == nullptr) {
                shared = work.held_folders.load(std::memory_order_relaxed) <= kMaxHeldFolders
                             ? folder
                             : std::make_shared<const Folder>(dir->absolute, nullptr);
              }
              work.add({std::nullopt, std::move(files), shared});
              files.clear();
            }
          }
        }
        scan_files(*folder, files, terms, buffer, scratch, own);
      } else {
        scan_files(*task->folder, task->files, terms, buffer, scratch, own);
      }
      task.reset();  // lets go of the folder before waiting for the next task
      work.done();
      after_task();
    }
  };

  TopHits own_hits(max_hits);
  std::vector<TopHits> helper_hits(threads - 1, TopHits(max_hits));
  std::vector<std::thread> helpers;
  // The first helper's failure.
  struct HelperError {
    Mutex mutex;
    std::exception_ptr error GUARDED_BY(mutex);
  } helper_error;
  const auto no_more = [] {};
  // Only the calling thread starts helpers, once enough files were found
  // and work is waiting for them.
  const auto start_helpers = [&] {
    while (helpers.size() + 1 < threads && work.queued() > 0 &&
           found.load(std::memory_order_relaxed) >= (helpers.size() + 1) * kFilesPerSearchThread) {
      TopHits& own = helper_hits[helpers.size()];
      helpers.emplace_back([&run, &own, &no_more, &work, &helper_error] {
        try {
          run(own, no_more);
        } catch (...) {
          {
            MutexLock lock(helper_error.mutex);
            if (!helper_error.error) helper_error.error = std::current_exception();
          }
          work.give_up();
        }
      });
    }
  };
  work.add({SearchWork::Directory{path_text(workspace_root_), "", 0}, {}, nullptr});
  try {
    run(own_hits, start_helpers);
  } catch (...) {
    work.give_up();
    for (auto& helper : helpers) helper.join();
    throw;
  }
  for (auto& helper : helpers) helper.join();
  {
    MutexLock lock(helper_error.mutex);
    if (helper_error.error) std::rethrow_exception(helper_error.error);
  }
  hits = std::move(own_hits.kept());
  for (auto& own : helper_hits) {
    hits.insert(hits.end(), std::make_move_iterator(own.kept().begin()), std::make_move_iterator(own.kept().end()));
  }
  const auto better = [](const SearchHit& a, const SearchHit& b) { return ranks_before(a, b); };
  if (hits.size() > max_hits) {
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(max_hits), hits.end(), better);
    hits.resize(max_hits);
  } else {
    std::sort(hits.begin(), hits.end(), better);
  }
  return hits;
}

}  // namespace kelvane::tools
