// MissionJournal: the append-only record of one mission run, kept beside the
// mission's audit file (`<id>.json` has `<id>.journal`). Progress is appended
// here during a run, one record per step outcome, instead of rewriting the
// audit file; side effects (a file edit, a publish) write an intent record
// before they act and may write an outcome record after.
//
// File form: a sequence of frames, each a 4-byte little-endian payload
// length, a 4-byte little-endian CRC-32 of the payload, and the payload: one
// compact JSON object {"seq", "time", "kind", "step", "data"}. Sequence
// numbers rise by at least one from frame to frame. A reader stops at the
// first frame that is short, fails its checksum, is not such an object or
// does not rise: a torn tail left by a crash is ignored, never misread.
//
// Durability: append is one write(2) and one fdatasync(2); when it returns,
// the record survives a crash or a power cut (JournalSync::kLater leaves
// the sync out). The first append also syncs the
// folder so the new file's name survives.
//
// Thread-safety: a MissionJournal may be used from several threads (appends
// are serialised by a mutex). Several processes may append to one journal:
// each append holds flock(LOCK_EX) on the file and re-reads the end first
// when another writer moved it. read_journal takes no lock and never writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/atomic_file.h"
#include "common/clock_ids.h"
#include "common/json.h"
#include "common/mutex.h"

namespace kelvane::mission {

// Record kinds.
// "progress": the mission's progress after a step outcome (and at the start
//   of a run): data = {"status", "step_results", "artifacts", "mission_trace",
//   "resumed_from_step"}, the same values a progress save of the audit file
//   holds; `step` is the id of the step whose outcome it records ("" when
//   none). The latest such record is the mission's progress.
inline constexpr std::string_view kJournalProgress = "progress";
// "side_effect": an effect outside the mission's own records, in two
//   phases. data = {"phase": "intent" | "outcome", "effect": a name ("file_edit",
//   "publish", ...), "key": text naming this one effect (the outcome repeats
//   the intent's key), then the effect's own fields}. An intent is written
//   (and synced) before the effect starts; an outcome, when the effect
//   records one, after it ended. An intent without an outcome is an effect
//   that may or may not have happened: whoever resumes must look before
//   acting again.
inline constexpr std::string_view kJournalSideEffect = "side_effect";

// Whether an append waits until its record is on disk. kLater suits records
// that only describe what a synced save already holds (a crash may lose
// them, never the save); the next synced record carries them to disk too.
enum class JournalSync { kNow, kLater };

// One record as read back.
struct JournalRecord {
  std::uint64_t sequence = 0;
  double time = 0;   // epoch seconds when it was appended
  std::string kind;  // kJournalProgress, kJournalSideEffect, or another kind a later reader skips
  std::string step;  // the step it belongs to; "" for none
  Json data = Json::object();

  Json to_json() const;  // {"seq", "time", "kind", "step", "data"}
};

// One side effect from its intent and (when written) outcome records.
struct SideEffect {
  std::string key;
  std::string effect;
  std::string step;
  std::uint64_t intent_sequence = 0;
  Json intent = Json::object();  // the intent record's data
  std::optional<Json> outcome;   // the outcome record's data, absent while unknown
};

// `<stem>.journal` beside an audit file `<stem>.json`.
std::filesystem::path journal_path_for(const std::filesystem::path& audit_log_path);

// The whole records of the journal at `path` with a sequence number above
// `after`, in order; empty when the file is missing. Stops quietly at a torn
// or damaged tail. Throws Error naming the file when it exists but cannot be
// read.
std::vector<JournalRecord> read_journal(const std::filesystem::path& path, std::uint64_t after = 0);

// The side effects among `records`, by order of their intents. An outcome
// whose intent is not among them is skipped.
std::vector<SideEffect> side_effects(const std::vector<JournalRecord>& records);

// The latest progress record among `records`, or nullptr.
const JournalRecord* latest_progress(const std::vector<JournalRecord>& records);

class MissionJournal {
 public:
  // A journal at `path`; nothing is opened or created until the first
  // append or sequence call. `options.write` replaces write(2) (tests inject
  // failures through it; options.mode is the new file's mode).
  explicit MissionJournal(std::filesystem::path path, const Clock& clock = SystemClock::instance(),
                          FileWriteOptions options = {});
  ~MissionJournal();
  MissionJournal(const MissionJournal&) = delete;
  MissionJournal& operator=(const MissionJournal&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Appends one record and, with JournalSync::kNow, syncs it; returns its
  // sequence number (one above the highest used so far, in this journal or
  // by reserve/advance_to). Opening cuts a torn tail off first, so later
  // records stay readable. Throws Error "Cannot write FILE: REASON." when
  // the record cannot be written whole (the file is cut back to its size
  // before the call).
  std::uint64_t append(std::string_view kind, std::string_view step, const Json& data,
                       JournalSync sync = JournalSync::kNow);
  // As append, with the data given as compact JSON text (json::dump_compact's
  // form), spliced into the record as it is.
  std::uint64_t append_json(std::string_view kind, std::string_view step, std::string_view data_json,
                            JournalSync sync = JournalSync::kNow);

  // Side-effect helpers over append: data = {"phase", "effect", "key"} and
  // then the members of `fields` (an object).
  std::uint64_t record_intent(std::string_view step, std::string_view effect, std::string_view key, const Json& fields);
  std::uint64_t record_outcome(std::string_view step, std::string_view effect, std::string_view key,
                               const Json& fields);

  // A sequence number for a save written elsewhere (the audit file, a state
  // row), ordered with this journal's records; nothing is written.
  std::uint64_t reserve();
  // Later numbers are above `sequence` (a save found on disk that this
  // journal's records do not show).
  void advance_to(std::uint64_t sequence);
  // The highest number used or seen so far (0 for a new journal).
  std::uint64_t last_sequence();

 private:
  // Opens (creating when missing), cuts a torn tail, learns the last sequence.
  void open_locked() REQUIRES(mutex_);
  void rescan_locked() REQUIRES(mutex_);

  const std::filesystem::path path_;
  const Clock& clock_;
  const FileWriteOptions options_;

  Mutex mutex_;
  int fd_ GUARDED_BY(mutex_) = -1;                      // open for appending, -1 until needed
  std::uint64_t end_ GUARDED_BY(mutex_) = 0;            // end of the last whole frame
  std::uint64_t last_sequence_ GUARDED_BY(mutex_) = 0;  // highest number used or seen
};

}  // namespace kelvane::mission
