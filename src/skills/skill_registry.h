// SkillRegistry: every skill of the built-in catalog (trusted) and of the
// external skill roots (untrusted until trusted), by name, with the load
// error of each broken folder.
//
// Not thread-safe: refresh() and trust_skill() must not run concurrently
// with any other call. The const calls may run concurrently with each other.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/operator_settings.h"
#include "contracts/skill_records.h"
#include "skills/skill_loader.h"

namespace kelvane::skills {

class SkillRegistry {
 public:
  // Keeps a copy of `settings` (bundled_skills_root, external_skill_roots,
  // and trusted_skills, whose names are trusted as if by trust_skill() before
  // every refresh). The registry starts empty; call refresh() to load.
  explicit SkillRegistry(contracts::OperatorSettings settings);

  SkillRegistry(const SkillRegistry&) = delete;
  SkillRegistry& operator=(const SkillRegistry&) = delete;

  // Drops every definition and load error, then loads the built-in catalog
  // (BUNDLED, trusted) and each external root in order (EXTERNAL, untrusted
  // unless its name was trusted before). A missing root is skipped; a broken
  // folder is recorded in load_errors() and never stops the others. A later
  // definition of a name replaces an earlier one. Never throws for a broken
  // folder or root.
  void refresh();

  // Marks the skill `name` trusted and remembers the name so an external skill
  // of that name is trusted after every later refresh; binds an external
  // skill's executor now. Unknown names are ignored. An executor that cannot
  // be bound is recorded in load_errors() and the skill leaves the registry.
  void trust_skill(std::string_view name);

  // Adds a definition made in code (an embedding program's own skill, a test
  // catalog), replacing one of the same name. It lasts until the next
  // refresh(), which reloads only the skill folders.
  void register_skill(contracts::SkillDefinition definition);

  // The definition of `name`, or nullopt.
  std::optional<contracts::SkillDefinition> get(std::string_view name) const;

  // Definitions sorted by name ascending; only trusted ones when `trusted_only`.
  std::vector<contracts::SkillDefinition> list(bool trusted_only = false) const;

  // Folder name → error text, from the last refresh (and later trust binds).
  std::map<std::string, std::string> load_errors() const { return load_errors_; }

  // Folder name → warning text for skills that loaded with a doubtful
  // declaration (SkillLoader::load_warning), from the last refresh.
  std::map<std::string, std::string> load_warnings() const { return load_warnings_; }

  const contracts::OperatorSettings& settings() const { return settings_; }

 private:
  void load_root(const std::filesystem::path& root, contracts::SkillSource source);

  // Constant after construction.
  const contracts::OperatorSettings settings_;
  const SkillLoader loader_{};

  std::map<std::string, contracts::SkillDefinition, std::less<>> skills_;
  std::map<std::string, std::string> load_errors_;
  std::map<std::string, std::string> load_warnings_;
  std::set<std::string, std::less<>> trusted_names_;  // lives as long as the registry
};

}  // namespace kelvane::skills
