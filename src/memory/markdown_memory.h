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
//
// Episodes handed to queue_episode are written by the store's own writer
// thread, one after another in the order given, each flushed to disk before
// it takes its name; until then the search reads them from memory, so the
// next context sees them at once. The destructor writes what is still
// queued.
//
// Thread-safety: the store holds its paths, a clock and writer that must
// outlive it, a cache of what the search read from each file (keyed by
// path, size and modification time, with the token counts found in it),
// where each session's lines lie in the transcripts read so far (a
// transcript that only grew is read from where the last look stopped) with
// the last events a context read of each session, and the queued episodes, all guarded by mutexes; its operations may
// be called from several threads or processes at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/atomic_file.h"
#include "common/clock_ids.h"
#include "common/json.h"

namespace kelvane::memory {

// How much of a file the search reads, in characters.
inline constexpr std::size_t MAX_MARKDOWN_CHARS = 6000;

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
  // store writes (fault injection). Throws Error when a folder or a note
  // cannot be created.
  explicit MarkdownMemoryStore(const std::filesystem::path& root, const Clock& clock = SystemClock::instance(),
                               WriteCall write = {});
  // Writes the episodes still queued (one more try each), then stops the
  // writer thread.
  ~MarkdownMemoryStore();
  MarkdownMemoryStore(const MarkdownMemoryStore&) = delete;
  MarkdownMemoryStore& operator=(const MarkdownMemoryStore&) = delete;

  // Appends one event stamped now to the transcript of the current UTC day
  // and returns that file's path. `metadata` must be an object (null counts
  // as {}). Throws Error when the line cannot be appended whole.
  std::filesystem::path append_event(const std::string& session_id, const std::string& request_id,
                                     const std::string& role, const std::string& content, const std::string& channel,
                                     const std::string& lane, const Json& metadata = Json::object()) const;

  // The context block for `query` in `session_id`: the soul and memory
  // notes, the session's last `recent_limit` events and at most
  // `note_limit` best-matching notes and episodes.
  MemoryContextBundle build_context(const std::string& query, const std::string& session_id,
                                    std::size_t recent_limit = 8, std::size_t note_limit = 4) const;

  // The session's last `limit` events over all transcripts, oldest first.
  // Blank lines and lines that are not JSON objects are skipped.
  std::vector<Json> recent_events(const std::string& session_id, std::size_t limit) const;

  // The notes and episodes matching the query's tokens, best first (equal
  // scores by path), at most `limit`.
  std::vector<NoteHit> search(const std::string& query, std::size_t limit) const;

  // Writes the episode of one handled request (`reply` is the result
  // payload: validation_status, objective, answer, best_next_action, plan,
  // step_results) and returns its path. Throws Error when it cannot be
  // written; no half file is ever left.
  std::filesystem::path store_episode(const std::string& session_id, const std::string& request_id,
                                      const std::string& user_request, const Json& reply) const;

  // As store_episode, but the file is written by the writer thread: the
  // call returns the path the episode gets, and the search and health see
  // the episode from now on. An episode the disk refuses stays queued (and
  // searchable) and is tried again with the next queued one and by
  // flush_episodes.
  std::filesystem::path queue_episode(const std::string& session_id, const std::string& request_id,
                                      const std::string& user_request, const Json& reply) const;

  // Blocks until every episode queued before the call is on disk. Throws
  // Error naming the first episode that could not be written (those stay
  // queued).
  void flush_episodes() const;

  // Counts the events, sessions and channels of the last 7 transcript files
  // and writes today's summary; returns its path.
  std::filesystem::path write_daily_summary() const;

  // {root, episodes, transcript_files}.
  Json health() const;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& soul_path() const { return soul_path_; }
  const std::filesystem::path& memory_path() const { return memory_path_; }

 private:
  FileWriteOptions file_options() const;
  // What the search needs of one file (its first MAX_MARKDOWN_CHARS
  // characters), read again only when its size or time changed; null when
  // the file is no regular file.
  struct ScannedFile;
  std::shared_ptr<const ScannedFile> scan(const std::filesystem::path& path) const;
  // The same for a file whose status the caller has just read.
  std::shared_ptr<const ScannedFile> scan(const std::string& path, std::uintmax_t size,
                                          std::filesystem::file_time_type modified) const;
  static std::shared_ptr<ScannedFile> scan_text(const std::string& content);
  // Where each session's lines lie in one transcript file, as far as it
  // was read. A file only appended to is read from where the last look
  // stopped; one changed otherwise is read afresh.
  struct TranscriptIndex;
  // Brings `index` up to the transcript at `path`, open as `in`, and
  // returns the text after its last line break.
  std::string index_transcript(const std::filesystem::path& path, std::ifstream& in, TranscriptIndex& index) const;
  // An episode file on disk with its status, as the last listing saw it.
  struct EpisodeEntry {
    std::string path;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
  };
  // The episode files now on disk, by name. Where the system tells the
  // store about changes in the episodes folder (inotify), only the files
  // named in a change are looked at again; the whole folder is listed when
  // that is not possible and every kRelistSeconds anyway, for changes the
  // notices miss (network file systems, files behind links).
  std::vector<EpisodeEntry> episode_listing() const;
  std::filesystem::path episode_path(const std::string& request_id, const std::string& user_request) const;
  static std::string episode_text(const std::string& session_id, const std::string& request_id,
                                  const std::string& user_request, const Json& reply);
  // The writer thread's loop, and one pass over the queue (writer_mutex_
  // held on entry and exit, released while writing).
  void write_queued() const;
  void write_pass(std::unique_lock<std::mutex>& lock) const;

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

  mutable std::mutex scan_mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<const ScannedFile>> scanned_;  // guarded by scan_mutex_

  // An episode handed to the writer and not yet on disk.
  struct QueuedEpisode {
    std::string content;
    std::shared_ptr<const ScannedFile> scanned;  // what the search reads meanwhile
    std::uint64_t ticket = 0;                    // order of queuing
  };
  mutable std::mutex writer_mutex_;
  mutable std::condition_variable writer_wake_;  // work queued, or stopping
  mutable std::condition_variable writer_done_;  // a pass finished
  // Guarded by writer_mutex_.
  mutable std::map<std::string, QueuedEpisode> queued_;  // by path text
  mutable std::deque<std::string> queue_order_;          // paths in the order queued
  mutable std::uint64_t next_ticket_ = 1;
  mutable std::uint64_t tried_ticket_ = 0;   // the highest ticket a finished pass tried
  mutable std::uint64_t pass_requests_ = 0;  // passes asked for by flush_episodes and retries
  mutable std::uint64_t passes_done_ = 0;    // the highest request a finished pass served
  mutable std::string first_failure_;        // the error of the last failed write, empty when none
  mutable bool stopping_ = false;
  mutable std::thread writer_;  // started by the first queue_episode

  mutable std::mutex transcripts_mutex_;
  // By path text; guarded by transcripts_mutex_.
  mutable std::unordered_map<std::string, TranscriptIndex> transcripts_;

  mutable std::mutex listing_mutex_;
  // Guarded by listing_mutex_.
  mutable int watch_fd_ = -1;  // inotify descriptor, -1 when there is none
  mutable int watch_ = -1;     // its watch on episodes/, -1 when there is none
  mutable bool listed_ = false;
  mutable std::chrono::steady_clock::time_point listed_at_;
  mutable std::map<std::string, EpisodeEntry> listing_;  // by file name
};

// The file-name slug of a request: lower case, every run of characters
// other than a-z and 0-9 one hyphen, cut to 50, hyphens trimmed; "mission"
// when nothing is left.
std::string episode_slug(const std::string& request);

// The query's search tokens: runs of word characters, "/" and "-" in the
// lower-cased query, duplicates removed in order, at least 3 characters.
std::vector<std::string> search_tokens(const std::string& query);

}  // namespace kelvane::memory
