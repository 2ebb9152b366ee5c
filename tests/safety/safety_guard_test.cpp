/*
 * Checks how SafetyGuard turns a request, an intent risk, the routed skills and the confirmed and
 * dry-run flags into a risk level, a set of outcome flags and an ordered list of reasons. Small
 * builders make the inputs, a table runs the main rules through one guard, and separate tests
 * cover untrusted skills, policy switches, tokenising, JSON output and declared capabilities. Each
 * test builds its own guard or decision, so no state passes between them and they can run in any
 * order.
 */
#include "safety/safety_guard.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kelvane::safety {
namespace {

using contracts::RiskLevel;
using contracts::RoutingDecision;
using contracts::SkillDefinition;
using contracts::TaskIntent;

// The table's expectations rest on these defaults: unconfirmed high risk is blocked, and
// unconfirmed medium risk becomes a dry run. Changing a default in OperatorSettings can therefore
// fail rows here.
contracts::OperatorSettings default_settings() { return contracts::OperatorSettings{}; }

// Sets only the starting risk, which evaluate may raise: a LOW intent with "run the report" ends
// as MEDIUM.
TaskIntent intent_with(RiskLevel risk) {
  TaskIntent intent;
  intent.risk_level = risk;
  return intent;
}

RoutingDecision routed(std::vector<std::string> selected) {
  RoutingDecision routing;
  // The mode has to be chosen before the move below, because a moved-from vector has no guaranteed
  // contents. Several names still give "single_skill".
  routing.mode = selected.empty() ? "reasoning_only" : "single_skill";
  routing.selected_skills = std::move(selected);
  return routing;
}

// Entries are written as brace lists, so field order matters. Leaving out the third value, as in
// {"ext-b", false}, declares no capabilities.
struct LookupEntry {
  const char* name;
  bool trusted;
  const char* capabilities = "";  // as the front matter declares them
};

SkillLookup lookup_of(std::initializer_list<LookupEntry> skills) {
  SkillLookup lookup;
  for (const auto& entry : skills) {
    SkillDefinition d;
    d.name = entry.name;
    d.trusted = entry.trusted;
    // The key is written for every entry, so a skill without capabilities carries an empty string
    // rather than no key.
    d.metadata["capabilities"] = entry.capabilities;
    lookup.emplace(entry.name, d);
  }
  return lookup;
}

TEST(SafetyGuard, EvaluationTable) {
  // Rows are filled by position. The bools sit next to each other, so swapping two compiles
  // without complaint: confirmed and dry_run are inputs, while the three after risk are expected
  // results.
  struct Case {
    // Printed when an expectation fails, as the only clue to which row broke.
    const char* name;
    const char* request;
    RiskLevel intent_risk;
    std::vector<std::string> selected;
    bool confirmed;
    bool dry_run;
    RiskLevel risk;
    bool blocked;
    // Stays true for high risk even once confirmed is true; confirmation clears blocked, not this
    // flag.
    bool requires_confirmation;
    // Expected result, separate from the dry_run input. Unconfirmed medium risk sets it although
    // dry_run is false, while a blocked high-risk row leaves it false.
    bool use_dry_run;
    // Compared whole, so wording and order both count. A term reason appears only if it raised the
    // risk: "run the report" with a MEDIUM intent lists just the dry-run reason.
    std::vector<std::string> reasons;
  } cases[] = {
      {"format is a high-risk term",
       "format the table as markdown",
       RiskLevel::LOW,
       {},
       false,
       false,
       RiskLevel::HIGH,
       true,
       true,
       false,
       {"Request contains high-risk terms.", "High-risk action requires explicit confirmation."}},
      {"confirmed dry run of a high-risk mission",
       "format the table as markdown",
       RiskLevel::LOW,
       {},
       true,
       true,
       RiskLevel::HIGH,
       false,
       true,
       true,
       {"Request contains high-risk terms.", "Dry-run mode enabled."}},
      {"confirmed high risk runs for real",
       "format the table as markdown",
       RiskLevel::LOW,
       {},
       true,
       false,
       RiskLevel::HIGH,
       false,
       true,
       false,
       {"Request contains high-risk terms."}},
      {"waw prefix yields a high-risk token",
       "وامسح الملف",
       RiskLevel::LOW,
       {},
       false,
       false,
       RiskLevel::HIGH,
       true,
       true,
       false,
       {"Request contains high-risk terms.", "High-risk action requires explicit confirmation."}},
      {"file-editor lifts low to medium and dry-runs",
       "summarise notes.md",
       RiskLevel::LOW,
       {"file-editor"},
       false,
       false,
       RiskLevel::MEDIUM,
       false,
       false,
       true,
       {"Execution skill selected; elevating risk to medium.", "Dry-run mode enabled."}},
      {"confirmed medium risk runs for real",
       "summarise notes.md",
       RiskLevel::LOW,
       {"file-editor"},
       true,
       false,
       RiskLevel::MEDIUM,
       false,
       false,
       false,
       {"Execution skill selected; elevating risk to medium."}},
      {"medium terms only lift a low risk",
       "run the report",
       RiskLevel::MEDIUM,
       {},
       false,
       false,
       RiskLevel::MEDIUM,
       false,
       false,
       true,
       {"Dry-run mode enabled."}},
      {"medium terms",
       "run the report",
       RiskLevel::LOW,
       {},
       false,
       false,
       RiskLevel::MEDIUM,
       false,
       false,
       true,
       {"Request contains medium-risk terms.", "Dry-run mode enabled."}},
      {"destructive file words",
       "replace the header in notes.md",
       RiskLevel::LOW,
       {"File-Editor"},
       false,
       false,
       RiskLevel::HIGH,
       true,
       true,
       false,
       {"Request contains medium-risk terms.", "Potentially destructive file mutation detected.",
        "High-risk action requires explicit confirmation."}},
      {"sensitive browser words",
       "open the login page",
       RiskLevel::LOW,
       {"browser-executor"},
       false,
       false,
       RiskLevel::HIGH,
       true,
       true,
       false,
       {"Sensitive browser action detected.", "High-risk action requires explicit confirmation."}},
      {"wordpress publisher is high risk; confirmed it runs",
       "share the article",
       RiskLevel::LOW,
       {"wordpress-publisher"},
       true,
       false,
       RiskLevel::HIGH,
       false,
       true,
       false,
       {"External publish skill selected; elevating risk to high."}},
      {"risk word inside a fenced block counts",
       "look at this\n```\nrm -rf build\n```",
       RiskLevel::LOW,
       {},
       false,
       false,
       RiskLevel::HIGH,
       true,
       true,
       false,
       {"Request contains high-risk terms.", "High-risk action requires explicit confirmation."}},
      {"token edges are stripped",
       "--delete-- it",
       RiskLevel::LOW,
       {},
       false,
       false,
       RiskLevel::HIGH,
       true,
       true,
       false,
       {"Request contains high-risk terms.", "High-risk action requires explicit confirmation."}},
      {"a term inside a longer token does not count",
       "reformat nothing; prune runs",
       RiskLevel::LOW,
       {},
       false,
       false,
       RiskLevel::LOW,
       false,
       false,
       false,
       {}},
  };
  const SafetyGuard guard(default_settings());
  // Keys are lower case, yet the row that selects "File-Editor" still expects the file mutation
  // rule to fire, so matching must ignore case. browser-executor declares no capabilities, and its
  // row expects the browser rule all the same.
  const SkillLookup lookup = lookup_of(
      {{"file-editor", true, "writes_files"}, {"browser-executor", true}, {"wordpress-publisher", true, "publishes"}});
  for (const auto& c : cases) {
    const auto d =
        guard.evaluate(c.request, intent_with(c.intent_risk), routed(c.selected), lookup, c.confirmed, c.dry_run);
    // EXPECT rather than ASSERT lets one run report every mismatch in a row and still go on to the
    // next rows.
    EXPECT_EQ(d.risk_level, c.risk) << c.name;
    EXPECT_EQ(d.blocked, c.blocked) << c.name;
    EXPECT_EQ(d.requires_confirmation, c.requires_confirmation) << c.name;
    EXPECT_EQ(d.use_dry_run, c.use_dry_run) << c.name;
    EXPECT_EQ(d.reasons, c.reasons) << c.name;
  }
}

TEST(SafetyGuard, UntrustedSkillsBlockEvenWhenConfirmed) {
  const SafetyGuard guard(default_settings());
  const SkillLookup lookup = lookup_of({{"ext-b", false}, {"file-reader", true}, {"ext-a", false}});
  // Confirmed is true and dry run false, so neither flag can explain the block or the forced dry
  // run below.
  const auto d = guard.evaluate("read the notes", intent_with(RiskLevel::LOW),
                                routed({"ext-b", "file-reader", "missing-skill", "ext-a"}), lookup, true, false);
  EXPECT_TRUE(d.blocked);
  EXPECT_FALSE(d.requires_confirmation);
  EXPECT_TRUE(d.use_dry_run);
  // Names keep selection order, ext-b before ext-a. The trusted file-reader and the unknown
  // missing-skill are not listed, and no dry-run reason is added although use_dry_run is set.
  EXPECT_EQ(d.reasons, std::vector<std::string>{"Untrusted skills blocked: ext-b, ext-a"});
}

TEST(SafetyGuard, PolicySwitchesOff) {
  auto settings = default_settings();
  // With this off, "delete the cache" is still rated by its terms and keeps that reason, but is
  // neither blocked nor marked for confirmation.
  settings.high_risk_requires_confirmation = false;
  settings.medium_risk_dry_run = false;
  const SafetyGuard guard(settings);
  const auto high = guard.evaluate("delete the cache", intent_with(RiskLevel::LOW), routed({}), {});
  EXPECT_FALSE(high.blocked);
  EXPECT_FALSE(high.requires_confirmation);
  EXPECT_EQ(high.reasons, std::vector<std::string>{"Request contains high-risk terms."});
  const auto medium = guard.evaluate("run it", intent_with(RiskLevel::LOW), routed({}), {});
  EXPECT_FALSE(medium.use_dry_run);
}

TEST(SafetyGuard, TokensAndArabicVariants) {
  // "ال" is tested on the token itself only, never on the "و" variant.
  EXPECT_EQ(SafetyGuard::tokens("والملف"), (std::vector<std::string>{"والملف", "الملف"}));
  EXPECT_EQ(SafetyGuard::tokens("الملفات"), (std::vector<std::string>{"الملفات", "ملفات"}));
  // Shows lower-casing, edge stripping and removal of duplicates in one input: "Run_" becomes
  // "run", so the last word adds nothing, while the slash inside "src/app" survives.
  EXPECT_EQ(SafetyGuard::tokens("Run_ /src/app/ -x- run"), (std::vector<std::string>{"run", "src/app", "x"}));
  // Undecodable bytes never stop the scan.
  EXPECT_EQ(SafetyGuard::tokens("de\xFFlete rm"), (std::vector<std::string>{"de", "lete", "rm"}));
}

TEST(SafetyGuard, JsonForm) {
  SafetyDecision d;
  d.risk_level = RiskLevel::MEDIUM;
  d.use_dry_run = true;
  d.reasons = {"Dry-run mode enabled."};
  // Compares the dumped text, so key order is part of the contract, as are the false defaults of
  // the two flags not set above.
  EXPECT_EQ(
      d.to_json().dump(),
      R"({"risk_level":"medium","blocked":false,"requires_confirmation":false,"use_dry_run":true,"reasons":["Dry-run mode enabled."]})");
}

// The rules follow what a skill declares, whatever its name.
TEST(SafetyGuard, DeclaredCapabilitiesDecideTheExecutionRules) {
  const SafetyGuard guard(default_settings());
  const SkillLookup lookup =
      lookup_of({{"deploy-tool", true, "runs_commands"}, {"site-sync", true, "publishes"}, {"shell-executor", true}});
  const auto runs = guard.evaluate("rm the old build", intent_with(RiskLevel::LOW), routed({"deploy-tool"}), lookup);
  // Searches for one reason instead of comparing the list, since "rm" can also add a term reason.
  EXPECT_NE(std::find(runs.reasons.begin(), runs.reasons.end(), "Potentially destructive shell command detected."),
            runs.reasons.end());
  const auto sends = guard.evaluate("share it", intent_with(RiskLevel::LOW), routed({"site-sync"}), lookup);
  EXPECT_EQ(sends.risk_level, RiskLevel::HIGH);
  // A name alone declares nothing.
  const auto named = guard.evaluate("list it", intent_with(RiskLevel::LOW), routed({"shell-executor"}), lookup);
  // Shares its lookup with the two calls above, so the missing capabilities are what keep this
  // skill from raising the risk.
  EXPECT_EQ(named.risk_level, RiskLevel::LOW);
}

}  // namespace
}  // namespace kelvane::safety
