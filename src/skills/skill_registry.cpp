/*
 * Builds the by-name map of skills from the bundled root and the external roots, and hands out
 * copies of its definitions. refresh() clears the three maps and runs load_root() on the bundled
 * root first, so an external skill can replace a bundled one of the same name. trusted_names_ is
 * not cleared, which is how trust from the settings or trust_skill() reaches the next load.
 */
#include "skills/skill_registry.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "common/errors.h"

namespace kelvane::skills {

namespace fs = std::filesystem;
using contracts::SkillDefinition;
using contracts::SkillSource;

SkillRegistry::SkillRegistry(contracts::OperatorSettings settings)
    : settings_(std::move(settings)),
      trusted_names_(settings_.trusted_skills.begin(), settings_.trusted_skills.end()) {}

void SkillRegistry::refresh() {
  skills_.clear();
  load_errors_.clear();
  load_warnings_.clear();
  load_root(settings_.bundled_skills_root, SkillSource::BUNDLED);
  for (const auto& root : settings_.external_skill_roots) load_root(root, SkillSource::EXTERNAL);
}

void SkillRegistry::load_root(const fs::path& root, SkillSource source) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;  // a missing root is skipped

  std::vector<fs::path> folders;
  fs::directory_iterator it(root, ec);
  if (ec) {
    load_errors_[root.filename().string()] =
        "Skill root `" + root.string() + "` could not be read: " + ec.message() + ".";
    return;
  }
  // When increment(ec) fails, the iterator becomes equal to end, so the loop stops and the folders
  // collected until then are still loaded.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("_")) continue;
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    folders.push_back(it->path());
  }
  if (ec) {
    load_errors_[root.filename().string()] =
        "Skill root `" + root.string() + "` could not be read: " + ec.message() + ".";
  }
  // Directory iteration has no fixed order. Sorting makes it predictable which of two folders
  // declaring the same skill name wins: the later one.
  std::sort(folders.begin(), folders.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });

  const bool bundled = source == SkillSource::BUNDLED;
  for (const auto& folder : folders) {
    const std::string folder_name = folder.filename().string();
    try {
      auto definition = loader_.load_directory(folder, source, bundled);
      if (!definition) continue;
      // Trust goes by the declared name, while errors and warnings are keyed by folder name. If
      // bind_executor() throws, the insertion is skipped and an earlier definition of that name
      // stays.
      if (!bundled && trusted_names_.contains(definition->name)) {
        definition->trusted = true;
        definition->executor = SkillLoader::bind_executor(folder, source);
      }
      if (auto warning = SkillLoader::load_warning(*definition)) load_warnings_[folder_name] = std::move(*warning);
      // The key is copied first because the definition is moved in the same call.
      std::string name = definition->name;
      skills_.insert_or_assign(std::move(name), std::move(*definition));
    } catch (const std::exception& e) {
      load_errors_[folder_name] = e.what();
    }
  }
}

void SkillRegistry::trust_skill(std::string_view name) {
  const auto it = skills_.find(name);
  if (it == skills_.end()) return;
  trusted_names_.emplace(name);
  SkillDefinition& definition = it->second;
  definition.trusted = true;
  if (definition.source != SkillSource::EXTERNAL || definition.executor) return;
  try {
    definition.executor = SkillLoader::bind_executor(definition.path, definition.source);
  } catch (const std::exception& e) {
    // The error is recorded before the erase, since `definition` refers into the element that
    // erase() destroys.
    load_errors_[definition.path.filename().string()] = e.what();
    skills_.erase(it);
  }
}

void SkillRegistry::register_skill(SkillDefinition definition) {
  std::string name = definition.name;
  skills_.insert_or_assign(std::move(name), std::move(definition));
}

std::optional<SkillDefinition> SkillRegistry::get(std::string_view name) const {
  const auto it = skills_.find(name);
  if (it == skills_.end()) return std::nullopt;
  return it->second;
}

std::vector<SkillDefinition> SkillRegistry::list(bool trusted_only) const {
  std::vector<SkillDefinition> out;
  out.reserve(skills_.size());
  for (const auto& [name, definition] : skills_) {
    if (!trusted_only || definition.trusted) out.push_back(definition);
  }
  return out;
}

}  // namespace kelvane::skills
