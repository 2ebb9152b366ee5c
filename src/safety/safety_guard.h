// SafetyGuard: decides, before anything runs, how risky a mission is and
// whether it may run, must run as a dry run, or waits for the user's
// explicit confirmation. Holds only its settings; evaluate() is const and
// safe to call from several threads at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "contracts/brain_contracts.h"
#include "contracts/operator_settings.h"
#include "contracts/skill_records.h"

namespace kelvane::safety {

// The guard's verdict on one mission.
struct SafetyDecision {
  contracts::RiskLevel risk_level = contracts::RiskLevel::LOW;  // final risk of the mission
  bool blocked = false;                                         // the mission must not run
  bool requires_confirmation = false;                           // the risk calls for the user's explicit confirmation
  bool use_dry_run = false;                                     // every step runs as a dry run
  std::vector<std::string> reasons;                             // in the order they arose

  // {risk_level, blocked, requires_confirmation, use_dry_run, reasons}.
  Json to_json() const;
};

// Skill name → its loaded definition.
using SkillLookup = std::map<std::string, contracts::SkillDefinition, std::less<>>;

inline constexpr std::string_view HIGH_RISK_TERMS[] = {
    "rm",      "buy",      "del",      "pay",       "drop", "wipe", "delete", "format", "remove",
    "destroy", "shutdown", "transfer", "overwrite", "دمر",  "احذف", "ادفع",   "امسح"};

inline constexpr std::string_view MEDIUM_RISK_TERMS[] = {
    "run",    "patch",   "shell",   "token",   "write",   "append",  "create",   "deploy",     "modify",
    "secret", "account", "command", "execute", "publish", "replace", "terminal", "credential", "سر",
    "اضف",    "بدل",     "حدث",     "شغل",     "نفذ",     "اكتب",    "انشر",     "توكن",       "حساب"};

inline constexpr std::string_view FILE_EDITOR_RISK_TERMS[] = {"drop", "delete", "remove", "replace", "overwrite"};
inline constexpr std::string_view SHELL_RISK_TERMS[] = {"rm", "del", "format", "shutdown"};
inline constexpr std::string_view BROWSER_RISK_TERMS[] = {"buy",     "pay",      "login",    "token",    "signin",
                                                          "account", "checkout", "password", "purchase", "credential"};

class SafetyGuard {
 public:
  // Reads high_risk_requires_confirmation and medium_risk_dry_run.
  explicit SafetyGuard(const contracts::OperatorSettings& settings);

  // Judges `request` (the full text as the operator received it, code blocks
  // and runtime context included), starting from the intent's risk and the
  // skills `routing` selected (after the operator's reordering). A selected
  // skill found in `skill_lookup` and not trusted blocks the mission; the
  // capabilities its definition there declares (writes files, runs
  // commands, publishes) raise the risk. Text
  // that is not valid UTF-8 is read with undecodable bytes replaced. Never
  // throws.
  SafetyDecision evaluate(std::string_view request, const contracts::TaskIntent& intent,
                          const contracts::RoutingDecision& routing, const SkillLookup& skill_lookup,
                          bool confirmed = false, bool dry_run_requested = false) const;

  // The guard's token set of a text (lower-cased runs of word characters,
  // "/" and "-", stripped of "_", "-" and "/" at both ends, with the Arabic
  // "و"/"ف" and "ال" variants), in first-seen order without repeats.
  static std::vector<std::string> tokens(std::string_view text);

 private:
  bool high_risk_requires_confirmation_;
  bool medium_risk_dry_run_;
};

}  // namespace kelvane::safety
