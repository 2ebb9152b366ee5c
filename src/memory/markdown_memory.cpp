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
#include "common/process_owner.h"
#include "common/text.h"
#include "common/tokens.h"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelvane::memory {
namespace fs = std::filesystem;

namespace {

constexpr unsigned kPrivateFile = 0600;
constexpr std::size_t kNoteChars = 2000;
constexpr std::size_t kRecentContentChars = 220;
constexpr std::size_t kExcerptChars = 320;
constexpr std::size_t kSummaryFiles = 7;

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

// The file's first `max_chars` (at most MAX_MARKDOWN_CHARS) characters,
// undecodable bytes dropped.
std::string read_text_prefix(const fs::path& path, std::size_t max_chars) {
  return std::string(text::cut(read_searchable_prefix(path), max_chars));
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

// The session id of a transcript line; nothing for a line that is no event.
std::optional<std::string> session_of_line(std::string_view line) {
  if (const auto id = quick_session_id(line)) return std::string(*id);
  const Json event = parse_event(line);
  if (event.is_null()) return std::nullopt;
  return text_field(event, "session_id");
}

// How many of a session's newest lines a transcript index keeps at least.
constexpr std::size_t kKeptLines = 64;

// Where one line lies in a transcript.
struct TranscriptLine {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

// Reads `length` bytes of `in` from `from` in blocks (the first sized to
// `length`, as a rule a line or two when a transcript grew) and calls
// `visit(line, offset)` for each whole line. Returns the bytes after the
// last line break; `done` gets the offset just past it and `tail` the up to
// 64 bytes before that.
template <typename Visit>
std::string read_lines(std::ifstream& in, std::uint64_t from, std::uint64_t length, std::uint64_t& done,
                       std::string& tail, Visit&& visit) {
  constexpr std::size_t kBlock = 1 << 20;
  constexpr std::size_t kTail = 64;
  std::uint64_t at = from;  // where `pending` starts in the file
  std::string pending;      // read, not yet a whole line
  std::string block(static_cast<std::size_t>(std::clamp<std::uint64_t>(length, 1, kBlock)), '\0');
  in.clear();
  in.seekg(static_cast<std::streamoff>(at));
  for (std::uint64_t left = length; in && left > 0;) {
    in.read(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), left)));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    left -= got;
    pending.append(block, 0, got);
    std::size_t start = 0;
    for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos; start = newline + 1) {
      visit(std::string_view(pending).substr(start, newline - start), at + start);
    }
    if (start > 0) {
      tail = pending.substr(start > kTail ? start - kTail : 0, std::min(start, kTail));
      pending.erase(0, start);
      at += start;
    }
  }
  in.clear();
  done = at;
  return pending;
}

// The lines of `session_id` in the first `end` bytes of the transcript open
// as `in`, in file order: the lines an index let go, read again.
std::vector<TranscriptLine> session_lines_before(std::ifstream& in, const std::string& session_id, std::uint64_t end) {
  std::vector<TranscriptLine> out;
  std::uint64_t done = 0;
  std::string tail;
  read_lines(in, 0, end, done, tail, [&](std::string_view line, std::uint64_t offset) {
    if (session_of_line(line) == session_id) {
      out.push_back({offset, static_cast<std::uint32_t>(std::min<std::size_t>(line.size(), UINT32_MAX))});
    }
  });
  return out;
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

// A file found in a folder.
struct ListedFile {
  std::string name;
  std::string path;  // the folder joined with the name, as fs::path joins them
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
// `extension`, sorted by name: on POSIX one readdir pass, a stat only where
// the entry's type is not told, relative to the folder.
std::vector<ListedFile> list_files(const fs::path& dir, const std::string& extension) {
  std::vector<ListedFile> out;
#ifdef _WIN32
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != extension || !it->is_regular_file(ec)) continue;
    out.push_back(ListedFile{it->path().filename().string(), it->path().string()});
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
    if (entry->d_type != DT_REG) {
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    }
    out.push_back(ListedFile{std::string(name), prefix + std::string(name)});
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
  for (auto& file : list_files(dir, extension)) out.emplace_back(std::move(file.path));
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
  std::unordered_set<std::string_view> seen;
  text::for_each_token_run(lower, [&](std::string_view run) {
    if (text::length(run) >= 3 && seen.insert(run).second) tokens.emplace_back(run);
  });
  return tokens;
}

namespace {

// Makes `root` absolute and creates its folders.
fs::path prepared_root(const fs::path& root) {
  const fs::path absolute = fs::absolute(root).lexically_normal();
  for (const char* folder : {"docs", "episodes", "transcripts", "heartbeat", "index"}) {
    make_private_dirs(absolute / folder);
  }
  return absolute;
}

}  // namespace

MarkdownMemoryStore::MarkdownMemoryStore(const fs::path& root, const Clock& clock, WriteCall write,
                                         std::size_t cache_bytes)
    : root_(prepared_root(root)),
      docs_dir_(root_ / "docs"),
      episodes_dir_(root_ / "episodes"),
      transcripts_dir_(root_ / "transcripts"),
      heartbeat_dir_(root_ / "heartbeat"),
      soul_path_(docs_dir_ / "SOUL.md"),
      memory_path_(docs_dir_ / "MEMORY.md"),
      clock_(clock),
      write_(std::move(write)),
      transcript_budget_(cache_bytes / 4),
      index_(episodes_dir_, root_ / "index" / "episodes.sqlite3", cache_bytes - cache_bytes / 4) {
  for (const auto& dir : {docs_dir_, episodes_dir_, heartbeat_dir_}) remove_dead_temporaries(dir);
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
  using Line = TranscriptLine;
  // A session's newest lines, between kKeptLines and twice as many: a
  // context wants the last few, and a conversation of months must not hold
  // a position per message. Older lines are found again in the file when a
  // look needs more (`older`).
  struct Session {
    std::vector<Line> lines;  // in file order
    bool older = false;       // lines before `lines` were let go
  };
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  fs::file_time_type modified{};
  std::uint64_t indexed = 0;  // bytes looked at: the file up to and with its last line break then
  std::string tail;           // the last bytes before `indexed`, to notice a file changed other than by appends
  std::unordered_map<std::string, Session> sessions;  // by session id
  std::uint64_t last_used = 0;                        // when a look last used it

  void add(std::string_view session_id, const Line& line) {
    Session& session = sessions[std::string(session_id)];
    session.lines.push_back(line);
    if (session.lines.size() >= 2 * kKeptLines) {
      session.lines.erase(session.lines.begin(), session.lines.begin() + kKeptLines);
      session.older = true;
    }
  }

  // What it holds, roughly: the lines and the sessions' entries.
  std::size_t bytes() const {
    std::size_t total = sizeof(TranscriptIndex) + tail.capacity();
    for (const auto& [id, session] : sessions) {
      total += id.capacity() + sizeof(session) + session.lines.capacity() * sizeof(Line) + 64;
    }
    return total;
  }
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
    const TranscriptIndex::Line span{offset,
                                     static_cast<std::uint32_t>(std::min<std::size_t>(line.size(), UINT32_MAX))};
    if (const auto id = session_of_line(line)) index.add(*id, span);
  };
  // Only up to the size seen with the modification time: lines another
  // writer appends meanwhile are indexed by the next look, so the time kept
  // always belongs to the bytes indexed (else an unchanged file would seem
  // rewritten and be indexed afresh, every look).
  return read_lines(in, index.indexed, now.size - index.indexed, index.indexed, index.tail, add_line);
}

void MarkdownMemoryStore::trim_transcripts() const {
  std::size_t total = 0;
  for (const auto& entry : transcripts_) total += entry.second.bytes();
  while (total > transcript_budget_ && !transcripts_.empty()) {
    auto oldest = transcripts_.begin();
    for (auto it = transcripts_.begin(); it != transcripts_.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    }
    total -= oldest->second.bytes();
    transcripts_.erase(oldest);
  }
}

std::vector<Json> MarkdownMemoryStore::recent_events(const std::string& session_id, std::size_t limit,
                                                     const std::optional<std::string>& user_id) const {
  std::vector<Json> newest_first;
  if (limit == 0) return newest_first;
  const auto files = files_with_extension(transcripts_dir_, ".jsonl");
  MutexLock lock(transcripts_mutex_);
  std::unordered_set<std::string> present;
  for (const auto& file : files) present.insert(file.string());
  std::erase_if(transcripts_, [&](const auto& entry) { return !present.contains(entry.first); });

  auto take = [&](const Json& event) {
    if (event.is_null() || text_field(event, "session_id") != session_id) return;
    if (user_id) {
      const auto metadata = event.find("metadata");
      std::string owner;
      if (metadata != event.end() && metadata->is_object()) owner = text_field(*metadata, "user_id");
      if ((owner.empty() ? std::string(kLocalUser) : owner) != *user_id) return;
    }
    newest_first.push_back(event);
  };
  const std::uint64_t use = ++transcript_uses_;
  for (auto file = files.rbegin(); file != files.rend() && newest_first.size() < limit; ++file) {
    std::ifstream in(*file, std::ios::binary);
    if (!in) continue;
    TranscriptIndex& index = transcripts_[file->string()];
    index.last_used = use;
    // A last line without its line break counts when it is whole.
    if (const std::string rest = index_transcript(*file, in, index); !rest.empty()) take(parse_event(rest));
    const auto found = index.sessions.find(session_id);
    if (found == index.sessions.end()) continue;
    const TranscriptIndex::Session& session = found->second;
    std::string text;
    // Newest first; false when the file was cut short meanwhile.
    const auto walk = [&](const std::vector<TranscriptLine>& lines) {
      for (std::size_t at = lines.size(); at > 0 && newest_first.size() < limit; --at) {
        const TranscriptLine& line = lines[at - 1];
        text.resize(line.length);
        in.seekg(static_cast<std::streamoff>(line.offset));
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        if (in.gcount() != static_cast<std::streamsize>(text.size())) return false;
        take(parse_event(text));
      }
      return true;
    };
    if (walk(session.lines) && newest_first.size() < limit && session.older && !session.lines.empty()) {
      walk(session_lines_before(in, session_id, session.lines.front().offset));
    }
  }
  trim_transcripts();
  return {newest_first.rbegin(), newest_first.rend()};
}

struct MarkdownMemoryStore::ScannedFile {
  std::uintmax_t size = 0;
  fs::file_time_type modified;
  std::string lower;                     // the text, lower-cased
  std::vector<std::string> lines;        // non-empty lines, trimmed
  std::vector<std::string> lower_lines;  // the same, lower-cased

  // The first of `lines` holding any of the tokens, else the first line;
  // empty text without lines.
  std::string excerpt(const std::vector<std::string>& tokens) const {
    if (lines.empty()) return {};
    for (std::size_t i = 0; i < lower_lines.size(); ++i) {
      for (const auto& token : tokens) {
        if (lower_lines[i].find(token) != std::string::npos) return std::string(text::cut(lines[i], kExcerptChars));
      }
    }
    return std::string(text::cut(lines.front(), kExcerptChars));
  }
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

std::shared_ptr<const MarkdownMemoryStore::ScannedFile> MarkdownMemoryStore::scan_note(const fs::path& path) const {
  FileIdentity now;
  if (!identify(path, now)) return nullptr;
  const std::string key = path.string();
  {
    MutexLock lock(scan_mutex_);
    const auto it = scanned_.find(key);
    if (it != scanned_.end() && it->second->size == now.size && it->second->modified == now.modified) return it->second;
  }
  auto file = scan_text(read_text_prefix(path, MAX_MARKDOWN_CHARS));
  file->size = now.size;
  file->modified = now.modified;
  MutexLock lock(scan_mutex_);
  scanned_[key] = file;
  return file;
}

std::vector<NoteHit> MarkdownMemoryStore::search(const std::string& query, std::size_t limit, const MemoryOwner& owner,
                                                 MemoryScope scope) const {
  const std::vector<std::string> tokens = search_tokens(query);
  if (tokens.empty() || limit == 0) return {};
  std::vector<NoteHit> hits;
  // The notes score their counts plus one.
  std::vector<std::pair<NoteHit, std::shared_ptr<const ScannedFile>>> notes;
  for (const auto& path : {soul_path_, memory_path_}) {
    auto file = scan_note(path);
    if (!file) continue;
    std::size_t score = 1;
    for (const auto& token : tokens) score += count_occurrences(file->lower, token);
    hits.push_back(NoteHit{path, score, file->excerpt(tokens)});
  }
  // The episodes' scores come from the index; the file of each hit is read
  // for its excerpt.
  for (auto& scored : index_.top(tokens, scope, owner, limit)) {
    const fs::path path = episodes_dir_ / scored.name;
    const auto file = scan_text(read_text_prefix(path, MAX_MARKDOWN_CHARS));
    hits.push_back(NoteHit{path, scored.score, file->excerpt(tokens)});
  }
  std::sort(hits.begin(), hits.end(), [](const NoteHit& a, const NoteHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.path.native() < b.path.native();
  });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

MemoryContextBundle MarkdownMemoryStore::build_context(const std::string& query, const std::string& session_id,
                                                       std::size_t recent_limit, std::size_t note_limit,
                                                       const std::string& user_id, MemoryScope scope) const {
  MemoryContextBundle bundle;
  bundle.recent_events =
      recent_events(session_id, recent_limit, scope == MemoryScope::kAll ? std::nullopt : std::optional(user_id));
  const std::vector<NoteHit> hits = search(query, note_limit, MemoryOwner{user_id, session_id}, scope);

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
                                              const std::string& user_id, const std::string& user_request,
                                              const Json& reply) {
  const std::string validation = text_field(reply, "validation_status");
  std::vector<std::string> lines{
      "# Session " + session_id,
      "",
      "- Request ID: `" + request_id + "`",
      user_line(user_id),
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
                                            const std::string& user_request, const Json& reply,
                                            const std::string& user_id) const {
  const fs::path path = episode_path(request_id, user_request);
  const std::string content = episode_text(session_id, request_id, user_id, user_request, reply);
  FileWriteOptions options = file_options();
  options.sync = false;  // flushed by the syncer's next batch
  write_file_atomically(path, content, options);
  try {
    index_.add_written(path.filename().string(), content);
  } catch (const Error&) {
    // The search takes the file in from disk when it next follows the
    // folder; the episode itself is in place.
  }
  MutexLock lock(sync_mutex_);
  unsynced_.push_back(path.string());
  batches_asked_ = batches_started_ + 1;
  if (!syncer_.joinable()) syncer_ = std::thread([this] { sync_loop(); });
  sync_wake_.notify_all();
  return path;
}

void MarkdownMemoryStore::sync_loop() const {
  constexpr auto kBatch = std::chrono::milliseconds(100);
  MutexLock lock(sync_mutex_);
  while (true) {
    sync_wake_.wait(lock, [this]() REQUIRES(sync_mutex_) { return stopping_ || !unsynced_.empty(); });
    if (unsynced_.empty()) return;  // stopping with nothing left
    // Episodes written in the next moments join this batch.
    if (!stopping_) sync_wake_.wait_for(lock, kBatch, [this]() REQUIRES(sync_mutex_) { return stopping_; });
    std::vector<std::string> batch;
    batch.swap(unsynced_);
    const std::uint64_t serving = ++batches_started_;
    lock.unlock();
    std::string failure;
#ifndef _WIN32
    for (const auto& path : batch) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      // A file gone meanwhile needs no flush.
      if (fd < 0) continue;
      if (::fsync(fd) != 0 && failure.empty()) failure = "Could not flush " + path + ": " + std::strerror(errno) + ".";
      ::close(fd);
    }
    // The names: the folder itself.
    if (const int dir = ::open(episodes_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      if (::fsync(dir) != 0 && failure.empty()) failure = "Could not flush " + episodes_dir_.string() + ".";
      ::close(dir);
    }
#endif
    lock.lock();
    sync_failure_ = failure;
    batches_done_ = std::max(batches_done_, serving);
    sync_done_.notify_all();
  }
}

void MarkdownMemoryStore::flush_episodes() const {
  MutexLock lock(sync_mutex_);
  const std::uint64_t wanted = batches_asked_;
  sync_wake_.notify_all();
  sync_done_.wait(lock, [this, wanted]() REQUIRES(sync_mutex_) { return batches_done_ >= wanted; });
  if (!sync_failure_.empty()) throw Error(sync_failure_);
}

MarkdownMemoryStore::~MarkdownMemoryStore() {
  {
    MutexLock lock(sync_mutex_);
    stopping_ = true;
  }
  sync_wake_.notify_all();
  if (syncer_.joinable()) syncer_.join();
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
  out["episodes"] = index_.count();
  out["transcript_files"] = files_with_extension(transcripts_dir_, ".jsonl").size();
  return out;
}

std::size_t MarkdownMemoryStore::cached_bytes() const {
  std::size_t total = index_.cached_bytes();
  MutexLock lock(transcripts_mutex_);
  for (const auto& entry : transcripts_) total += entry.second.bytes();
  return total;
}

}  // namespace kelvane::memory
