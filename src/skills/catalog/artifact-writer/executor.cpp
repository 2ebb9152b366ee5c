#include "skills/catalog/artifact-writer/executor.h"

#include <array>
#include <filesystem>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/text.h"
#include "contracts/skill_output_keys.h"
#include "skills/catalog/workspace_skill_text.h"
#include "skills/skill_execution_context.h"
#include "tools/path_text.h"
#include "tools/workspace_tools.h"

namespace kelvane::skills::catalog {
namespace {

constexpr std::array<std::string_view, 8> kContentKeys = {"workspace_summary",
                                                          contracts::output_key::kAnalysisMarkdown,
                                                          "file_excerpt_markdown",
                                                          "brief_markdown",
                                                          "article_markdown",
                                                          "scorecard_markdown",
                                                          "summary",
                                                          "content"};
constexpr int kMaxTries = 99;

// The text a prior result contributes to the report.
std::string result_text(const Json& result) {
  if (result.is_string()) return result.get<std::string>();
  if (!result.is_object()) return result.dump();
  for (const auto key : kContentKeys) {
    const auto it = result.find(std::string(key));
    // A null counts as absent and the search goes on, but an empty string is accepted and ends it.
    if (it == result.end() || it->is_null()) continue;
    return it->is_string() ? it->get<std::string>() : it->dump();
  }
  // Works on a copy, so the caller's result keeps its "payload_preview"; only the printed JSON
  // omits it.
  Json rest = result;
  rest.erase("payload_preview");
  return json::dump_compact(rest);
}

}  // namespace

std::string ArtifactWriterSkill::slug(std::string_view objective) {
  const std::string lowered = text::to_lower(objective);
  std::string out;
  // A hyphen is held back until another letter or digit follows, so runs of other characters
  // collapse to one and none lands at either end: "Fix: the README!" becomes "fix-the-readme".
  bool pending_hyphen = false;
  for (const char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pending_hyphen && !out.empty()) out += '-';
      pending_hyphen = false;
      out += c;
    } else {
      pending_hyphen = true;
    }
  }
  // Bytes outside ASCII count as separators, so an objective written wholly in Arabic leaves
  // nothing. The hash of the original text then gives a repeatable name of 9 + 8 = 17 characters.
  if (out.empty()) out = "artifact-" + crypto::sha1_hex(objective).substr(0, 8);
  // Only ASCII is left at this point, so cutting by bytes cannot split a character.
  if (out.size() > 80) out.resize(80);
  return out;
}

Json ArtifactWriterSkill::execute(const Json& payload, const SkillExecutionContext& context) const {
  const std::string objective = payload_text(payload, "objective");
  std::vector<std::string> lines = {"# KELVANE Artifact", "", "Objective: " + objective, ""};
  bool added = false;
  if (payload.is_object() && payload.contains("prior_results") && payload["prior_results"].is_object()) {
    for (const auto& [skill, result] : payload["prior_results"].items()) {
      lines.push_back("## " + skill);
      lines.push_back(result_text(result));
      lines.push_back("");
      added = true;
    }
  }
  if (!added) lines.push_back(payload_text(payload, "request"));
  // The heading lines keep the content from ever being blank, so the
  // "No usable content" refusal has no case to catch here.
  const std::string content = std::string(text::trim(join(lines, "\n"))) + "\n";

  const tools::WorkspaceTools workspace(context.settings);
  const std::string stem = slug(objective);
  // Tries "x.md", then "x-2.md" up to "x-99.md". A taken name shows itself by the AlreadyExists
  // thrown from the write; other errors leave the loop and reach the caller.
  for (int n = 1; n <= kMaxTries; ++n) {
    const std::string name = n == 1 ? stem + ".md" : stem + "-" + std::to_string(n) + ".md";
    std::string path;
    try {
      path = workspace.write_artifact(name, content);
    } catch (const AlreadyExists&) {
      continue;
    }
    return Json{{"status", "completed"},
                {"artifact_path", path},
                {"bytes_written", static_cast<long long>(std::filesystem::file_size(tools::path_from_text(path)))},
                {"artifact_preview", std::string(text::cut(content, 500))}};
  }
  throw AlreadyExists("Unable to allocate a unique artifact filename.");
}

std::shared_ptr<const skills::SkillExecutor> make_artifact_writer_executor() {
  return std::make_shared<const ArtifactWriterSkill>();
}

}  // namespace kelvane::skills::catalog
