#include "memory/episode_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <list>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.h"
#include "common/mutex.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "common/tokens.h"

#ifdef __linux__
#include <sys/inotify.h>
#endif
#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelvane::memory {
namespace fs = std::filesystem;

namespace {

constexpr auto kRelist = std::chrono::minutes(5);
// Above this many episodes tied for the last places, their names are found
// by walking the names in order rather than one by one.
constexpr std::size_t kTiedLookups = 128;
constexpr std::string_view kExtension = ".md";

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS episodes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  size INTEGER NOT NULL,
  modified INTEGER NOT NULL,
  user_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  runs BLOB NOT NULL,
  counts BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS episodes_user ON episodes (user_id, session_id);
CREATE TABLE IF NOT EXISTS removed (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  episode_id INTEGER NOT NULL
);
)sql";

// A file's state as far as the index tells one state from another.
struct FileState {
  std::int64_t size = 0;
  std::int64_t modified = 0;  // nanoseconds since the epoch
};

std::optional<FileState> state_of(const std::string& path) {
#ifdef _WIN32
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  FileState state;
  state.size = static_cast<std::int64_t>(fs::file_size(path, ec));
  if (ec) return std::nullopt;
  state.modified = static_cast<std::int64_t>(fs::last_write_time(path, ec).time_since_epoch().count());
  if (ec) return std::nullopt;
  return state;
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileState{static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
#endif
}

// What the index stores of one episode's text: the runs joined by line
// breaks (no run holds one) and their counts as 32-bit numbers.
struct Runs {
  std::string joined;
  std::string counts;
};

Runs runs_of(std::string_view content) {
  Runs out;
  for (const auto& [run, count] : token_runs(text::to_lower(searchable_prefix(content)))) {
    if (!out.joined.empty()) out.joined += '\n';
    out.joined += run;
    char bytes[sizeof count];
    std::memcpy(bytes, &count, sizeof count);
    out.counts.append(bytes, sizeof count);
  }
  return out;
}

// Occurrences of `token` in the text whose runs these are.
std::uint64_t count_in(std::string_view joined, std::string_view counts, std::string_view token) {
  std::uint64_t total = 0;
  std::size_t run = 0;
  std::size_t scanned = 0;
  for (std::size_t at = joined.find(token); at != std::string_view::npos; at = joined.find(token, at + token.size())) {
    run += static_cast<std::size_t>(std::count(joined.begin() + static_cast<std::ptrdiff_t>(scanned),
                                               joined.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    scanned = at;
    std::uint32_t count = 0;
    if ((run + 1) * sizeof count > counts.size()) break;  // a damaged row counts no further
    std::memcpy(&count, counts.data() + run * sizeof count, sizeof count);
    total += count;
  }
  return total;
}

char hex_digit(unsigned value) { return "0123456789ABCDEF"[value & 15]; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string decode_user(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      const int high = hex_value(encoded[i + 1]);
      const int low = hex_value(encoded[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += encoded[i];
  }
  return out;
}

// The episodes holding one token with the token's count in each, by id, as
// varint-coded id gaps and counts: a gateway's common words hold every
// episode of a user, and two bytes a posting (instead of eight) keep the
// cache that much smaller for the same hits.
class Postings {
 public:
  // `id` must be above every id held.
  void append(std::uint32_t id, std::uint32_t count) {
    put(id - last_);
    put(count);
    last_ = id;
  }

  template <typename Visit>
  void for_each(Visit&& visit) const NO_THREAD_SAFETY_ANALYSIS {
    std::uint32_t id = 0;
    for (std::size_t at = 0; at < bytes_.size();) {
      id += take(at);
      const std::uint32_t count = take(at);
      visit(id, count);
    }
  }

  // Drops the ids of `sorted` (ascending).
  void erase(const std::vector<std::uint32_t>& sorted) {
    Postings kept;
    for_each([&](std::uint32_t id, std::uint32_t count) {
      if (!std::binary_search(sorted.begin(), sorted.end(), id)) kept.append(id, count);
    });
    kept.bytes_.shrink_to_fit();
    *this = std::move(kept);
  }

  void shrink() { bytes_.shrink_to_fit(); }
  std::size_t capacity() const { return bytes_.capacity(); }

 private:
  void put(std::uint32_t value) {
    while (value >= 0x80) {
      bytes_ += static_cast<char>((value & 0x7f) | 0x80);
      value >>= 7;
    }
    bytes_ += static_cast<char>(value);
  }
  std::uint32_t take(std::size_t& at) const {
    std::uint32_t value = 0;
    for (int shift = 0; at < bytes_.size(); shift += 7) {
      const auto byte = static_cast<unsigned char>(bytes_[at++]);
      value |= static_cast<std::uint32_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    return value;
  }

  std::string bytes_;
  std::uint32_t last_ = 0;
};
}  // namespace

MemoryScope memory_scope_from_text(std::string_view value) {
  if (value == "user") return MemoryScope::kUser;
  if (value == "session") return MemoryScope::kSession;
  if (value == "all") return MemoryScope::kAll;
  throw InvalidArgument("The memory scope must be \"user\", \"session\" or \"all\", not \"" + std::string(value) +
                        "\".");
}

std::string searchable_prefix(std::string_view bytes) {
  // Four bytes per character at most; a character cut at the end is
  // dropped as undecodable and lies past the cut anyway.
  const std::string text =
      text::repair_utf8(bytes.substr(0, std::min(bytes.size(), MAX_MARKDOWN_CHARS * 4)), text::Repair::kDrop);
  return std::string(text::cut(text, MAX_MARKDOWN_CHARS));
}

std::string read_searchable_prefix(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string data(MAX_MARKDOWN_CHARS * 4, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return searchable_prefix(data);
}

std::vector<std::pair<std::string, std::uint32_t>> token_runs(std::string_view lower) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  std::unordered_map<std::string_view, std::size_t> at;
  text::for_each_token_run(lower, [&](std::string_view run) {
    const auto [it, added] = at.emplace(run, out.size());
    if (added) {
      out.emplace_back(std::string(run), 1);
    } else {
      ++out[it->second].second;
    }
  });
  return out;
}

std::string user_line(const std::string& user_id) {
  std::string encoded;
  for (const char c : user_id) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '`' || c == '%' || byte < 0x20 || byte == 0x7f) {
      encoded += '%';
      encoded += hex_digit(byte >> 4);
      encoded += hex_digit(byte);
    } else {
      encoded += c;
    }
  }
  return "- User: `" + encoded + "`";
}

MemoryOwner episode_owner(std::string_view content) {
  MemoryOwner owner;
  constexpr std::string_view kHeading = "# Session ";
  constexpr std::string_view kUser = "- User: `";
  std::size_t line_number = 0;
  for (std::size_t start = 0; start <= content.size() && line_number < 8; ++line_number) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    const std::string_view line = content.substr(start, end - start);
    if (line_number == 0 && line.starts_with(kHeading)) owner.session_id = std::string(line.substr(kHeading.size()));
    if (line.starts_with(kUser) && line.size() > kUser.size() && line.back() == '`') {
      owner.user_id = decode_user(line.substr(kUser.size(), line.size() - kUser.size() - 1));
      break;
    }
    start = end + 1;
  }
  return owner;
}

// ---------------------------------------------------------------- index

struct EpisodeIndex::Impl {
  struct Entry {
    std::string key;
    MemoryScope scope = MemoryScope::kAll;
    MemoryOwner owner;  // what the scope compares
    std::string token;
    Postings postings;
    std::uint64_t used = 0;  // the search that last used it
    std::size_t bytes() const {
      return sizeof(Entry) + key.size() + token.size() + owner.user_id.size() + owner.session_id.size() +
             postings.capacity() + 64;
    }
  };

  // The answer to one query (scope, owner, tokens, limit), kept current as
  // rows come and go: a new row enters when it scores high enough, and a
  // removal of one of its episodes drops the answer. A gateway's common
  // questions are then answered without scoring every episode again.
  struct Ranked {
    std::string key;
    MemoryScope scope = MemoryScope::kAll;
    MemoryOwner owner;
    std::vector<std::string> tokens;
    std::size_t limit = 0;
    std::vector<std::pair<std::uint32_t, Scored>> best;  // (episode id, hit), best first, at most limit
    std::uint64_t used = 0;
    std::size_t bytes() const {
      std::size_t total = sizeof(Ranked) + key.capacity() + owner.user_id.capacity() + owner.session_id.capacity() +
                          tokens.capacity() * sizeof(std::string) + best.capacity() * sizeof(best[0]) + 64;
      for (const auto& token : tokens) total += token.capacity();
      for (const auto& [id, hit] : best) total += hit.name.capacity();
      return total;
    }
  };

  static bool better(const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.name < b.name;
  }

  Impl(fs::path dir, fs::path database_path, std::size_t cache_bytes)
      : episodes_dir(std::move(dir)), database_path(std::move(database_path)), budget(cache_bytes) {
    prefix = episodes_dir.string();
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    try {
      open();
    } catch (const Error&) {
      // An index that cannot be read is made again from the episodes.
      rebuild();
    }
  }

  ~Impl() {
#ifdef __linux__
    if (watch_fd >= 0) ::close(watch_fd);
#endif
  }

  // Makes the index again from the episodes, after damage.
  void rebuild() REQUIRES(mutex) {
    db.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ec;
      fs::remove(database_path.string() + suffix, ec);
    }
    lru.clear();
    by_key.clear();
    ranked.clear();
    ranked_by_key.clear();
    cached = 0;
    synced_id = 0;
    listed = false;
    open();
  }

  static bool is_damage(const Error& error) {
    const std::string_view message = error.what();
    return message.find("malformed") != std::string_view::npos ||
           message.find("not a database") != std::string_view::npos;
  }

  void open() REQUIRES(mutex) {
#ifndef _WIN32
    // Created private before SQLite opens it: its journal files take the
    // same permissions.
    const int fd = ::open(database_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      throw Error("Could not create " + database_path.string() + ": " + std::strerror(errno) + ".");
    }
    ::close(fd);
#endif
    db = std::make_unique<sqlite::Database>(database_path);
    db->set_busy_timeout(std::chrono::seconds(10));
    // Rebuilt from the episodes when damaged, so never flushed to disk.
    db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA cache_size=-2048;");
    db->exec(kSchema);
    auto seq = db->prepare("SELECT coalesce(max(seq), 0) FROM removed");
    seq.step();
    removed_seen = seq.integer(0);
  }

  // ---- rows

  // Puts the file's row in place of any earlier one of that name.
  void put_row(const std::string& name, const FileState& state, std::string_view content) REQUIRES(mutex) {
    drop_row(name);
    const Runs runs = runs_of(content);
    const MemoryOwner owner = episode_owner(content);
    db->prepare(
          "INSERT INTO episodes (name, size, modified, user_id, session_id, runs, counts) VALUES (?, ?, ?, ?, ?, ?, "
          "?)")
        .bind(1, name)
        .bind(2, static_cast<long long>(state.size))
        .bind(3, static_cast<long long>(state.modified))
        .bind(4, owner.user_id)
        .bind(5, owner.session_id)
        .bind_blob(6, runs.joined)
        .bind_blob(7, runs.counts)
        .run();
  }

  void drop_row(const std::string& name) REQUIRES(mutex) {
    auto find = db->prepare("SELECT id FROM episodes WHERE name = ?");
    find.bind(1, name);
    if (!find.step()) return;
    const long long id = find.integer(0);
    db->prepare("DELETE FROM episodes WHERE id = ?").bind(1, id).run();
    db->prepare("INSERT INTO removed (episode_id) VALUES (?)").bind(1, id).run();
  }

  // Brings the row of `name` up to the file on disk (inside a write
  // transaction).
  void reconcile(const std::string& name) REQUIRES(mutex) {
    const std::string path = prefix + name;
    const auto state = state_of(path);
    if (!state) {
      drop_row(name);
      return;
    }
    auto row = db->prepare("SELECT size, modified FROM episodes WHERE name = ?");
    row.bind(1, name);
    if (row.step() && row.integer(0) == state->size && row.integer(1) == state->modified) return;
    put_row(name, *state, read_searchable_prefix(path));
  }

  // ---- following the folder

  static bool is_episode_name(std::string_view name) {
    return name.size() > kExtension.size() && name.ends_with(kExtension);
  }

  // The names the change reports mention, and whether the whole folder
  // must be compared.
  bool changes(std::set<std::string>& changed) REQUIRES(mutex) {
    const auto now = std::chrono::steady_clock::now();
    bool relist = !listed || now - listed_at >= kRelist;
#ifdef __linux__
    if (watch_fd < 0) {
      watch_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      relist = true;
    }
    if (watch_fd >= 0) {
      // Drained before a comparison, so a change made while it runs is
      // either in it or noticed next time.
      alignas(struct inotify_event) char buffer[16 * 1024];
      while (true) {
        const ssize_t n = ::read(watch_fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
          at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
          if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
            relist = true;
            if (event->mask & IN_IGNORED) watch = -1;
            continue;
          }
          if (event->len > 0) changed.insert(event->name);
        }
      }
      if (watch < 0) {
        watch = ::inotify_add_watch(watch_fd, episodes_dir.c_str(),
                                    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                        IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
        relist = true;
      }
    }
    if (watch < 0) relist = true;
#else
    relist = true;
#endif
    if (relist) {
      listed = true;
      listed_at = now;
    }
    return relist;
  }

  std::vector<std::string> listed_names() const REQUIRES(mutex) {
    std::vector<std::string> names;
#ifdef _WIN32
    std::error_code ec;
    for (fs::directory_iterator it(episodes_dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (is_episode_name(name)) names.push_back(name);
    }
#else
    DIR* folder = ::opendir(episodes_dir.c_str());
    if (folder == nullptr) return names;
    while (const struct dirent* entry = ::readdir(folder)) {
      if (is_episode_name(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(folder);
#endif
    return names;
  }

  void follow_folder() REQUIRES(mutex) {
    std::set<std::string> changed;
    const bool relist = changes(changed);
    if (!relist && changed.empty()) return;
    sqlite::Transaction tx(*db);
    if (relist) {
      std::vector<std::string> names = listed_names();
      for (const auto& name : names) reconcile(name);
      std::sort(names.begin(), names.end());
      std::vector<std::string> gone;
      auto rows = db->prepare("SELECT name FROM episodes");
      while (rows.step()) {
        std::string name = rows.text(0);
        if (!std::binary_search(names.begin(), names.end(), name)) gone.push_back(std::move(name));
      }
      for (const auto& name : gone) drop_row(name);
    } else {
      for (const auto& name : changed) {
        if (is_episode_name(name)) reconcile(name);
      }
    }
    tx.commit();
  }

  // ---- the cache

  static bool in_scope(MemoryScope scope, const MemoryOwner& owner, const std::string& user,
                       const std::string& session) {
    switch (scope) {
      case MemoryScope::kAll:
        return true;
      case MemoryScope::kUser:
        return user == owner.user_id;
      case MemoryScope::kSession:
        return user == owner.user_id && session == owner.session_id;
    }
    return false;
  }

  static std::string key_of(MemoryScope scope, const MemoryOwner& owner, const std::string& token) {
    std::string key(1, static_cast<char>('0' + static_cast<int>(scope)));
    if (scope != MemoryScope::kAll) key += owner.user_id + '\x1f';
    if (scope == MemoryScope::kSession) key += owner.session_id + '\x1f';
    return key + '\x1f' + token;
  }

  // Applies the rows others (or this process) added or dropped since the
  // cache last looked, so every entry covers every row up to synced_id.
  void catch_up() REQUIRES(mutex) {
    {
      auto removed = db->prepare("SELECT seq, episode_id FROM removed WHERE seq > ? ORDER BY seq");
      removed.bind(1, static_cast<long long>(removed_seen));
      std::vector<std::uint32_t> ids;
      while (removed.step()) {
        removed_seen = removed.integer(0);
        ids.push_back(static_cast<std::uint32_t>(removed.integer(1)));
      }
      if (!ids.empty()) {
        std::sort(ids.begin(), ids.end());
        for (auto& entry : lru) {
          const std::size_t before = entry.bytes();
          entry.postings.erase(ids);
          cached -= before - entry.bytes();
        }
        for (auto it = ranked.begin(); it != ranked.end();) {
          const bool hit = std::any_of(it->best.begin(), it->best.end(), [&](const auto& best) {
            return std::binary_search(ids.begin(), ids.end(), best.first);
          });
          if (!hit) {
            ++it;
            continue;
          }
          cached -= it->bytes();
          ranked_by_key.erase(it->key);
          it = ranked.erase(it);
        }
      }
    }
    auto added =
        db->prepare("SELECT id, user_id, session_id, runs, counts, name FROM episodes WHERE id > ? ORDER BY id");
    added.bind(1, static_cast<long long>(synced_id));
    while (added.step()) {
      const auto id = static_cast<std::uint32_t>(added.integer(0));
      synced_id = id;
      if (lru.empty() && ranked.empty()) continue;
      const std::string user = added.text(1);
      const std::string session = added.text(2);
      const std::string_view joined = added.blob_view(3);
      const std::string_view counts = added.blob_view(4);
      for (auto& entry : lru) {
        if (!in_scope(entry.scope, entry.owner, user, session)) continue;
        if (const auto count = count_in(joined, counts, entry.token); count > 0) {
          const std::size_t before = entry.bytes();
          entry.postings.append(id, static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX)));
          cached += entry.bytes() - before;
        }
      }
      for (auto& answer : ranked) {
        if (!in_scope(answer.scope, answer.owner, user, session)) continue;
        std::uint64_t score = 0;
        for (const auto& token : answer.tokens)
          score += std::min<std::uint64_t>(count_in(joined, counts, token), UINT32_MAX);
        if (score == 0) continue;
        Scored hit{added.text(5), static_cast<std::size_t>(score)};
        if (answer.best.size() == answer.limit && !better(hit, answer.best.back().second)) continue;
        const std::size_t before = answer.bytes();
        const auto at = std::find_if(answer.best.begin(), answer.best.end(),
                                     [&](const auto& held) { return better(hit, held.second); });
        answer.best.insert(at, {id, std::move(hit)});
        if (answer.best.size() > answer.limit) answer.best.pop_back();
        cached += answer.bytes();
        cached -= before;
      }
    }
    evict();
  }

  void evict() REQUIRES(mutex) {
    // The least recently used of the two lists' tails goes first; the
    // entries of the query in hand sit at the fronts.
    while (cached > budget && !(lru.empty() && ranked.empty())) {
      if (ranked.empty() || (!lru.empty() && lru.back().used < ranked.back().used)) {
        cached -= lru.back().bytes();
        by_key.erase(lru.back().key);
        lru.pop_back();
      } else {
        cached -= ranked.back().bytes();
        ranked_by_key.erase(ranked.back().key);
        ranked.pop_back();
      }
    }
  }

  // Adds each token's counts for the scope into `scores` (by episode id),
  // from the cache or, for the tokens it lacks, from one pass over the
  // scope's rows.
  void add_scores(const std::vector<std::string>& tokens, MemoryScope scope, const MemoryOwner& owner) REQUIRES(mutex) {
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const auto it = by_key.find(key_of(scope, owner, tokens[i]));
      if (it == by_key.end()) {
        missing.push_back(i);
        continue;
      }
      lru.splice(lru.begin(), lru, it->second);
      it->second->used = uses;
      add(it->second->postings);
    }
    if (missing.empty()) return;
    using Found = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // (episode id, count)
    std::vector<Found> out(tokens.size());
    std::string sql = "SELECT id, runs, counts FROM episodes WHERE id <= ?";
    if (scope != MemoryScope::kAll) sql += " AND user_id = ?";
    if (scope == MemoryScope::kSession) sql += " AND session_id = ?";
    auto rows = db->prepare(sql);
    rows.bind(1, static_cast<long long>(synced_id));
    if (scope != MemoryScope::kAll) rows.bind(2, owner.user_id);
    if (scope == MemoryScope::kSession) rows.bind(3, owner.session_id);
    while (rows.step()) {
      const auto id = static_cast<std::uint32_t>(rows.integer(0));
      const std::string_view joined = rows.blob_view(1);
      const std::string_view counts = rows.blob_view(2);
      for (const std::size_t i : missing) {
        if (const auto count = count_in(joined, counts, tokens[i]); count > 0) {
          out[i].emplace_back(id, static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX)));
        }
      }
    }
    for (const std::size_t i : missing) {
      // In id order: the scope's index gives its rows by owner first.
      std::sort(out[i].begin(), out[i].end());
      Entry entry;
      entry.key = key_of(scope, owner, tokens[i]);
      entry.scope = scope;
      entry.owner = owner;
      entry.token = tokens[i];
      entry.used = uses;
      for (const auto& [id, count] : out[i]) entry.postings.append(id, count);
      Found().swap(out[i]);
      entry.postings.shrink();
      add(entry.postings);
      if (entry.bytes() > budget) continue;  // larger than the whole budget: used once, never kept
      cached += entry.bytes();
      lru.push_front(std::move(entry));
      by_key[lru.front().key] = lru.begin();
    }
    evict();
  }

  void add(const Postings& postings) REQUIRES(mutex) {
    postings.for_each([this](std::uint32_t id, std::uint32_t count) REQUIRES(mutex) {
      if (id >= scores.size()) scores.resize(std::max<std::size_t>(id + 1, scores.size() * 2), 0);
      if (scores[id] == 0) touched.push_back(id);
      scores[id] += count;
    });
  }

  std::optional<std::string> name_of(std::uint32_t id) REQUIRES(mutex) {
    auto row = db->prepare("SELECT name FROM episodes WHERE id = ?");
    row.bind(1, static_cast<long long>(id));
    if (!row.step()) return std::nullopt;
    return row.text(0);
  }

  std::vector<Scored> top(const std::vector<std::string>& tokens, MemoryScope scope, const MemoryOwner& owner,
                          std::size_t limit) REQUIRES(mutex) {
    follow_folder();
    sqlite::Transaction snapshot(*db, sqlite::Transaction::Mode::kRead);
    ++uses;
    catch_up();
    if (limit == 0) return {};
    std::string key = key_of(scope, owner, std::to_string(limit));
    for (const auto& token : tokens) key += '\x1f' + token;
    if (const auto it = ranked_by_key.find(key); it != ranked_by_key.end()) {
      ranked.splice(ranked.begin(), ranked, it->second);
      it->second->used = uses;
      std::vector<Scored> out;
      for (const auto& [id, hit] : it->second->best) out.push_back(hit);
      return out;
    }
    Ranked answer;
    answer.key = std::move(key);
    answer.scope = scope;
    answer.owner = owner;
    answer.tokens = tokens;
    answer.limit = limit;
    answer.used = uses;
    answer.best = score_all(tokens, scope, owner, limit);
    std::vector<Scored> out;
    for (const auto& [id, hit] : answer.best) out.push_back(hit);
    cached += answer.bytes();
    ranked.push_front(std::move(answer));
    ranked_by_key[ranked.front().key] = ranked.begin();
    evict();
    return out;
  }

  // The best `limit` episodes for the tokens, scored afresh: (id, hit),
  // best first.
  std::vector<std::pair<std::uint32_t, Scored>> score_all(const std::vector<std::string>& tokens, MemoryScope scope,
                                                          const MemoryOwner& owner, std::size_t limit) REQUIRES(mutex) {
    // Scores by episode id, in a buffer kept between searches: only the
    // entries touched are cleared again, whatever way this search ends.
    touched.clear();
    struct Clear {
      Impl& impl;
      ~Clear() {
        for (const auto id : impl.touched) impl.scores[id] = 0;
      }
    } clear{*this};
    add_scores(tokens, scope, owner);
    std::vector<std::pair<std::uint32_t, Scored>> out;
    if (touched.empty()) return out;

    // The score of the last place, those above it and those tied with it.
    std::vector<std::uint32_t> values;
    values.reserve(touched.size());
    for (const auto id : touched) values.push_back(scores[id]);
    const std::size_t kept = std::min(limit, values.size());
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(kept - 1), values.end(),
                     std::greater<>());
    const std::uint32_t last = values[kept - 1];
    std::vector<std::uint32_t> tied;
    std::size_t tied_count = 0;
    for (const auto id : touched) {
      if (scores[id] > last) {
        if (auto name = name_of(id)) out.push_back({id, Scored{std::move(*name), scores[id]}});
      } else if (scores[id] == last && ++tied_count <= kTiedLookups) {
        tied.push_back(id);
      }
    }
    const std::size_t wanted = kept - std::min(kept, out.size());
    std::vector<std::pair<std::uint32_t, Scored>> tied_hits;
    if (tied_count <= kTiedLookups) {
      for (const auto id : tied) {
        if (auto name = name_of(id)) tied_hits.push_back({id, Scored{std::move(*name), last}});
      }
      std::sort(tied_hits.begin(), tied_hits.end(),
                [](const auto& a, const auto& b) { return a.second.name < b.second.name; });
      if (tied_hits.size() > wanted) tied_hits.resize(wanted);
    } else {
      // Many ties: the first of them in name order.
      auto rows = db->prepare("SELECT id, name FROM episodes ORDER BY name");
      while (tied_hits.size() < wanted && rows.step()) {
        const auto id = static_cast<std::uint64_t>(rows.integer(0));
        if (id < scores.size() && scores[id] == last) {
          tied_hits.push_back({static_cast<std::uint32_t>(id), Scored{rows.text(1), last}});
        }
      }
    }
    for (auto& hit : tied_hits) out.push_back(std::move(hit));
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return better(a.second, b.second); });
    return out;
  }

  const fs::path episodes_dir;
  const fs::path database_path;
  const std::size_t budget;
  std::string prefix;  // the folder with a final "/"

  mutable Mutex mutex;
  std::unique_ptr<sqlite::Database> db GUARDED_BY(mutex);
  std::list<Entry> lru GUARDED_BY(mutex);  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_key GUARDED_BY(mutex);
  std::list<Ranked> ranked GUARDED_BY(mutex);  // most recently used first
  std::unordered_map<std::string, std::list<Ranked>::iterator> ranked_by_key GUARDED_BY(mutex);
  std::uint64_t uses GUARDED_BY(mutex) = 0;  // searches so far
  std::size_t cached GUARDED_BY(mutex) = 0;
  std::uint32_t synced_id GUARDED_BY(mutex) = 0;         // every entry covers the rows up to this id
  std::vector<std::uint32_t> scores GUARDED_BY(mutex);   // by episode id, zero between searches
  std::vector<std::uint32_t> touched GUARDED_BY(mutex);  // the ids `scores` holds during a search
  std::int64_t removed_seen GUARDED_BY(mutex) = 0;       // the removals applied so far
  int watch_fd GUARDED_BY(mutex) = -1;                   // inotify descriptor, -1 when there is none
  int watch GUARDED_BY(mutex) = -1;                      // its watch on the folder, -1 when there is none
  bool listed GUARDED_BY(mutex) = false;
  std::chrono::steady_clock::time_point listed_at GUARDED_BY(mutex);
};

EpisodeIndex::EpisodeIndex(fs::path episodes_dir, fs::path database, std::size_t cache_bytes)
    : impl_(std::make_unique<Impl>(std::move(episodes_dir), std::move(database), cache_bytes)) {}

EpisodeIndex::~EpisodeIndex() = default;

void EpisodeIndex::add_written(const std::string& name, std::string_view content) {
  MutexLock lock(impl_->mutex);
  const auto state = state_of(impl_->prefix + name);
  if (!state) return;  // gone already: nothing to index
  sqlite::Transaction tx(*impl_->db);
  impl_->put_row(name, *state, content);
  tx.commit();
}

std::vector<EpisodeIndex::Scored> EpisodeIndex::top(const std::vector<std::string>& tokens, MemoryScope scope,
                                                    const MemoryOwner& owner, std::size_t limit) {
  MutexLock lock(impl_->mutex);
  try {
    return impl_->top(tokens, scope, owner, limit);
  } catch (const Error& e) {
    // A file damaged on disk (a power cut: it is never flushed) is made
    // again from the episodes.
    if (!Impl::is_damage(e)) throw;
    impl_->rebuild();
    return impl_->top(tokens, scope, owner, limit);
  }
}

std::size_t EpisodeIndex::count() {
  MutexLock lock(impl_->mutex);
  impl_->follow_folder();
  auto rows = impl_->db->prepare("SELECT count(*) FROM episodes");
  rows.step();
  return static_cast<std::size_t>(rows.integer(0));
}

std::size_t EpisodeIndex::cached_bytes() const {
  MutexLock lock(impl_->mutex);
  return impl_->cached;
}

}  // namespace kelvane::memory
