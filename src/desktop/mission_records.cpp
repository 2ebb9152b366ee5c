/*
 * Answers the desktop's questions about missions, approvals and runs from the state database and
 * the missions folder, limited to what the asking user may see. Access to a mission rests on its
 * start record, which remember_result writes and visible checks; access to a run rests on the
 * owner that start_run registers and visible_run checks. Approvals borrow the access of their
 * mission. Methods open the store anew for each call and share only the settings, so no records
 * are cached between calls.
 */
#include "desktop/mission_records.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "common/errors.h"
#include "common/text.h"
#include "mission/approval_policy.h"
#include "mission/journal_follower.h"
#include "mission/mission_audit.h"
#include "mission/mission_undo.h"
#include "runtime/state_store.h"
#include "tools/unified_diff.h"

namespace kelvane::desktop {
namespace {

namespace fs = std::filesystem;

// Characters of a mission's objective shown in the list.
constexpr std::size_t kObjectiveExcerptChars = 120;

// A map that is no object, a missing key and a value that is no string all give "", so callers
// handle absent and malformed fields alike.
std::string text_member(const Json& map, const char* key) {
  if (!map.is_object()) return "";
  const auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : "";
}

// Mission ids name files: only ids made of letters, digits, '-' and '_'.
bool plain_id(const std::string& id) {
  // Dots and slashes fail, so an id such as "../x" cannot lead out of the missions folder once it
  // is joined to a path.
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Gives null while the database file does not exist, and callers then answer with an empty list or
// "not found". start_run and remember_result build the store directly instead, because they must
// be able to write the first record.
std::unique_ptr<runtime::PersistentStateStore> open_store(const contracts::OperatorSettings& settings) {
  std::error_code ec;
  if (!fs::exists(settings.state_db_path(), ec)) return nullptr;
  return std::make_unique<runtime::PersistentStateStore>(settings.state_db_path(), settings.approval_key_path());
}

// Longest text of an action's field shown on an approval card.
constexpr std::size_t kActionFieldChars = 4000;

// Whether the mission's record holds a real result of the step: once it
// ran, its approval has been used.
bool step_ran(const runtime::PersistentStateStore& store, const std::string& mission_id, const std::string& step_id) {
  const auto mission = store.get_mission(mission_id);
  if (!mission) return false;
  const auto results = mission->find("step_results");
  if (results == mission->end() || !results->is_array()) return false;
  for (const Json& result : *results) {
    if (!result.is_object() || text_member(result, "step_id") != step_id) continue;
    const contracts::StepExecutionResult step = contracts::StepExecutionResult::from_json(result);
    // A preview or a result still waiting for a person does not count as a run. The loop goes on,
    // since the list may hold another result for the same step.
    if (!step.is_preview() && step.status != contracts::CompletionState::NEEDS_HUMAN_CONFIRMATION) return true;
  }
  return false;
}

// The text a file edit would leave, or nothing when the mode is unknown.
std::optional<std::string> edited_text(const std::string& mode, const std::string& before, const Json& action) {
  const std::string content = text_member(action, "content");
  if (mode == "create" || mode == "write" || mode == "overwrite") return content;
  if (mode == "append") return before + content;
  if (mode == "prepend") return content + before;
  if (mode == "replace") {
    const std::string find = text_member(action, "find_text");
    // An empty find_text would match at position 0, so it is treated as not found. Only the first
    // match is replaced: "a b a" with find "a" and replacement "c" becomes "c b a". Without a
    // match there is no resulting text, and the card shows no diff.
    const std::size_t at = find.empty() ? std::string::npos : before.find(find);
    if (at == std::string::npos) return std::nullopt;
    return before.substr(0, at) + text_member(action, "replace_text") + before.substr(at + find.size());
  }
  return std::nullopt;
}

// The exact action an approval lets run, from its stored payload: the
// command, file, mode and texts, target and content (a fixed list of
// fields, so nothing else the payload holds is shown), and for a file edit
// inside the workspace the diff it would make against the file as it is now.
Json approval_action(const Json& payload, const fs::path& workspace_root) {
  Json action = Json::object();
  for (const char* key :
       {"command", "target_path", "edit_mode", "content", "find_text", "replace_text", "target", "url", "title"}) {
    const std::string value = text_member(payload, key);
    // Long fields are cut for display only; the diff below is made from the full payload.
    if (!value.empty()) action[key] = std::string(text::cut(value, kActionFieldChars));
  }
  const std::string path = text_member(payload, "target_path");
  if (path.empty()) return action;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(workspace_root, ec);
  const fs::path file = fs::weakly_canonical(root / path, ec);
  // The paths are compared component by component. With root /w/a, the file /w/ab/f differs at "a"
  // against "ab", so end stops before root.end() and the file counts as outside; a plain text
  // prefix test would have let it in.
  const auto [end, _] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (ec || end != root.end()) return action;  // outside the workspace: no file is read
  std::string before;
  // A file that does not exist yet leaves before empty, so its diff shows only added lines.
  if (fs::is_regular_file(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    before.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string mode = text::to_lower(text_member(payload, "edit_mode"));
  if (mode.empty()) mode = "write";
  if (const auto after = edited_text(mode, before, payload)) action["diff"] = tools::unified_diff(before, *after, path);
  return action;
}

// These errors read the same for an id that does not exist and for one the user may not see, so
// the answer does not reveal that another user's record exists.
[[noreturn]] void no_such_mission(const std::string& id) { throw NotFound("No mission with id " + id + "."); }
[[noreturn]] void no_such_approval(const std::string& id) { throw NotFound("No approval with id " + id + "."); }
[[noreturn]] void no_such_run(const std::string& id) { throw NotFound("No run with id " + id + "."); }

}  // namespace

RequestUser RequestUser::from_portal(const Json& user) {
  RequestUser who;
  who.user_id = text_member(user, "user_id");
  if (who.user_id.empty()) who.user_id = text_member(user, "id");
  who.email = text_member(user, "email");
  const auto admin = user.is_object() ? user.find("is_admin") : user.end();
  // Only a JSON true makes an admin; a missing field, the text "true" or the number 1 does not.
  // The is_object test comes first, so the iterator is not used for a value that is no object.
  who.is_admin = user.is_object() && admin != user.end() && admin->is_boolean() && admin->get<bool>();
  return who;
}

Json RequestUser::owner_json() const { return Json{{"user_id", user_id}, {"email", email}}; }

bool RequestUser::owns(const Json& owner) const {
  const std::string owner_id = text_member(owner, "user_id");
  // When both sides have an id, the ids alone decide: owner u1 and user u2 do not match even with
  // the same email. The email counts only when an id is missing, and two records without either do
  // not match.
  if (!owner_id.empty() && !user_id.empty()) return owner_id == user_id;
  const std::string owner_email = text_member(owner, "email");
  return !owner_email.empty() && !email.empty() && text::to_lower(owner_email) == text::to_lower(email);
}

DesktopMissionRecords::DesktopMissionRecords(const fs::path& workspace_root) {
  settings_.enable_memory = false;
  settings_.workspace_root = workspace_root;
}

// A malformed id, a missing database and an unknown mission all give nothing, which visible treats
// as "not yours".
std::optional<Json> DesktopMissionRecords::start_record(const std::string& mission_id) const {
  if (!plain_id(mission_id)) return std::nullopt;
  const auto store = open_store(settings_);
  return store ? store->mission_start(mission_id) : std::nullopt;
}

bool DesktopMissionRecords::visible(const RequestUser& user, const std::string& mission_id) const {
  // Admins pass before the id is checked or looked up, so callers must still test the id's form
  // and the mission's existence themselves.
  if (user.is_admin) return true;
  const auto record = start_record(mission_id);
  return record && user.owns((*record)["started_by"]);
}

Json DesktopMissionRecords::list_missions(const RequestUser& user) const {
  Json rows = Json::array();
  mission::rebuild_lost_mission_index(settings_);  // a lost index is rebuilt before it is listed
  if (const auto store = open_store(settings_)) {
    for (const Json& mission : store->list_missions()) {
      const std::string id = text_member(mission, "mission_id");
      if (!visible(user, id)) continue;
      const std::string objective = text_member(mission, "objective");
      std::string excerpt(text::cut(objective, kObjectiveExcerptChars));
      // A shorter excerpt means that text was cut off, and only then is the ellipsis added.
      if (excerpt.size() < objective.size()) excerpt += "…";
      rows.push_back(Json{{"mission_id", id},
                          {"status", mission::listed_status(*store, settings_.artifact_root() / "missions", mission)},
                          {"objective", excerpt},
                          {"updated_at", mission.value("updated_at", Json(nullptr))}});
    }
  }
  return Json{{"missions", rows}};
}

Json DesktopMissionRecords::mission(const RequestUser& user, const std::string& mission_id) const {
  if (!visible(user, mission_id)) no_such_mission(mission_id);
  const auto store = open_store(settings_);
  // An admin gets here with an id of any form, so the folder is offered for the lookup only when
  // the id can serve as a file name.
  const std::optional<fs::path> folder =
      plain_id(mission_id) ? std::optional<fs::path>(settings_.artifact_root() / "missions") : std::nullopt;
  std::optional<Json> record;
  if (auto stored = mission::read_mission_record(store.get(), folder, mission_id)) record = std::move(stored->record);
  if (!record) no_such_mission(mission_id);
  const auto stored = start_record(mission_id);
  // The result comes from the start record, not from the mission record; it is null when no result
  // object was stored there.
  Json result = stored && (*stored)["result"].is_object() ? (*stored)["result"] : Json(nullptr);
  return Json{{"mission", *record}, {"result", result}};
}

Json DesktopMissionRecords::undo(const RequestUser& user, const std::string& mission_id) const {
  // The form of the id is tested here because visible skips that test for admins. The database
  // must exist before the audit store is built, so an undo on an empty workspace ends as "not
  // found".
  if (!plain_id(mission_id) || !visible(user, mission_id) || !open_store(settings_)) no_such_mission(mission_id);
  mission::MissionAuditStore store(settings_);
  return mission::undo_mission(store, mission_id).to_json();
}

Json DesktopMissionRecords::list_approvals(const RequestUser& user) const {
  Json rows = Json::array();
  if (const auto store = open_store(settings_)) {
    for (Json record : store->list_approvals()) {
      const std::string mission_id = text_member(record, "mission_id");
      if (!visible(user, mission_id)) continue;
      record["step_ran"] = step_ran(*store, mission_id, text_member(record, "step_id"));
      // Set before the try, so an approval whose payload cannot be read is still listed, with a
      // null action.
      record["action"] = nullptr;
      try {
        if (const auto full = store->get_approval(text_member(record, "approval_id"), true)) {
          // The decision fields are copied before the action is built, so they stay in the row
          // even if building the action throws.
          for (const char* key : {"approved_at", "rejected_at", "decision_notes", "decided_by"}) {
            record[key] = full->value(key, Json(nullptr));
          }
          record["action"] = approval_action(full->value("payload", Json::object()), settings_.workspace_root);
        }
      } catch (const std::exception&) {
        // A payload this key cannot open shows no action.
      }
      rows.push_back(std::move(record));
    }
  }
  return Json{{"approvals", rows}};
}

Json DesktopMissionRecords::decide(const RequestUser& user, const std::string& approval_id, bool approve,
                                   const std::string& notes) const {
  const auto store = open_store(settings_);
  if (!store) no_such_approval(approval_id);
  mission::ApprovalPolicyEngine engine(*store);
  const auto current = engine.approval_status(approval_id);
  // An approval is checked through the mission it belongs to, and before any decision is made, so
  // a user who cannot see the mission cannot change the approval.
  if (!current || !visible(user, text_member(*current, "mission_id"))) no_such_approval(approval_id);
  // The name kept with the decision is the email, or the user id when there is no email.
  const std::string who = user.email.empty() ? user.user_id : user.email;
  const auto record = approve ? engine.approve(approval_id, notes, who) : engine.reject(approval_id, notes, who);
  if (!record) no_such_approval(approval_id);
  return Json{{"approval", *record}};
}

// Registers the run under its owner; visible_run later compares that owner with the asking user.
// It must come before the other run methods, which find nothing for an unregistered id.
void DesktopMissionRecords::start_run(const RequestUser& user, const std::string& run_id) const {
  if (!plain_id(run_id)) throw InvalidArgument("run_id may hold only letters, digits, '-' and '_' (at most 128).");
  runtime::PersistentStateStore(settings_.state_db_path(), settings_.approval_key_path())
      .register_run(run_id, user.owner_json());
}

void DesktopMissionRecords::finish_run(const std::string& run_id) const {
  if (const auto store = open_store(settings_)) store->finish_run(run_id);
}

Json DesktopMissionRecords::cancel_run(const RequestUser& user, const std::string& run_id) const {
  using Outcome = runtime::PersistentStateStore::CancelOutcome;
  // A visible run was just read from the database, so the store opened next is used without a null
  // test.
  if (!visible_run(user, run_id)) no_such_run(run_id);
  const auto store = open_store(settings_);
  const Outcome outcome = store->request_run_cancel(run_id);
  // Read again: a mission that began meanwhile is named.
  const auto now = store->get_run(run_id);
  // "cancelling" says only that the request was recorded, not that the run has stopped; any other
  // outcome is reported as "finished".
  return Json{{"run_id", run_id},
              {"mission_id", now ? (*now)["mission_id"] : Json(nullptr)},
              {"status", outcome == Outcome::kRequested ? "cancelling" : "finished"}};
}

std::optional<Json> DesktopMissionRecords::visible_run(const RequestUser& user, const std::string& run_id) const {
  const auto store = open_store(settings_);
  auto run = store ? store->get_run(run_id) : std::nullopt;
  // An unknown run and another user's run give the same empty answer, which callers turn into "not
  // found".
  if (!run || !(user.is_admin || user.owns((*run)["requested_by"]))) return std::nullopt;
  return run;
}

// Gives "" for a malformed id or a mission without a record. Callers compare the status with
// "running" and "resuming", so an empty one counts as not running.
std::string DesktopMissionRecords::mission_status(const std::string& mission_id) const {
  if (!plain_id(mission_id)) return "";
  const auto store = open_store(settings_);
  const auto stored = mission::read_mission_record(store.get(), settings_.artifact_root() / "missions", mission_id);
  return stored ? mission::display_status(stored->record) : std::string();
}

Json DesktopMissionRecords::running_runs(const RequestUser& user) const {
  Json rows = Json::array();
  const auto store = open_store(settings_);
  if (!store) return Json{{"runs", rows}};
  for (const Json& run : store->list_running_runs()) {
    // A run whose mission has not begun has no mission id yet and is left out.
    if (!(user.is_admin || user.owns(run["requested_by"])) || !run["mission_id"].is_string()) continue;
    const std::string mission_id = run["mission_id"].get<std::string>();
    const std::string status = mission_status(mission_id);
    // The mission's own status has the last word: a run the store still lists as running is
    // skipped once its mission is neither running nor resuming.
    if (status != "running" && status != "resuming") continue;
    const auto row = store->get_mission(mission_id);
    // The user's request stands in until a plan exists; a non-empty planned objective then
    // replaces it.
    std::string objective = row ? text_member(*row, "request") : std::string();
    if (row && row->contains("plan")) {
      if (const std::string planned = text_member((*row)["plan"], "objective"); !planned.empty()) objective = planned;
    }
    std::string excerpt(text::cut(objective, kObjectiveExcerptChars));
    if (excerpt.size() < objective.size()) excerpt += "…";
    rows.push_back(Json{{"run_id", run["run_id"]},
                        {"mission_id", mission_id},
                        {"status", status},
                        {"objective", excerpt},
                        {"created_at", run["created_at"]}});
  }
  return Json{{"runs", rows}};
}

// Answers a long poll in two stages: it first waits for the run to get a mission, then for journal
// events after the sequence number `after`. The caller passes the returned last_seq as the next
// `after` and stops when ended is true.
Json DesktopMissionRecords::run_events(const RequestUser& user, const std::string& run_id, std::uint64_t after,
                                       std::chrono::milliseconds wait, const mission::FollowStop* stop) const {
  // One deadline covers both stages. With a wait of 20 seconds and a mission that begins after 5,
  // about 15 seconds are left for its events.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const fs::path folder = settings_.artifact_root() / "missions";
  std::optional<Json> run = visible_run(user, run_id);
  if (!run) no_such_run(run_id);
  // Until the run's mission begins there is no journal to follow: any new
  // file in the missions folder may be its start.
  while (!(*run)["mission_id"].is_string() && (*run)["status"] == "running") {
    // The follower is created before the run is read again, so a mission that begins around now is
    // caught either by this read or by the wait. In the other order, a start between the two could
    // go unnoticed until the time is up.
    mission::JournalFollower follower(folder, "");
    run = visible_run(user, run_id);
    if (!run) no_such_run(run_id);
    if ((*run)["mission_id"].is_string() || (*run)["status"] != "running") break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // When the time is up or the wait gives nothing, run keeps its last reading and the reply
    // below is built from it.
    if (left.count() <= 0 || !follower.wait(left, stop)) break;
    run = visible_run(user, run_id);
    if (!run) no_such_run(run_id);
  }
  Json reply = Json{{"run_id", run_id}, {"mission_id", (*run)["mission_id"]}};
  if (!(*run)["mission_id"].is_string()) {
    const bool running = (*run)["status"] == "running";
    reply["status"] = running ? "starting" : "finished";
    reply["events"] = Json::array();
    // Nothing was read, so the caller's position is handed back unchanged and the next poll starts
    // from the same place.
    reply["last_seq"] = after;
    // A run that is over without ever getting a mission will have no events, so polling ends here.
    reply["ended"] = !running;
    return reply;
  }
  const std::string mission_id = (*run)["mission_id"].get<std::string>();
  // The id comes from the stored run, but it names a file below, so it must pass the same test as
  // one from a request.
  if (!plain_id(mission_id)) no_such_run(run_id);
  // Reads the status afresh at each call, so that next_run_events can notice a mission ending
  // while it waits.
  const auto running = [&] {
    const std::string status = mission_status(mission_id);
    return status == "running" || status == "resuming";
  };
  // The first stage may have used up the deadline; a negative remainder becomes 0, and events
  // already in the journal can still be fetched.
  const auto left =
      std::max(std::chrono::milliseconds(0),
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  mission::RunEventsPage page = mission::next_run_events(folder, mission_id, after, left, stop, running);
  Json events = Json::array();
  for (const auto& record : page.events) events.push_back(record.to_json());
  // The status is read after the page, so it may be newer than the last event in it.
  reply["status"] = mission_status(mission_id);
  reply["events"] = std::move(events);
  reply["last_seq"] = page.last_sequence;
  reply["ended"] = page.ended;
  return reply;
}

void DesktopMissionRecords::remember_result(const RequestUser& user, const Json& result) const {
  const std::string mission_id(text::trim(text_member(result, "mission_id")));
  // An unusable id is dropped silently, unlike in start_run, which throws.
  if (!plain_id(mission_id)) return;
  // The stored owner is what lets a user who is no admin see the mission later, and the stored
  // result is what mission returns beside the record.
  runtime::PersistentStateStore(settings_.state_db_path(), settings_.approval_key_path())
      .record_mission_start(mission_id, user.owner_json(), result);
}

}  // namespace kelvane::desktop
