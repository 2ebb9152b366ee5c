// EpisodeIndex: what the markdown memory's search knows of each episode
// file, kept in a SQLite file beside the episodes so that a search never
// reads every episode again. Per episode it keeps the file's name, size
// and modification time (a file changed by anyone else is read again), its
// owner (the user of its "- User:" line, the local user when it has none,
// and the session of its "# Session" heading) and its searchable text as
// token runs: the maximal runs of word characters, "/" and "-" in its
// lower-cased first MAX_MARKDOWN_CHARS characters, each with its count.
// A search token is itself made of run characters, so every occurrence of
// it lies inside one run and a file's count is the sum over its runs of
// (occurrences in the run) x (the run's count). The file can be deleted at
// any time: it is rebuilt from the episodes.
//
// In memory it keeps only caches within one byte budget, the least
// recently used entries going first: by scope and token, the episodes
// holding the token with their counts (varint-coded), and by query (scope,
// owner, tokens, limit) its answer, which new rows enter when they score
// high enough and a removal of one of its episodes drops. A token not in
// the cache is looked up in every indexed episode of the scope, once for
// all new tokens of a query.
//
// Changes are followed without listing the folder on every search: where
// the system reports changes in the folder (inotify) only the files named
// in a change are looked at again; the whole folder is compared with the
// index at the first search, when the reports were lost or are not
// available, and every kRelist anyway (changes the reports miss: network
// file systems, files behind links). Episodes indexed or dropped by other
// processes sharing the file are taken in at the next search.
//
// Thread-safety: every member may be called from any thread (one mutex);
// several processes may share the index file (SQLite's locking).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::memory {

// How much of a file the search reads, in characters.
inline constexpr std::size_t MAX_MARKDOWN_CHARS = 6000;

// The user an episode or transcript event belongs to when it names none.
inline constexpr const char* kLocalUser = "local-user";

// Which episodes and transcript lines a context may draw on.
enum class MemoryScope {
  kUser,     // the same user's (the default)
  kSession,  // the same user's in the same conversation
  kAll,      // everyone's
};
// "user", "session" or "all"; throws InvalidArgument for anything else.
MemoryScope memory_scope_from_text(std::string_view text);

// Whose memory a search is for.
struct MemoryOwner {
  std::string user_id = kLocalUser;
  std::string session_id;
};

// The text the search looks at in a file's bytes: undecodable bytes
// dropped, cut to MAX_MARKDOWN_CHARS characters.
std::string searchable_prefix(std::string_view bytes);
// The same of the file at `path`; empty when it cannot be read.
std::string read_searchable_prefix(const std::filesystem::path& path);

// The token runs of lower-cased text with their counts, in order of first
// occurrence.
std::vector<std::pair<std::string, std::uint32_t>> token_runs(std::string_view lower);

// The owner an episode's text names: the session of its "# Session"
// heading and the user of its "- User: `ID`" line (kLocalUser without one).
MemoryOwner episode_owner(std::string_view text);

// The "- User: `ID`" line of an episode, and back: characters that would
// end the value or the line ("`", "%", control characters) are written as
// %XX.
std::string user_line(const std::string& user_id);

class EpisodeIndex {
 public:
  // One episode that scored.
  struct Scored {
    std::string name;  // file name in the episodes folder
    std::size_t score = 0;
  };

  // The index of the .md files in `episodes_dir`, kept in `database`
  // (created 0600 when missing, rebuilt when unreadable). Throws Error when
  // it can neither be opened nor made.
  EpisodeIndex(std::filesystem::path episodes_dir, std::filesystem::path database, std::size_t cache_bytes);
  ~EpisodeIndex();
  EpisodeIndex(const EpisodeIndex&) = delete;
  EpisodeIndex& operator=(const EpisodeIndex&) = delete;

  // Indexes the episode this process has just put in place at `name` with
  // `content`, so no search reads it back. Throws Error when the index
  // cannot be written (the next search takes the file in from disk).
  void add_written(const std::string& name, std::string_view content);

  // The episodes of `owner` under `scope` whose score for `tokens` is
  // positive, best first, equal scores by name, at most `limit`.
  std::vector<Scored> top(const std::vector<std::string>& tokens, MemoryScope scope, const MemoryOwner& owner,
                          std::size_t limit);

  // The number of episode files, as the index knows them after following
  // the folder's changes.
  std::size_t count();

  // The bytes the token cache holds now.
  std::size_t cached_bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::memory
