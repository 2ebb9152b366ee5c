#include "skills/builtin_executors.h"

#include <algorithm>

// One include per built-in executor, sorted by folder name.
#include "skills/catalog/shell-executor/executor.h"

namespace kelvane::skills {
namespace {

struct BuiltinExecutor {
  std::string_view folder;
  ExecutorFactory make;
};

// One line per built-in executor, sorted by folder name:
//   {"file-reader", &catalog::make_file_reader_executor},
const std::vector<BuiltinExecutor>& builtin_table() {
  static const std::vector<BuiltinExecutor> table = {
      {"shell-executor", &catalog::make_shell_executor_executor},
  };
  return table;
}

}  // namespace

std::shared_ptr<const contracts::SkillExecutor> make_builtin_executor(std::string_view folder_name) {
  for (const auto& entry : builtin_table()) {
    if (entry.folder == folder_name) return entry.make();
  }
  return nullptr;
}

std::vector<std::string> builtin_executor_names() {
  std::vector<std::string> names;
  for (const auto& entry : builtin_table()) names.emplace_back(entry.folder);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kelvane::skills
