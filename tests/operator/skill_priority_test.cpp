/*
 * Checks that a skill name maps to a numeric rank by the first rule it matches, and that a routed
 * list is sorted by that rank, then by lower-cased name.
 */
#include "operator/skill_priority.h"

#include <gtest/gtest.h>

namespace kelvane::op {
namespace {

TEST(SkillPriority, RanksByFirstMatchingRule) {
  struct Case {
    const char* name;
    int rank;
  } cases[] = {
      {"workspace-inspector", 10}, {"research-brief", 10}, {"codebase-analyzer", 10}, {"browser-executor", 30},
      {"file-editor", 40},         {"shell-executor", 60}, {"artifact-writer", 90},   {"seo-article-writer", 90},
      {"github-publisher", 90},    {"file-reader", 50},    {"Shell-Inspector", 10},   {"browser-writer", 30},
  };
  // Rule order decides names that match twice: "Shell-Inspector" ranks 10, not 60, and
  // "browser-writer" 30, not 90. The former also shows that case is ignored.
  for (const auto& c : cases) EXPECT_EQ(skill_priority_rank(c.name), c.rank) << c.name;
}

TEST(SkillPriority, SortsByRankThenLowerCasedName) {
  const std::vector<std::string> routed = {"github-publisher", "shell-executor",   "file-reader",
                                           "File-Editor",      "browser-executor", "research-brief",
                                           "artifact-writer",  "codebase-analyzer"};
  // Equal ranks fall back to the name, so "artifact-writer" precedes "github-publisher" at 90,
  // whatever the input order.
  EXPECT_EQ(reorder_by_skill_priority(routed),
            (std::vector<std::string>{"codebase-analyzer", "research-brief", "browser-executor", "File-Editor",
                                      "file-reader", "shell-executor", "artifact-writer", "github-publisher"}));
  EXPECT_TRUE(reorder_by_skill_priority({}).empty());
}

}  // namespace
}  // namespace kelvane::op
