/*
 * Saves missions so that they can be listed, resumed and undone, keeping a JSON audit file, a
 * journal beside it and a row in the state database. Opening a mission writes the file and then
 * the row; saves during the run append to the journal and update the row, and the save that stops
 * the run rewrites the file. A save's copies carry one sequence number, and readers use it to pick
 * the newest. The resume rules then compare the saved plan with the new one, while the rollback
 * functions replay the undo records found in step outputs. Kept copies of replaced files are
 * pruned once no unfinished mission needs them.
 */
#include "mission/mission_audit.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/json_reader.h"
#include "common/process_owner.h"
#include "contracts/skill_output_keys.h"
#include "mission/interrupted_edits.h"
#include "mission/mission_journal.h"
#include "tools/workspace_tools.h"

namespace kelvane::mission {
namespace {

namespace fs = std::filesystem;
using contracts::CompletionState;
using contracts::ExecutionPlan;
using contracts::StepExecutionResult;

// Upper limit on the review lines kept per step or skill, applied by first_lines both when notes
// are restored and when new ones are stored.
constexpr std::size_t kCritiqueLines = 6;

// Kept copies of replaced files younger than this stay whatever the records
// say: the mission that kept one may not have saved the step naming it yet.
constexpr std::chrono::minutes kBlobGrace{10};

// Decides whether a mission still needs its kept file copies. A status outside these three, such
// as "running" or "resuming", counts as unfinished, so pruning leaves that mission's copies alone.
bool finished_status(const std::string& status) {
  return status == "finished" || status == "partially_finished" || status == "failed";
}

// The kept copies the step results' rollback records name, rolled-back
// steps left out.
void add_needed_blobs(const Json& step_results, std::vector<std::string>& needed) {
  // Malformed or missing parts are skipped rather than reported, so one odd result does not hide
  // the copies that the other results name.
  if (!step_results.is_array()) return;
  for (const auto& result : step_results) {
    if (!result.is_object() || result.value("rolled_back", false)) continue;
    const auto output = result.find("output");
    if (output == result.end() || !output->is_object()) continue;
    const auto rollback = output->find(contracts::output_key::kRollback);
    if (rollback == output->end() || !rollback->is_object()) continue;
    // A record may hold the old text inline instead of naming a kept copy; it then adds nothing
    // here.
    const auto blob = rollback->find("previous_content_blob");
    if (blob != rollback->end() && blob->is_string()) needed.push_back(blob->get<std::string>());
  }
}

Json results_json(const std::vector<StepExecutionResult>& results) {
  Json out = Json::array();
  for (const auto& r : results) out.push_back(r.to_json());
  return out;
}

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The shared test for a step whose effect still stands. Resuming, passing on earlier outputs and
// rebuilding the rollback stack depend on it, so a change here alters all three.
bool finished_and_kept(const StepExecutionResult& r) { return r.status == CompletionState::FINISHED && !r.rolled_back; }

// A resume id becomes a file name; anything that could leave the missions
// folder is treated as unknown.
bool is_plain_file_name(const std::string& id) {
  // "." and ".." contain no separator, so the loop below would let them through; they need this
  // test of their own.
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    // Both slash styles and the colon are refused on every platform, so an id such as "a:b" or
    // "..\x" is unknown on Linux as well.
    if (c == '/' || c == '\\' || c == '\0' || c == ':') return false;
  }
  return true;
}

std::string read_text_file(const fs::path& path) {
  // Binary mode keeps the bytes as stored, without line-ending translation on Windows.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("Could not read " + path.string() + ".");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Null becomes an empty string, a string is returned without quotes, and other values become
// compact JSON, so the number 5 gives "5".
std::string as_text(const Json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : json::dump_compact(v);
}

// Restores the text a file held before an edit (from the kept copy where
// there is one), or deletes a file the edit created. Directories the edit
// created stay. Records written before kept copies existed load as well.
tools::RollbackResult undo_record(const Json& record, const skills::SkillExecutionContext& context) {
  // A missing key and an explicit null look the same to the code below, which lets records with
  // fewer fields load.
  auto field = [&](std::string_view key) -> Json {
    auto it = record.find(key);
    return it == record.end() ? Json(nullptr) : *it;
  };
  tools::RollbackRecord rollback;
  rollback.path = as_text(field("path"));
  rollback.existed_before = json::truthy(field("existed_before"));
  rollback.previous_content = as_text(field("previous_content"));
  if (const Json blob = field("previous_content_blob"); blob.is_string()) rollback.previous_content_blob = blob;
  // The text counts as inline when the record has that key, or when no kept copy is named. A
  // record with only a blob gives false, and one with neither gives true with empty text.
  rollback.previous_content_inline = record.contains("previous_content") || !rollback.previous_content_blob;
  return tools::WorkspaceTools(context.settings).rollback_text_edit(rollback);
}

// The end is clamped to the list's length: nine lines give the first six, two lines give both, and
// an empty list gives an empty one.
std::vector<std::string> first_lines(const std::vector<std::string>& lines) {
  return {lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), kCritiqueLines))};
}

// JSON quoting keeps different values apart in a signature: a missing value renders as null, while
// the text "null" renders with its quotes.
std::string render_part(const Json& value) { return json::dump_compact(value); }

}  // namespace

// --- MissionResumeState ---

Json MissionResumeState::to_json() const {
  // Interrupted edits are not part of this form; load_resume_state works them out from the journal
  // each time.
  Json j = Json::object();
  j["mission_id"] = mission_id;
  j["audit_log_path"] = audit_log_path;
  j["completed_steps"] = results_json(completed_steps);
  j["artifacts"] = artifacts;
  j["mission_trace"] = mission_trace;
  j["resumed_from_step"] = optional_json(resumed_from_step);
  j["saved_plan"] = saved_plan;
  return j;
}

// --- MissionAuditStore ---

std::size_t rebuild_lost_mission_index(const contracts::OperatorSettings& settings) {
  // Acts only when the database file is missing or has zero bytes, so a database with content is
  // left alone. The test looks at the file on disk and therefore has to come before a store is
  // opened on the same path. Returns how many missions were written back.
  const fs::path database = settings.state_db_path();
  std::error_code ec;
  const bool lost = !fs::exists(database, ec) || fs::file_size(database, ec) == 0;
  const fs::path folder = settings.artifact_root() / "missions";
  if (!lost || !fs::is_directory(folder, ec)) return 0;
  std::vector<fs::path> audits;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // Selects audit files by name: "mission-12.json" passes, while "mission-12.journal" and
    // "mission-12.desktop.json" do not.
    if (entry.is_regular_file(ec) && entry.path().extension() == ".json" &&
        name.find(".desktop.") == std::string::npos && name.rfind("mission-", 0) == 0) {
      audits.push_back(entry.path());
    }
  }
  // With no audits nothing was lost, so a first start in a new workspace opens no store here and
  // prints no warning.
  if (audits.empty()) return 0;
  // Directory iteration has no defined order; sorting makes the rebuild order, and the order of
  // its warnings, repeatable.
  std::sort(audits.begin(), audits.end());
  runtime::StateStoreOptions options;
  options.encryption_key_path = settings.approval_key_path();
  runtime::PersistentStateStore store(database, options);
  std::size_t rebuilt = 0;
  for (const fs::path& file : audits) {
    // The try block covers one file, so a damaged audit costs only its own row and the loop goes
    // on with the next.
    try {
      // This read already merges newer journal progress, so a mission that died during its run is
      // indexed at its last journalled save, not at its opening state.
      const std::optional<Json> record = read_audit_record(file);
      if (!record) continue;
      const json::RecordReader reader(*record, "mission");
      // The id comes from the file name and not from the record's mission_id, because later
      // lookups build the file name from the id.
      const std::string id = file.stem().string();
      const Json resumed = record->value("resumed_from_step", Json(nullptr));
      store.upsert_mission(id, file.string(), record->value("request", std::string()),
                           record->value("plan", Json::object()), record->value("status", std::string()),
                           record->value("step_results", Json::array()), record->value("artifacts", Json::object()),
                           reader.text_list("mission_trace"),
                           resumed.is_string() ? std::optional<std::string>(resumed.get<std::string>()) : std::nullopt,
                           stored_sequence(*record));
      ++rebuilt;
    } catch (const Error& e) {
      std::cerr << "warning: " << e.what() << " It is left out of the rebuilt mission index.\n";
    }
  }
  std::cerr << "warning: The state database " << database.string()
            << " was missing or empty; the mission index was rebuilt from " << rebuilt
            << " audit file(s). Approvals and accounts of the lost database are gone.\n";
  return rebuilt;
}

namespace {

// Whether this is the process's first store on the records in `folder`.
bool first_open_in_process(const fs::path& folder) {
  static Mutex mutex;
  // Paths are normalised as text first, so "a/./b" and "a/b" count as one folder. insert reports
  // true only for the first arrival, and the lock makes that hold when several threads open stores
  // at once.
  static std::set<std::string> opened GUARDED_BY(mutex);
  MutexLock lock(mutex);
  return opened.insert(folder.lexically_normal().string()).second;
}

}  // namespace

// The index is rebuilt before state_store_ opens the database, since the rebuild recognises a lost
// database by its missing or empty file. The given clock's address goes to the state store, so the
// clock has to outlive that use.
MissionAuditStore::MissionAuditStore(contracts::OperatorSettings settings, const Clock& clock)
    : settings_(std::move(settings)), clock_(clock) {
  rebuild_lost_mission_index(settings_);
  // Temporaries a killed writer left in the folders of the mission records,
  // swept once per process and workspace: the agent and the desktop open a
  // store for every message, and the missions folder only grows.
  const fs::path missions = settings_.artifact_root() / "missions";
  if (first_open_in_process(missions)) {
    for (const fs::path& folder :
         {missions, missions / "blobs", settings_.state_db_path().parent_path(), settings_.workspace_root}) {
      remove_dead_temporaries(folder);
    }
  }
  runtime::StateStoreOptions options;
  options.encryption_key_path = settings_.approval_key_path();
  options.clock = &clock_;
  state_store_ = std::make_shared<runtime::PersistentStateStore>(settings_.state_db_path(), options);
}

// Compares addresses, not times: a store built on a clock other than the system instance hands out
// nullptr, and the caller has to be ready for that.
std::shared_ptr<runtime::PersistentStateStore> MissionAuditStore::shareable_state_store() const {
  return &clock_ == &SystemClock::instance() ? state_store_ : nullptr;
}

MissionAuditStore::~MissionAuditStore() = default;

// Creates the folder on each call, so callers can write into the result at once. Where a folder
// should only be looked at, as in rebuild_lost_mission_index, the path is built without this
// method.
fs::path MissionAuditStore::root() const {
  const fs::path folder = settings_.artifact_root() / "missions";
  fs::create_directories(folder);
  return folder;
}

namespace {

// The identity of the file at `path` as WrittenFile records it; false when
// it cannot be read (or on Windows, where every save reads the file).
template <typename File>
bool identify(const std::string& path, File& file) {
#ifdef _WIN32
  (void)path;
  (void)file;
  return false;
#else
  // Device and inode change when another file takes this path; size and modification time also
  // show a rewrite in place.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  file.device = static_cast<unsigned long long>(st.st_dev);
  file.inode = static_cast<unsigned long long>(st.st_ino);
  file.size = static_cast<long long>(st.st_size);
  // Seconds and nanoseconds are joined into one number: 2 s and 5 ns become 2000000005.
  file.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return true;
#endif
}

}  // namespace

// Writes the file whole and then notes its identity together with its creation time. The order
// matters: the identity has to be that of the new file, or written_created_at would find a
// mismatch on the next save.
void MissionAuditStore::write_record(const fs::path& path, const Json& record) const {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  write_file_atomically(path, json::dump_pretty(record));
  // Remembered so the next save need not read the file back for it.
  const auto created = record.find("created_at");
  WrittenFile written;
  // The file is examined only when the record has a textual created_at, as there would be nothing
  // to remember otherwise.
  const bool known = created != record.end() && created->is_string() && identify(path.string(), written);
  // The lock is taken after the file work, so it covers just the map update and does not hold up
  // other threads during disk access.
  MutexLock lock(written_mutex_);
  if (known) {
    written.created_at = created->get<std::string>();
    written_[path.string()] = std::move(written);
  } else {
    // An entry from an earlier write is dropped, so its time cannot be returned for a file whose
    // identity was not captured.
    written_.erase(path.string());
  }
}

// Answers from memory only if the file is still the one this store wrote. nullopt means "not
// known", not "no file", and progress_record then reads the file itself.
std::optional<std::string> MissionAuditStore::written_created_at(const std::string& path) const {
  WrittenFile now;
  if (!identify(path, now)) return std::nullopt;
  MutexLock lock(written_mutex_);
  const auto it = written_.find(path);
  if (it == written_.end()) return std::nullopt;
  const WrittenFile& was = it->second;
  // One difference is enough to reject the entry. If another process replaced the file, for
  // instance, the inode differs even though the size may be equal.
  if (was.device != now.device || was.inode != now.inode || was.size != now.size || was.mtime_ns != now.mtime_ns) {
    return std::nullopt;
  }
  return was.created_at;
}

// An id that is no plain file name is looked up only in the database, so it never becomes part of
// a path. from_row is written only when a record is found; callers have to initialise it.
std::optional<Json> MissionAuditStore::load_record(const std::string& mission_id, bool& from_row) const {
  const std::optional<fs::path> folder =
      is_plain_file_name(mission_id) ? std::optional<fs::path>(root()) : std::nullopt;
  std::optional<StoredMission> stored = read_mission_record(state_store_.get(), folder, mission_id);
  if (!stored) return std::nullopt;
  from_row = stored->from_row;
  return std::move(stored->record);
}

// Opens one journal per mission on first use and returns the same one afterwards. The reference
// lasts until save_progress stops that mission and erases the entry, so it must not be kept beyond
// that save.
MissionJournal& MissionAuditStore::journal(const std::string& mission_id) const {
  MutexLock lock(journals_mutex_);
  std::unique_ptr<MissionJournal>& journal = journals_[mission_id];
  if (!journal) {
    const fs::path file = root() / (mission_id + ".json");
    journal = std::make_unique<MissionJournal>(journal_path_for(file), clock_);
    // Saves this store makes come after every save already on disk.
    std::uint64_t stored = 0;
    // The highest number on disk wins. With 7 in the row and 9 in the audit merged with its
    // journal, advance_to receives 9; with neither present it receives 0.
    if (const auto row = state_store_->get_mission(mission_id)) stored = stored_sequence(*row);
    try {
      if (const auto audit = read_audit_record(file)) stored = std::max(stored, stored_sequence(*audit));
    } catch (const Error&) {
      // A damaged file holds no number to follow.
    }
    journal->advance_to(stored);
  }
  return *journal;
}

void MissionAuditStore::set_save_hook(std::function<void(std::string_view)> hook) { save_hook_ = std::move(hook); }

// Marks the stages of a save for the hook: "start", then "journal" or "file", then "row". Without
// a hook it does nothing. An exception from the hook passes to the caller and leaves the stages
// already reached on disk.
void MissionAuditStore::save_point(std::string_view point) const {
  if (save_hook_) save_hook_(point);
}

// Returns nullopt for an unknown mission, but throws for a record that exists and cannot be used,
// so that begin does not silently start afresh over it.
std::optional<MissionResumeState> MissionAuditStore::load_resume_state(const std::string& mission_id) const {
  bool from_row = false;
  const std::optional<Json> record = load_record(mission_id, from_row);
  if (!record) return std::nullopt;
  const std::string file = (settings_.artifact_root() / "missions" / (mission_id + ".json")).string();
  // Names the source that was really read, so the error below sends the user to the database or to
  // the file as fits.
  const std::string where = from_row ? "The mission record `" + mission_id + "` in " + state_store_->path().string()
                                     : "The audit log " + file;
  try {
    const json::RecordReader reader(*record, "mission");
    MissionResumeState state;
    state.mission_id = mission_id;
    // Always the file under this workspace: a stored path from before the
    // workspace was moved or copied would write into the old place.
    state.audit_log_path = file;
    // A missing list simply means no completed steps; a value of another type is an error.
    if (const Json* results = reader.find("step_results")) {
      if (!results->is_array()) reader.fail("step_results", "must be a list.");
      for (const auto& item : *results) {
        StepExecutionResult result = StepExecutionResult::from_json(item);
        // Failed and rolled-back steps are dropped here, which makes them run again on resume.
        if (finished_and_kept(result)) state.completed_steps.push_back(std::move(result));
      }
    }
    // The last kept step in stored order, so with A finished, B finished and C failed this is B.
    if (!state.completed_steps.empty()) state.resumed_from_step = state.completed_steps.back().step_id;
    state.artifacts = reader.object_or_empty("artifacts");
    state.mission_trace = reader.text_list("mission_trace");
    state.saved_plan = reader.object_or_empty("plan");
    // An intent is interrupted when no later save recorded its step's
    // outcome (whatever it was): the run died between the two.
    const std::vector<JournalRecord> journal = read_journal(journal_path_for(file));
    const auto outcome_saved = [&](const SideEffect& intent) {
      for (const JournalRecord& record : journal) {
        // Only progress saved after the intent can hold its outcome. For an intent with number 12,
        // a progress record 11 that lists the step belongs to an earlier attempt, while record 13
        // settles it.
        if (record.sequence <= intent.intent_sequence || record.kind != kJournalProgress) continue;
        for (const Json& result : record.data.value("step_results", Json::array())) {
          if (result.is_object() && result.value("step_id", std::string()) == intent.step) return true;
        }
      }
      return false;
    };
    // Taking the latest intent per step first means an older attempt cannot be reported when a
    // newer one for the same step was settled.
    for (SideEffect& intent : latest_edit_intents(side_effects(journal))) {
      if (!outcome_saved(intent)) state.interrupted_edits.push_back(std::move(intent));
    }
    return state;
  } catch (const InvalidArgument& e) {
    // Adds the place of the bad record to the reader's message. Other kinds of error leave this
    // method unchanged.
    throw InvalidArgument(where + " cannot be resumed: " + e.what());
  }
}

// Opens a mission in the file first and the row second. A resume reuses the id and the stored
// results; if the given id is unknown, control falls through to the lower part and a new mission
// with a new id begins.
MissionOpening MissionAuditStore::begin(const std::string& request, const ExecutionPlan& plan,
                                        const std::optional<std::string>& resume_mission_id) {
  const Json plan_json = plan.to_json();
  if (resume_mission_id) {
    if (std::optional<MissionResumeState> state = load_resume_state(*resume_mission_id)) {
      bool from_row = false;
      // The full record is loaded as well, because the resume state holds only finished steps.
      // Writing the file from that state would lose failed and rolled-back results and other
      // stored fields.
      Json record = load_record(*resume_mission_id, from_row).value_or(Json::object());
      const std::string now = iso_utc(clock_.now());
      MissionJournal& log = journal(state->mission_id);
      // The journal object may have been opened earlier in this process, so it is moved past the
      // number just read before a new one is reserved.
      log.advance_to(stored_sequence(record));
      // One number is reserved for both copies, which lets readers see that the file and the row
      // belong to the same save.
      const std::uint64_t sequence = log.reserve();
      // Assigning keeps each existing key in place and adds missing ones last.
      record["request"] = request;
      record["plan"] = plan_json;
      record["status"] = "resuming";
      record["updated_at"] = now;
      if (record.contains("audit_log_path")) record["audit_log_path"] = state->audit_log_path;
      // The resuming process becomes the owner; display_status uses this to tell a live run from
      // an interrupted one.
      record["owner"] = process::current_owner();
      record["save_sequence"] = sequence;
      // The file goes before the row. If the process dies between the two, the file has the higher
      // number and read_mission_record prefers it over the outdated row.
      write_record(state->audit_log_path, record);
      save_point("file");
      const Json resumed = record.value("resumed_from_step", Json(nullptr));
      state_store_->upsert_mission(
          state->mission_id, state->audit_log_path, request, plan_json, "resuming",
          record.value("step_results", Json::array()), record.value("artifacts", Json::object()), state->mission_trace,
          resumed.is_string() ? std::optional<std::string>(resumed.get<std::string>()) : std::nullopt, sequence);
      save_point("row");
      // The id and path are copied out before the state that holds them is moved into the result.
      std::string id = state->mission_id;
      std::string path = state->audit_log_path;
      return {std::move(id), std::move(path), std::move(state)};
    }
  }
  const std::string mission_id = new_id("mission-");
  const std::string path = (root() / (mission_id + ".json")).string();
  const std::string now = iso_utc(clock_.now());
  Json record = Json::object();
  record["mission_id"] = mission_id;
  record["request"] = request;
  record["plan"] = plan_json;
  record["status"] = "running";
  record["created_at"] = now;
  record["updated_at"] = now;
  record["step_results"] = Json::array();
  record["artifacts"] = Json::object();
  record["mission_trace"] = Json::array();
  // The key is present with a null value from the start, so readers meet the same set of keys
  // whether or not the mission was resumed.
  record["resumed_from_step"] = nullptr;
  record["owner"] = process::current_owner();
  // Number and record are made before the first write, so even the opening save takes part in the
  // newest-wins comparison.
  const std::uint64_t sequence = journal(mission_id).reserve();
  record["save_sequence"] = sequence;
  write_record(path, record);
  save_point("file");
  state_store_->upsert_mission(mission_id, path, request, plan_json, "running", Json::array(), Json::object(), {},
                               std::nullopt, sequence);
  save_point("row");
  return {mission_id, path, std::nullopt};
}

// Has two paths that both end in a row update. A running mission appends one journal record; a
// stopping one rewrites the audit file, releases what was held in memory for it and may prune kept
// copies.
void MissionAuditStore::save_progress(const std::string& mission_id, const std::string& audit_log_path,
                                      const std::string& request, const ExecutionPlan& plan, const std::string& status,
                                      const std::vector<StepExecutionResult>& step_results, const Json& artifacts,
                                      const std::vector<std::string>& mission_trace,
                                      const std::optional<std::string>& resumed_from_step) {
  save_point("start");
  const bool running = status == "running" || status == "resuming";
  // Plan and results come as ready JSON text, so both the journal record and the row reuse it
  // without serialising unchanged steps again.
  const SavedTexts texts = saved_texts(mission_id, plan, step_results);
  const std::string& plan_text = texts.plan;
  const std::string& results_text = texts.results;
  const std::string artifacts_text = json::dump_compact(artifacts);
  MissionJournal& log = journal(mission_id);
  std::uint64_t sequence = 0;
  if (running) {
    // During a run a save is one record appended to the journal; readers
    // merge it over the audit file, which is rewritten whole when the run
    // stops. The record's data is {status, step_results, artifacts,
    // mission_trace, resumed_from_step}, put together from the kept bytes.
    std::string data = "{\"status\":" + json::dump_compact(Json(status));
    // The pieces are already valid JSON and are joined as they are; the key names have to match
    // those read_audit_record copies from a progress record.
    data += ",\"step_results\":" + results_text;
    data += ",\"artifacts\":" + artifacts_text;
    data += ",\"mission_trace\":" + json::dump_compact(Json(mission_trace));
    data += ",\"resumed_from_step\":" + json::dump_compact(optional_json(resumed_from_step)) + "}";
    // The record is filed under the last step in the results, or under an empty step id when there
    // are none yet.
    sequence =
        log.append_json(kJournalProgress, step_results.empty() ? std::string() : step_results.back().step_id, data);
    save_point("journal");
  } else {
    // Reserving takes the next number without appending a record. If the journal's last progress
    // is 5 and the file is written as 6, read_audit_record asks for records after 6 and does not
    // lay the old progress over the final state.
    sequence = log.reserve();
    write_record(audit_log_path,
                 progress_record(mission_id, audit_log_path, request, plan.to_json(), status,
                                 results_json(step_results), artifacts, mission_trace, resumed_from_step, sequence));
    save_point("file");
  }
  // The row is updated on both paths and after the journal or file, so a crash in between leaves
  // the row older, not newer, than what is on disk.
  state_store_->upsert_mission_json(mission_id, audit_log_path, request, plan_text, status, results_text,
                                    artifacts_text, mission_trace, resumed_from_step, sequence);
  save_point("row");
  if (!running) {
    // The run has stopped: its journal's descriptor and kept bytes go (a
    // long-lived store would hold them for every mission it ever ran).
    {
      // The inner scope releases this lock before saved_mutex_ is taken, so the two are not held
      // together. The reference log is invalid from the erase on.
      MutexLock lock(journals_mutex_);
      journals_.erase(mission_id);
    }
    MutexLock lock(saved_mutex_);
    saved_.erase(mission_id);
  }
  if (finished_status(status)) {
    try {
      // Pruning runs after the final save, when this mission's finished status is already stored
      // and its copies no longer count as needed.
      prune_edit_blobs(kBlobGrace);
    } catch (const Error&) {
      // A copy that could not be deleted now goes at the end of a later
      // mission; the mission itself is saved.
    }
  }
}

// Keeps the JSON of the plan and of each result from the previous save and serialises only what
// differs. A long run that adds one step per save thus pays for that step and not for all earlier
// ones again. The lock is held throughout because kept refers into the shared map.
MissionAuditStore::SavedTexts MissionAuditStore::saved_texts(const std::string& mission_id, const ExecutionPlan& plan,
                                                             const std::vector<StepExecutionResult>& results) const {
  MutexLock lock(saved_mutex_);
  SavedParts& kept = saved_[mission_id];
  // An empty text marks a mission's first save, when the default plan must not be mistaken for one
  // already serialised.
  if (kept.plan_json.empty() || !(kept.plan == plan)) {
    kept.plan = plan;
    kept.plan_json = json::dump_compact(plan.to_json());
  }
  // Cuts the kept list to the shared length: three kept results against two new ones drop the
  // third. The next line keeps the texts parallel to the results.
  kept.results.resize(std::min(kept.results.size(), results.size()));
  kept.result_json.resize(kept.results.size());
  std::string text = "[";
  for (std::size_t i = 0; i < results.size(); ++i) {
    // An index at the end of the kept list is a new step. With A and B kept and A, changed B and C
    // passed in, A is reused, B is replaced and C is appended.
    if (i == kept.results.size()) {
      kept.results.push_back(results[i]);
      kept.result_json.push_back(json::dump_compact(results[i].to_json()));
    } else if (!(kept.results[i] == results[i])) {
      kept.results[i] = results[i];
      kept.result_json[i] = json::dump_compact(results[i].to_json());
    }
    if (i > 0) text += ',';
    text += kept.result_json[i];
  }
  text += ']';
  return {kept.plan_json, std::move(text)};
}

// Builds the full audit record while preserving the creation time. That time comes from memory if
// the file is unchanged, otherwise from the file, and from the state row if the file is damaged;
// the current time is the last resort.
Json MissionAuditStore::progress_record(const std::string& mission_id, const std::string& audit_log_path,
                                        const std::string& request, const Json& plan_json, const std::string& status,
                                        const Json& results, const Json& artifacts,
                                        const std::vector<std::string>& mission_trace,
                                        const std::optional<std::string>& resumed_from_step,
                                        std::uint64_t sequence) const {
  const std::string now = iso_utc(clock_.now());
  std::string created_at = now;
  std::error_code ec;
  // Without a file there is no earlier time to look for, and created_at stays at the current time.
  if (fs::is_regular_file(audit_log_path, ec)) {
    if (auto known = written_created_at(audit_log_path)) {
      created_at = std::move(*known);
    } else {
      try {
        const Json existing = json::parse(read_text_file(audit_log_path), "The audit log " + audit_log_path);
        // A readable file without a textual created_at also leaves the current time in place.
        if (existing.is_object() && existing.contains("created_at") && existing["created_at"].is_string()) {
          created_at = existing["created_at"].get<std::string>();
        }
      } catch (const Error&) {
        // A damaged file is replaced whole below; its creation time survives
        // in the state row.
        if (auto row = state_store_->get_mission(mission_id)) created_at = row->value("created_at", now);
      }
    }
  }
  Json record = Json::object();
  record["mission_id"] = mission_id;
  record["request"] = request;
  record["plan"] = plan_json;
  record["status"] = status;
  record["updated_at"] = now;
  record["step_results"] = results;
  record["artifacts"] = artifacts;
  record["mission_trace"] = mission_trace;
  record["resumed_from_step"] = optional_json(resumed_from_step);
  record["created_at"] = created_at;
  // Names the process doing this save as owner, which replaces the one recorded when the mission
  // was opened.
  record["owner"] = process::current_owner();
  record["save_sequence"] = sequence;
  return record;
}

// Passes prune_blobs a function that gathers the copies still needed, plus the minimum age that
// protects recent ones. The function covers missions known to the database first and then audit
// files that have no row.
std::size_t MissionAuditStore::prune_edit_blobs(std::chrono::seconds min_age) const {
  const tools::WorkspaceTools workspace(settings_);
  return workspace.prune_blobs(
      [&] {
        std::vector<std::string> needed;
        // What an unfinished mission may still undo: its results' rollback
        // records, and those of edits its journal shows begun.
        const auto keep_for = [&](const std::string& id, const Json& record) {
          // Adds both what completed steps can still undo and what an edit in progress recorded;
          // an intent can name a copy before a step result does.
          add_needed_blobs(record.value("step_results", Json::array()), needed);
          for (const SideEffect& intent : latest_edit_intents(side_effects(read_journal(root() / (id + ".journal"))))) {
            // Wraps the intent's rollback record as the output of a one-element result list, so
            // add_needed_blobs can read it like a saved step.
            add_needed_blobs(
                Json::array(
                    {{{"output", {{contracts::output_key::kRollback, intent.intent.value("rollback", Json())}}}}}),
                needed);
          }
        };
        std::set<std::string> seen;
        for (const auto& summary : state_store_->list_missions()) {
          const std::string id = summary.value("mission_id", "");
          // The id is noted before the status test, so a finished mission is not looked at again
          // through its audit file.
          seen.insert(id);
          if (finished_status(summary.value("status", "")) || !is_plain_file_name(id)) continue;
          // The row's status may lag behind the file, so the newest record is what the copies are
          // taken from.
          if (const auto stored = read_mission_record(state_store_.get(), root(), id)) keep_for(id, stored->record);
        }
        // Audit files the database does not know (it may have been lost).
        std::error_code ec;
        for (const auto& item : fs::directory_iterator(root(), ec)) {
          const fs::path file = item.path();
          // Files without a row are judged by their own merged record, which keeps their undo
          // copies after a lost database.
          if (file.extension() != ".json" || seen.contains(file.stem().string())) continue;
          try {
            const std::optional<Json> record = read_audit_record(file);
            if (record && !finished_status(record->value("status", ""))) keep_for(file.stem().string(), *record);
          } catch (const Error&) {
            // An unreadable audit cannot be resumed either.
          }
        }
        return needed;
      },
      min_age);
}

// Saves a mission that stops before its plan has run. A new mission gets an empty result list; a
// resumed one keeps its earlier results, artifacts, trace and plan, since the save replaces the
// record whole.
void MissionAuditStore::save_stop(const MissionOpening& opening, const std::string& request, const ExecutionPlan& plan,
                                  const std::string& status, const Json& artifacts,
                                  const std::vector<std::string>& trace) {
  if (!opening.resume_state) {
    save_progress(opening.mission_id, opening.audit_log_path, request, plan, status, {}, artifacts, trace,
                  std::nullopt);
    return;
  }
  bool from_row = false;
  // Results are taken from the stored record and not from the resume state, which has already
  // dropped the failed and rolled-back ones.
  const Json record = load_record(opening.mission_id, from_row).value_or(Json::object());
  std::vector<StepExecutionResult> results;
  if (const auto it = record.find("step_results"); it != record.end() && it->is_array()) {
    for (const auto& item : *it) results.push_back(StepExecutionResult::from_json(item));
  }
  Json kept_artifacts =
      record.contains("artifacts") && record["artifacts"].is_object() ? record["artifacts"] : Json::object();
  // New values win over stored ones with the same key: {a:1, b:2} stored and {b:3} passed in give
  // {a:1, b:3}.
  for (const auto& [key, value] : artifacts.items()) kept_artifacts[key] = value;
  std::vector<std::string> kept_trace = opening.resume_state->mission_trace;
  // The earlier trace stays in front and this run's lines follow it.
  kept_trace.insert(kept_trace.end(), trace.begin(), trace.end());
  // Nothing ran under the new plan: the plan stored before this resume stays
  // what a later resume compares against.
  ExecutionPlan kept_plan = plan;
  if (const Json& saved = opening.resume_state->saved_plan; saved.is_object() && !saved.empty()) {
    try {
      kept_plan = ExecutionPlan::from_json(saved);
    } catch (const InvalidArgument&) {
      // An unreadable stored plan can resume nothing anyway.
    }
  }
  // The stored value is kept instead of the step this resume would have started from, because no
  // step ran.
  const Json resumed = record.value("resumed_from_step", Json(nullptr));
  save_progress(opening.mission_id, opening.audit_log_path, request, kept_plan, status, results, kept_artifacts,
                kept_trace,
                resumed.is_string() ? std::optional<std::string>(resumed.get<std::string>()) : std::nullopt);
}

// Reports "interrupted" for a record that claims to be active while its owner is gone. The stored
// status itself is not changed.
std::string display_status(const Json& record) {
  const std::string status = record.is_object() ? record.value("status", std::string()) : std::string();
  // A value that is no object has an empty status and returns here, before owner is looked up in
  // it.
  if (status != "running" && status != "resuming") return status;
  const auto owner = record.find("owner");
  if (owner == record.end()) return status;
  // Only a definite false marks the run as interrupted; a record without an owner keeps its stored
  // status.
  return process::owner_alive(*owner) == false ? "interrupted" : status;
}

// Records without a usable number count as 0 and so lose to one with a positive number.
std::uint64_t stored_sequence(const Json& record) {
  const auto it = record.is_object() ? record.find("save_sequence") : record.end();
  // The sign is tested before the unsigned conversion; -1 would otherwise turn into
  // 18446744073709551615 and beat every real save.
  if (it == record.end() || !it->is_number_integer() || it->get<long long>() < 0) return 0;
  return it->get<std::uint64_t>();
}

// A missing file gives nullopt, while one that cannot be read or parsed throws. Callers that can
// do without the file have to catch the error.
std::optional<Json> read_audit_record(const fs::path& audit_file) {
  std::error_code ec;
  if (!fs::is_regular_file(audit_file, ec)) return std::nullopt;
  Json record = json::parse(read_text_file(audit_file), "The audit log " + audit_file.string());
  if (!record.is_object()) {
    throw InvalidArgument("The audit log " + audit_file.string() + " does not hold a JSON object.");
  }
  // Only records newer than the file are requested. For a file saved as 3 with progress 4 and 5 in
  // the journal, the result carries the data and the number of 5.
  const std::vector<JournalRecord> records = read_journal(journal_path_for(audit_file), stored_sequence(record));
  if (const JournalRecord* progress = latest_progress(records)) {
    // Only these fields come from the journal; the request, plan and owner stay as the file has
    // them. A null resumed_from_step is copied too, since the key is present.
    for (const char* key : {"status", "step_results", "artifacts", "mission_trace", "resumed_from_step"}) {
      if (const auto it = progress->data.find(key); it != progress->data.end()) record[key] = *it;
    }
    record["updated_at"] = iso_utc(progress->time);
    // Taking over the progress number lets read_mission_record compare the merged record fairly
    // with the database row.
    record["save_sequence"] = progress->sequence;
  }
  return record;
}

// Reads whichever of the two sources is given: store may be null and the folder may be absent.
// With neither source holding the mission, the result is nullopt.
std::optional<StoredMission> read_mission_record(const runtime::PersistentStateStore* store,
                                                 const std::optional<fs::path>& missions_folder,
                                                 const std::string& mission_id) {
  std::optional<Json> row = store ? store->get_mission(mission_id) : std::nullopt;
  std::optional<Json> audit;
  if (missions_folder) {
    const fs::path file = *missions_folder / (mission_id + ".json");
    if (row) {
      try {
        audit = read_audit_record(file);
      } catch (const Error&) {
        // The row stands in for a file that cannot be read.
      }
      (*row)["audit_log_path"] = file.string();
    } else {
      // With no row to fall back on, an error from a damaged file goes to the caller.
      audit = read_audit_record(file);
    }
  }
  // The file must be strictly newer to win. Numbers 8 in the file and 7 in the row select the
  // file; 8 in both selects the row, which holds the same save.
  if (audit && (!row || stored_sequence(*audit) > stored_sequence(*row)))
    return StoredMission{std::move(*audit), false};
  if (row) return StoredMission{std::move(*row), true};
  return std::nullopt;
}

// Gives the status to show in a list without failing on one bad mission. The entry must contain
// status and mission_id, as both are read without a default.
Json listed_status(const runtime::PersistentStateStore& store, const fs::path& missions_folder, const Json& mission) {
  const Json status = mission["status"];
  // Only an active status can hide a dead owner, so other missions are answered without reading
  // files.
  if (status != "running" && status != "resuming") return status;
  const std::string id = mission["mission_id"].get<std::string>();
  if (!is_plain_file_name(id)) return status;
  try {
    const auto stored = read_mission_record(&store, missions_folder, id);
    if (!stored) return status;
    Json record = stored->record;
    // The owner is named by the file; a later save there may also have ended the run.
    if (stored->from_row) {
      // Reached when the row is as new as the file, or newer. Only the owner is borrowed from the
      // file; the status stays that of the row.
      const auto file = read_audit_record(missions_folder / (id + ".json"));
      if (!file) return status;
      record["owner"] = file->value("owner", Json(nullptr));
    }
    return display_status(record);
  } catch (const Error&) {
    return status;  // a damaged file names no owner
  }
}

// --- resume rules ---

std::string step_signature(const contracts::PlanStep& step) {
  // Joins the five fields that decide whether a step is the same work. A step without a tool might
  // give "s1"|"file-editor"|null|"edit"|{}. Changes to other fields of a step do not prevent its
  // reuse.
  return render_part(step.id) + "|" + render_part(optional_json(step.skill)) + "|" +
         render_part(optional_json(step.tool)) + "|" + render_part(step.action) + "|" + render_part(step.input_spec);
}

// Must yield the same text as step_signature for the same step, so field order and rendering have
// to change in both together. A key missing from the saved plan renders as null, like an unset
// optional.
std::string step_signature_from_saved(const Json& saved_step) {
  auto part = [&](std::string_view key) {
    if (!saved_step.is_object()) return render_part(nullptr);
    auto it = saved_step.find(key);
    return render_part(it == saved_step.end() ? Json(nullptr) : *it);
  };
  return part("id") + "|" + part("skill") + "|" + part("tool") + "|" + part("action") + "|" + part("input_spec");
}

// Finds the steps that need not run again. Without a resume state these are the completed ones;
// with one, they are limited to the leading part of the plan that matches the saved plan.
std::set<std::string> resumable_step_ids(const ExecutionPlan& plan,
                                         const std::optional<MissionResumeState>& resume_state,
                                         const std::vector<StepExecutionResult>& step_results, bool dry_run) {
  std::set<std::string> done;
  for (const auto& r : step_results) {
    // A preview counts as done only in a dry run, so a real run does not skip a step that was
    // merely previewed.
    if (finished_and_kept(r) && (dry_run || !r.is_preview())) done.insert(r.step_id);
  }
  if (!resume_state) return done;

  std::map<std::string, const Json*> saved;
  if (auto steps = resume_state->saved_plan.find("steps");
      steps != resume_state->saved_plan.end() && steps->is_array()) {
    for (const auto& step : *steps) {
      if (!step.is_object()) continue;
      auto id = step.find("id");
      if (id == step.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
      // emplace keeps the first step if an id occurs twice. The pointers lead into resume_state,
      // which stays unchanged for the whole call.
      saved.emplace(id->get<std::string>(), &step);
    }
  }
  std::set<std::string> resumable;
  // Stops at the first step that is not done, not in the saved plan or changed, since later steps
  // may build on it. For plan A, B, C with A and C done, only A is reused and C runs again after
  // B.
  for (const auto& step : plan.steps) {
    auto twin = saved.find(step.id);
    if (!done.count(step.id) || twin == saved.end()) break;
    if (step_signature(step) != step_signature_from_saved(*twin->second)) break;
    resumable.insert(step.id);
  }
  return resumable;
}

// Carries stored artifacts into the new run except for these three keys. No resume state, or
// artifacts that are no object, give an empty object and not null.
Json resume_artifacts(const std::optional<MissionResumeState>& resume_state) {
  Json out = Json::object();
  if (!resume_state || !resume_state->artifacts.is_object()) return out;
  for (auto it = resume_state->artifacts.begin(); it != resume_state->artifacts.end(); ++it) {
    if (it.key() == "mission_trace" || it.key() == "agent_reviews" || it.key() == "worker_lanes") continue;
    out[it.key()] = it.value();
  }
  return out;
}

// Outputs are keyed by skill, so a later step replaces an earlier one with the same skill: after
// two file-editor steps the second output remains.
Json prior_results_from_steps(const std::vector<StepExecutionResult>& step_results) {
  Json prior = Json::object();
  for (const auto& r : step_results) {
    if (r.skill && finished_and_kept(r)) prior[*r.skill] = r.output;
  }
  return prior;
}

// --- rollback ---

std::optional<RollbackEntry> capture_rollback(const std::string& step_id, const std::string& skill_name,
                                              const Json& output) {
  // Only file-editor outputs can enter the rollback stack; for another skill a rollback record in
  // the output is ignored.
  if (skill_name != "file-editor" || !output.is_object()) return std::nullopt;
  auto it = output.find(contracts::output_key::kRollback);
  if (it == output.end() || !it->is_object()) return std::nullopt;
  return RollbackEntry{step_id, skill_name, *it};
}

// Entries go in plan-result order, oldest first, which is the order rollback_stack expects.
// Previews and steps already rolled back are left out, so nothing is undone twice.
std::vector<RollbackEntry> rebuild_rollback_stack(const std::vector<StepExecutionResult>& step_results) {
  std::vector<RollbackEntry> stack;
  for (const auto& r : step_results) {
    if (!r.skill || !finished_and_kept(r) || r.is_preview()) continue;
    if (auto entry = capture_rollback(r.step_id, *r.skill, r.output)) stack.push_back(std::move(*entry));
  }
  return stack;
}

// Undoes a single step's edit. The flag is false with no notes if the output holds no rollback
// record; a failure while undoing is thrown and not reported through the flag.
std::pair<bool, std::vector<std::string>> rollback_step_output(const Json& output,
                                                               const skills::SkillExecutionContext& context) {
  if (!output.is_object()) return {false, {}};
  auto it = output.find(contracts::output_key::kRollback);
  if (it == output.end() || !it->is_object()) return {false, {}};
  const tools::RollbackResult undone = undo_record(*it, context);
  const std::string note = undone.deleted ? "Deleted newly created file `" + undone.path + "` during rollback."
                                          : "Reverted `" + undone.path + "`.";
  return {true, {note}};
}

std::vector<std::string> rollback_stack(const std::vector<RollbackEntry>& stack,
                                        const skills::SkillExecutionContext& context,
                                        std::vector<StepExecutionResult>& step_results) {
  std::vector<std::string> notes;
  // Goes from the newest edit to the oldest. If step 1 turned text A into B and step 2 turned B
  // into C, undoing step 2 gives B and then step 1 gives A; the other order would end with B.
  for (auto entry = stack.rbegin(); entry != stack.rend(); ++entry) {
    const tools::RollbackResult undone = undo_record(entry->data, context);
    const std::string note = undone.deleted
                                 ? "Rollback executed for " + entry->step_id + " -> deleted `" + undone.path + "`."
                                 : "Rollback executed for " + entry->step_id + " -> `" + undone.path + "`.";
    for (auto& r : step_results) {
      if (r.step_id != entry->step_id) continue;
      // Marked right after its own undo, so if a later entry throws, the results already show
      // which steps were reverted. The flag also keeps such a step out of a future resume.
      r.rolled_back = true;
      r.rollback_notes.push_back(note);
    }
    notes.push_back(note);
  }
  return notes;
}

// --- critique memory ---

std::vector<std::string> review_lines(const std::vector<contracts::AgentReview>& reviews) {
  // Flattens the reviews in order, putting the agent's name before each note, as in "agent: note".
  // A review without notes adds no line.
  std::vector<std::string> lines;
  for (const auto& review : reviews) {
    for (const auto& note : review.notes) lines.push_back(review.agent + ": " + note);
  }
  return lines;
}

// Starts from the notes in the store and lets those in the step results replace them. A step
// without reviews leaves its stored notes alone.
Json restore_critique_memory(runtime::PersistentStateStore& store, const std::string& mission_id,
                             const std::vector<StepExecutionResult>& step_results) {
  Json memory = store.load_critique_memory(mission_id);
  for (const auto& r : step_results) {
    if (r.agent_reviews.empty()) continue;
    const Json lines = first_lines(r.agent_reviews);
    memory[r.step_id] = lines;
    // The skill key is shared between steps, so the last step with reviews decides what is
    // remembered for that skill.
    if (r.skill) memory[*r.skill] = lines;
  }
  return memory;
}

// Updates the caller's memory and the store with the same shortened list, so a later
// restore_critique_memory starts from what this run saw. A review without notes replaces earlier
// lines with an empty list.
void remember_critique(runtime::PersistentStateStore& store, const std::string& mission_id, Json& memory,
                       const std::string& step_id, const std::string& skill_name,
                       const contracts::AgentReview& review) {
  const std::vector<std::string> lines = first_lines(review_lines({review}));
  memory[step_id] = lines;
  memory[skill_name] = lines;
  store.save_critique_notes(mission_id, step_id, skill_name, lines);
}

}  // namespace kelvane::mission
