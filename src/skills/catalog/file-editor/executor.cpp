#include "skills/catalog/file-editor/executor.h"

#include <algorithm>
#include <array>

#include "common/errors.h"
#include "common/regex.h"
#include "common/text.h"
#include "contracts/skill_output_keys.h"
#include "skills/catalog/workspace_skill_text.h"
#include "skills/skill_execution_context.h"
#include "tools/workspace_tools.h"

namespace kelvane::skills::catalog {
namespace {

constexpr std::array<std::string_view, 14> kPathHints = {"/",     "\\",  ".py",  ".ts",   ".tsx",  ".js",  ".jsx",
                                                         ".json", ".md", ".txt", ".toml", ".yaml", ".yml", ".sql"};

struct ModePhrases {
  std::string_view mode;
  std::vector<std::string_view> phrases;
};

// The order of rows is the priority, as infer_mode returns the first row with a match. The
// narrower modes come before write, whose phrases are broad: "update notes.md: append to the list"
// gives append, not write.
const std::vector<ModePhrases>& mode_phrases() {
  static const std::vector<ModePhrases> table = {
      {"append", {"append", "add to the end", "append to", "اضف", "الحق"}},
      {"prepend", {"prepend", "add to the beginning"}},
      {"replace", {"replace", "swap", "بدل"}},
      {"create", {"create", "new file", "انشئ", "انشء"}},
      {"write", {"write", "save", "update", "modify", "edit", "patch", "اكتب", "حدث", "حرر"}},
  };
  return table;
}

// Phrases are found as substrings of the lower-cased request, wherever they stand. An empty result
// means nothing matched, and the caller turns it into an error.
std::string infer_mode(std::string_view request) {
  const std::string lowered = text::to_lower(request);
  for (const auto& [mode, phrases] : mode_phrases()) {
    for (const auto phrase : phrases) {
      if (lowered.find(phrase) != std::string::npos) return std::string(mode);
    }
  }
  return "";
}

std::vector<std::string> fenced_blocks(std::string_view request) {
  // The opening fence may carry a language tag but must be followed directly by a newline. Only
  // the body is captured, without the tag: a block tagged py holding x = 1 gives that line and its
  // newline. The lazy body ends at the next fence, which keeps neighbouring blocks apart.
  static const Regex kFence("fenced block", R"(```(?:[\w.+-]+)?\n(.*?)```)", Regex::kDotAll);
  std::vector<std::string> blocks;
  for (const auto& match : kFence.find_all(request)) blocks.emplace_back(match.str(1));
  return blocks;
}

// Unlike a plain string result, nullopt separates a missing or non-string member from an empty
// string. An empty replace_text therefore counts as given.
std::optional<std::string> payload_string(const Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Json FileEditorSkill::execute(const Json& payload, const SkillExecutionContext& context) const {
  const std::string request = text::repair_utf8(payload_text(payload, "request"), text::Repair::kDrop);

  std::string target = payload_text(payload, "target_path");
  if (text::trim(target).empty()) {
    const auto candidates = request_path_candidates(request, kPathHints);
    target = candidates.empty() ? "" : candidates.front();
  }
  target = std::string(text::trim(target));
  if (target.empty()) throw InvalidArgument("file-editor requires an explicit target path.");
  std::replace(target.begin(), target.end(), '\\', '/');

  std::string mode = payload_text(payload, "edit_mode");
  if (text::trim(mode).empty()) mode = infer_mode(request);
  mode = text::to_lower(text::trim(mode));
  if (mode.empty()) throw InvalidArgument("file-editor could not infer an edit mode.");

  const std::vector<std::string> blocks = fenced_blocks(request);
  tools::EditTexts texts;
  if (mode == "replace") {
    const auto find_text = payload_string(payload, "find_text");
    const auto replace_text = payload_string(payload, "replace_text");
    static const Regex kReplace("replace phrase", R"re(replace\s+"(?P<old>.+?)"\s+with\s+"(?P<new>.+?)")re",
                                Regex::kCaseless | Regex::kDotAll);
    if (find_text && replace_text) {
      texts.find_text = find_text;
      texts.replace_text = replace_text;
    } else if (blocks.size() >= 2) {
      texts.find_text = std::string(text::trim(blocks[0]));
      texts.replace_text = std::string(text::trim(blocks[1]));
    } else if (const auto match = kReplace.search(request)) {
      texts.find_text = std::string(match->str("old"));
      texts.replace_text = std::string(match->str("new"));
    } else {
      throw InvalidArgument("Replace mode requires explicit find_text and replace_text.");
    }
  } else {
    // The English markers and their Arabic forms ("content:", "text:").
    static const Regex kContent("content phrase", R"((?:content|text|المحتوى|النص)\s*:\s*(.+)$)",
                                Regex::kCaseless | Regex::kDotAll);
    std::string content = payload_string(payload, "content").value_or("");
    if (content.empty() && !blocks.empty()) content = std::string(text::trim(blocks.back()));
    if (content.empty()) {
      if (const auto match = kContent.search(request)) content = std::string(text::trim(match->str(1)));
    }
    if (content.empty()) throw InvalidArgument("file-editor requires explicit content for this edit.");
    texts.content = std::move(content);
  }

  const tools::WorkspaceTools workspace(context.settings);
  auto summary_of = [&](const std::string& path, bool changed) {
    return std::string(context.dry_run ? "Previewed" : "Applied") + " " + mode + " on `" + path + "`. " +
           (changed ? "Change detected." : "No textual change was produced.");
  };
  auto evidence_of = [&](const std::string& path, bool created, bool changed) {
    return Json::array({"path:" + path, "operation:" + mode, "created:" + capitalised_bool(created),
                        "changed:" + capitalised_bool(changed)});
  };

  if (context.dry_run) {
    const tools::EditPreview preview = workspace.preview_text_edit(target, mode, texts);
    const std::string& shown = texts.content ? *texts.content : texts.replace_text.value_or("");
    return Json{{"status", "dry_run"},
                {"summary", summary_of(preview.path, preview.changed)},
                {contracts::output_key::kEditedPath, preview.path},
                {"operation", mode},
                {"changed", preview.changed},
                {"created", preview.created},
                {"diff", preview.diff},
                {"bytes_written", preview.bytes_after},
                {"content_preview", std::string(text::cut(shown, 400))},
                {"evidence", evidence_of(preview.path, preview.created, preview.changed)}};
  }
  const tools::EditResult result = workspace.apply_text_edit(target, mode, texts, context.on_edit_intent);
  return Json{{"status", "completed"},
              {"summary", summary_of(result.path, result.changed)},
              {contracts::output_key::kEditedPath, result.path},
              {"operation", mode},
              {"changed", result.changed},
              {"created", result.created},
              {"diff", result.diff},
              {"bytes_written", result.bytes_written},
              {contracts::output_key::kRollback, result.rollback.to_json()},
              {contracts::output_key::kBeforeSha256, result.before_sha256},
              {contracts::output_key::kAfterSha256, result.after_sha256},
              {"evidence", evidence_of(result.path, result.created, result.changed)}};
}

std::shared_ptr<const skills::SkillExecutor> make_file_editor_executor() {
  return std::make_shared<const FileEditorSkill>();
}

}  // namespace kelvane::skills::catalog
