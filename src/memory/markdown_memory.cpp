#include "memory/markdown_memory.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_set>

#include "common/errors.h"
#include "common/text.h"

#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>
#endif
#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace kelvane::memory {
namespace fs = std::filesystem;

namespace {

constexpr unsigned kPrivateFile = 0600;
constexpr std::size_t kNoteChars = 2000;
constexpr std::size_t kRecentContentChars = 220;
constexpr std::size_t kExcerptChars = 320;
constexpr std::size_t kSummaryFiles = 7;
constexpr auto kRelist = std::chrono::seconds(2);

constexpr const char* kDefaultSoul =
    "# KELVANE SOUL\n\nKELVANE is a serious autonomous operator. It must prefer truth, structure, safety, and evidence "
    "over style.\n";
constexpr const char* kDefaultMemory =
    "# KELVANE MEMORY\n\n- Preferred interaction style: concise, execution-focused.\n- Product goal: build a serious "
    "autonomous agent platform.\n";

// Creates every missing folder of `path` (parents first) as 0700; folders
// that exist keep their permissions.
void make_private_dirs(const fs::path& path) {
  fs::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    std::error_code ec;
    if (fs::is_directory(prefix, ec)) continue;
#ifdef _WIN32
    fs::create_directory(prefix, ec);
    if (ec && !fs::is_directory(prefix))
      throw Error("Could not create folder " + prefix.string() + ": " + ec.message());
#else
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      throw Error("Could not create folder " + prefix.string() + ": " + std::strerror(errno) + ".");
    }
    if (!fs::is_directory(prefix, ec)) throw Error("Could not create folder " + prefix.string() + ": not a folder.");
#endif
  }
}

// At most `max_bytes` bytes of the file; empty when it cannot be read.
std::string read_bytes(const fs::path& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string data(max_bytes, '\0');
  in.read(data.data(), static_cast<std::streamsize>(max_bytes));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

// The file's first `max_chars` characters, undecodable bytes dropped.
std::string read_text_prefix(const fs::path& path, std::size_t max_chars) {
  // Four bytes per character at most; a character cut at the end is
  // dropped as undecodable and lies past the cut anyway.
  const std::string text = text::repair_utf8(read_bytes(path, max_chars * 4), text::Repair::kDrop);
  return std::string(text::cut(text, max_chars));
}

// The session id of a transcript line spelled as this store writes it,
// {"timestamp":"...","session_id":"...", with no escape in either text;
// nothing for a line spelled any other way, which must be parsed.
std::optional<std::string_view> quick_session_id(std::string_view line) {
  constexpr std::string_view kStart = "{\"timestamp\":\"";
  constexpr std::string_view kKey = "\",\"session_id\":\"";
  if (!line.starts_with(kStart)) return std::nullopt;
  const std::size_t stamp_end = line.find_first_of("\"\\", kStart.size());
  if (stamp_end == std::string_view::npos || line[stamp_end] != '"') return std::nullopt;
  if (line.substr(stamp_end, kKey.size()) != kKey) return std::nullopt;
  const std::size_t id_start = stamp_end + kKey.size();
  const std::size_t id_end = line.find_first_of("\"\\", id_start);
  if (id_end == std::string_view::npos || line[id_end] != '"') return std::nullopt;
  return line.substr(id_start, id_end - id_start);
}

// The transcript event in `line`, or null for blank lines and anything but
// a JSON object.
Json parse_event(std::string_view line) {
  if (text::trim(line).empty()) return nullptr;
  Json event = Json::parse(line, nullptr, false);
  if (event.is_discarded() || !event.is_object()) return nullptr;
  return event;
}

std::string text_field(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// A step-line value: text as it is, other JSON as JSON text, "none" when
// null or missing.
std::string line_value(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || object[key].is_null()) return "none";
  return text_field(object, key);
}

std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// A file found in a folder, with its size and modification time when the
// listing was asked for them.
struct ListedFile {
  std::string name;
  std::string path;  // the folder joined with the name, as fs::path joins them
  std::uintmax_t size = 0;
  fs::file_time_type modified{};
};

#ifndef _WIN32
fs::file_time_type modified_time(const struct stat& st) {
  return fs::file_time_type(std::chrono::duration_cast<fs::file_time_type::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}
#endif

// What tells one state of a file from another: where it lives, its size
// and its modification time. False when the path is no regular file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  fs::file_time_type modified{};
};
bool identify(const fs::path& path, FileIdentity& out) {
#ifdef _WIN32
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  out.size = fs::file_size(path, ec);
  if (!ec) out.modified = fs::last_write_time(path, ec);
  return !ec;
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.modified = modified_time(st);
  return true;
#endif
}

// Regular files (links followed) in `dir` whose names have the extension
// `extension`, sorted by name; with `with_status`, each with its size and
// time. The search lists the episodes on every query, so on POSIX this is
// one readdir pass and at most one stat per file, relative to the folder,
// and paths stay plain text (an fs::path splits itself on construction).
std::vector<ListedFile> list_files(const fs::path& dir, const std::string& extension, bool with_status) {
  std::vector<ListedFile> out;
#ifdef _WIN32
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != extension || !it->is_regular_file(ec)) continue;
    ListedFile file;
    file.name = it->path().filename().string();
    file.path = it->path().string();
    if (with_status) {
      std::error_code status_ec;
      file.size = it->file_size(status_ec);
      if (!status_ec) file.modified = it->last_write_time(status_ec);
      if (status_ec) continue;
    }
    out.push_back(std::move(file));
  }
#else
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) return out;
  const int fd = ::dirfd(folder);
  std::string prefix = dir.native();
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  while (const struct dirent* entry = ::readdir(folder)) {
    const std::string_view name(entry->d_name);
    // As path::extension: a name that is only the extension is a hidden
    // file without one.
    if (name.size() <= extension.size() || !name.ends_with(extension)) continue;
    ListedFile file;
    if (with_status || entry->d_type != DT_REG) {
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      file.size = static_cast<std::uintmax_t>(st.st_size);
      file.modified = modified_time(st);
    }
    file.name = name;
    file.path = prefix;
    file.path += name;
    out.push_back(std::move(file));
  }
  ::closedir(folder);
#endif
  // By name text (in one folder the same as by path text): fs::path's own
  // order splits every path into components.
  std::sort(out.begin(), out.end(), [](const ListedFile& a, const ListedFile& b) { return a.name < b.name; });
  return out;
}

// Files in `dir` whose names end in `extension`, sorted by name.
std::vector<fs::path> files_with_extension(const fs::path& dir, const std::string& extension) {
  std::vector<fs::path> out;
  for (auto& file : list_files(dir, extension, false)) out.emplace_back(std::move(file.path));
  return out;
}

// The parts of a timestamp text "YYYY-MM-DDTHH:MM:SS...".
std::string date_of(const std::string& iso) { return iso.substr(0, 10); }
std::string compact_stamp(const std::string& iso) {
  return iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2) + "-" + iso.substr(11, 2) + iso.substr(14, 2) +
         iso.substr(17, 2);
}

// The request id's part of an episode name: its first 8 characters with
// anything but letters, digits, "_" and "-" made a hyphen, so an id from a
// gateway never reaches outside the episodes folder.
std::string id_part(const std::string& request_id) {
  std::string out;
  for (char32_t cp : text::to_u32(text::cut(request_id, 8))) {
    const bool safe =
        (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_' || cp == '-';
    out += safe ? static_cast<char>(cp) : '-';
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string episode_slug(const std::string& request) {
  const std::string lower = text::to_lower(request);
  std::string slug;
  bool in_run = false;
  std::size_t pos = 0;
  while (pos < lower.size()) {
    const char32_t cp = text::decode_next(lower, pos);
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
      slug += static_cast<char>(cp);
      in_run = false;
    } else if (!in_run) {
      slug += '-';
      in_run = true;
    }
  }
  slug = slug.substr(0, 50);
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "mission";
  slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
  return slug;
}

std::vector<std::string> search_tokens(const std::string& query) {
  const std::string lower = text::to_lower(text::repair_utf8(query));
  std::vector<std::string> tokens;
  std::unordered_set<std::string> seen;
  std::string current;
  std::size_t current_chars = 0;
  auto flush = [&] {
    if (current_chars >= 3 && seen.insert(current).second) tokens.push_back(current);
    current.clear();
    current_chars = 0;
  };
  std::size_t pos = 0;
  while (pos < lower.size()) {
    const char32_t cp = text::decode_next(lower, pos);
    if (text::is_word_char(cp) || cp == '/' || cp == '-') {
      text::append_utf8(current, cp);
      ++current_chars;
    } else {
      flush();
    }
  }
  flush();
  return tokens;
}

MarkdownMemoryStore::MarkdownMemoryStore(const fs::path& root, const Clock& clock, WriteCall write)
    : root_(fs::absolute(root).lexically_normal()),
      docs_dir_(root_ / "docs"),
      episodes_dir_(root_ / "episodes"),
      transcripts_dir_(root_ / "transcripts"),
      heartbeat_dir_(root_ / "heartbeat"),
      soul_path_(docs_dir_ / "SOUL.md"),
      memory_path_(docs_dir_ / "MEMORY.md"),
      clock_(clock),
      write_(std::move(write)) {
  for (const auto& dir : {docs_dir_, episodes_dir_, transcripts_dir_, heartbeat_dir_}) make_private_dirs(dir);
  create_file_atomically(soul_path_, kDefaultSoul, file_options());
  create_file_atomically(memory_path_, kDefaultMemory, file_options());
}

FileWriteOptions MarkdownMemoryStore::file_options() const {
  FileWriteOptions options;
  options.mode = kPrivateFile;
  options.write = write_;
  return options;
}

fs::path MarkdownMemoryStore::append_event(const std::string& session_id, const std::string& request_id,
                                           const std::string& role, const std::string& content,
                                           const std::string& channel, const std::string& lane,
                                           const Json& metadata) const {
  const std::string timestamp = iso_utc(clock_.now());
  Json event = Json::object();
  event["timestamp"] = timestamp;
  event["session_id"] = session_id;
  event["request_id"] = request_id;
  event["role"] = role;
  event["channel"] = channel;
  event["lane"] = lane;
  event["content"] = content;
  event["metadata"] = metadata.is_object() ? metadata : Json::object();
  const fs::path path = transcripts_dir_ / (date_of(timestamp) + ".jsonl");
  append_record(path, json::dump_compact(event) + "\n", file_options());
  return path;
}

struct MarkdownMemoryStore::TranscriptIndex {
  // One line of a session: where it lies and, once a context has read it,
  // its event (null when it is none).
  struct Line {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::shared_ptr<const Json> event;
  };
  struct Session {
    std::vector<Line> lines;      // in file order
    std::size_t parsed_from = 0;  // no line before this one holds its event
  };
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  fs::file_time_type modified{};
  std::uint64_t indexed = 0;  // bytes looked at: the file up to and with its last line break then
  std::string tail;           // the last bytes before `indexed`, to notice a file changed other than by appends
  std::unordered_map<std::string, Session> sessions;  // by session id
  std::size_t parsed = 0;                             // lines holding their event
};

std::string MarkdownMemoryStore::index_transcript(const fs::path& path, std::ifstream& in,
                                                  TranscriptIndex& index) const {
  FileIdentity now;
  if (!identify(path, now)) return {};
  // Appends keep the file and grow it; anything else (a new file, a
  // shorter one, a rewrite of the same size, other bytes where the last
  // indexed line ended) has the file indexed afresh.
  bool keep = index.indexed > 0 && index.device == now.device && index.inode == now.inode &&
              now.size >= index.indexed && !(now.size == index.indexed && now.modified != index.modified);
  if (keep && !index.tail.empty()) {
    std::string seen(index.tail.size(), '\0');
    in.seekg(static_cast<std::streamoff>(index.indexed - index.tail.size()));
    in.read(seen.data(), static_cast<std::streamsize>(seen.size()));
    keep = in.gcount() == static_cast<std::streamsize>(seen.size()) && seen == index.tail;
    in.clear();
  }
  if (!keep) index = TranscriptIndex{};
  index.device = now.device;
  index.inode = now.inode;
  index.modified = now.modified;

  auto add_line = [&](std::string_view line, std::uint64_t offset) {
    const TranscriptIndex::Line span{offset, line.size(), nullptr};
    if (const auto id = quick_session_id(line)) {
      index.sessions[std::string(*id)].lines.push_back(span);
      return;
    }
    const Json event = parse_event(line);
    if (!event.is_null()) index.sessions[text_field(event, "session_id")].lines.push_back(span);
  };
  constexpr std::size_t kBlock = 1 << 20;
  std::uint64_t at = index.indexed;  // where `pending` starts in the file
  std::string pending;               // read, not yet a whole line
  // Sized to what the file has grown by, as a rule a line or two.
  std::string block(static_cast<std::size_t>(std::clamp<std::uint64_t>(now.size - at, 1, kBlock)), '\0');
  in.seekg(static_cast<std::streamoff>(at));
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    pending.append(block, 0, got);
    std::size_t start = 0;
    for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos; start = newline + 1) {
      add_line(std::string_view(pending).substr(start, newline - start), at + start);
    }
    if (start > 0) {
      constexpr std::size_t kTail = 64;
      index.tail = pending.substr(start > kTail ? start - kTail : 0, std::min(start, kTail));
      pending.erase(0, start);
      at += start;
    }
  }
  in.clear();
  index.indexed = at;
  return pending;
}

std::vector<Json> MarkdownMemoryStore::recent_events(const std::string& session_id, std::size_t limit) const {
  std::vector<Json> newest_first;
  if (limit == 0) return newest_first;
  const auto files = files_with_extension(transcripts_dir_, ".jsonl");
  std::lock_guard lock(transcripts_mutex_);
  std::unordered_set<std::string> present;
  for (const auto& file : files) present.insert(file.string());
  std::erase_if(transcripts_, [&](const auto& entry) { return !present.contains(entry.first); });

  auto take = [&](const Json& event) {
    if (!event.is_null() && text_field(event, "session_id") == session_id) newest_first.push_back(event);
  };
  // The events the contexts read are kept with their lines, the session's
  // last ones only; past this many over all files every one is dropped.
  constexpr std::size_t kMaxParsed = 2048;
  std::size_t parsed = 0;
  for (const auto& entry : transcripts_) parsed += entry.second.parsed;
  if (parsed > kMaxParsed) {
    for (auto& entry : transcripts_) {
      for (auto& session : entry.second.sessions) {
        for (auto& line : session.second.lines) line.event.reset();
        session.second.parsed_from = session.second.lines.size();
      }
      entry.second.parsed = 0;
    }
  }
  for (auto file = files.rbegin(); file != files.rend() && newest_first.size() < limit; ++file) {
    std::ifstream in(*file, std::ios::binary);
    if (!in) continue;
    TranscriptIndex& index = transcripts_[file->string()];
    // A last line without its line break counts when it is whole.
    if (const std::string rest = index_transcript(*file, in, index); !rest.empty()) take(parse_event(rest));
    const auto found = index.sessions.find(session_id);
    if (found == index.sessions.end()) continue;
    auto& lines = found->second.lines;
    std::size_t oldest = lines.size();  // the oldest line this look used
    std::string text;
    while (oldest > 0 && newest_first.size() < limit) {
      TranscriptIndex::Line& line = lines[oldest - 1];
      if (!line.event) {
        text.resize(line.length);
        in.seekg(static_cast<std::streamoff>(line.offset));
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        if (in.gcount() != static_cast<std::streamsize>(text.size())) break;  // cut short meanwhile
        line.event = std::make_shared<const Json>(parse_event(text));
        ++index.parsed;
      }
      --oldest;
      take(*line.event);
    }
    std::size_t& parsed_from = found->second.parsed_from;
    for (; parsed_from < oldest; ++parsed_from) {
      if (lines[parsed_from].event) {
        lines[parsed_from].event.reset();
        --index.parsed;
      }
    }
    parsed_from = std::min(parsed_from, oldest);
  }
  return {newest_first.rbegin(), newest_first.rend()};
}

struct MarkdownMemoryStore::ScannedFile {
  std::uintmax_t size = 0;
  fs::file_time_type modified;
  std::string lower;                     // the text, lower-cased
  std::vector<std::string> lines;        // non-empty lines, trimmed
  std::vector<std::string> lower_lines;  // the same, lower-cased

  // Where a search token occurs in the text. Queries of one conversation
  // repeat most of their words, so each file keeps what it found per token.
  struct TokenHit {
    std::size_t count = 0;                       // occurrences in `lower`
    std::size_t first_line = std::string::npos;  // first of `lower_lines` holding it
  };
  TokenHit hit(const std::string& token) const {
    std::lock_guard lock(tokens_mutex);
    if (const auto it = tokens.find(token); it != tokens.end()) return it->second;
    TokenHit found;
    found.count = count_occurrences(lower, token);
    if (found.count > 0) {
      for (std::size_t i = 0; i < lower_lines.size(); ++i) {
        if (lower_lines[i].find(token) != std::string::npos) {
          found.first_line = i;
          break;
        }
      }
    }
    constexpr std::size_t kMaxTokens = 512;
    if (tokens.size() >= kMaxTokens) tokens.clear();
    tokens.emplace(token, found);
    return found;
  }
  mutable std::mutex tokens_mutex;
  mutable std::unordered_map<std::string, TokenHit> tokens;  // guarded by tokens_mutex
};

std::shared_ptr<MarkdownMemoryStore::ScannedFile> MarkdownMemoryStore::scan_text(const std::string& content) {
  auto file = std::make_shared<ScannedFile>();
  file->lower = text::to_lower(content);
  for (std::string_view raw : text::split_lines(content)) {
    const std::string_view line = text::trim(raw);
    if (line.empty()) continue;
    file->lines.emplace_back(line);
    file->lower_lines.push_back(text::to_lower(line));
  }
  return file;
}

std::shared_ptr<const MarkdownMemoryStore::ScannedFile> MarkdownMemoryStore::scan(const fs::path& path) const {
  std::uintmax_t size = 0;
  fs::file_time_type modified;
#ifdef _WIN32
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return nullptr;
  size = fs::file_size(path, ec);
  if (!ec) modified = fs::last_write_time(path, ec);
  if (ec) return nullptr;
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  size = static_cast<std::uintmax_t>(st.st_size);
  modified = modified_time(st);
#endif
  return scan(path.string(), size, modified);
}

std::shared_ptr<const MarkdownMemoryStore::ScannedFile> MarkdownMemoryStore::scan(const std::string& key,
                                                                                  std::uintmax_t size,
                                                                                  fs::file_time_type modified) const {
  {
    std::lock_guard lock(scan_mutex_);
    const auto it = scanned_.find(key);
    if (it != scanned_.end() && it->second->size == size && it->second->modified == modified) return it->second;
  }
  auto file = scan_text(read_text_prefix(fs::path(key), MAX_MARKDOWN_CHARS));
  file->size = size;
  file->modified = modified;
  // The cache holds what the search read; a store that has seen very many
  // files starts it afresh rather than grow without bound.
  constexpr std::size_t kMaxScanned = 4096;
  std::lock_guard lock(scan_mutex_);
  if (scanned_.size() >= kMaxScanned) scanned_.clear();
  scanned_[key] = file;
  return file;
}

std::vector<MarkdownMemoryStore::EpisodeEntry> MarkdownMemoryStore::episode_listing() const {
  std::lock_guard lock(listing_mutex_);
  const auto now = std::chrono::steady_clock::now();
  bool relist = !listed_ || watch_ < 0 || now - listed_at_ >= kRelist;
  std::set<std::string> changed;
#ifdef __linux__
  if (watch_fd_ < 0) {
    watch_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    relist = true;
  }
  if (watch_fd_ >= 0) {
    // Drained before a listing, so a change made while it runs is either
    // in it or noticed next time.
    alignas(struct inotify_event) char buffer[16 * 1024];
    while (true) {
      const ssize_t n = ::read(watch_fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          relist = true;
          if (event->mask & IN_IGNORED) watch_ = -1;
          continue;
        }
        if (event->len > 0) changed.insert(event->name);
      }
    }
    if (watch_ < 0) {
      watch_ = ::inotify_add_watch(watch_fd_, episodes_dir_.c_str(),
                                   IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                       IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
      relist = true;
    }
  }
#endif
  if (relist) {
    listing_.clear();
    for (auto& file : list_files(episodes_dir_, ".md", true)) {
      listing_[file.name] = EpisodeEntry{std::move(file.path), file.size, file.modified};
    }
    listed_ = true;
    listed_at_ = now;
  } else {
#ifndef _WIN32
    constexpr std::string_view kExtension = ".md";
    for (const auto& name : changed) {
      if (name.size() <= kExtension.size() || !std::string_view(name).ends_with(kExtension)) continue;
      const std::string path = (episodes_dir_ / name).string();
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        listing_[name] = EpisodeEntry{path, static_cast<std::uintmax_t>(st.st_size), modified_time(st)};
      } else {
        listing_.erase(name);
      }
    }
#endif
  }
  std::vector<EpisodeEntry> out;
  out.reserve(listing_.size());
  for (const auto& entry : listing_) out.push_back(entry.second);
  return out;
}

std::vector<NoteHit> MarkdownMemoryStore::search(const std::string& query, std::size_t limit) const {
  const std::vector<std::string> tokens = search_tokens(query);
  if (tokens.empty() || limit == 0) return {};
  // The queued episodes are taken before the folder is listed: one the
  // writer puts in place meanwhile is then in one of the two.
  std::vector<std::pair<std::string, std::shared_ptr<const ScannedFile>>> candidates;
  {
    std::lock_guard lock(writer_mutex_);
    for (const auto& [path, episode] : queued_) candidates.emplace_back(path, episode.scanned);
  }
  const std::size_t queued_count = candidates.size();
  // The queued ones come from a map, so in path order.
  auto is_queued = [&](const std::string& path) {
    const auto end = candidates.begin() + static_cast<std::ptrdiff_t>(queued_count);
    const auto it = std::lower_bound(candidates.begin(), end, path,
                                     [](const auto& candidate, const std::string& p) { return candidate.first < p; });
    return it != end && it->first == path;
  };
  candidates.emplace_back(soul_path_.string(), scan(soul_path_));
  candidates.emplace_back(memory_path_.string(), scan(memory_path_));
  for (auto& episode : episode_listing()) {
    if (is_queued(episode.path)) continue;
    // The listing's status spares the search a second one per file.
    auto file = scan(episode.path, episode.size, episode.modified);
    candidates.emplace_back(std::move(episode.path), std::move(file));
  }

  struct Scored {
    const std::string* path;
    std::size_t score;
    const ScannedFile* file;
    std::size_t chosen;
  };
  std::vector<Scored> scored;
  for (const auto& [path, file] : candidates) {
    if (!file) continue;
    std::size_t score = 0;
    // The first line holding a token, else the first line at all.
    std::size_t chosen = std::string::npos;
    for (const auto& token : tokens) {
      const ScannedFile::TokenHit hit = file->hit(token);
      score += hit.count;
      chosen = std::min(chosen, hit.first_line);
    }
    if (path == soul_path_.native() || path == memory_path_.native()) score += 1;
    if (score == 0) continue;
    scored.push_back(Scored{&path, score, file.get(), chosen == std::string::npos ? 0 : chosen});
  }
  const auto better = [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return *a.path < *b.path;
  };
  const std::size_t kept = std::min(limit, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(kept), scored.end(), better);
  std::vector<NoteHit> hits;
  hits.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    const Scored& entry = scored[i];
    std::string excerpt = entry.file->lines.empty()
                              ? std::string()
                              : std::string(text::cut(entry.file->lines[entry.chosen], kExcerptChars));
    hits.push_back(NoteHit{fs::path(*entry.path), entry.score, std::move(excerpt)});
  }
  return hits;
}

MemoryContextBundle MarkdownMemoryStore::build_context(const std::string& query, const std::string& session_id,
                                                       std::size_t recent_limit, std::size_t note_limit) const {
  MemoryContextBundle bundle;
  bundle.recent_events = recent_events(session_id, recent_limit);
  const std::vector<NoteHit> hits = search(query, note_limit);

  std::vector<std::string> seen;
  auto add_source = [&](const fs::path& path) {
    const std::string text = path.string();
    if (std::find(seen.begin(), seen.end(), text) == seen.end()) seen.push_back(text);
  };
  add_source(soul_path_);
  add_source(memory_path_);
  for (const auto& hit : hits) add_source(hit.path);
  bundle.sources = seen;

  std::vector<std::string> sections;
  auto add_section = [&](const char* heading, const std::string& body) {
    if (!body.empty()) sections.push_back(std::string(heading) + "\n" + body);
  };
  add_section("## SOUL", std::string(text::trim(read_text_prefix(soul_path_, kNoteChars))));
  add_section("## MEMORY", std::string(text::trim(read_text_prefix(memory_path_, kNoteChars))));
  std::vector<std::string> recent_lines;
  for (const auto& event : bundle.recent_events) {
    recent_lines.push_back("- " + text_field(event, "role") + " | " +
                           std::string(text::cut(text_field(event, "content"), kRecentContentChars)));
  }
  add_section("## RECENT SESSION", join(recent_lines, "\n"));
  std::vector<std::string> hit_blocks;
  for (const auto& hit : hits) hit_blocks.push_back("### " + hit.path.filename().string() + "\n" + hit.excerpt);
  add_section("## RELEVANT EPISODES", join(hit_blocks, "\n\n"));
  bundle.context_markdown = std::string(text::trim(join(sections, "\n\n")));
  return bundle;
}

fs::path MarkdownMemoryStore::episode_path(const std::string& request_id, const std::string& user_request) const {
  const std::string stamp = compact_stamp(iso_utc(clock_.now()));
  return episodes_dir_ / (stamp + "-" + episode_slug(user_request) + "-" + id_part(request_id) + ".md");
}

std::string MarkdownMemoryStore::episode_text(const std::string& session_id, const std::string& request_id,
                                              const std::string& user_request, const Json& reply) {
  const std::string validation = text_field(reply, "validation_status");
  std::vector<std::string> lines{
      "# Session " + session_id,
      "",
      "- Request ID: `" + request_id + "`",
      "- Validation: `" + (validation.empty() ? std::string("unknown") : validation) + "`",
      "- Objective: " + text_field(reply, "objective"),
      "",
      "## User Request",
      user_request,
      "",
      "## Final Answer",
      text_field(reply, "answer"),
      "",
      "## Best Next Action",
      text_field(reply, "best_next_action"),
      "",
      "## Plan",
  };
  const Json* steps = nullptr;
  if (reply.is_object() && reply.contains("plan") && reply["plan"].is_object() && reply["plan"].contains("steps") &&
      reply["plan"]["steps"].is_array()) {
    steps = &reply["plan"]["steps"];
  }
  if (steps == nullptr || steps->empty()) {
    lines.emplace_back("- No structured plan was recorded.");
  } else {
    for (const auto& step : *steps) {
      std::string skill = text_field(step, "skill");
      if (skill.empty()) skill = "reasoning";
      lines.push_back("- " + text_field(step, "id") + ": " + text_field(step, "action") + " | skill=" + skill);
    }
  }
  lines.emplace_back("");
  lines.emplace_back("## Step Results");
  const Json* results = reply.is_object() && reply.contains("step_results") && reply["step_results"].is_array()
                            ? &reply["step_results"]
                            : nullptr;
  if (results == nullptr || results->empty()) {
    lines.emplace_back("- No step results were recorded.");
  } else {
    for (const auto& result : *results) {
      lines.push_back("- " + line_value(result, "step_id") + ": status=" + line_value(result, "status") +
                      " skill=" + line_value(result, "skill") + " attempts=" + line_value(result, "attempts"));
    }
  }
  return join(lines, "\n");
}

fs::path MarkdownMemoryStore::store_episode(const std::string& session_id, const std::string& request_id,
                                            const std::string& user_request, const Json& reply) const {
  const fs::path path = episode_path(request_id, user_request);
  write_file_atomically(path, episode_text(session_id, request_id, user_request, reply), file_options());
  return path;
}

fs::path MarkdownMemoryStore::queue_episode(const std::string& session_id, const std::string& request_id,
                                            const std::string& user_request, const Json& reply) const {
  const fs::path path = episode_path(request_id, user_request);
  std::string content = episode_text(session_id, request_id, user_request, reply);
  std::unique_lock lock(writer_mutex_);
  if (!first_failure_.empty()) {
    // While the disk refuses queued episodes, new ones are written at once,
    // so the caller hears of the failure; when one goes through, the writer
    // tries the queued ones again.
    lock.unlock();
    write_file_atomically(path, content, file_options());
    lock.lock();
    ++pass_requests_;
    writer_wake_.notify_all();
    return path;
  }
  // What the search would read from the file: its first characters, with
  // undecodable bytes dropped.
  const std::string prefix = std::string(
      text::cut(text::repair_utf8(content.substr(0, MAX_MARKDOWN_CHARS * 4), text::Repair::kDrop), MAX_MARKDOWN_CHARS));
  QueuedEpisode& episode = queued_[path.string()];
  episode.content = std::move(content);
  episode.scanned = scan_text(prefix);
  episode.ticket = next_ticket_++;
  queue_order_.push_back(path.string());
  if (!writer_.joinable()) writer_ = std::thread([this] { write_queued(); });
  writer_wake_.notify_all();
  return path;
}

void MarkdownMemoryStore::flush_episodes() const {
  std::unique_lock lock(writer_mutex_);
  if (queued_.empty()) return;
  const std::uint64_t request = ++pass_requests_;
  writer_wake_.notify_all();
  writer_done_.wait(lock, [&] { return passes_done_ >= request; });
  if (!queued_.empty()) throw Error(first_failure_);
}

void MarkdownMemoryStore::write_queued() const {
  std::unique_lock lock(writer_mutex_);
  while (true) {
    writer_wake_.wait(lock,
                      [&] { return stopping_ || pass_requests_ > passes_done_ || next_ticket_ - 1 > tried_ticket_; });
    if (stopping_) {
      write_pass(lock);
      return;
    }
    write_pass(lock);
  }
}

void MarkdownMemoryStore::write_pass(std::unique_lock<std::mutex>& lock) const {
  const std::uint64_t serving = pass_requests_;
  const std::uint64_t last_ticket = next_ticket_ - 1;
  // Oldest first; what fails stays in the queue, in its place.
  std::deque<std::string> order;
  order.swap(queue_order_);
  std::deque<std::string> kept;
  bool failed = false;
  std::string failure;
  while (!order.empty()) {
    const std::string path = std::move(order.front());
    order.pop_front();
    const auto it = queued_.find(path);
    if (it == queued_.end() || std::find(kept.begin(), kept.end(), path) != kept.end()) continue;
    const std::string content = it->second.content;
    const std::uint64_t ticket = it->second.ticket;
    lock.unlock();
    std::string error;
    try {
      write_file_atomically(path, content, file_options());
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::shared_ptr<ScannedFile> cached;
    if (error.empty()) {
#ifndef _WIN32
      // The search finds the file in the cache and never reads it back.
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) {
        cached = std::make_shared<ScannedFile>();
        cached->size = static_cast<std::uintmax_t>(st.st_size);
        cached->modified = modified_time(st);
      }
#endif
    }
    lock.lock();
    const auto now = queued_.find(path);
    if (now == queued_.end()) continue;
    if (!error.empty()) {
      failed = true;
      if (failure.empty()) failure = error;
      kept.push_back(path);
      continue;
    }
    if (now->second.ticket != ticket) {
      // Queued again under the same name while it was written: write the
      // newer text too.
      kept.push_back(path);
      continue;
    }
    if (cached) {
      const auto& scanned = *now->second.scanned;
      cached->lower = scanned.lower;
      cached->lines = scanned.lines;
      cached->lower_lines = scanned.lower_lines;
      std::lock_guard scan_lock(scan_mutex_);
      scanned_[path] = cached;
    }
    queued_.erase(now);
  }
  // Episodes queued during the pass come after the ones kept.
  for (auto& path : queue_order_) kept.push_back(std::move(path));
  queue_order_.swap(kept);
  first_failure_ = failed ? failure : std::string();
  tried_ticket_ = std::max(tried_ticket_, last_ticket);
  passes_done_ = std::max(passes_done_, serving);
  writer_done_.notify_all();
}

MarkdownMemoryStore::~MarkdownMemoryStore() {
  {
    std::lock_guard lock(writer_mutex_);
    stopping_ = true;
  }
  writer_wake_.notify_all();
  if (writer_.joinable()) writer_.join();
#ifdef __linux__
  if (watch_fd_ >= 0) ::close(watch_fd_);
#endif
}

fs::path MarkdownMemoryStore::write_daily_summary() const {
  auto files = files_with_extension(transcripts_dir_, ".jsonl");
  if (files.size() > kSummaryFiles) files.erase(files.begin(), files.end() - kSummaryFiles);
  std::size_t messages = 0;
  std::set<std::string> sessions;
  std::set<std::string> channels;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      const Json event = parse_event(line);
      if (event.is_null()) continue;
      ++messages;
      if (auto session = text_field(event, "session_id"); !session.empty()) sessions.insert(session);
      if (auto channel = text_field(event, "channel"); !channel.empty()) channels.insert(channel);
    }
  }
  const std::string listed = channels.empty() ? "none" : join({channels.begin(), channels.end()}, ", ");
  const std::string content = "# KELVANE Runtime Daily Summary\n\n- Messages logged: " + std::to_string(messages) +
                              "\n- Sessions observed: " + std::to_string(sessions.size()) +
                              "\n- Channels observed: " + listed +
                              "\n\nThis summary is generated automatically by Heartbeat.";
  const fs::path path = heartbeat_dir_ / ("daily-summary-" + date_of(iso_utc(clock_.now())) + ".md");
  write_file_atomically(path, content, file_options());
  return path;
}

Json MarkdownMemoryStore::health() const {
  Json out = Json::object();
  out["root"] = root_.string();
  // Queued episodes count as the files they are about to be; taken before
  // the listing, as the search does.
  std::set<std::string> episodes;
  {
    std::lock_guard lock(writer_mutex_);
    for (const auto& entry : queued_) episodes.insert(entry.first);
  }
  for (auto& episode : episode_listing()) episodes.insert(std::move(episode.path));
  out["episodes"] = episodes.size();
  out["transcript_files"] = files_with_extension(transcripts_dir_, ".jsonl").size();
  return out;
}

}  // namespace kelvane::memory
