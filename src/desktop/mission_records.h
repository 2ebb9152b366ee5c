// The missions and approval requests of one workspace as the desktop page
// sees them: lists, one mission with the last result the server returned
// for it, approval decisions, and who may see what.
//
// Missions run through the desktop server are recorded with the portal user
// who started them and the last prompt result record, in the workspace's
// state database (which missions cannot reach: the sandbox hides it), never
// in a file a mission could write or read. An approval
// request belongs to the owner of its mission. A user sees, decides and
// resumes only their own; an administrator sees all, including missions
// started from a terminal (which have no owner). The same rule holds for
// the runs the page starts and may cancel (kept in the state database).
//
// Thread-safety: objects hold only the workspace's settings; every call
// opens the workspace's state database anew, so calls from several request
// threads are independent.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "contracts/operator_settings.h"

namespace kelvane::mission {
class FollowStop;
}

namespace kelvane::desktop {

// The signed-in portal user a request acts for.
struct RequestUser {
  std::string user_id;  // the portal's `user_id` (else `id`); may be empty
  std::string email;    // the portal's `email`
  bool is_admin = false;

  // From the portal's `user` map of auth_me.
  static RequestUser from_portal(const Json& user);
  Json owner_json() const;  // {user_id, email}
  // Whether the stored owner map names this user (by user_id when both
  // have one, else by e-mail, compared case-insensitively).
  bool owns(const Json& owner) const;
};

class DesktopMissionRecords {
 public:
  // Over the workspace `workspace_root` (already normalised), memory off.
  explicit DesktopMissionRecords(const std::filesystem::path& workspace_root);

  // {"missions": [{mission_id, status, objective (first 120 characters,
  // "…" when cut), updated_at}]} visible to `user`, most recently updated
  // first. A workspace without a state database lists none (and gets none).
  Json list_missions(const RequestUser& user) const;

  // {"mission": the audit record, "result": the stored prompt result record
  // or null}. Throws NotFound "No mission with id ID." when the mission is
  // unknown or not visible to `user`.
  Json mission(const RequestUser& user, const std::string& mission_id) const;

  // {"approvals": [records of `kelvane approvals list`]} visible to `user`,
  // newest first, each with its decision (approved_at, rejected_at,
  // decision_notes, decided_by), `step_ran` (the mission's record holds a real
  // result of the step) and `action` (the command, file, texts and target
  // the approval lets run, and for a file edit inside the workspace its
  // `diff` against the file as it is now); never the payload itself.
  Json list_approvals(const RequestUser& user) const;

  // Undoes the file edits of a mission `user` may see (mission::undo_mission)
  // and returns its outcome's JSON. Throws NotFound "No mission with id ID."
  // as mission does, and what undo_mission throws.
  Json undo(const RequestUser& user, const std::string& mission_id) const;

  // Approves or rejects the request in the name of `user` and returns
  // {"approval": record}.
  // Throws NotFound "No approval with id ID." when it is unknown or not
  // visible to `user`.
  Json decide(const RequestUser& user, const std::string& approval_id, bool approve, const std::string& notes) const;

  // --- runs the page can cancel ---

  // Records `run_id` as a run `user` starts now (creating the workspace's
  // state database when missing). Throws InvalidArgument "run_id may hold
  // only letters, digits, '-' and '_' (at most 128)." and AlreadyExists
  // "Run ID is already known." for an id used before.
  void start_run(const RequestUser& user, const std::string& run_id) const;
  // Marks the run finished; later cancels of it are refused.
  void finish_run(const std::string& run_id) const;
  // Cancels the mission the run started: {run_id, mission_id (null while
  // the mission has not begun), status}, status "cancelling" when the
  // cancel was recorded and "finished" when the run had already ended
  // (nothing changes then). Throws NotFound "No run with id ID." when the
  // run is unknown or not `user`'s (an administrator may cancel any).
  Json cancel_run(const RequestUser& user, const std::string& run_id) const;

  // --- following runs ---

  // {"runs": [{run_id, mission_id, status, objective, created_at}]}: the
  // runs `user` may follow (their own; an administrator's, all) whose
  // mission is still running, newest first.
  Json running_runs(const RequestUser& user) const;
  // {run_id, mission_id (null until the mission began), status (the
  // mission's shown status, "starting" before it began), events: [journal
  // records of its run events after `after`], last_seq (the `after` of the
  // next call), ended}. When there is no event yet and the run goes on,
  // waits at most `wait` (or until `stop`) for one. Throws NotFound "No run
  // with id ID." when the run is unknown or not `user`'s to follow.
  Json run_events(const RequestUser& user, const std::string& run_id, std::uint64_t after,
                  std::chrono::milliseconds wait, const mission::FollowStop* stop) const;

  // Records `user` as the owner of the result's mission (the first owner
  // stays) and `result` as its last result. Nothing for a result without a
  // mission_id. Throws Error when the state database cannot be written.
  void remember_result(const RequestUser& user, const Json& result) const;

 private:
  // {started_by, result} from the state database, or nothing.
  std::optional<Json> start_record(const std::string& mission_id) const;
  bool visible(const RequestUser& user, const std::string& mission_id) const;
  // The run row when `user` may see it (its requester, or an administrator).
  std::optional<Json> visible_run(const RequestUser& user, const std::string& run_id) const;
  // The shown status of the mission's record ("" when there is none).
  std::string mission_status(const std::string& mission_id) const;

  contracts::OperatorSettings settings_;
};

}  // namespace kelvane::desktop
