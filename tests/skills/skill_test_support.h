// Shared fixtures of the skills tests: SKILL.md texts and skill folders.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "support/test_env.h"

namespace kelvane::testing {

// A SKILL.md body with every required section except those in `without`;
// each section holds `- <section> item`.
inline std::string skill_sections(std::initializer_list<std::string_view> without = {}) {
  static constexpr std::string_view kSections[] = {"Purpose",       "When To Use",     "When Not To Use", "Inputs",
                                                   "Outputs",       "Execution Rules", "Validation",      "Safety",
                                                   "Failure Modes", "Fallback",        "Response Style"};
  std::string out;
  for (const auto section : kSections) {
    bool skip = false;
    for (const auto name : without) skip = skip || name == section;
    if (skip) continue;
    out += "# " + std::string(section) + "\n- " + std::string(section) + " item\n\n";
  }
  return out;
}

// Writes <root>/<folder>/SKILL.md with a front matter naming `name` (empty:
// no front matter) and the given body; returns the folder.
inline std::filesystem::path write_skill(const TempDir& root, const std::string& folder, const std::string& name,
                                         const std::string& body = skill_sections(),
                                         const std::string& extra_front_matter = "") {
  std::string text;
  if (!name.empty()) text = "---\nname: " + name + "\n" + extra_front_matter + "---\n";
  text += body;
  root.write(folder + "/SKILL.md", text);
  return root.path() / folder;
}

}  // namespace kelvane::testing
