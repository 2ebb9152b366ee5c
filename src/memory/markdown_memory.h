// MarkdownMemoryStore: the agent runtime's local-first memory, as files a
// person can read and edit under one root folder:
//
//   docs/SOUL.md, docs/MEMORY.md      standing character and general notes
//                                     (created once with default text, never
//                                     rewritten)
//   episodes/*.md                     one Markdown file per handled request
//   transcripts/YYYY-MM-DD.jsonl      every message of a UTC day, one JSON
//                                     object per line
//   heartbeat/daily-summary-*.md      the heartbeat's daily summary
//
// For each request it assembles a Markdown context block from the notes,
// the session's recent messages and the episodes that best match it.
//
// The files hold conversations: folders the store creates are 0700 and the
// files 0600. Episodes and summaries are replaced whole through a temporary
// file; a transcript event is appended as one whole line under a file lock,
// so neither a failing disk nor several processes leave half a record.
// Temporary files that dead writers left behind are removed when the store
// is built.
//
// Each episode belongs to a user (its "- User:" line) and each transcript
// event to the user in its metadata.user_id; records without one belong to
// the local user. A context draws only on what its scope allows.
//
// An episode is in place under its name when store_episode returns; its
// flush to disk is batched: a syncer thread flushes what was written at
// most every 100 ms (flush_episodes waits for it). The search reads its
// candidates' token counts from an index on disk (EpisodeIndex) and only
// the hits' files for their excerpts.
//
// Memory: the index's token cache and the transcript positions share the
// byte budget given at construction (three quarters and one quarter); the
// least recently used entries go first.
//
// Thread-safety: the store holds its paths, a clock and writer that must
// outlive it, the index, the notes as last read (keyed by size and
// modification time) and where each session's newest lines lie in the
// transcripts read so far (a transcript that only grew is read from where
// the last look stopped; older lines are found in the file again when a
// look needs them), all guarded by mutexes; its operations may be called from
// several threads or processes at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/atomic_file.h"
#include "common/clock_ids.h"
#include "common/json.h"
#include "common/mutex.h"
#include "memory/episode_index.h"

namespace kelvane::memory {

// The default byte budget of the store's caches.
inline constexpr std::size_t kDefaultMemoryCacheBytes = std::size_t{64} << 20;

// The result of a context build.
struct MemoryContextBundle {
  std::string context_markdown;      // the assembled block (may be empty)
  std::vector<std::string> sources;  // paths of the notes and episodes that fed it, no duplicates
  std::vector<Json> recent_events;   // the session's recent transcript events, oldest first
};

// One note or episode that matched a query.
struct NoteHit {
  std::filesystem::path path;
  std::size_t score = 0;
  std::string excerpt;  // at most 320 characters
};

class MarkdownMemoryStore {
 public:
  // Makes `root` absolute and creates the folder layout (with parents) and
  // the default SOUL.md and MEMORY.md when missing. `clock` stamps events
  // and names files; `write`, when set, replaces write(2) for every file the
  // store writes (fault injection); `cache_bytes` bounds the caches.
  // Throws Error when a folder, a note or the index cannot be created.
  explicit MarkdownMemoryStore(const std::filesystem::path& root, const Clock& clock = SystemClock::instance(),
                               WriteCall write = {}, std::size_t cache_bytes = kDefaultMemoryCacheBytes);
  // Flushes what is still unflushed, then stops the syncer thread.
  ~MarkdownMemoryStore();
  MarkdownMemoryStore(const MarkdownMemoryStore&) = delete;
  MarkdownMemoryStore& operator=(const MarkdownMemoryStore&) = delete;

  // Appends one event stamped now to the transcript of the current UTC day
  // and returns that file's path. `metadata` must be an object (null counts
  // as {}). Throws Error when the line cannot be appended whole.
  std::filesystem::path append_event(const std::string& session_id, const std::string& request_id,
                                     const std::string& role, const std::string& content, const std::string& channel,
                                     const std::string& lane, const Json& metadata = Json::object()) const;

  // The context block for `query` in `session_id` of `user_id`: the soul
  // and memory notes, the session's last `recent_limit` events and at most
  // `note_limit` best-matching notes and episodes, the events and episodes
  // only of what `scope` allows (kAll: the session's events of any user).
  MemoryContextBundle build_context(const std::string& query, const std::string& session_id,
                                    std::size_t recent_limit = 8, std::size_t note_limit = 4,
                                    const std::string& user_id = kLocalUser,
                                    MemoryScope scope = MemoryScope::kUser) const;

  // The session's last `limit` events over all transcripts, oldest first;
  // with a user, only that user's. Blank lines and lines that are not JSON
  // objects are skipped.
  std::vector<Json> recent_events(const std::string& session_id, std::size_t limit,
                                  const std::optional<std::string>& user_id = std::nullopt) const;

  // The notes and episodes matching the query's tokens, best first (equal
  // scores by path), at most `limit`; the episodes only of `owner` under
  // `scope` (kAll: every episode).
  std::vector<NoteHit> search(const std::string& query, std::size_t limit, const MemoryOwner& owner = {},
                              MemoryScope scope = MemoryScope::kAll) const;

  // Writes the episode of one handled request of `user_id` (`reply` is
  // the result payload: validation_status, objective, answer,
  // best_next_action, plan, step_results) and returns its path; the file is
  // in place under that name on return, its flush to disk follows within
  // 100 ms. Throws Error when it cannot be written; no half file is ever
  // left.
  std::filesystem::path store_episode(const std::string& session_id, const std::string& request_id,
                                      const std::string& user_request, const Json& reply,
                                      const std::string& user_id = kLocalUser) const;

  // Blocks until every episode stored before the call is flushed to disk.
  // Throws Error naming an episode whose flush failed.
  void flush_episodes() const EXCLUDES(sync_mutex_);

  // Counts the events, sessions and channels of the last 7 transcript files
  // and writes today's summary; returns its path.
  std::filesystem::path write_daily_summary() const;

  // {root, episodes, transcript_files}.
  Json health() const;

  // The bytes the caches hold now (never above the budget, give or take
  // the entries of the query in hand).
  std::size_t cached_bytes() const;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& soul_path() const { return soul_path_; }
  const std::filesystem::path& memory_path() const { return memory_path_; }

 private:
  FileWriteOptions file_options() const;
  // What the search needs of a note (its first MAX_MARKDOWN_CHARS
  // characters), read again only when its size or time changed; null when
  // the file is no regular file.
  struct ScannedFile;
  std::shared_ptr<const ScannedFile> scan_note(const std::filesystem::path& path) const EXCLUDES(scan_mutex_);
  static std::shared_ptr<ScannedFile> scan_text(const std::string& content);
  // Where each session's lines lie in one transcript file, as far as it
  // was read. A file only appended to is read from where the last look
  // stopped; one changed otherwise is read afresh.
  struct TranscriptIndex;
  // Brings `index` up to the transcript at `path`, open as `in`, and
  // returns the text after its last line break.
  std::string index_transcript(const std::filesystem::path& path, std::ifstream& in, TranscriptIndex& index) const;
  // Drops the least recently used transcript positions over their budget.
  void trim_transcripts() const REQUIRES(transcripts_mutex_);
  std::filesystem::path episode_path(const std::string& request_id, const std::string& user_request) const;
  static std::string episode_text(const std::string& session_id, const std::string& request_id,
                                  const std::string& user_id, const std::string& user_request, const Json& reply);
  // The syncer thread's loop.
  void sync_loop() const EXCLUDES(sync_mutex_);

  // Constant after construction.
  const std::filesystem::path root_;
  const std::filesystem::path docs_dir_;
  const std::filesystem::path episodes_dir_;
  const std::filesystem::path transcripts_dir_;
  const std::filesystem::path heartbeat_dir_;
  const std::filesystem::path soul_path_;
  const std::filesystem::path memory_path_;
  const Clock& clock_;
  const WriteCall write_;
  const std::size_t transcript_budget_;

  mutable EpisodeIndex index_;

  mutable Mutex scan_mutex_;
  // The notes.
  mutable std::unordered_map<std::string, std::shared_ptr<const ScannedFile>> scanned_ GUARDED_BY(scan_mutex_);

  mutable Mutex sync_mutex_;
  mutable std::condition_variable_any sync_wake_;  // files to flush, or stopping
  mutable std::condition_variable_any sync_done_;  // a batch was flushed
  // Episode paths written, not yet flushed.
  mutable std::vector<std::string> unsynced_ GUARDED_BY(sync_mutex_);
  // The batch that flushes the newest entry of unsynced_.
  mutable std::uint64_t batches_asked_ GUARDED_BY(sync_mutex_) = 0;
  mutable std::uint64_t batches_started_ GUARDED_BY(sync_mutex_) = 0;  // batches taken from unsynced_ so far
  mutable std::uint64_t batches_done_ GUARDED_BY(sync_mutex_) = 0;     // the last batch flushed
  mutable std::string sync_failure_ GUARDED_BY(sync_mutex_);           // the last failed flush, empty when none
  mutable bool stopping_ GUARDED_BY(sync_mutex_) = false;
  mutable std::thread syncer_ GUARDED_BY(sync_mutex_);  // started by the first store_episode

  mutable Mutex transcripts_mutex_;
  // By path text.
  mutable std::unordered_map<std::string, TranscriptIndex> transcripts_ GUARDED_BY(transcripts_mutex_);
  mutable std::uint64_t transcript_uses_ GUARDED_BY(transcripts_mutex_) = 0;
};

// The file-name slug of a request: lower case, every run of characters
// other than a-z and 0-9 one hyphen, cut to 50, hyphens trimmed; "mission"
// when nothing is left.
std::string episode_slug(const std::string& request);

// The query's search tokens: runs of word characters, "/" and "-" in the
// lower-cased query, duplicates removed in order, at least 3 characters.
std::vector<std::string> search_tokens(const std::string& query);

}  // namespace kelvane::memory
