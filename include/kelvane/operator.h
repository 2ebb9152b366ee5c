// KelvaneOperator: one mission end to end. It recalls memory, resolves the
// request's intent, routes it to catalog skills, applies the safety policy,
// plans at most five steps, runs them through guarded tools (with
// approvals, validation, retries, fallbacks and rollback of file edits) and
// returns an OperatorResult. Every mission is written to the workspace's
// audit log (W/.kelvane_artifacts/missions/) and can be resumed.
//
// Thread-safety: one operator runs one mission at a time; a program that
// serves several users builds one operator per mission.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelvane/facade.h"
#include "kelvane/types.h"

namespace kelvane {

struct OperatorOptions {
  std::optional<std::string> workspace_root;  // absent: the current folder
  // Skill folders besides the built-in catalog (and KELVANE_SKILL_ROOTS),
  // and the names of the skills among them to trust.
  std::vector<std::string> external_skill_roots;
  std::vector<std::string> trusted_skills;
  bool memory = true;  // recall and remember through the memory graph
  // Per-user keys; absent: the host's keys (environment, ~/.kelvane/keys).
  std::optional<ProviderSecrets> provider_secrets;
};

// What one mission gave.
struct OperatorResult {
  std::string objective;
  std::vector<std::string> approach_taken;
  std::string result;
  CompletionState validation_status = CompletionState::FAILED;
  std::vector<std::string> risks_or_limitations;
  std::string best_next_action;
  std::string mission_id;
  std::string audit_log_path;
  // The whole result in its one JSON form, the audit log's: the fields
  // above plus intent, plan, step_results, artifacts, mission_trace,
  // resumed_from_step and agent_reviews. Kept as JSON because those records
  // are the audit log's and the council's wire form, which grows with the
  // system; a C++ type per record would freeze each of them as API.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
};

class KelvaneOperator {
 public:
  // Loads the skill catalog, opens the workspace's state database and
  // builds a model session. Throws kelvane::Error when one of them fails.
  explicit KelvaneOperator(OperatorOptions options = {});
  ~KelvaneOperator();
  KelvaneOperator(const KelvaneOperator&) = delete;
  KelvaneOperator& operator=(const KelvaneOperator&) = delete;

  // Runs one mission. A failed step is no error: it comes back in the
  // result. Throws kelvane::Error when the catalog, the audit store or the
  // orchestrator fails.
  OperatorResult handle(const std::string& request, const MissionOptions& options = {});
  // The numbered answer of handle's result.
  std::string handle_as_text(const std::string& request, const MissionOptions& options = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane
