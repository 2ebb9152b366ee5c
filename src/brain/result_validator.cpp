#include "brain/result_validator.h"

#include <cmath>
#include <system_error>

#include "common/text.h"
#include "contracts/skill_output_keys.h"

namespace kelvane::brain {
namespace {

namespace fs = std::filesystem;
using contracts::CompletionState;

// A key is present when it exists and its value is not empty: not null, "",
// an empty map or list, 0 or false.
bool is_empty_value(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_object() || v.is_array()) return v.empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  return false;
}

// The pointer refers into `map` and is good only while the map lives unchanged. Callers here pass
// objects.
const Json* find(const Json& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// Since 0 and false count as empty, this is the wrong test for fields where zero carries meaning;
// those use missing or a direct lookup.
bool present(const Json& map, std::string_view key) {
  const Json* v = find(map, key);
  return v != nullptr && !is_empty_value(*v);
}

// Missing or null.
bool missing(const Json& map, std::string_view key) {
  // Used for fields such as exit_code, where 0 is a real answer that present would reject.
  const Json* v = find(map, key);
  return v == nullptr || v->is_null();
}

// Missing, null, or text that is blank.
bool blank(const Json& map, std::string_view key) {
  const Json* v = find(map, key);
  if (v == nullptr || v->is_null()) return true;
  if (v->is_string()) return text::trim(v->get_ref<const std::string&>()).empty();
  return is_empty_value(*v);
}

// Strings come back without JSON quotes; other values become their JSON text, so a number can
// still be compared or shown.
std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : json::dump_compact(v); }

// A numeric reading of a field value: null and missing read 0, truth values
// 0/1, texts their number; anything unreadable reads 0.
double as_number(const Json* v) {
  if (v == nullptr || v->is_null()) return 0.0;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    try {
      std::size_t used = 0;
      const std::string s(text::trim(v->get_ref<const std::string&>()));
      const double d = std::stod(s, &used);
      // The whole trimmed text must be a number: "200" reads 200, while "200 OK" stops after three
      // characters and reads 0. std::stod throws on text without a number and on values out of
      // range, which the catch turns into 0.
      return used == s.size() ? d : 0.0;
    } catch (...) {
      return 0.0;
    }
  }
  return 0.0;
}

// The number as it appears in a note: whole values without a fraction.
std::string number_text(double d) {
  // The bound keeps the cast within long long and within the whole numbers a double holds exactly.
  // 404.0 is shown as "404" and 404.5 keeps its fraction.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
    return std::to_string(static_cast<long long>(d));
  }
  return Json(d).dump();
}

bool exists_at(const fs::path& p) {
  // With an error code, exists does not throw on a file system error and returns false, so a path
  // that cannot be checked counts as absent.
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

ValidationResult verdict(CompletionState status, std::string note) { return {status, {std::move(note)}}; }

std::optional<ValidationResult> evidence_rules(const contracts::SkillDefinition* skill, const Json& out,
                                               const std::optional<fs::path>& workspace_root) {
  const std::string status = out.contains("status") ? as_text(out["status"]) : "";
  const bool dry_run = status == "dry_run";

  if (present(out, "artifact_path") && !exists_at(fs::path(as_text(out["artifact_path"])))) {
    return verdict(CompletionState::FAILED, "Artifact path was returned, but the file does not exist on disk.");
  }
  if (out.contains("bytes_written") && as_number(find(out, "bytes_written")) <= 0) {
    return verdict(CompletionState::FAILED, "Artifact write reported zero bytes.");
  }
  if (present(out, contracts::output_key::kEditedPath)) {
    const fs::path edited(as_text(out[contracts::output_key::kEditedPath]));
    bool found = exists_at(edited);
    if (!found) {
      std::error_code ec;
      const fs::path base = workspace_root ? *workspace_root : fs::current_path(ec);
      found = exists_at(base / edited);
    }
    if (!found) {
      return verdict(CompletionState::FAILED, "Edited file was reported, but the target does not exist on disk.");
    }
    if (!present(out, "diff")) {
      const Json* changed = find(out, "changed");
      const bool unchanged = changed != nullptr && changed->is_boolean() && !changed->get<bool>();
      return verdict(unchanged ? CompletionState::PARTIALLY_FINISHED : CompletionState::FAILED,
                     "File edit returned no diff output.");
    }
  }
  if (present(out, "command")) {
    if (!missing(out, contracts::output_key::kExitCode)) {
      const double code = std::trunc(as_number(find(out, contracts::output_key::kExitCode)));
      if (code != 0) {
        return verdict(CompletionState::FAILED, "Command exited with non-zero status: " + number_text(code) + ".");
      }
    }
    if (!present(out, contracts::output_key::kStdout) && !present(out, contracts::output_key::kStderr) && !dry_run) {
      return verdict(CompletionState::PARTIALLY_FINISHED, "Command completed with no captured output.");
    }
  }
  if (present(out, "target_url")) {
    if (missing(out, "response_status")) {
      return verdict(CompletionState::FAILED, "External publish returned no HTTP status.");
    }
    const double code = as_number(find(out, "response_status"));
    if (code >= 400) {
      return verdict(CompletionState::FAILED, "External publish failed with HTTP status " + number_text(code) + ".");
    }
    if (as_number(find(out, "published_bytes")) <= 0) {
      return verdict(CompletionState::FAILED, "External publish reported zero published bytes.");
    }
  }
  const std::string provider = out.contains("provider") ? as_text(out["provider"]) : "";
  if (provider == "github") {
    if (!present(out, "repository") || !present(out, "repo_path")) {
      return verdict(CompletionState::FAILED, "GitHub publish is missing repository or repo path metadata.");
    }
    const double code = as_number(find(out, "response_status"));
    if (code >= 400) {
      return verdict(CompletionState::FAILED, "GitHub publish failed with HTTP status " + number_text(code) + ".");
    }
    if (as_number(find(out, "published_bytes")) <= 0) {
      return verdict(CompletionState::FAILED, "GitHub publish reported zero published bytes.");
    }
    if (!dry_run && !present(out, contracts::output_key::kCommitSha)) {
      return verdict(CompletionState::PARTIALLY_FINISHED, "GitHub publish completed without a commit SHA.");
    }
  }
  if (provider == "wordpress") {
    if (!present(out, "site_url") || !present(out, "resource_type")) {
      return verdict(CompletionState::FAILED, "WordPress publish is missing site or resource metadata.");
    }
    const double code = as_number(find(out, "response_status"));
    if (code >= 400) {
      return verdict(CompletionState::FAILED, "WordPress publish failed with HTTP status " + number_text(code) + ".");
    }
    if (as_number(find(out, "published_bytes")) <= 0) {
      return verdict(CompletionState::FAILED, "WordPress publish reported zero published bytes.");
    }
    if (!dry_run && !present(out, "resource_id")) {
      return verdict(CompletionState::PARTIALLY_FINISHED, "WordPress publish completed without a resource id.");
    }
  }
  if (!missing(out, "page_state") || present(out, contracts::output_key::kSnapshotText)) {
    if (blank(out, "current_url")) {
      return verdict(CompletionState::FAILED, "Browser execution returned no current URL.");
    }
    std::size_t count = 0;
    const Json* page_state = find(out, "page_state");
    if (page_state != nullptr && page_state->is_object()) {
      for (const auto& member : *page_state) {
        if (member.is_array()) count += member.size();
      }
    }
    if (count == 0 && blank(out, contracts::output_key::kSnapshotText)) {
      return verdict(CompletionState::PARTIALLY_FINISHED, "Browser execution returned no semantic page content.");
    }
  }
  if (present(out, "fanout_results")) {
    const Json& results = out["fanout_results"];
    if (!results.is_array() || results.empty()) {
      return verdict(CompletionState::FAILED, "Browser fan-out returned no child results.");
    }
    for (const auto& child : results) {
      if (!child.is_object() || !present(child, "current_url")) {
        return verdict(CompletionState::PARTIALLY_FINISHED,
                       "At least one browser fan-out child result is missing URL evidence.");
      }
    }
  }
  if (skill != nullptr && skill->metadata_flag("grounded")) {
    bool grounded = false;
    for (std::string_view key :
         {"evidence", "files_reviewed", "command", contracts::output_key::kEditedPath, "current_url"}) {
      grounded = grounded || present(out, key);
    }
    if (!grounded) {
      return verdict(CompletionState::PARTIALLY_FINISHED,
                     "Grounding evidence is missing for an analysis-oriented skill.");
    }
  }
  return std::nullopt;
}

// A boolean is accepted where a number is asked for, but not the other way round. Type names not
// listed here accept any value.
bool is_kind(const Json& value, std::string_view type) {
  if (type == "string") return value.is_string();
  if (type == "number") return value.is_number() || value.is_boolean();
  if (type == "boolean") return value.is_boolean();
  return true;
}

// Walks schema and value together and collects errors instead of stopping at the first, so
// siblings are all reported. `path` names the place, as in "$.items[2].name". With "id" declared
// as a number, the value {"id": "7"} gives "$.id must be a number." A schema that is not an object
// accepts anything.
void check_schema(const Json& schema, const Json& value, const std::string& path, std::vector<std::string>& errors) {
  if (!schema.is_object()) return;
  const std::string type =
      schema.contains("type") && schema["type"].is_string() ? schema["type"].get<std::string>() : "";
  if (type == "object") {
    // A value of the wrong shape ends this branch, because its children could not be looked up.
    if (!value.is_object()) {
      errors.push_back(path + " must be an object.");
      return;
    }
    if (const Json* required = find(schema, "required"); required != nullptr && required->is_array()) {
      for (const auto& key : *required) {
        const std::string name = as_text(key);
        // Only the key must exist here; a null value satisfies "required" and is left to the
        // property's own schema.
        if (!value.contains(name)) errors.push_back(path + "." + name + " is required.");
      }
    }
    if (const Json* properties = find(schema, "properties"); properties != nullptr && properties->is_object()) {
      for (auto it = properties->begin(); it != properties->end(); ++it) {
        // Optional properties are checked only when they are there, and keys the schema does not
        // name are ignored.
        if (value.contains(it.key())) check_schema(it.value(), value[it.key()], path + "." + it.key(), errors);
      }
    }
    return;
  }
  if (type == "array") {
    if (!value.is_array()) {
      errors.push_back(path + " must be an array.");
      return;
    }
    if (const Json* items = find(schema, "items"); items != nullptr && items->is_object()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        check_schema(*items, value[i], path + "[" + std::to_string(i) + "]", errors);
      }
    }
    return;
  }
  if ((type == "string" || type == "number" || type == "boolean") && !is_kind(value, type)) {
    errors.push_back(path + " must be a " + type + ".");
  }
  // Reached only for schemas that are neither object nor array, including those without a type. An
  // empty list sets no limit. A value can break both the type and this rule, which gives two
  // errors.
  if (const Json* options = find(schema, "enum"); options != nullptr && options->is_array() && !options->empty()) {
    bool listed = false;
    for (const auto& option : *options) listed = listed || option == value;
    if (!listed) {
      std::string joined;
      for (const auto& option : *options) {
        if (!joined.empty()) joined += ", ";
        joined += as_text(option);
      }
      errors.push_back(path + " must be one of: " + joined + ".");
    }
  }
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

Json ValidationResult::to_json() const {
  Json j = Json::object();
  j["status"] = std::string(to_string(status));
  j["notes"] = notes;
  return j;
}

// An empty result means the value fits. "$" stands for the root in the reported paths.
std::vector<std::string> ResultValidator::schema_errors(const Json& schema, const Json& value) {
  std::vector<std::string> errors;
  check_schema(schema, value, "$", errors);
  return errors;
}

// Lower-casing lets validate_step use plain substring tests. For JSON output the keys are part of
// the text as well as the values.
std::string ResultValidator::text_view(const Json& output) {
  const std::string rendered = output.is_string() ? output.get<std::string>() : json::dump_compact(output);
  return text::to_lower(text::trim(rendered));
}

ValidationResult ResultValidator::validate_step(const contracts::SkillDefinition* skill, const Json& output,
                                                std::string_view expected_output, std::string_view /*request*/,
                                                const std::optional<std::filesystem::path>& workspace_root) const {
  const bool empty = output.is_null() || (output.is_string() && output.get_ref<const std::string&>().empty()) ||
                     ((output.is_object() || output.is_array()) && output.empty());
  if (empty) return verdict(CompletionState::FAILED, "Output is empty.");

  if (output.is_object()) {
    const Json* status = find(output, "status");
    if (status != nullptr && status->is_string() && status->get_ref<const std::string&>() == "dry_run") {
      return verdict(CompletionState::FINISHED, "Dry run completed. Side effects were intentionally skipped.");
    }
    if (auto decided = evidence_rules(skill, output, workspace_root)) return *decided;
  }

  if (skill != nullptr && skill->output_schema && skill->output_schema->is_object() && !skill->output_schema->empty()) {
    std::vector<std::string> errors = schema_errors(*skill->output_schema, output);
    if (!errors.empty()) return {CompletionState::FAILED, std::move(errors)};
  }

  return text_rules(text_view(output), expected_output, /*short_is_complete=*/false);
}

ValidationResult ResultValidator::validate_answer(const std::string& answer, std::string_view expected_output) const {
  // A model's reply may rightly be one word ("HELLO"); only a blank one is
  // incomplete.
  const std::string view = text_view(Json(answer));
  if (view.empty()) return validate_step(nullptr, Json(answer), expected_output, "", std::nullopt);
  return text_rules(view, expected_output, /*short_is_complete=*/true);
}

ValidationResult ResultValidator::text_rules(const std::string& view, std::string_view expected_output,
                                             bool short_is_complete) {
  if (!short_is_complete && text::length(view) < 12) {
    return verdict(CompletionState::PARTIALLY_FINISHED, "Output is too short to be considered complete.");
  }
  if (contains(view, "error") && !contains(view, "summary")) {
    return verdict(CompletionState::FAILED, "Output appears to contain an execution error.");
  }
  ValidationResult passed{CompletionState::FINISHED, {}};
  if (contains(text::to_lower(expected_output), "validated"))
    passed.notes.push_back("Basic completeness checks passed.");
  return passed;
}

contracts::CompletionState ResultValidator::evaluate_plan(
    const contracts::ExecutionPlan& /*plan*/, const std::vector<contracts::StepExecutionResult>& step_results) const {
  // A plan that produced no results did not do its work.
  if (step_results.empty()) return CompletionState::FAILED;
  return contracts::merged_step_status(step_results);
}

}  // namespace kelvane::brain
