/*
 * Turns the JSON outputs of executed steps into three forms: smaller copies for later steps,
 * evidence lines, and the text shown as a mission's result. compact_prior_results applies
 * compact_one to each entry, and artifact_summary joins the blocks that artifact_blocks returns
 * per artifact. Both recognise the kind of output by the keys it holds, tested in a fixed order,
 * so moving a rule changes the result for an output that matches several. Lookups go through get,
 * whose null for a missing key then reads as empty text, a non-list or a false value.
 */
#include "operator/step_outputs.h"
#include "contracts/skill_output_keys.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace kelvane::op {
namespace {

bool has(const Json& m, std::string_view key) { return m.contains(key); }

// Returns a copy, and null for a missing key, so a missing key and a stored null look the same to
// callers; has tells them apart.
Json get(const Json& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? Json(nullptr) : *it;
}

// Caps a list at count items: 20 key files with a count of 12 give the first 12 in order. A value
// that is not a list passes through uncut, and a missing key gives null.
Json first_items(const Json& m, std::string_view key, std::size_t count) {
  const Json value = get(m, key);
  if (!value.is_array()) return value;
  Json out = Json::array();
  for (std::size_t i = 0; i < value.size() && i < count; ++i) out.push_back(value[i]);
  return out;
}

// A key the source lacks is written as null, so the reduced output has the same set of keys
// whatever the step left out.
Json pick(const Json& m, std::initializer_list<std::string_view> keys) {
  Json out = Json::object();
  for (auto key : keys) out[std::string(key)] = get(m, key);
  return out;
}

Json without_preview(const Json& m) {
  Json out = Json::object();
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (it.key() != "payload_preview") out[it.key()] = it.value();
  }
  return out;
}

// The first matching rule returns, so specific keys are tested before general ones. An edit output
// that also has a summary is caught by its edited path and keeps its diff; were the summary rule
// first, the diff would be lost.
Json compact_one(const Json& output) {
  if (!output.is_object()) return output;
  if (has(output, "workspace_summary")) {
    Json out = pick(output, {"workspace_summary"});
    out["key_files"] = first_items(output, "key_files", 12);
    return out;
  }
  for (auto key : {"brief_markdown", "article_markdown", "scorecard_markdown", "content"}) {
    if (has(output, key)) return pick(output, {key});
  }
  for (auto key : {contracts::output_key::kAnalysisMarkdown, "file_excerpt_markdown"}) {
    if (has(output, key)) {
      Json out = pick(output, {key});
      out["files_reviewed"] = first_items(output, "files_reviewed", 8);
      out["evidence"] = first_items(output, "evidence", 8);
      return out;
    }
  }
  if (has(output, contracts::output_key::kEditedPath))
    return pick(output, {"summary", contracts::output_key::kEditedPath, "operation", "diff"});
  if (has(output, "command"))
    return pick(output, {"summary", "command", contracts::output_key::kExitCode, contracts::output_key::kStdout,
                         contracts::output_key::kStderr});
  if (has(output, "page_state")) {
    return pick(output, {"summary", "current_url", "title", "action_trace", contracts::output_key::kSnapshotText,
                         "research_summary_markdown", "verification", "confidence"});
  }
  if (has(output, "summary")) {
    Json out = pick(output, {"summary"});
    out["files_reviewed"] = first_items(output, "files_reviewed", 8);
    out["evidence"] = first_items(output, "evidence", 8);
    return out;
  }
  return without_preview(output);
}

std::string text_of(const Json& m, std::string_view key) {
  const Json v = get(m, key);
  return v.is_null() ? std::string() : value_text(v);
}

// Accepts two shapes: an object whose services list holds workers, or a plain list of lanes with
// their own counts. Both stop after 6 entries, and any other shape gives an empty string.
std::string lane_lines(const Json& lanes) {
  std::vector<std::string> lines;
  if (lanes.is_object()) {
    const Json services = get(lanes, "services");
    if (services.is_array()) {
      for (std::size_t i = 0; i < services.size() && i < 6; ++i) {
        const Json& s = services[i];
        // Sums the workers' counts, skipping those that are missing or not numbers: workers with
        // 3, 4 and no count, in a service without queued_jobs, print processed=7 queued=0.
        long long processed = 0;
        const Json workers = s.is_object() ? get(s, "workers") : Json(nullptr);
        if (workers.is_array()) {
          for (const auto& w : workers) {
            const Json p = w.is_object() ? get(w, "processed_jobs") : Json(nullptr);
            if (p.is_number()) processed += p.get<long long>();
          }
        }
        const Json queued = s.is_object() ? get(s, "queued_jobs") : Json(nullptr);
        lines.push_back(text_of(s, "service") + ": status=" + text_of(s, "status") +
                        " processed=" + std::to_string(processed) +
                        " queued=" + (queued.is_null() ? std::string("0") : value_text(queued)));
      }
    }
  } else if (lanes.is_array()) {
    for (std::size_t i = 0; i < lanes.size() && i < 6; ++i) {
      const Json& l = lanes[i];
      lines.push_back(text_of(l, "lane_id") + ": processed=" + text_of(l, "processed_jobs") +
                      " queued=" + text_of(l, "queued_jobs"));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "; ";
    out += lines[i];
  }
  return out;
}

// The blocks an artifact mapping adds to the result text.
std::vector<std::string> artifact_blocks(const Json& value) {
  if (!value.is_object()) return {value_text(value)};
  // An undone step shows what undid it, never the change as if it stood.
  if (const Json flag = get(value, "rolled_back"); flag.is_boolean() && flag.get<bool>()) {
    std::vector<std::string> blocks{"Rolled back: this step's change was undone."};
    const Json notes = get(value, "rollback_notes");
    if (notes.is_array()) {
      for (const auto& note : notes) blocks.push_back(value_text(note));
    }
    return blocks;
  }
  for (auto key : {contracts::output_key::kAnalysisMarkdown, "file_excerpt_markdown", "brief_markdown",
                   "article_markdown", "scorecard_markdown"}) {
    if (has(value, key)) return {text_of(value, key)};
  }
  if (has(value, "page_state") || has(value, contracts::output_key::kSnapshotText)) {
    std::vector<std::string> blocks;
    // The heading falls back from the summary to the URL to a fixed sentence, so even a page
    // output with neither starts with some text.
    std::string head = text_of(value, "summary");
    if (head.empty()) head = text_of(value, "current_url");
    if (head.empty()) head = "Browser step completed.";
    blocks.push_back(head);
    for (auto key : {"research_summary_markdown", "action_trace", contracts::output_key::kSnapshotText}) {
      if (json::truthy(get(value, key))) blocks.push_back(text_of(value, key));
    }
    return blocks;
  }
  if (has(value, "mission_id") && has(value, "audit_log_path")) {
    return {"Mission ID: " + text_of(value, "mission_id"), "Audit log: " + text_of(value, "audit_log_path")};
  }
  if (has(value, "lanes")) return {"Worker lanes -> " + lane_lines(get(value, "lanes"))};
  // An edit is handled here when its summary is not empty; an empty diff then adds no block.
  // Without such a summary the rules below decide.
  if (has(value, "diff") && json::truthy(get(value, "summary"))) {
    std::vector<std::string> blocks{text_of(value, "summary")};
    if (json::truthy(get(value, "diff"))) blocks.push_back(text_of(value, "diff"));
    return blocks;
  }
  if (has(value, "command")) {
    std::string head = text_of(value, "summary");
    if (head.empty()) head = text_of(value, "command");
    std::vector<std::string> blocks{head};
    for (auto key : {contracts::output_key::kStdout, contracts::output_key::kStderr}) {
      if (json::truthy(get(value, key))) blocks.push_back(text_of(value, key));
    }
    return blocks;
  }
  if (has(value, "provider") && has(value, "response_status")) {
    // A publish result: what was published and where it can be found.
    std::string block = text_of(value, "summary");
    for (auto [key, label] :
         {std::pair{contracts::output_key::kCommitSha, "Commit"}, std::pair{"content_url", "Content URL"},
          std::pair{"resource_id", "Resource ID"}, std::pair{"resource_link", "Link"}}) {
      if (json::truthy(get(value, key))) block += std::string("\n") + label + ": " + text_of(value, key);
    }
    return {block};
  }
  if (has(value, "summary")) return {text_of(value, "summary")};
  if (has(value, "trace_markdown")) return {text_of(value, "trace_markdown")};
  return {value_text(without_preview(value))};
}

}  // namespace

// Text comes back without the quotes that dumping would add around it; a null becomes the word
// null, which is why text_of tests for null first.
std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return json::dump_compact(value);
}

Json compact_prior_results(const Json& prior_results) {
  Json out = Json::object();
  if (!prior_results.is_object()) return out;
  for (auto it = prior_results.begin(); it != prior_results.end(); ++it) out[it.key()] = compact_one(it.value());
  return out;
}

std::vector<std::string> extract_evidence(const Json& output) {
  std::vector<std::string> lines;
  if (!output.is_object()) return lines;
  // Duplicates are compared with the prefix on: an evidence item file:a.cpp and a reviewed file
  // a.cpp give one line, while an evidence item a.cpp stays beside file:a.cpp.
  auto add = [&lines](std::string line) {
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
  };
  for (auto [key, prefix] : {std::pair{"evidence", ""}, std::pair{"files_reviewed", "file:"}}) {
    const Json list = get(output, key);
    if (!list.is_array()) continue;
    for (const auto& item : list) {
      if (json::truthy(item)) add(prefix + value_text(item));
    }
  }
  for (auto [key, prefix] :
       {std::pair{"artifact_path", "artifact:"}, std::pair{contracts::output_key::kEditedPath, "edited:"},
        std::pair{"command", "command:"}, std::pair{"current_url", "url:"}}) {
    const Json v = get(output, key);
    if (json::truthy(v)) add(prefix + value_text(v));
  }
  return lines;
}

// Non-empty artifacts win outright and step_results is then ignored. Otherwise the last step alone
// counts, and its output, if not null, goes before its error.
std::string artifact_summary(const Json& artifacts, const std::vector<contracts::StepExecutionResult>& step_results) {
  if (artifacts.is_object() && !artifacts.empty()) {
    std::vector<std::string> parts;
    for (auto it = artifacts.begin(); it != artifacts.end(); ++it) {
      parts.push_back("[" + it.key() + "]");
      for (auto& block : artifact_blocks(it.value())) parts.push_back(std::move(block));
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // The separator also stands between an artifact's heading and its first block: key a with
      // text x gives [a], a blank line, then x.
      if (i > 0) out += "\n\n";
      out += parts[i];
    }
    return out;
  }
  if (!step_results.empty()) {
    const auto& last = step_results.back();
    if (!last.output.is_null()) return value_text(last.output);
    return last.error.empty() ? "No output produced." : last.error;
  }
  return "No output produced.";
}

}  // namespace kelvane::op
