// The table of built-in skill executors, bound by catalog folder name.
//
// Each built-in skill that has code declares its factory in
// `skills/catalog/<folder>/executor.h`:
//
//   namespace kelvane::skills::catalog {
//   std::shared_ptr<const skills::SkillExecutor> make_file_reader_executor();
//   }
//
// and adds one include and one `{"<folder>", &catalog::make_..._executor}` line
// to the table in builtin_executors.cpp. A built-in folder with no entry loads
// as a prompt-only skill.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/skill_records.h"
#include "skills/skill_executor.h"

namespace kelvane::skills {

// Makes the executor of one built-in skill. Factories are cheap and may be
// called from any thread.
using ExecutorFactory = std::shared_ptr<const skills::SkillExecutor> (*)();

// The executor of the built-in skill in folder `folder_name`, or null when
// that folder has no built-in executor (the skill is then prompt-only).
std::shared_ptr<const skills::SkillExecutor> make_builtin_executor(std::string_view folder_name);

// The folder names that have a built-in executor, sorted ascending.
std::vector<std::string> builtin_executor_names();

}  // namespace kelvane::skills
