// ApprovalPolicyEngine: decides whether a plan step may have its side
// effects now, and keeps the approval records (with the whole step payload
// encrypted) in the workspace's state store. A record names the exact
// action it is for (an action fingerprint), so a decision taken later
// applies to that action only, when the mission runs or resumes again.
//
// The engine holds no state of its own; every operation goes to the store,
// whose lock serialises them, so one engine may serve all missions and
// request threads at once. Store errors (database, encryption) propagate.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock_ids.h"
#include "common/enums.h"
#include "common/json.h"
#include "contracts/brain_contracts.h"
#include "runtime/state_store.h"

namespace kelvane::mission {

// Classes that pass without a human.
inline constexpr std::array<std::string_view, 1> AUTO_APPROVE_CLASSES = {"local_readonly"};
// Classes that stop a step until the request is confirmed.
inline constexpr std::array<std::string_view, 6> HUMAN_APPROVAL_CLASSES = {
    "network_post",      "network_egress",       "external_publish",
    "destructive_shell", "sensitive_file_write", "authenticated_browser"};

// Characters of the request kept in a pending record.
inline constexpr std::size_t kApprovalExcerptChars = 500;

// How the decision for one step came about.
enum class ApprovalStatus {
  kAllowed,       // no approval class, or one the policy lets pass
  kAutoApproved,  // a class that passes without a human
  kConfirmed,     // the request was confirmed
  kApproved,      // a reviewer approved this very action
  kRejected,      // a reviewer rejected it
  kPending,       // waiting for a reviewer
};

// The answer for one step.
struct ApprovalDecision {
  bool allowed = true;                               // the step may run now
  bool approval_required = false;                    // stopped until a human confirms
  std::optional<std::string> approval_id;            // the record that decided, or the pending one
  std::optional<std::string> approval_class;         // the class evaluated, absent when none
  std::vector<std::string> notes;                    // explanation lines for the trace and result
  ApprovalStatus status = ApprovalStatus::kAllowed;  // written "allowed", "auto_approved", "confirmed",
                                                     // "approved", "rejected" or "pending"

  Json to_json() const;
  bool operator==(const ApprovalDecision&) const = default;
};

// The approval class of a plan step, or nullopt: substring rules on the
// lowercased `target_path` (file-editor), `command` (shell-executor) or
// request (browser-executor), and fixed classes for the publishers. Looks at
// the plan step's own skill, never at a fallback that replaced it.
std::optional<std::string> _approval_class_for_step(const contracts::PlanStep& step, const Json& payload,
                                                    std::string_view request);

// The fingerprint of the action a step would take: its plan skill, its
// `input_spec` and the payload's `content` (injected from earlier results
// or given), and nothing that changes from run to run (prior results and
// critiques, memory context). Equal actions give equal fingerprints across
// runs and resumes; any change of the action gives another one.
std::string action_fingerprint(const contracts::PlanStep& step, const Json& payload);

class ApprovalPolicyEngine {
 public:
  // `store` and `clock` must outlive the engine. Requests wait
  // `ttl_hours` for a decision, and an approval stays good that long
  // after it was given (at least one hour).
  explicit ApprovalPolicyEngine(runtime::PersistentStateStore& store, int ttl_hours = 24,
                                const Clock& clock = SystemClock::instance())
      : store_(store), ttl_hours_(ttl_hours < 1 ? 1 : ttl_hours), clock_(clock) {}
  ApprovalPolicyEngine(const ApprovalPolicyEngine&) = delete;
  ApprovalPolicyEngine& operator=(const ApprovalPolicyEngine&) = delete;

  // Decides for one step. For a human-approval class without `confirmed`,
  // the step's records (same mission and step) are consulted by
  // `fingerprint` (the action_fingerprint): the newest record of the same
  // action decides: approved and not expired -> allowed, status
  // "approved"; rejected -> not allowed, not waiting, status "rejected"
  // (notes carry the reviewer's); pending and not expired -> that record is
  // reused, status "pending". Otherwise (no such record, or it expired)
  // every other pending record of the step is marked "superseded" and a new
  // pending record is written (request cut to its first 500 characters,
  // payload whole and encrypted), status "pending". Throws what the store
  // throws.
  ApprovalDecision evaluate(const std::string& mission_id, const std::string& step_id,
                            const std::optional<std::string>& approval_class, const std::string& request_excerpt,
                            const Json& payload, const std::string& summary, bool confirmed,
                            const std::string& fingerprint = "");

  // The record without payload, or nullopt.
  std::optional<Json> approval_status(const std::string& approval_id) const;
  // Records the decision and returns the updated record without payload,
  // or nullopt for an unknown id. A later decision overrides an earlier one
  // until the step has run under an approval, never after. Deciding is a
  // compare-and-set on the status this call read: of two deciders at once
  // the loser gets Error "Approval ID was already DECISION." (and "...; its
  // step has run." once it has). An approval is good for the engine's
  // time-to-live from now. Throws InvalidArgument for a superseded record,
  // and when approving a pending record that has expired: a rerun of the
  // mission asks anew. Nothing runs here; the next run or resume of the
  // mission acts on the decision. `decided_by` names who decided (""
  // when unknown).
  std::optional<Json> approve(const std::string& approval_id, const std::string& notes = "",
                              const std::string& decided_by = "");
  std::optional<Json> reject(const std::string& approval_id, const std::string& notes = "",
                             const std::string& decided_by = "");
  // Every "pending" record, newest first, without payload.
  Json list_pending() const;

 private:
  // Whether the record's time is up: a pending one `ttl` after it was
  // made, an approved one `ttl` after the approval (records without an
  // expiry time count from those times).
  bool expired(const Json& record) const;
  std::optional<Json> decide(const std::string& approval_id, bool approved, const std::string& notes,
                             const std::string& decided_by);

  runtime::PersistentStateStore& store_;
  const int ttl_hours_;
  const Clock& clock_;
};

}  // namespace kelvane::mission

namespace kelvane {

template <>
struct EnumNames<mission::ApprovalStatus> {
  using K = mission::ApprovalStatus;
  static constexpr std::array<std::pair<K, std::string_view>, 6> entries{{
      {K::kAllowed, "allowed"},
      {K::kAutoApproved, "auto_approved"},
      {K::kConfirmed, "confirmed"},
      {K::kApproved, "approved"},
      {K::kRejected, "rejected"},
      {K::kPending, "pending"},
  }};
};

}  // namespace kelvane
