// The output schemas of the built-in catalog accept what each executor
// returns (real runs, own dry runs, and the runtime's dry-run preview), and
// reject outputs that miss what every result carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "skills/skill_registry.h"

namespace kelvane::skills {
namespace {

// The schema subset results are validated with: type, required,
// properties, items and enum.
void check(const Json& schema, const Json& value, const std::string& path, std::vector<std::string>& errors) {
  // Mismatches are collected and not thrown, so one pass reports them all, each with a path such
  // as $.items[0].name that grows with every level. A schema without a type enters none of the
  // type branches and is held only to its enum, if it has one.
  const std::string type = schema.value("type", "");
  if (type == "object") {
    if (!value.is_object()) {
      errors.push_back(path + " must be an object.");
      // Stopping here keeps a value of the wrong kind to a single error, where going on would also
      // report its required keys as missing.
      return;
    }
    // Only presence counts here, so a key holding null satisfies the rule; the type of its value
    // is left to the properties loop below.
    for (const auto& key : schema.value("required", Json::array())) {
      if (!value.contains(key.get<std::string>()))
        errors.push_back(path + "." + key.get<std::string>() + " is required.");
    }
    // value() returns a temporary and items() only refers to it, so the object needs a name that
    // keeps it alive throughout the loop.
    const Json properties = schema.value("properties", Json::object());
    for (const auto& [key, sub] : properties.items()) {
      // Properties are optional unless listed as required, so an absent one is skipped. Keys in
      // the value that the schema does not mention are not reported, which lets a result carry
      // extra fields.
      if (value.contains(key)) check(sub, value.at(key), path + "." + key, errors);
    }
    // Objects and arrays return before the enum test, so an enum on either of them has no effect
    // here.
    return;
  }
  if (type == "array") {
    if (!value.is_array()) {
      errors.push_back(path + " must be an array.");
      return;
    }
    // One schema applies to every element, and an empty array passes whatever that schema says.
    if (schema.contains("items")) {
      for (std::size_t i = 0; i < value.size(); ++i)
        check(schema["items"], value[i], path + "[" + std::to_string(i) + "]", errors);
    }
    return;
  }
  if (type == "string" && !value.is_string()) errors.push_back(path + " must be a string.");
  // A boolean is accepted where a number is asked for, but not the other way round. A type word
  // that this function does not compare against, such as "integer", checks nothing.
  if (type == "number" && !value.is_number() && !value.is_boolean()) errors.push_back(path + " must be a number.");
  if (type == "boolean" && !value.is_boolean()) errors.push_back(path + " must be a boolean.");
  const Json options = schema.value("enum", Json::array());
  // An empty enum is treated like a missing one; otherwise it would reject every value.
  if (!options.empty() && std::find(options.begin(), options.end(), value) == options.end()) {
    errors.push_back(path + " must be one of the listed values.");
  }
}

std::vector<std::string> errors_of(const Json& schema, const Json& value) {
  std::vector<std::string> errors;
  // The "$" stands for the whole value and starts each path, which is why the expected messages
  // below begin with it.
  check(schema, value, "$", errors);
  return errors;
}

const Json kEvidence = Json::array({"line one", "line two"});

// Results as the executors build them, keyed by skill.
std::map<std::string, std::vector<Json>> executor_results() {
  // Shared by both browser results. As the lists are empty, their item schemas are not exercised
  // by it.
  const Json page_state = {{"headings", Json::array()},
                           {"buttons", Json::array()},
                           {"inputs", Json::array()},
                           {"links", Json::array()},
                           {"text", Json::array()}};
  // Each skill maps to one or more variants that differ in which keys they carry, and every
  // variant has to pass. A key missing from one of them can therefore not be required by the
  // schema: the shell dry run has no exit_code, the file-editor dry run has content_preview in
  // place of rollback, and the GitHub dry run lacks provider and commit_sha. The rollback of a
  // newly created file has a null previous_content, so the schema must allow null there as well as
  // text.
  return {
      {"file-reader",
       {{{"status", "completed"},
         {"summary", "s"},
         {"file_excerpt_markdown", "## a.md:1-2"},
         {"files_reviewed", {"a.md"}},
         {"evidence", kEvidence}}}},
      {"file-editor",
       {{{"status", "completed"},
         {"summary", "s"},
         {"edited_path", "a.md"},
         {"operation", "append"},
         {"changed", true},
         {"created", false},
         {"diff", "--- a"},
         {"bytes_written", 12},
         {"rollback", {{"path", "a.md"}, {"existed_before", true}, {"previous_content", "x"}}},
         {"evidence", kEvidence}},
        {{"status", "dry_run"},
         {"summary", "s"},
         {"edited_path", "b.md"},
         {"operation", "create"},
         {"changed", true},
         {"created", true},
         {"diff", ""},
         {"bytes_written", 3},
         {"content_preview", "abc"},
         {"evidence", kEvidence}},
        {{"status", "completed"},
         {"summary", "s"},
         {"edited_path", "new.md"},
         {"operation", "create"},
         {"changed", true},
         {"created", true},
         {"diff", "+x"},
         {"bytes_written", 1},
         {"rollback", {{"path", "new.md"}, {"existed_before", false}, {"previous_content", nullptr}}},
         {"evidence", kEvidence}}}},
      {"codebase-analyzer",
       {{{"status", "partial"},
         {"summary", "s"},
         {"analysis_markdown", "# Objective"},
         {"files_reviewed", Json::array()},
         {"evidence", Json::array()},
         {"search_terms", {"router"}}}}},
      {"workspace-inspector",
       {{{"status", "completed"},
         {"workspace_summary", "Workspace root: /w"},
         {"tree", {"a.md", "src/"}},
         {"key_files", {"a.md"}},
         {"files_reviewed", {"a.md"}},
         {"evidence", {"workspace:a.md"}}}}},
      {"artifact-writer",
       {{{"status", "completed"},
         {"artifact_path", "/w/.kelvane_artifacts/x.md"},
         {"bytes_written", 40},
         {"artifact_preview", "# KELVANE Artifact"}}}},
      {"system-inspector",
       {{{"status", "completed"},
         {"summary", "s"},
         {"facts",
          {{"hostname", "h"},
           {"platform", "Linux"},
           {"platform_release", "6.1"},
           {"platform_label", "Linux 6.1"},
           {"username", "u"},
           {"machine", "x86_64"},
           {"architecture", "64bit"},
           {"processor", "x86_64"},
           {"cpu_count_logical", 8},
           {"memory", {{"total_human", "16 GiB"}, {"available_human", "8 GiB"}}},
           {"disk", {{"free_human", "1 GiB"}, {"path", "/"}}},
           {"workspace_root", "/w"},
           {"cwd", "/w"},
           {"network", {{"ip_addresses", {"10.0.0.2"}}}}}},
         {"analysis_markdown", "# Objective"},
         {"evidence", kEvidence}}}},
      {"shell-executor",
       {{{"status", "completed"},
         {"summary", "s"},
         {"command", "git status"},
         {"stdout", "ok"},
         {"stderr", ""},
         {"exit_code", 1},
         {"duration_ms", 12},
         {"evidence", kEvidence}},
        {{"status", "dry_run"},
         {"summary", "s"},
         {"command", "git status"},
         {"stdout", ""},
         {"stderr", ""},
         {"duration_ms", 0},
         {"evidence", kEvidence}}}},
      {"browser-executor",
       {{{"status", "completed"},
         {"summary", "s"},
         {"current_url", "https://example.com/"},
         {"title", "Example"},
         {"session_isolated", true},
         {"browser_path", "/usr/bin/chromium"},
         {"action_results", Json::array({Json{{"type", "navigate"}, {"ok", true}}})},
         {"action_trace", "1. navigate"},
         {"page_state", page_state},
         {"snapshot_text", "heading Example"},
         {"evidence", kEvidence}},
        {{"status", "dry_run"},
         {"summary", "s"},
         {"current_url", "about:blank"},
         {"title", ""},
         {"action_results", Json::array({Json{{"type", "snapshot"}}})},
         {"page_state", page_state},
         {"snapshot_text", "Dry-run only. No browser session was launched."},
         {"session_isolated", true},
         {"evidence", {"planned_actions:1"}}}}},
      {"github-publisher",
       {{{"status", "completed"},
         {"provider", "github"},
         {"repository", "o/r"},
         {"repo_path", "missions/x.md"},
         {"branch", "main"},
         {"commit_sha", "abc"},
         {"content_url", ""},
         {"response_status", 200},
         {"published_bytes", 10},
         {"summary", "s"},
         {"evidence", kEvidence}},
        {{"status", "dry_run"},
         {"repository", "resolved-from-env-or-soul"},
         {"repo_path", "missions/kelvane-mission.md"},
         {"branch", "main"},
         {"response_status", 200},
         {"published_bytes", 10},
         {"summary", "s"},
         {"evidence", kEvidence}}}},
      {"wordpress-publisher",
       {{{"status", "completed"},
         {"provider", "wordpress"},
         {"site_url", "https://blog"},
         {"resource_type", "posts"},
         {"resource_id", "7"},
         {"resource_status", "publish"},
         {"resource_link", ""},
         {"response_status", 200},
         {"published_bytes", 10},
         {"summary", "s"},
         {"evidence", kEvidence}},
        {{"status", "dry_run"},
         {"site_url", "resolved-from-env-or-soul"},
         {"resource_type", "posts"},
         {"resource_id", ""},
         {"resource_status", "publish"},
         {"response_status", 200},
         {"published_bytes", 10},
         {"summary", "s"},
         {"evidence", kEvidence}}}},
      {"research-brief",
       {{{"status", "completed"}, {"brief_markdown", "## Findings"}, {"key_questions", {"q1", "q2"}}}}},
      {"seo-article-writer", {{{"status", "completed"}, {"article_markdown", "# Title"}, {"publish_ready", true}}}},
      {"affiliate-offer-analyzer",
       {{{"status", "completed"}, {"scorecard_markdown", "Recommendation: Go"}, {"recommendation", "go"}}}},
  };
}

// Loads the skill catalog from the build directory into a new registry for each test, so the
// schemas checked are the ones found there and no state passes between tests.
class CatalogSchemas : public ::testing::Test {
 protected:
  void SetUp() override {
    contracts::OperatorSettings settings;
    settings.bundled_skills_root = std::filesystem::path(KELVANE_BIN_DIR) / "skills_catalog";
    registry_ = std::make_unique<SkillRegistry>(settings);
    // The catalog is read before any lookup, since the tests ask for skills by name straight away.
    registry_->refresh();
  }
  Json output_schema(const std::string& name) const {
    const auto skill = registry_->get(name);
    // Throwing matters because an empty schema would accept any value in check(), and the test
    // would pass without having compared anything. The framework reports the exception as a
    // failure that names the skill.
    if (!skill || !skill->output_schema) throw std::runtime_error("no output schema for " + name);
    // Returned by value, because the skill it is read from is local to this function.
    return *skill->output_schema;
  }
  std::unique_ptr<SkillRegistry> registry_;
};

TEST_F(CatalogSchemas, AcceptWhatTheExecutorsReturn) {
  const auto results = executor_results();
  // This counts the rows of the table above, so adding or removing a row means changing the number
  // too.
  EXPECT_EQ(results.size(), 13u);  // every skill with a schema.json
  for (const auto& [name, outputs] : results) {
    const Json schema = output_schema(name);
    for (const auto& output : outputs) {
      const auto errors = errors_of(schema, output);
      // The streamed part is evaluated only when the expectation fails, so front() is not called
      // on an empty list.
      EXPECT_TRUE(errors.empty()) << name << " " << output.at("status") << ": " << errors.front();
    }
    // The runtime answers a dry run itself for skills that do not declare
    // their own dry-run branch.
    if (!registry_->get(name)->metadata_flag("dry_run_executor")) {
      // These four keys are all the preview offers, so the schema of a skill without the flag can
      // require nothing beyond them.
      const Json preview = {{"status", "dry_run"},
                            {"skill", name},
                            {"summary", "Dry run for " + name + "."},
                            {"payload_preview", Json::object()}};
      const auto errors = errors_of(schema, preview);
      EXPECT_TRUE(errors.empty()) << name << " preview: " << errors.front();
    }
  }
}

TEST_F(CatalogSchemas, RejectBrokenOutputs) {
  // Only the first error is compared, since this output may lack several required keys. Errors
  // follow the order of the schema's required list, so edited_path has to be the first missing key
  // in it.
  EXPECT_EQ(errors_of(output_schema("file-editor"), Json{{"status", "completed"}, {"summary", "s"}}).front(),
            "$.edited_path is required.");
  // The whole list is compared here, so the bad status must be the only error. That also fixes
  // brief_markdown and key_questions as optional, for their absence would otherwise add messages.
  EXPECT_EQ(errors_of(output_schema("research-brief"), Json{{"status", "done"}}),
            std::vector<std::string>{"$.status must be one of the listed values."});
  // A bare string in place of a list gives one error, because the array branch returns before it
  // looks at any items.
  EXPECT_EQ(errors_of(output_schema("file-reader"), Json{{"status", "completed"}, {"files_reviewed", "a.md"}}),
            std::vector<std::string>{"$.files_reviewed must be an array."});
  // The recommendation may be left out, but once present it is held to its enum. The absent
  // scorecard_markdown must cause no error.
  EXPECT_EQ(
      errors_of(output_schema("affiliate-offer-analyzer"), Json{{"status", "completed"}, {"recommendation", "maybe"}}),
      std::vector<std::string>{"$.recommendation must be one of the listed values."});
}

// The built-in skills declare what the risk rules, the lanes and the publish
// checks treat apart.
TEST_F(CatalogSchemas, DeclareTheirCapabilities) {
  using contracts::SkillCapability;
  // Each list must be in alphabetical order, as it is compared with a sorted one. A skill that
  // declares two capabilities would have to appear in both rows.
  const std::map<SkillCapability, std::vector<std::string>> expected = {
      {SkillCapability::kWritesFiles, {"file-editor"}},
      {SkillCapability::kRunsCommands, {"shell-executor"}},
      {SkillCapability::kPublishes, {"external-publisher", "github-publisher", "wordpress-publisher"}},
      {SkillCapability::kUsesModel, {"affiliate-offer-analyzer", "research-brief", "seo-article-writer"}},
  };
  // The whole registry is scanned for each capability, so the test fails both when a listed skill
  // loses its declaration and when an unlisted skill gains one.
  for (const auto& [capability, names] : expected) {
    std::vector<std::string> declared;
    for (const auto& skill : registry_->list()) {
      if (skill.has_capability(capability)) declared.push_back(skill.name);
    }
    // Sorting makes the comparison independent of the order in which the registry lists its
    // skills.
    std::sort(declared.begin(), declared.end());
    EXPECT_EQ(declared, names) << to_string(capability);
  }
}

}  // namespace
}  // namespace kelvane::skills
