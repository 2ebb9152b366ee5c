/*
 * Scores a mission by matching the request's words against the term lists, then combines the hits
 * with the intent's risk, the selected skills and the settings into one verdict. The lists are
 * folded into a single table of bit masks, so one pass over the lower-cased request gathers its
 * hits in one integer. evaluate() then works in a fixed order: term hits, skill capabilities, the
 * trust check, and last confirmation and dry run, which depend on the final risk level.
 */
#include "safety/safety_guard.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "common/text.h"
#include "common/tokens.h"

namespace kelvane::safety {
namespace {

using contracts::RiskLevel;

enum : uint32_t {
  kHigh = 1u << 0,
  kMedium = 1u << 1,
  kFileEditor = 1u << 2,
  kShell = 1u << 3,
  kBrowser = 1u << 4,
};

// Every term of the guard's lists mapped to the bits of the lists it is in.
const std::unordered_map<std::string_view, uint32_t>& term_bits() {
  // Built once, on first use. OR-ing into an entry that starts at 0 keeps the bits of earlier
  // lists: "delete" ends as kHigh | kFileEditor = 1 + 4 = 5, "token" as kMedium | kBrowser = 2 +
  // 16 = 18.
  static const auto table = [] {
    std::unordered_map<std::string_view, uint32_t> t;
    for (auto k : HIGH_RISK_TERMS) t[k] |= kHigh;
    for (auto k : MEDIUM_RISK_TERMS) t[k] |= kMedium;
    for (auto k : FILE_EDITOR_RISK_TERMS) t[k] |= kFileEditor;
    for (auto k : SHELL_RISK_TERMS) t[k] |= kShell;
    for (auto k : BROWSER_RISK_TERMS) t[k] |= kBrowser;
    return t;
  }();
  return table;
}

constexpr std::string_view kWaw = "\xD9\x88";              // و
constexpr std::string_view kFa = "\xD9\x81";               // ف
constexpr std::string_view kAlefLam = "\xD8\xA7\xD9\x84";  // ال

// Calls `emit` for every token of `lowered` and its Arabic prefix variants.
// Unlike the intent resolver, the "ال" rule looks at the token itself only,
// never at the variant the "و"/"ف" rule made.
template <typename Emit>
void for_each_token(std::string_view lowered, Emit&& emit) {
  text::for_each_token_run(lowered, [&](std::string_view run) {
    const std::string_view token = text::strip_token_edges(run);
    if (token.empty()) return;
    emit(token);
    const std::size_t length = text::length(token);
    // Both prefixes are two bytes long, so kWaw.size() cuts either one. The length counts the
    // prefix: "ودمر" has 4 characters and also yields "دمر", while "وسر" has 3 and stays whole.
    if ((token.starts_with(kWaw) || token.starts_with(kFa)) && length > 3) emit(token.substr(kWaw.size()));
    if (token.starts_with(kAlefLam) && length > 4) emit(token.substr(kAlefLam.size()));
  });
}

std::string lowered_text(std::string_view text) {
  if (text::is_valid_utf8(text)) return text::to_lower(text);
  return text::to_lower(text::repair_utf8(text));
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Json SafetyDecision::to_json() const {
  Json j = Json::object();
  j["risk_level"] = to_string(risk_level);
  j["blocked"] = blocked;
  j["requires_confirmation"] = requires_confirmation;
  j["use_dry_run"] = use_dry_run;
  j["reasons"] = reasons;
  return j;
}

SafetyGuard::SafetyGuard(const contracts::OperatorSettings& settings)
    : high_risk_requires_confirmation_(settings.high_risk_requires_confirmation),
      medium_risk_dry_run_(settings.medium_risk_dry_run) {}

std::vector<std::string> SafetyGuard::tokens(std::string_view text) {
  const std::string lowered = lowered_text(text);
  std::vector<std::string> out;
  // Holds views into `lowered`, which must stay alive and unchanged while the set is in use; `out`
  // gets its own copies.
  std::unordered_set<std::string_view> seen;
  for_each_token(lowered, [&](std::string_view t) {
    if (seen.insert(t).second) out.emplace_back(t);
  });
  return out;
}

SafetyDecision SafetyGuard::evaluate(std::string_view request, const contracts::TaskIntent& intent,
                                     const contracts::RoutingDecision& routing, const SkillLookup& skill_lookup,
                                     bool confirmed, bool dry_run_requested) const {
  uint32_t bits = 0;
  const auto& table = term_bits();
  for_each_token(lowered_text(request), [&](std::string_view token) {
    if (auto it = table.find(token); it != table.end()) bits |= it->second;
  });

  SafetyDecision decision;
  decision.risk_level = intent.risk_level;
  // Takes the maximum, so a rule can never lower the risk the intent came with. The reason is
  // added even when the level is already that high.
  auto raise = [&](RiskLevel level, std::string reason) {
    decision.risk_level = std::max(decision.risk_level, level);
    decision.reasons.push_back(std::move(reason));
  };

  if (bits & kHigh) {
    // Medium terms count only while the risk is still LOW, so an intent already at MEDIUM or HIGH
    // gets no extra reason here.
    raise(RiskLevel::HIGH, "Request contains high-risk terms.");
  } else if ((bits & kMedium) && decision.risk_level == RiskLevel::LOW) {
    raise(RiskLevel::MEDIUM, "Request contains medium-risk terms.");
  }

  std::vector<std::string> selected;
  selected.reserve(routing.selected_skills.size());
  for (const auto& name : routing.selected_skills) selected.push_back(text::to_lower(name));
  // What the selected skills may do, as their definitions declare it (a
  // name is looked up as given, then in lower case, as names are compared).
  const auto any_selected = [&](contracts::SkillCapability capability) {
    return std::any_of(routing.selected_skills.begin(), routing.selected_skills.end(), [&](const std::string& name) {
      auto it = skill_lookup.find(name);
      if (it == skill_lookup.end()) it = skill_lookup.find(text::to_lower(name));
      return it != skill_lookup.end() && it->second.has_capability(capability);
    });
  };
  const bool writes_files = any_selected(contracts::SkillCapability::kWritesFiles);
  const bool runs_commands = any_selected(contracts::SkillCapability::kRunsCommands);

  // Runs after the term check, so a medium term that already raised the risk leaves nothing to do
  // here.
  if ((writes_files || runs_commands) && decision.risk_level == RiskLevel::LOW) {
    raise(RiskLevel::MEDIUM, "Execution skill selected; elevating risk to medium.");
  }
  // Needs both the capability and a matching term. "replace" alone is a medium term, but with a
  // skill that writes files it reaches HIGH here.
  if (writes_files && (bits & kFileEditor)) raise(RiskLevel::HIGH, "Potentially destructive file mutation detected.");
  if (runs_commands && (bits & kShell)) raise(RiskLevel::HIGH, "Potentially destructive shell command detected.");
  // Matched by skill name rather than by capability. "login" is in the browser list alone, so
  // without this skill it has no effect on the risk.
  if (contains(selected, "browser-executor") && (bits & kBrowser)) {
    raise(RiskLevel::HIGH, "Sensitive browser action detected.");
  }
  if (any_selected(contracts::SkillCapability::kPublishes)) {
    raise(RiskLevel::HIGH, "External publish skill selected; elevating risk to high.");
  }

  std::string untrusted;
  for (const auto& name : routing.selected_skills) {
    const auto it = skill_lookup.find(name);
    if (it == skill_lookup.end() || it->second.trusted) continue;
    if (!untrusted.empty()) untrusted += ", ";
    untrusted += name;
  }
  // Returns before the confirmation rules, so neither `confirmed` nor the settings can lift this
  // block, and the reasons about confirmation and dry run are not added.
  if (!untrusted.empty()) {
    decision.reasons.push_back("Untrusted skills blocked: " + untrusted);
    decision.blocked = true;
    decision.requires_confirmation = false;
    decision.use_dry_run = true;
    return decision;
  }

  // Stays true even when the user has confirmed; only `blocked` below changes. An unconfirmed
  // "delete" with the setting on gives true and blocked, a confirmed one gives true and not
  // blocked.
  decision.requires_confirmation = decision.risk_level == RiskLevel::HIGH && high_risk_requires_confirmation_;
  if (decision.requires_confirmation && !confirmed) {
    decision.reasons.emplace_back("High-risk action requires explicit confirmation.");
  }
  // Confirmation lifts the automatic dry run of a MEDIUM mission but not one the caller asked for.
  // A HIGH mission runs dry only on request.
  decision.use_dry_run =
      dry_run_requested || (decision.risk_level == RiskLevel::MEDIUM && medium_risk_dry_run_ && !confirmed);
  if (decision.use_dry_run) decision.reasons.emplace_back("Dry-run mode enabled.");
  decision.blocked = decision.requires_confirmation && !confirmed;
  return decision;
}

}  // namespace kelvane::safety
