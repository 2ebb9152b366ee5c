// SkillLoader: turns one skill folder (SKILL.md, optional schema.json,
// optional executor) into a SkillDefinition. Stateless; safe to use from
// several threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/skill_records.h"
#include "skills/skill_executor.h"

namespace kelvane::skills {

// Sections every SKILL.md must hold (names compared after lower-casing).
inline constexpr std::array<std::string_view, 11> REQUIRED_SECTIONS = {
    "purpose",    "when to use", "when not to use", "inputs",   "outputs",        "execution rules",
    "validation", "safety",      "failure modes",   "fallback", "response style",
};

// Largest SKILL.md or schema.json the loader reads.
inline constexpr std::size_t kMaxSkillFileBytes = 1024 * 1024;

// Name of the executable file an external skill folder may hold.
inline constexpr std::string_view kExternalExecutorFileName = "executor";

class SkillLoader {
 public:
  // Loads `folder`. Returns nullopt when it holds no SKILL.md. Throws Error
  // (InvalidArgument for a malformed file) whose message names the folder and
  // the problem: a missing section, an unterminated front matter, a file that
  // is unreadable, binary, not UTF-8 or too large, a schema.json that is not
  // a JSON object, an executor that cannot be bound.
  // Built-in executors are bound by folder name for BUNDLED folders; an
  // EXTERNAL folder's executor is bound only when `trusted` is true.
  // A folder loaded before in this process is not read again while its
  // SKILL.md, schema.json and (when bound) executor are unchanged: the same
  // definition comes back, sharing its executor. Errors are never kept; a
  // broken folder is read again on every call.
  std::optional<contracts::SkillDefinition> load_directory(const std::filesystem::path& folder,
                                                           contracts::SkillSource source, bool trusted) const;

  // The executor of `folder`: for BUNDLED the built-in executor of its folder
  // name, for EXTERNAL its `executor` file run as a child process; null when
  // it has none. Throws Error "Unable to load executor from …" when the file
  // is not a readable regular file, and "Executor file … must expose
  // `execute`." when it is not executable.
  static std::shared_ptr<const skills::SkillExecutor> bind_executor(const std::filesystem::path& folder,
                                                                    contracts::SkillSource source);

  // load_directory without the reuse: always reads and parses the files.
  static std::optional<contracts::SkillDefinition> read_directory(const std::filesystem::path& folder,
                                                                  contracts::SkillSource source, bool trusted);

  // The warning a loaded definition deserves, or nullopt: a skill that
  // declares `dry_run_executor: true` but has no executor (a built-in skill
  // without one, an external folder without an `executor` file) answers
  // every dry run with the fixed preview, whatever its front matter says.
  static std::optional<std::string> load_warning(const contracts::SkillDefinition& definition);
};

}  // namespace kelvane::skills
