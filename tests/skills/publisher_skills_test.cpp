// The three publisher skills: content from the payload or the earliest
// grounded prior result, their own dry runs (no credential looked up,
// nothing sent) and the real publish through the loopback stand-ins.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/errors.h"
#include "skills/catalog/external-publisher/executor.h"
#include "skills/catalog/github-publisher/executor.h"
#include "skills/catalog/publisher_content.h"
#include "skills/catalog/wordpress-publisher/executor.h"
#include "skills/skill_execution_context.h"
#include "skills/skill_executor.h"
#include "skills/skill_registry.h"
#include "skills/skill_runtime.h"
#include "support/loopback_server.h"
#include "support/publish_standins.h"
#include "support/publisher_env.h"

namespace kelvane::skills::catalog {
namespace {

using testing::GitHubContentsStandIn;
using testing::LoopbackServer;
using testing::PublisherEnv;
using testing::ScriptedReply;
using testing::WordPressStandIn;

TEST(PublishContent, PayloadFirstThenEarliestPriorResult) {
  // Both results hold usable text, so the cases can tell which one was taken. The spaces around
  // the excerpt show that the chosen text is trimmed.
  const Json prior = {{"file-reader", {{"file_excerpt_markdown", "  excerpt  "}, {"summary", "reader summary"}}},
                      {"seo-article-writer", {{"article_markdown", "the article"}}}};
  // A fixed order of keys decides within one result: brief_markdown is taken although summary is
  // written before it and content is there too. In the skipping case, "a" is not an object, "b"
  // has a blank text and a number, and so "c" supplies "snap". A list of results works like a map,
  // and its empty first entry is passed over. When nothing fits, the answer is an empty string and
  // not an exception.
  const struct {
    const char* name;
    Json payload;
    std::string content;
  } cases[] = {
      {"payload content wins", {{"content", " given "}, {"prior_results", prior}}, "given"},
      {"blank content falls back", {{"content", "   "}, {"prior_results", prior}}, "excerpt"},
      {"earliest result, not the latest", {{"prior_results", prior}}, "excerpt"},
      {"key order inside one result",
       {{"prior_results", {{"a", {{"summary", "s"}, {"brief_markdown", "b"}, {"content", "c"}}}}}},
       "b"},
      {"blank and non-text values skipped",
       Json{{"prior_results", Json{{"a", "not a map"},
                                   {"b", Json{{"analysis_markdown", "  "}, {"summary", 7}}},
                                   {"c", Json{{"snapshot_text", "snap"}}}}}},
       "snap"},
      {"a list of results", {{"prior_results", Json::array({Json::object(), {{"content", "listed"}}})}}, "listed"},
      {"nothing", {{"prior_results", Json::object()}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(publish_content(c.payload), c.content) << c.name;
}

// Gives each test its own publisher environment, which the test fills before it asks for a
// context.
class PublisherSkillsTest : public ::testing::Test {
 protected:
  SkillExecutionContext context(bool dry_run) const {
    SkillExecutionContext ctx;
    // The settings are taken from env_ at each call, so whatever a test puts there has to be in
    // place first.
    ctx.settings = env_.settings();
    ctx.dry_run = dry_run;
    return ctx;
  }
  PublisherEnv env_;
};

TEST_F(PublisherSkillsTest, MissingContentOrUrl) {
  const struct {
    // The base-class reference lets one table hold three different skills. Each is a temporary
    // bound inside the braces of the array, which keeps it alive as long as the array.
    const skills::SkillExecutor& skill;
    Json payload;
    const char* message;
  } cases[] = {
      {GitHubPublisherSkill(),
       {{"prior_results", {{"x", {{"other", "v"}}}}}},
       "github-publisher requires content or grounded prior results."},
      {WordPressPublisherSkill(), Json::object(), "wordpress-publisher requires content or grounded prior results."},
      {ExternalPublisherSkill(), {{"content", "c"}}, "external-publisher requires an explicit target URL."},
      {ExternalPublisherSkill(),
       {{"target_url", "http://127.0.0.1:1/h"}},
       "external-publisher requires content or grounded prior results."},
  };
  // Both modes must refuse with the same message, so a dry run does not approve a payload that the
  // real run would turn down for these reasons. A prior result whose only key is "other" counts as
  // no content.
  for (const bool dry_run : {true, false}) {
    for (const auto& c : cases) {
      try {
        c.skill.execute(c.payload, context(dry_run));
        // Reached when the skill accepted the payload; without it, a missing exception would go
        // unnoticed.
        ADD_FAILURE() << c.message;
      } catch (const InvalidArgument& error) {
        EXPECT_STREQ(error.what(), c.message);
      }
    }
  }
}

TEST_F(PublisherSkillsTest, DryRunsLookUpNothingAndSendNothing) {
  // A SOUL.md naming a repository and a token would be found by a real run;
  // the dry runs report only what the payload gave.
  env_.workspace_soul("GH_REPO = soul/repo\nGH_TOKEN = soul-token\n");
  // The text has five letters but "é" takes two bytes in UTF-8, so published_bytes is 6: sizes are
  // counted in bytes, not characters.
  const Json github = GitHubPublisherSkill().execute({{"content", "héllo"}}, context(true));
  // Comparing the whole object also rules out extra keys. The repository stays a placeholder
  // although SOUL.md names one, which shows that the file was not consulted for it.
  EXPECT_EQ(github,
            (Json{{"status", "dry_run"},
                  {"repository", "resolved-from-env-or-soul"},
                  {"repo_path", "missions/kelvane-mission.md"},
                  {"branch", "main"},
                  {"response_status", 200},
                  {"published_bytes", 6},
                  {"summary", "Dry-run only. Planned GitHub publish was validated but not sent."},
                  {"evidence", {"repo:resolved-from-env-or-soul", "path:missions/kelvane-mission.md", "bytes:6"}}}));
  // Values from the payload replace the placeholder and the defaults, and the spaces around the
  // repository name are trimmed.
  const Json github_given = GitHubPublisherSkill().execute(
      {{"content", "x"}, {"target_repo", " acme/site "}, {"repo_path", "a.md"}, {"branch", "dev"}}, context(true));
  EXPECT_EQ(github_given["repository"], "acme/site");
  EXPECT_EQ(github_given["repo_path"], "a.md");
  EXPECT_EQ(github_given["branch"], "dev");

  // The payload's status is the state wanted for the post, so it comes back as resource_status,
  // while status in the result tells how the run ended.
  const Json wordpress = WordPressPublisherSkill().execute({{"content", "body"}, {"status", "draft"}}, context(true));
  EXPECT_EQ(wordpress, (Json{{"status", "dry_run"},
                             {"site_url", "resolved-from-env-or-soul"},
                             {"resource_type", "posts"},
                             {"resource_id", ""},
                             {"resource_status", "draft"},
                             {"response_status", 200},
                             {"published_bytes", 4},
                             {"summary", "Dry-run only. Planned WordPress publish was validated but not sent."},
                             {"evidence", {"site:resolved-from-env-or-soul", "type:posts", "bytes:4"}}}));

  // A listening server is used so that a request sent by mistake would be counted by the check at
  // the end of this test.
  LoopbackServer receiver;
  const std::string url = receiver.base_url() + "/hook";
  const Json external =
      ExternalPublisherSkill().execute({{"content", "body"}, {"target_url", url}, {"method", "put"}}, context(true));
  // The method was given as "put" and is reported in upper case.
  EXPECT_EQ(external, (Json{{"status", "dry_run"},
                            {"target_url", url},
                            {"http_method", "PUT"},
                            {"published_bytes", 4},
                            {"summary", "Dry-run only. Planned external publish to " + url + "."},
                            {"evidence", {"url:" + url, "bytes:4"}}}));
  EXPECT_EQ(receiver.request_count(), 0u);
}

TEST_F(PublisherSkillsTest, RuntimeHandsDryRunsToTheSkillsThemselves) {
  contracts::OperatorSettings settings = env_.settings();
  // The catalog is read from the source tree here, so the skills are found without a copy in the
  // build directory.
  settings.bundled_skills_root = std::filesystem::path(KELVANE_SOURCE_DIR) / "src/skills/catalog";
  SkillRegistry registry(settings);
  registry.refresh();
  for (const char* name : {"github-publisher", "wordpress-publisher", "external-publisher"}) {
    const auto skill = registry.get(name);
    // An assertion that ends the test, because the next statement dereferences the result.
    ASSERT_TRUE(skill) << name;
    const Json out =
        SkillRuntime().execute(*skill, {{"content", "c"}, {"target_url", "http://127.0.0.1:9/h"}}, context(true));
    EXPECT_EQ(out["status"], "dry_run") << name;
    // The runtime's general preview carries payload_preview, so its absence shows that the skill
    // itself answered.
    EXPECT_FALSE(out.contains("payload_preview")) << name << " runs its own dry-run branch";
  }
}

TEST_F(PublisherSkillsTest, RealPublishesThroughTheStandIns) {
  // Two results with different text, so the published file shows which one was chosen.
  const Json prior = {{"research-brief", {{"brief_markdown", "# Solar pumps\nFindings"}}},
                      {"seo-article-writer", {{"article_markdown", "later article"}}}};
  GitHubContentsStandIn github;
  // The environment has to be filled before context(false) is called, because that call takes the
  // settings.
  env_.set("KELVANE_GITHUB_TOKEN", "ghp-skill-token");
  env_.set("KELVANE_GITHUB_API_BASE", github.api_base());
  github.expect_token("ghp-skill-token");
  const Json committed = GitHubPublisherSkill().execute({{"objective", "Solar pumps"},
                                                         {"prior_results", prior},
                                                         {"target_repo", "acme/site"},
                                                         {"api_base", github.api_base()},
                                                         {"commit_message", "brief"}},
                                                        context(false));
  // With no repo_path in the payload, the file name is made from the objective: "Solar pumps"
  // becomes solar-pumps.md under missions. Without an objective, the dry run above used
  // kelvane-mission.md.
  EXPECT_EQ(github.file("acme/site", "main", "missions/solar-pumps.md"), "# Solar pumps\nFindings");
  EXPECT_EQ(committed["commit_sha"], github.last_commit());
  // The whole result is searched, so the token may not appear in any field, including the summary
  // and the evidence.
  EXPECT_EQ(committed.dump().find("ghp-skill-token"), std::string::npos);

  WordPressStandIn wordpress("editor", "app pass");
  env_.set("WP_USERNAME", "editor");
  env_.set("WP_APP_PASSWORD", "app pass");
  env_.set("WP_SITE_URL", wordpress.site_url());
  const Json posted = WordPressPublisherSkill().execute({{"objective", "Solar pumps"},
                                                         {"prior_results", prior},
                                                         {"site_url", wordpress.site_url()},
                                                         {"resource_type", "pages"}},
                                                        context(false));
  EXPECT_EQ(posted["resource_id"], "100");
  // The objective and the heading of the brief are the same words, so this check does not tell
  // which of them supplied the title.
  EXPECT_EQ(Json::parse(*wordpress.resource("pages/100"))["title"], "Solar pumps");

  LoopbackServer receiver;
  receiver.route("POST", "/hook", ScriptedReply::json("{}"));
  const Json sent = ExternalPublisherSkill().execute(
      {{"objective", "Solar pumps"}, {"content", "direct"}, {"target_url", receiver.base_url() + "/hook"}},
      context(false));
  // The body holds just the objective and the content; target_url steers the request and is not
  // sent along.
  EXPECT_EQ(Json::parse(receiver.last_request().body), (Json{{"objective", "Solar pumps"}, {"content", "direct"}}));
  EXPECT_EQ(sent["http_method"], "POST");
  // The same step sends the same Idempotency-Key every time; another step another.
  const std::string key = receiver.last_request().header("Idempotency-Key").value_or("");
  EXPECT_EQ(key.size(), 16u);
  // This differs from the previous payload only in step_id, so a different key at the end must
  // come from that field.
  const Json step = {{"objective", "Solar pumps"},
                     {"content", "direct"},
                     {"step_id", "step_2"},
                     {"target_url", receiver.base_url() + "/hook"}};
  ExternalPublisherSkill().execute(step, context(false));
  const std::string step_key = receiver.last_request().header("Idempotency-Key").value_or("");
  ExternalPublisherSkill().execute(step, context(false));
  // The header is compared as an optional, so a missing one is unequal even to an empty step_key.
  EXPECT_EQ(receiver.last_request().header("Idempotency-Key"), step_key);
  EXPECT_NE(step_key, key);
}

}  // namespace
}  // namespace kelvane::skills::catalog
