#include "mission/approval_policy.h"

#include <algorithm>
#include <initializer_list>

#include "common/text.h"

namespace kelvane::mission {
namespace {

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

Json ApprovalDecision::to_json() const {
  return Json{{"allowed", allowed},
              {"approval_required", approval_required},
              {"approval_id", approval_id ? Json(*approval_id) : Json(nullptr)},
              {"approval_class", approval_class ? Json(*approval_class) : Json(nullptr)},
              {"notes", notes},
              {"status", status}};
}

std::optional<std::string> _approval_class_for_step(const contracts::PlanStep& step, const Json& payload,
                                                    std::string_view request) {
  const std::string skill = step.skill.value_or("");
  if (skill == "file-editor") {
    const std::string target = lowered_field(payload, "target_path");
    if (contains_any(target, {".env", "secret", "credential", "token", "password", "key"})) {
      return "sensitive_file_write";
    }
  } else if (skill == "shell-executor") {
    const std::string command = lowered_field(payload, "command");
    if (contains_any(command, {"post ", "-x post", "--request post"})) return "network_post";
    if (contains_any(command, {"curl", "wget", "invoke-webrequest", "http://", "https://"})) return "network_egress";
    if (contains_any(command, {"rm ", "del ", "remove-item", "shutdown", "format", "drop "})) {
      return "destructive_shell";
    }
  } else if (skill == "browser-executor") {
    const std::string lowered = text::to_lower(request);
    if (contains_any(lowered, {"login", "signin", "password", "checkout", "purchase", "buy", "pay", "account"})) {
      return "authenticated_browser";
    }
    if (contains_any(lowered, {"publish", "post live", "deploy", "submit form", "upload"})) return "external_publish";
  } else if (skill == "github-publisher") {
    return "network_post";
  } else if (skill == "external-publisher" || skill == "wordpress-publisher") {
    return "external_publish";
  }
  return std::nullopt;
}

ApprovalDecision ApprovalPolicyEngine::evaluate(const std::string& mission_id, const std::string& step_id,
                                                const std::optional<std::string>& approval_class,
                                                const std::string& request_excerpt, const Json& payload,
                                                const std::string& summary, bool confirmed) {
  if (!approval_class || approval_class->empty()) return ApprovalDecision{};
  const std::string& cls = *approval_class;
  if (is_member(AUTO_APPROVE_CLASSES, cls)) {
    return ApprovalDecision{true, false, std::nullopt, cls,
                            {"Approval class `" + cls + "` auto-approved by policy."}, "auto_approved"};
  }
  if (confirmed) {
    return ApprovalDecision{true, false, std::nullopt, cls,
                            {"Approval class `" + cls + "` approved explicitly by operator input."}, "confirmed"};
  }
  if (is_member(HUMAN_APPROVAL_CLASSES, cls)) {
    const std::string approval_id =
        store_.create_pending_approval(mission_id, step_id, cls, std::string(text::cut(request_excerpt, kApprovalExcerptChars)),
                                       payload, summary, "human_approval");
    return ApprovalDecision{false,
                            true,
                            approval_id,
                            cls,
                            {"Approval class: " + cls + ". Human confirmation is required before execution.",
                             "Approval request created: " + approval_id + "."},
                            "pending"};
  }
  return ApprovalDecision{true, false, std::nullopt, cls,
                          {"Approval class `" + cls + "` allowed by current policy."}, "allowed"};
}

std::optional<Json> ApprovalPolicyEngine::approval_status(const std::string& approval_id) const {
  return store_.get_approval(approval_id, false);
}

std::optional<Json> ApprovalPolicyEngine::approve(const std::string& approval_id, const std::string& notes) {
  return store_.decide_approval(approval_id, true, notes);
}

std::optional<Json> ApprovalPolicyEngine::reject(const std::string& approval_id, const std::string& notes) {
  return store_.decide_approval(approval_id, false, notes);
}

Json ApprovalPolicyEngine::list_pending() const { return store_.list_approvals("pending"); }

}  // namespace kelvane::mission
