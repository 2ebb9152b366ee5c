#include "skills/catalog/file-reader/executor.h"

#include <algorithm>
#include <array>

#include "common/errors.h"
#include "common/text.h"
#include "skills/catalog/workspace_skill_text.h"
#include "skills/skill_execution_context.h"
#include "tools/workspace_tools.h"

namespace kelvane::skills::catalog {
namespace {

constexpr std::array<std::string_view, 12> kPathHints = {".py", ".ts",   ".tsx",  ".js",  ".jsx", ".json",
                                                         ".md", ".toml", ".yaml", ".yml", ".sql", "/"};
constexpr std::size_t kMaxFiles = 4;

}  // namespace

Json FileReaderSkill::execute(const Json& payload, const SkillExecutionContext& context) const {
  std::vector<std::string> candidates = request_path_candidates(payload_text(payload, "request"), kPathHints);
  // Each level is checked before it is indexed, because `[]` on a const Json requires the key to
  // exist. A prior result of another shape is skipped rather than treated as an error.
  if (payload.is_object() && payload.contains("prior_results") && payload["prior_results"].is_object()) {
    for (const auto& [skill, result] : payload["prior_results"].items()) {
      if (!result.is_object() || !result.contains("files_reviewed") || !result["files_reviewed"].is_array()) continue;
      for (const auto& path : result["files_reviewed"]) {
        if (path.is_string()) candidates.push_back(path.get<std::string>());
      }
    }
  }

  const tools::WorkspaceTools workspace(context.settings);
  std::vector<std::string> readable;
  std::vector<std::string> checked;
  for (std::string candidate : candidates) {
    // Normalising comes before the duplicate check, so `docs\a.md` and `docs/a.md` count as one
    // candidate.
    std::replace(candidate.begin(), candidate.end(), '\\', '/');
    candidate = std::string(text::trim(candidate));
    if (candidate.empty() || std::find(checked.begin(), checked.end(), candidate) != checked.end()) continue;
    // Recorded before the read, so a path that fails is not tried a second time either.
    checked.push_back(candidate);
    try {
      workspace.read_excerpt(candidate, 1, 10);
      readable.push_back(candidate);
    } catch (const std::exception&) {
      // Outside the workspace, missing or not a file: not a usable candidate.
    }
  }
  if (readable.empty()) throw InvalidArgument("No readable workspace file could be resolved from the request.");
  // The cut comes after probing, so unreadable candidates take up no place: with two bad paths
  // followed by five good ones, the first four good ones are kept.
  if (readable.size() > kMaxFiles) readable.resize(kMaxFiles);

  std::vector<std::string> blocks, evidence, reviewed;
  for (const auto& path : readable) {
    // This read is outside the try block: a file that fails now, after passing the probe, ends the
    // whole call with that error.
    const tools::ExcerptRecord excerpt = workspace.read_excerpt(path, 1, 120, 6000);
    const std::string range =
        excerpt.path + ":" + std::to_string(excerpt.start_line) + "-" + std::to_string(excerpt.end_line);
    blocks.push_back("## " + range + "\n```text\n" + excerpt.content + "\n```");
    evidence.push_back(range + " | excerpt collected");
    reviewed.push_back(excerpt.path);
  }
  return Json{{"status", "completed"},
              {"summary", "Collected grounded excerpts from " + std::to_string(blocks.size()) +
                              " file(s): " + join(reviewed, ", ") + "."},
              {"file_excerpt_markdown", join(blocks, "\n\n")},
              {"files_reviewed", reviewed},
              {"evidence", evidence}};
}

std::shared_ptr<const skills::SkillExecutor> make_file_reader_executor() {
  return std::make_shared<const FileReaderSkill>();
}

}  // namespace kelvane::skills::catalog
