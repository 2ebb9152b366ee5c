/*
 * Decides whether a mission step may run now, must wait for a person, or is refused. The step's
 * skill together with its payload or request gives an approval class, and a fingerprint identifies
 * the exact action. evaluate() settles classes that need no person at once; for the others it
 * looks in the store for an earlier answer to the same action and otherwise files a request.
 * decide() writes the person's answer to the store, where the next evaluate() of that action finds
 * it. Requests and approvals run out after a time limit, and the store carries all state between
 * calls.
 */
#include "mission/approval_policy.h"

#include <algorithm>
#include <initializer_list>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/text.h"

namespace kelvane::mission {
namespace {

// Plain substring search without word boundaries. The callers lowercase the haystack first, so
// needles must be written in lower case.
bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return haystack.find(needle) != std::string_view::npos; });
}

template <std::size_t N>
bool is_member(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// A payload field as lowercased text; empty when missing or not text.
std::string lowered_field(const Json& payload, const char* key) {
  if (!payload.is_object()) return {};
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return {};
  return text::to_lower(it->get<std::string>());
}

}  // namespace

// Absent values are written as null, so the object has the same keys for every decision.
Json ApprovalDecision::to_json() const {
  return Json{{"allowed", allowed},
              {"approval_required", approval_required},
              {"approval_id", approval_id ? Json(*approval_id) : Json(nullptr)},
              {"approval_class", approval_class ? Json(*approval_class) : Json(nullptr)},
              {"notes", notes},
              {"status", std::string(to_string(status))}};
}

// Returns the first class that matches, so the order of the tests is part of the policy. No value
// means that evaluate() asks for no approval. File and shell steps are judged by the payload,
// browser steps by the request text.
std::optional<std::string> _approval_class_for_step(const contracts::PlanStep& step, const Json& payload,
                                                    std::string_view request) {
  const std::string skill = step.skill.value_or("");
  if (skill == "file-editor") {
    const std::string target = lowered_field(payload, "target_path");
    // Parts of longer words count too: "docs/keyboard.txt" falls into this class through "key".
    if (contains_any(target, {".env", "secret", "credential", "token", "password", "key"})) {
      return "sensitive_file_write";
    }
  } else if (skill == "shell-executor") {
    const std::string command = lowered_field(payload, "command");
    // Tested before the general network words, because "curl -X POST" fits both and should count
    // as a post. In the same way "rm old.txt && curl" becomes network_egress, since the
    // destructive words come last.
    if (contains_any(command, {"post ", "-x post", "--request post"})) return "network_post";
    if (contains_any(command, {"curl", "wget", "invoke-webrequest", "http://", "https://"})) return "network_egress";
    if (contains_any(command, {"rm ", "del ", "remove-item", "shutdown", "format", "drop "})) {
      return "destructive_shell";
    }
  } else if (skill == "browser-executor") {
    const std::string lowered = text::to_lower(request);
    // Account and payment words win over publishing words: "login and upload the report" is
    // authenticated_browser.
    if (contains_any(lowered, {"login", "signin", "password", "checkout", "purchase", "buy", "pay", "account"})) {
      return "authenticated_browser";
    }
    if (contains_any(lowered, {"publish", "post live", "deploy", "submit form", "upload"})) return "external_publish";
  } else if (skill == "github-publisher") {
    // For the publisher skills the skill alone decides; payload and request are not looked at.
    return "network_post";
  } else if (skill == "external-publisher" || skill == "wordpress-publisher") {
    return "external_publish";
  }
  return std::nullopt;
}

// Names an action by its skill, input_spec and content, so an approval for one content does not
// carry over to another. Sorted keys make equal actions give equal text before hashing. Missing
// content and null content count as the same. Stored records hold this value, so another formula
// would make earlier approvals unmatched and ask again.
std::string action_fingerprint(const contracts::PlanStep& step, const Json& payload) {
  Json action = Json::object();
  action["skill"] = step.skill ? Json(*step.skill) : Json(nullptr);
  action["input_spec"] = step.input_spec;
  // For a payload that is not an object, end() only fills the variable; the repeated is_object()
  // test below keeps it from being read.
  const auto content = payload.is_object() ? payload.find("content") : payload.end();
  action["content"] = payload.is_object() && content != payload.end() ? *content : Json(nullptr);
  return crypto::sha1_hex(json::dump_sorted(action)).substr(0, 16);
}

// Uses the stored expires_at, or else a start time plus ttl_hours_: approved_at for an approved
// record, created_at for others. With a limit of 24 hours, a start at time t ends at t + 86400,
// and that very second already counts as expired.
bool ApprovalPolicyEngine::expired(const Json& record) const {
  // A field that is missing, not text or not a valid time gives no value, so the caller can go on
  // to the next source.
  const auto time_of = [&](const char* key) -> std::optional<double> {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    try {
      return parse_iso_utc(it->get<std::string>());
    } catch (const InvalidArgument&) {
      return std::nullopt;
    }
  };
  std::optional<double> until = time_of("expires_at");
  if (!until) {
    const std::optional<double> from =
        record.value("status", "") == "approved" ? time_of("approved_at") : time_of("created_at");
    // A record without a usable time counts as expired, so it cannot let a step run.
    if (!from) return true;
    until = *from + ttl_hours_ * 3600.0;
  }
  return clock_.now() >= *until;
}

// The checks run from cheap to costly: no class, automatic classes and operator confirmation
// return before the store is touched. Only classes on the human list reach the stored records.
// There the result is a rejection, a granted approval, a request still open or a new request.
ApprovalDecision ApprovalPolicyEngine::evaluate(const std::string& mission_id, const std::string& step_id,
                                                const std::optional<std::string>& approval_class,
                                                const std::string& request_excerpt, const Json& payload,
                                                const std::string& summary, bool confirmed,
                                                const std::string& fingerprint) {
  if (!approval_class || approval_class->empty()) return ApprovalDecision{};
  const std::string& cls = *approval_class;
  if (is_member(AUTO_APPROVE_CLASSES, cls)) {
    return ApprovalDecision{true,
                            false,
                            std::nullopt,
                            cls,
                            {"Approval class `" + cls + "` auto-approved by policy."},
                            ApprovalStatus::kAutoApproved};
  }
  // Confirmation counts for this call only; nothing is stored, so a later run has to be confirmed
  // again.
  if (confirmed) {
    return ApprovalDecision{true,
                            false,
                            std::nullopt,
                            cls,
                            {"Approval class `" + cls + "` approved explicitly by operator input."},
                            ApprovalStatus::kConfirmed};
  }
  // A class on neither list is allowed. A new class that needs a person must therefore be added to
  // HUMAN_APPROVAL_CLASSES, or its steps run without asking.
  if (!is_member(HUMAN_APPROVAL_CLASSES, cls)) {
    return ApprovalDecision{true,
                            false,
                            std::nullopt,
                            cls,
                            {"Approval class `" + cls + "` allowed by current policy."},
                            ApprovalStatus::kAllowed};
  }

  const Json records = store_.approvals_for_step(mission_id, step_id);
  std::optional<std::string> reused;
  // Relies on the store giving the newest record first, since the loop stops at the first match.
  // Records of other actions and other statuses are passed over. An empty fingerprint matches
  // none, so such a step gets a new request each time.
  for (const Json& record : records) {
    const std::string status = record.value("status", "");
    if (fingerprint.empty() || record.value("action_fingerprint", Json(nullptr)) != Json(fingerprint) ||
        (status != "approved" && status != "rejected" && status != "pending")) {
      continue;
    }
    // The newest record of this very action decides.
    const std::string id = record.value("approval_id", "");
    const std::string reviewer_notes = record.value("decision_notes", "");
    // Tested before expiry, so a rejection stands however old it is, and returning here files no
    // new request.
    if (status == "rejected") {
      std::vector<std::string> notes = {"Approval `" + id + "` for class `" + cls + "` was rejected by a reviewer."};
      if (!text::trim(reviewer_notes).empty()) notes.push_back("Reviewer notes: " + reviewer_notes);
      return ApprovalDecision{false, false, id, cls, std::move(notes), ApprovalStatus::kRejected};
    }
    // An expired approval or request falls through to the break: older records of the action are
    // not consulted, and a new request is filed below.
    if (!expired(record)) {
      if (status == "approved") {
        std::vector<std::string> notes = {"Approval `" + id + "` for class `" + cls +
                                          "` was granted by a reviewer; this step runs for real."};
        if (!text::trim(reviewer_notes).empty()) notes.push_back("Reviewer notes: " + reviewer_notes);
        // The step runs now: from here on its decision stands.
        store_.mark_approval_used(id);
        return ApprovalDecision{true, false, id, cls, std::move(notes), ApprovalStatus::kApproved};
      }
      reused = id;
    }
    break;
  }
  // Leaves at most one of these requests open for the step. If request A is pending and the step's
  // content has changed, A is superseded here and B is created below; an expired request of the
  // same action goes the same way. decide() then refuses A and points to the newer one.
  for (const Json& record : records) {
    const std::string id = record.value("approval_id", "");
    if (record.value("status", "") == "pending" && (!reused || id != *reused)) store_.supersede_approval(id);
  }
  if (reused) {
    return ApprovalDecision{false,
                            true,
                            *reused,
                            cls,
                            {"Approval class: " + cls + ". Human confirmation is required before execution.",
                             "Approval request still pending: " + *reused + "."},
                            ApprovalStatus::kPending};
  }
  // Stores the time limit with the request, and the fingerprint by which the next evaluate()
  // recognises it. The excerpt is cut to kApprovalExcerptChars.
  const std::string approval_id = store_.create_pending_approval(
      mission_id, step_id, cls, std::string(text::cut(request_excerpt, kApprovalExcerptChars)), payload, summary,
      "human_approval", iso_utc(clock_.now() + ttl_hours_ * 3600.0),
      fingerprint.empty() ? std::nullopt : std::optional<std::string>(fingerprint));
  return ApprovalDecision{false,
                          true,
                          approval_id,
                          cls,
                          {"Approval class: " + cls + ". Human confirmation is required before execution.",
                           "Approval request created: " + approval_id + "."},
                          ApprovalStatus::kPending};
}

std::optional<Json> ApprovalPolicyEngine::approval_status(const std::string& approval_id) const {
  return store_.get_approval(approval_id, false);
}

// Returns the updated record, or no value when the id is unknown. InvalidArgument means that the
// request can no longer be decided this way; Error means that the store did not accept the
// decision because the record had already been settled.
std::optional<Json> ApprovalPolicyEngine::decide(const std::string& approval_id, bool approved,
                                                 const std::string& notes, const std::string& decided_by) {
  const std::optional<Json> record = store_.get_approval(approval_id, false);
  if (!record) return std::nullopt;
  const std::string status = record->value("status", "");
  if (status == "superseded") {
    throw InvalidArgument("Approval " + approval_id +
                          " was superseded by a newer request for the same step; decide that one instead.");
  }
  // Expiry bars only approval; an expired request can still be rejected.
  if (approved && status == "pending" && expired(*record)) {
    throw InvalidArgument("Approval " + approval_id + " has expired; run the mission again to ask for a new approval.");
  }
  // Of two deciders at once, only the one whose view is still current wins.
  const runtime::PersistentStateStore::ApprovalSeen seen{status, record->value("updated_at", "")};
  // An approval gets a fresh limit counted from the decision: with 24 hours, a request made at
  // hour 0 and approved at hour 20 holds until hour 44. A rejection gets none. `seen` carries the
  // status and updated_at read above, which the store compares with the current record.
  if (auto decided = store_.decide_approval(
          approval_id, approved, notes,
          approved ? std::optional<std::string>(iso_utc(clock_.now() + ttl_hours_ * 3600.0)) : std::nullopt, seen,
          decided_by)) {
    return decided;
  }
  // Read again because the first copy may be out of date; the message should name the decision
  // that now stands.
  const std::optional<Json> now = store_.get_approval(approval_id, false);
  if (!now) return std::nullopt;
  const std::string decision = now->value("status", "");
  // used_at is set once evaluate() has let the step run on this approval, so the message says that
  // the decision comes too late.
  if (now->contains("used_at") && !(*now)["used_at"].is_null()) {
    throw Error("Approval " + approval_id + " was already " + decision + "; its step has run.");
  }
  throw Error("Approval " + approval_id + " was already " + decision + ".");
}

std::optional<Json> ApprovalPolicyEngine::approve(const std::string& approval_id, const std::string& notes,
                                                  const std::string& decided_by) {
  return decide(approval_id, true, notes, decided_by);
}

std::optional<Json> ApprovalPolicyEngine::reject(const std::string& approval_id, const std::string& notes,
                                                 const std::string& decided_by) {
  return decide(approval_id, false, notes, decided_by);
}

// Selects by stored status alone. Expiry is not tested here but when a request is evaluated or
// approved.
Json ApprovalPolicyEngine::list_pending() const { return store_.list_approvals("pending"); }

}  // namespace kelvane::mission
