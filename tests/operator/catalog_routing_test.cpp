// The built-in catalog as the operator routes and plans with it: intent,
// router, skill-priority order, safety guard, planner. One table holds the
// request corpus of the intake fuzz target (fuzz/corpus/intake) and one the
// wordings users try; requests without a content skill keep the skills and
// plans they always had, and content requests get the content they ask for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "operator/brain_front.h"
#include "skills/skill_registry.h"

namespace kelvane::op {
namespace {

using Strings = std::vector<std::string>;

struct Routed {
  Strings selected;
  Strings plan;  // each step's skill, "" for a reasoning-only step
};

class CatalogRouting {
 public:
  CatalogRouting() {
    registry_.refresh();
    skills_ = registry_.list();
  }
  Routed operator()(const std::string& request) const {
    const BrainFront front = run_brain_front(settings_, skills_, request);
    Routed out{front.routing.selected_skills, {}};
    for (const auto& step : front.plan.steps) out.plan.push_back(step.skill.value_or(""));
    return out;
  }

 private:
  contracts::OperatorSettings settings_;
  skills::SkillRegistry registry_{settings_};
  std::vector<contracts::SkillDefinition> skills_;
};

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A corpus seed's name or a request, and how it routes and plans.
struct Row {
  const char* text;
  Strings selected;
  Strings plan;
};

TEST(CatalogRouting, IntakeCorpus) {
  const Row rows[] = {
      {"append", {"file-editor"}, {"file-editor"}},
      {"arabic", {"browser-executor"}, {"browser-executor", "file-editor"}},
      {"arabic_shell", {"shell-executor"}, {"shell-executor"}},
      {"browse", {"browser-executor"}, {"browser-executor"}},
      {"github", {"file-reader"}, {"file-reader"}},
      {"invalid_utf8", {"shell-executor"}, {"shell-executor"}},
      {"local_page", {"browser-executor"}, {"browser-executor"}},
      {"mixed_code", {"codebase-analyzer"}, {"codebase-analyzer"}},
      {"plain", {"codebase-analyzer"}, {"codebase-analyzer"}},
      // The two content-less publishes gain the content step their words ask
      // for ("summary", "blog post"); every other seed plans as it always did.
      {"publish", {"browser-executor"}, {"research-brief", "external-publisher"}},
      {"risky", {"system-inspector"}, {"system-inspector"}},
      {"runtime_context", {}, {""}},
      {"shell_block", {"shell-executor"}, {"shell-executor"}},
      {"shell_span", {"shell-executor"}, {"shell-executor"}},
      {"wordpress", {"browser-executor"}, {"seo-article-writer", "wordpress-publisher"}},
      {"write_file", {"file-editor"}, {"file-editor"}},
  };
  const std::filesystem::path corpus = std::filesystem::path(KELVANE_SOURCE_DIR) / "fuzz/corpus/intake";
  std::map<std::string, const Row*> expected;
  for (const Row& row : rows) expected.emplace(row.text, &row);
  const CatalogRouting route;
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const std::string seed = entry.path().filename().string();
    const auto it = expected.find(seed);
    ASSERT_NE(it, expected.end()) << "a corpus seed without a row: " << seed;
    const Routed got = route(read_all(entry.path()));
    EXPECT_EQ(got.selected, it->second->selected) << seed;
    EXPECT_EQ(got.plan, it->second->plan) << seed;
    ++seen;
  }
  EXPECT_EQ(seen, std::size(rows)) << "a row without its corpus seed";
}

TEST(CatalogRouting, Wordings) {
  const Row rows[] = {
      // Without a content skill: as they always routed and planned.
      {"Summarise the project README for me", {"codebase-analyzer"}, {"codebase-analyzer"}},
      {"inspect the workspace and list the largest files", {"codebase-analyzer"}, {"codebase-analyzer"}},
      {"what is the RAM and CPU of this computer", {"system-inspector"}, {"system-inspector"}},
      {"read src/main.py and explain it", {"file-reader"}, {"file-reader"}},
      {"analyze the codebase for dead code", {"codebase-analyzer"}, {"codebase-analyzer"}},
      // A content-less publish gets the content its words ask for.
      {"Write an SEO article about solar pumps and publish it as a wordpress blog post",
       {"artifact-writer", "github-publisher", "seo-article-writer"},
       {"seo-article-writer", "wordpress-publisher"}},
      {"Write a research brief about solar pumps and publish it to github repo acme/site",
       {"research-brief", "file-reader", "github-publisher", "seo-article-writer"},
       {"research-brief", "github-publisher"}},
      {"Research solar pumps, write an SEO article about them and publish it to wordpress",
       {"research-brief", "artifact-writer", "github-publisher", "seo-article-writer"},
       {"seo-article-writer", "wordpress-publisher"}},
      // The affiliate skill's own wordings (its category and When To Use lines).
      {"Analyze this affiliate offer: 40% commission on solar pumps",
       {"affiliate-offer-analyzer"},
       {"affiliate-offer-analyzer"}},
      // Questions the resolver reads as conversation reach the affiliate skill through its words; everyday
      // chat, which shares at most one of them, stays reasoning-only.
      {"Is this affiliate program worth promoting?", {"affiliate-offer-analyzer"}, {"affiliate-offer-analyzer"}},
      {"هل يستحق برنامج الأفلييت الترويج؟", {"affiliate-offer-analyzer"}, {"affiliate-offer-analyzer"}},
      {"evaluate this offer: 30% recurring commission", {"affiliate-offer-analyzer"}, {"affiliate-offer-analyzer"}},
      {"Review this affiliate offer", {"affiliate-offer-analyzer"}, {"affiliate-offer-analyzer"}},
      {"حلل عرض التسويق بالعمولة هذا", {"affiliate-offer-analyzer"}, {"affiliate-offer-analyzer"}},
      {"Review this affiliate offer and publish the verdict to wordpress",
       {"affiliate-offer-analyzer", "github-publisher"},
       {"affiliate-offer-analyzer", "wordpress-publisher"}},
      {"Write a blog post 5 ways to save water and publish it to wordpress",
       {"file-editor", "artifact-writer", "seo-article-writer"},
       {"seo-article-writer", "wordpress-publisher"}},
      {"Send the launch note to the webhook https://hooks.example.com/x with content: Solar pumps ship on Monday.",
       {"browser-executor"},
       {"external-publisher"}},
      {"publish docs/notes.md to github repo acme/site",
       {"file-reader", "github-publisher"},
       {"file-reader", "github-publisher"}},
      {"create a research summary of heat pumps and post it to https://hooks.example.com/in",
       {"browser-executor"},
       {"research-brief", "external-publisher"}},
      {"hello there", {}, {""}},
      {"Is this a good idea?", {}, {""}},
      {"is this safe?", {}, {""}},
      {"is it worth it?", {}, {""}},
      {"should I do this?", {}, {""}},
      {"what is the weather like today?", {}, {""}},
      {"what can you do?", {}, {""}},
      {"thanks, that helps", {}, {""}},
      {"هل هذا جيد؟", {}, {""}},
  };
  const CatalogRouting route;
  for (const Row& row : rows) {
    const Routed got = route(row.text);
    EXPECT_EQ(got.selected, row.selected) << row.text;
    EXPECT_EQ(got.plan, row.plan) << row.text;
  }
}

}  // namespace
}  // namespace kelvane::op
