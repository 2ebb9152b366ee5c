/*
 * Binds catalog folder names to the factories of their executors through one static table. A
 * lookup scans the table and calls the matching factory, while the name listing copies the folders
 * out and sorts them.
 */
#include "skills/builtin_executors.h"

#include <algorithm>

// One include per built-in executor, sorted by folder name.
#include "skills/catalog/affiliate-offer-analyzer/executor.h"
#include "skills/catalog/artifact-writer/executor.h"
#include "skills/catalog/browser-executor/executor.h"
#include "skills/catalog/codebase-analyzer/executor.h"
#include "skills/catalog/external-publisher/executor.h"
#include "skills/catalog/file-editor/executor.h"
#include "skills/catalog/file-reader/executor.h"
#include "skills/catalog/github-publisher/executor.h"
#include "skills/catalog/research-brief/executor.h"
#include "skills/catalog/seo-article-writer/executor.h"
#include "skills/catalog/shell-executor/executor.h"
#include "skills/catalog/system-inspector/executor.h"
#include "skills/catalog/wordpress-publisher/executor.h"
#include "skills/catalog/workspace-inspector/executor.h"

namespace kelvane::skills {
namespace {

// Pairs a folder name with a plain function pointer, so building the table creates no executor.
// `folder` is a view and needs text that outlives the table, as the string literals below do.
struct BuiltinExecutor {
  std::string_view folder;
  ExecutorFactory make;
};

// One line per built-in executor, sorted by folder name:
//   {"file-reader", &catalog::make_file_reader_executor},
const std::vector<BuiltinExecutor>& builtin_table() {
  // A factory's name is the folder name with underscores for hyphens, between "make_" and
  // "_executor"; "browser-executor" therefore gives make_browser_executor_executor.
  static const std::vector<BuiltinExecutor> table = {
      {"affiliate-offer-analyzer", &catalog::make_affiliate_offer_analyzer_executor},
      {"artifact-writer", &catalog::make_artifact_writer_executor},
      {"browser-executor", &catalog::make_browser_executor_executor},
      {"codebase-analyzer", &catalog::make_codebase_analyzer_executor},
      {"external-publisher", &catalog::make_external_publisher_executor},
      {"file-editor", &catalog::make_file_editor_executor},
      {"file-reader", &catalog::make_file_reader_executor},
      {"github-publisher", &catalog::make_github_publisher_executor},
      {"research-brief", &catalog::make_research_brief_executor},
      {"seo-article-writer", &catalog::make_seo_article_writer_executor},
      {"shell-executor", &catalog::make_shell_executor_executor},
      {"system-inspector", &catalog::make_system_inspector_executor},
      {"wordpress-publisher", &catalog::make_wordpress_publisher_executor},
      {"workspace-inspector", &catalog::make_workspace_inspector_executor},
  };
  return table;
}

}  // namespace

// Compares names exactly, case included, and the first matching entry wins. The factory is called
// on every successful lookup, as nothing is cached here.
std::shared_ptr<const skills::SkillExecutor> make_builtin_executor(std::string_view folder_name) {
  for (const auto& entry : builtin_table()) {
    if (entry.folder == folder_name) return entry.make();
  }
  return nullptr;
}

std::vector<std::string> builtin_executor_names() {
  std::vector<std::string> names;
  for (const auto& entry : builtin_table()) names.emplace_back(entry.folder);
  // Keeps the promised ascending order even if a line is added to the table out of place; the
  // lookup above does not depend on order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kelvane::skills
