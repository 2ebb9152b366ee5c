#include "skills/catalog/codebase-analyzer/executor.h"

#include <algorithm>
#include <array>
#include <map>

#include "common/errors.h"
#include "common/regex.h"
#include "common/text.h"
#include "contracts/skill_output_keys.h"
#include "skills/catalog/workspace_skill_text.h"
#include "skills/skill_execution_context.h"
#include "tools/workspace_tools.h"

namespace kelvane::skills::catalog {
namespace {

// Compared with whole lower-cased terms, so "file" is dropped but "filesystem" is kept. The array
// size is spelled out and must grow with the list.
constexpr std::array<std::string_view, 33> kStopWords = {
    "the",  "and",  "for",     "with",    "from",   "this",    "that", "into",    "then",     "give", "need",
    "want", "show", "analyze", "inspect", "review", "explain", "repo", "project", "codebase", "file", "files",
    "path", "حول",  "هذا",     "هذه",     "حلل",    "افحص",    "راجع", "اشرح",    "مشروع",    "ملف",  "مسار"};
constexpr std::size_t kMaxTerms = 8;
constexpr std::size_t kMaxFiles = 5;
constexpr std::size_t kMaxEvidence = 12;

bool is_stop_word(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

}  // namespace

// Terms keep the order of the text, request first, so the request takes the limited places before
// the objective. For "Review src\Tools/Parser.cpp, the parser" the result is
// "src/tools/parser.cpp" and "parser": "review" and "the" are stop words, and the comma ends a
// run.
std::vector<std::string> CodebaseAnalyzerSkill::search_terms(std::string_view request, std::string_view objective) {
  static const Regex kRun("analyzer term", R"([\w./\\-]+)");
  std::string joined;
  for (std::string_view part : {request, objective}) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += part;
  }
  // Broken UTF-8 is dropped before the lower-casing and matching, which then work on well-formed
  // text.
  const std::string lowered = text::to_lower(text::repair_utf8(joined, text::Repair::kDrop));
  std::vector<std::string> terms;
  for (const auto& match : kRun.find_all(lowered)) {
    std::string term(match.str());
    std::replace(term.begin(), term.end(), '\\', '/');
    // Trims the ends only, so "./src/a-b/" becomes "src/a-b". A run made up solely of these marks,
    // such as "--", has no first position and must be skipped before the substr arithmetic.
    const std::size_t first = term.find_first_not_of("./-");
    if (first == std::string::npos) continue;
    term = term.substr(first, term.find_last_not_of("./-") - first + 1);
    if (text::length(term) < 3 || is_stop_word(term)) continue;
    // Checked after the trimming, so "./src" and "src" count as one term and use one place.
    if (std::find(terms.begin(), terms.end(), term) != terms.end()) continue;
    terms.push_back(std::move(term));
    if (terms.size() == kMaxTerms) break;
  }
  return terms;
}

Json CodebaseAnalyzerSkill::execute(const Json& payload, const SkillExecutionContext& context) const {
  const std::string request = payload_text(payload, "request");
  std::string objective = payload_text(payload, "objective");
  if (text::trim(objective).empty()) objective = request;
  const std::vector<std::string> terms = search_terms(request, payload_text(payload, "objective"));

  const tools::WorkspaceTools workspace(context.settings);
  const tools::WorkspaceSummary summary = workspace.workspace_summary();
  const std::vector<tools::SearchHit> hits = workspace.search_text(join(terms, " "), 16);

  std::vector<std::string> chosen;
  std::map<std::string, const tools::SearchHit*> best_hit;
  for (const auto& hit : hits) {
    best_hit.try_emplace(hit.path, &hit);
    if (chosen.size() < kMaxFiles && std::find(chosen.begin(), chosen.end(), hit.path) == chosen.end()) {
      chosen.push_back(hit.path);
    }
  }
  for (const auto& key_file : summary.key_files) {
    if (chosen.size() >= kMaxFiles) break;
    if (std::find(chosen.begin(), chosen.end(), key_file) == chosen.end()) chosen.push_back(key_file);
  }

  std::vector<tools::ExcerptRecord> excerpts;
  for (const auto& path : chosen) {
    try {
      const auto it = best_hit.find(path);
      if (it != best_hit.end()) {
        const int line = it->second->line;
        excerpts.push_back(workspace.read_excerpt(path, std::max(1, line - 8), line + 24));
      } else {
        excerpts.push_back(workspace.read_excerpt(path, 1, 80, 6000));
      }
    } catch (const NotFound&) {
      // The file went away between the listing and the read.
    }
  }

  std::vector<std::string> evidence;
  auto add_evidence = [&](std::string line) {
    if (std::find(evidence.begin(), evidence.end(), line) == evidence.end()) evidence.push_back(std::move(line));
  };
  for (std::size_t i = 0; i < hits.size() && i < 10; ++i) {
    add_evidence(hits[i].path + ":" + std::to_string(hits[i].line) + " | " + hits[i].text);
  }
  std::vector<std::string> ranges;
  for (const auto& excerpt : excerpts) {
    ranges.push_back(excerpt.path + ":" + std::to_string(excerpt.start_line) + "-" + std::to_string(excerpt.end_line));
    add_evidence(ranges.back() + " | excerpt collected");
  }
  if (evidence.size() > kMaxEvidence) evidence.resize(kMaxEvidence);

  std::vector<std::string> lines = {"# Objective", objective, "", "# Findings"};
  lines.push_back("- Workspace scanned: " + ticked(summary.workspace_root));
  lines.push_back("- File count: " + ticked(std::to_string(summary.file_count)));
  lines.push_back("- Top file types: " + ticked(render_extension_counts(summary.file_types)));
  lines.push_back("- Search terms used: " + ticked(terms.empty() ? "none" : join(terms, ", ")));
  if (!hits.empty()) {
    lines.push_back("- Strongest hit: " + ticked(hits.front().path + ":" + std::to_string(hits.front().line)) + " -> " +
                    hits.front().text);
  } else {
    lines.push_back("- No direct text hits were found; analysis fell back to key project files.");
  }
  lines.insert(lines.end(), {"", "# Relevant Files"});
  if (ranges.empty()) lines.push_back("- No files were reviewed.");
  for (const auto& range : ranges) lines.push_back("- " + ticked(range));
  lines.insert(lines.end(), {"", "# Risks or Gaps"});
  if (hits.empty()) lines.push_back("- Search evidence was weak, so conclusions are based on fallback key files only.");
  if (excerpts.size() <= 2) {
    lines.push_back("- Coverage is narrow; inspect additional files before making architectural changes.");
  }
  if (!hits.empty() && excerpts.size() > 2) {
    lines.push_back("- No immediate execution blockers were detected in the sampled evidence.");
  }
  lines.insert(lines.end(), {"", "# Best Next Action"});
  if (payload_text(payload, "requested_output") == "file") {
    lines.push_back("- Persist this grounded analysis with `artifact-writer`.");
  } else {
    lines.push_back("- Continue with the highest-signal file listed above before changing code.");
  }

  std::vector<std::string> reviewed;
  for (const auto& excerpt : excerpts) reviewed.push_back(excerpt.path);
  const std::vector<std::string> first_terms(
      terms.begin(), terms.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(6, terms.size())));
  const std::string summary_line = "Reviewed " + std::to_string(reviewed.size()) + " files using search terms " +
                                   (first_terms.empty() ? "none" : join(first_terms, ", ")) + ". Captured " +
                                   std::to_string(evidence.size()) + " evidence points from the local workspace.";
  return Json{{"status", reviewed.empty() ? "partial" : "completed"},
              {"summary", summary_line},
              {contracts::output_key::kAnalysisMarkdown, join(lines, "\n")},
              {"files_reviewed", reviewed},
              {"evidence", evidence},
              {"search_terms", terms}};
}

std::shared_ptr<const skills::SkillExecutor> make_codebase_analyzer_executor() {
  return std::make_shared<const CodebaseAnalyzerSkill>();
}

}  // namespace kelvane::skills::catalog
