// ApprovalPolicyEngine: decides whether a plan step may have its side
// effects now, and keeps the pending approval records (with the whole step
// payload encrypted) in the workspace's state store.
//
// The engine holds no state of its own; every operation goes to the store,
// whose lock serialises them, so one engine may serve all missions and
// request threads at once. Store errors (database, encryption) propagate.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "contracts/brain_contracts.h"
#include "runtime/state_store.h"

namespace kelvane::mission {

// Classes that pass without a human.
inline constexpr std::array<std::string_view, 1> AUTO_APPROVE_CLASSES = {"local_readonly"};
// Classes that stop a step until the request is confirmed.
inline constexpr std::array<std::string_view, 6> HUMAN_APPROVAL_CLASSES = {
    "network_post", "network_egress", "external_publish", "destructive_shell", "sensitive_file_write",
    "authenticated_browser"};

// Characters of the request kept in a pending record.
inline constexpr std::size_t kApprovalExcerptChars = 500;

// The answer for one step.
struct ApprovalDecision {
  bool allowed = true;                        // the step may run now
  bool approval_required = false;             // stopped until a human confirms
  std::optional<std::string> approval_id;     // the pending record, when one was created
  std::optional<std::string> approval_class;  // the class evaluated, absent when none
  std::vector<std::string> notes;             // explanation lines for the trace and result
  std::string status = "allowed";             // "allowed", "auto_approved", "confirmed" or "pending"

  Json to_json() const;
  bool operator==(const ApprovalDecision&) const = default;
};

// The approval class of a plan step, or nullopt: substring rules on the
// lowercased `target_path` (file-editor), `command` (shell-executor) or
// request (browser-executor), and fixed classes for the publishers. Looks at
// the plan step's own skill, never at a fallback that replaced it.
std::optional<std::string> _approval_class_for_step(const contracts::PlanStep& step, const Json& payload,
                                                    std::string_view request);

class ApprovalPolicyEngine {
 public:
  // `store` must outlive the engine.
  explicit ApprovalPolicyEngine(runtime::PersistentStateStore& store) : store_(store) {}
  ApprovalPolicyEngine(const ApprovalPolicyEngine&) = delete;
  ApprovalPolicyEngine& operator=(const ApprovalPolicyEngine&) = delete;

  // Decides for one step. A human-approval class without `confirmed` writes
  // a pending record (request cut to its first 500 characters, payload
  // whole and encrypted) and returns status "pending".
  ApprovalDecision evaluate(const std::string& mission_id, const std::string& step_id,
                            const std::optional<std::string>& approval_class, const std::string& request_excerpt,
                            const Json& payload, const std::string& summary, bool confirmed);

  // The record without payload, or nullopt.
  std::optional<Json> approval_status(const std::string& approval_id) const;
  // Records the decision (a later one overrides an earlier one) and returns
  // the updated record without payload, or nullopt for an unknown id.
  // Nothing is resumed or re-run.
  std::optional<Json> approve(const std::string& approval_id, const std::string& notes = "");
  std::optional<Json> reject(const std::string& approval_id, const std::string& notes = "");
  // Every "pending" record, newest first, without payload.
  Json list_pending() const;

 private:
  runtime::PersistentStateStore& store_;
};

}  // namespace kelvane::mission
