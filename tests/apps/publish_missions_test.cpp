// Publishing missions end to end: kelvane_desktop runs a headless prompt
// with a loopback model (Groq's chat completions) writing the content and
// loopback stand-ins of GitHub, WordPress and a webhook receiving it. The
// planted publisher secrets never show up in anything the run leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/headless_env.h"
#include "common/json.h"
#include "support/publish_standins.h"
#include "support/publisher_env.h"

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;

// The model's whole answer in these tests. The heading supplies the title the WordPress test
// expects, and the single newline at the end is what kBriefTrimmed leaves off.
const std::string kBrief = "# Solar pumps\n\n## Findings\nSolar pumps cut diesel costs.\n";
// Built from kBrief, so it has to stay below it: namespace-scope objects in one source file are
// initialised in the order they are defined.
const std::string kBriefTrimmed = kBrief.substr(0, kBrief.size() - 1);  // publishers trim what they publish
// The secrets are distinctive strings, so finding one in a run's output can only mean it was
// copied there from the settings the test planted.
constexpr const char* kToken = "ghp-planted-token-9f8e7d";
constexpr const char* kAppPassword = "wpap plnt d0n7 l3ak";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Builds a chat completion with one choice that has finished normally, plus token usage. The JSON
// library escapes the content, so the newlines in kBrief survive the trip as part of a string.
std::string chat_reply(const std::string& content) {
  return Json{
      {"choices",
       Json::array({Json{{"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}})},
      {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 4}}}}
      .dump();
}

// Every byte the run left behind: the audit logs, the state database (its
// log files included) and the diagnostics log.
std::string everything_left(const HeadlessEnv& env) {
  std::string all = env.log_text();
  const fs::path artifacts = env.workspace() / ".kelvane_artifacts";
  // The folder may be missing if a run wrote nothing, and the directory iterator throws on a
  // missing path, so it is opened only when it exists.
  if (fs::exists(artifacts)) {
    for (const auto& entry : fs::recursive_directory_iterator(artifacts)) {
      // The walk also yields the folders themselves, which have no bytes to read. Files are joined
      // whole and whatever their type, so a search covers the database as well as the text logs.
      if (entry.is_regular_file()) all += read_file(entry.path());
    }
  }
  return all;
}

class PublishMissionsTest : public ::testing::Test {
 protected:
  PublishMissionsTest() {
    // Takes the value away from each publisher variable first. The tests assign theirs after this
    // constructor, so their entries replace these.
    for (const std::string& name : publisher_variables()) env_.options().env[name] = std::nullopt;
    model_.route("POST", "/openai/v1/chat/completions", ScriptedReply::json(chat_reply(kBrief)));
    env_.serve_groq(model_);
  }
  // The flag is the single difference between the two runs of a prompt, so a publish that happens
  // in the second one is due to the confirmation.
  ProgramResult run(const std::string& prompt, bool confirm) {
    std::vector<std::string> args{"--headless-prompt", prompt};
    if (confirm) args.push_back("--confirm");
    return env_.desktop(args);
  }
  // Looks in the answer, the error output and the files on disk. The files are read at the moment
  // of the call, so a call made after two runs covers what both of them left.
  void expect_no_secret(const ProgramResult& result, const std::string& secret) {
    EXPECT_FALSE(contains(result.out, secret)) << result.out;
    EXPECT_FALSE(contains(result.err, secret)) << result.err;
    EXPECT_FALSE(contains(everything_left(env_), secret));
  }

  // The audit log of the mission an answer names ("- Mission ID: mission-…").
  Json audit_of(const std::string& answer) const {
    const std::string head = "- Mission ID: ";
    const auto at = answer.find(head);
    // Without a mission line the result is an empty object. The caller then reads no steps from
    // it, and its comparison of skills fails instead of the parse.
    if (at == std::string::npos) return Json::object();
    // An id is the 8 characters of "mission-" and 12 more, so 20 are taken. The text that follows
    // the id in the answer stays out of the file name.
    const std::string id = answer.substr(at + head.size(), std::string("mission-").size() + 12);
    return Json::parse(read_file(env_.workspace() / ".kelvane_artifacts/missions" / (id + ".json")));
  }

  HeadlessEnv env_;
  LoopbackServer model_;
};

TEST_F(PublishMissionsTest, ResearchBriefPublishedToGitHub) {
  GitHubContentsStandIn github;
  github.expect_token(kToken);
  env_.options().env["KELVANE_GITHUB_API_BASE"] = github.api_base();
  env_.options().env["GITHUB_TOKEN"] = kToken;
  const std::string prompt = "Write a research brief about solar pumps and publish it to github repo acme/site";

  const ProgramResult waiting = run(prompt, false);
  // Waiting for confirmation counts as a successful run: the exit code is 0 and the state is told
  // in the answer.
  ASSERT_EQ(waiting.exit_code, 0) << waiting.err;
  EXPECT_TRUE(contains(waiting.out, "needs_human_confirmation")) << waiting.out;
  EXPECT_EQ(github.server.request_count(), 0u) << "nothing is published before confirmation";
  expect_no_secret(waiting, kToken);

  const ProgramResult done = run(prompt, true);
  ASSERT_EQ(done.exit_code, 0) << done.err;
  // The name is the prompt in lower case with hyphens between the words, cut to 48 characters.
  // That is why "publish" ends as "pub" and the repository is not in it.
  const std::string path = "missions/write-a-research-brief-about-solar-pumps-and-pub.md";
  EXPECT_EQ(github.file("acme/site", "main", path), kBriefTrimmed) << done.out;
  // Has to stop the test here: every string contains the empty string, so the next check would
  // pass without a commit.
  ASSERT_FALSE(github.last_commit().empty());
  EXPECT_TRUE(contains(done.out, github.last_commit())) << done.out;
  EXPECT_TRUE(contains(done.out, github.api_base() + "/acme/site/blob/main/" + path)) << done.out;
  std::vector<std::string> ran;
  const Json audit = audit_of(done.out);
  for (const auto& step : audit.value("step_results", Json::array())) ran.push_back(step.value("skill", ""));
  // The order matters as much as the names, since the brief must exist before the publisher can
  // send it.
  EXPECT_EQ(ran, (std::vector<std::string>{"research-brief", "github-publisher"}));
  expect_no_secret(done, kToken);
}

TEST_F(PublishMissionsTest, ArticlePublishedToWordPress) {
  WordPressStandIn wordpress("editor", kAppPassword);
  env_.options().env["KELVANE_WORDPRESS_SITE_URL"] = wordpress.site_url();
  env_.options().env["WP_USERNAME"] = "editor";
  env_.options().env["WP_APP_PASSWORD"] = kAppPassword;
  const std::string prompt = "Write an SEO article about solar pumps and publish it as a wordpress blog post";

  const ProgramResult waiting = run(prompt, false);
  ASSERT_EQ(waiting.exit_code, 0) << waiting.err;
  EXPECT_EQ(wordpress.server.request_count(), 0u) << waiting.out;

  const ProgramResult done = run(prompt, true);
  ASSERT_EQ(done.exit_code, 0) << done.err;
  const auto stored = wordpress.resource("posts/100");
  // Stops the test when no post was stored, because the lines below dereference the optional.
  ASSERT_TRUE(stored) << done.out;
  EXPECT_EQ(Json::parse(*stored)["content"], kBriefTrimmed);
  // The title is the heading of the brief and not words from the prompt. The heading also stays in
  // the content, which is compared whole above.
  EXPECT_EQ(Json::parse(*stored)["title"], "Solar pumps");
  EXPECT_TRUE(contains(done.out, wordpress.site_url() + "/?p=100")) << done.out;
  // Both answers are checked after the second run, so each call also searches the files that the
  // confirmed run wrote.
  expect_no_secret(waiting, kAppPassword);
  expect_no_secret(done, kAppPassword);
}

TEST_F(PublishMissionsTest, ContentSentToAWebhook) {
  // An address in the request makes it a browser task for the router, so
  // no content skill is selected: the content comes with the request.
  LoopbackServer receiver;
  // Answers 202 instead of the usual 200, so the status in the final answer must come from this
  // reply.
  receiver.route("POST", "/hook", ScriptedReply::json(R"({"accepted":true})", 202));
  const std::string prompt =
      "Send the launch note to the webhook " + receiver.base_url() + "/hook with content: Solar pumps ship on Monday.";

  const ProgramResult waiting = run(prompt, false);
  ASSERT_EQ(waiting.exit_code, 0) << waiting.err;
  EXPECT_TRUE(contains(waiting.out, "needs_human_confirmation")) << waiting.out;
  EXPECT_EQ(receiver.request_count(), 0u) << waiting.out;

  const ProgramResult done = run(prompt, true);
  ASSERT_EQ(done.exit_code, 0) << done.err;
  // The count covers both runs, so one request means that the first sent nothing and the second
  // delivered once. It also guards last_request() below.
  ASSERT_EQ(receiver.request_count(), 1u) << done.out;
  const Json body = Json::parse(receiver.last_request().body);
  // The content is what follows "content:" in the prompt, with its full stop kept and the
  // instruction before it left out.
  EXPECT_EQ(body["content"], "Solar pumps ship on Monday.");
  EXPECT_TRUE(contains(done.out, "byte(s) to " + receiver.base_url() + "/hook with HTTP 202.")) << done.out;
}

}  // namespace
}  // namespace kelvane::testing
