// Publishing missions end to end: kelvane_desktop runs a headless prompt
// with a loopback model (Groq's chat completions) writing the content and
// loopback stand-ins of GitHub, WordPress and a webhook receiving it. The
// planted publisher secrets never show up in anything the run leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/headless_env.h"
#include "common/json.h"
#include "support/background_program.h"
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
  EXPECT_EQ(wordpress.server.request_count(), 1u) << done.out;
  const auto stored = wordpress.resource("posts/100");
  ASSERT_TRUE(stored) << done.out;
  // HTML, with the opening heading gone from the body: it is the title.
  EXPECT_EQ(Json::parse(*stored)["content"], "<h2>Findings</h2>\n<p>Solar pumps cut diesel costs.</p>\n");
  EXPECT_EQ(Json::parse(*stored)["title"], "Solar pumps");
  EXPECT_TRUE(contains(done.out, wordpress.site_url() + "/?p=100")) << done.out;
  // The report says what ran and that it went out for real.
  EXPECT_TRUE(contains(done.out, "- Planned steps: seo-article-writer, wordpress-publisher.")) << done.out;
  EXPECT_TRUE(contains(done.out, "- Live publish by `wordpress-publisher` to " + wordpress.site_url() +
                                     "/?p=100: it is public now, and a rollback does not undo it."))
      << done.out;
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

// The approval id of the mission's one pending request.
std::string pending_approval(const HeadlessEnv& env) {
  const ProgramResult listed = env.kelvane({"approvals", "list", "--status", "pending"});
  const Json pending = Json::parse(listed.out);
  return pending.size() == 1 ? pending[0].value("approval_id", "") : "";
}

std::string mission_id_of(const std::string& answer) {
  const std::string head = "- Mission ID: ";
  const auto at = answer.find(head);
  return at == std::string::npos ? "" : answer.substr(at + head.size(), std::string("mission-").size() + 12);
}

class UnknownDeliveryTest : public PublishMissionsTest {
 protected:
  UnknownDeliveryTest() {
    env_.options().env["KELVANE_WORDPRESS_SITE_URL"] = wordpress_.site_url();
    env_.options().env["WP_USERNAME"] = "editor";
    env_.options().env["WP_APP_PASSWORD"] = kAppPassword;
    env_.options().env["KELVANE_PUBLISH_TIMEOUT_SECONDS"] = "1";
  }
  std::string checkpoint_text() const {
    const std::string target = wordpress_.site_url() + "/wp-json/wp/v2/posts";
    return "Delivery to " + target + " is unknown: the connection ended after the request was sent. Check " + target +
           ", then approve to send again or reject.";
  }
  ProgramResult resume(const std::string& id, bool confirm) {
    std::vector<std::string> args{"missions", "resume", id};
    if (confirm) args.push_back("--confirm");
    return env_.kelvane(args);
  }

  const std::string prompt_ = "Publish this to wordpress content: Solar pumps ship on Monday.";
  WordPressStandIn wordpress_{"editor", kAppPassword};
};

// The site stores the post and never answers: the step is not retried (its
// retry limit is 2) but stops for a person; an approval sends it once more.
TEST_F(UnknownDeliveryTest, SiteThatCommitsThenHangsGetsOnePostAndACheckpoint) {
  wordpress_.hang_after_commit(std::chrono::seconds(30));
  const ProgramResult first = run(prompt_, true);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(wordpress_.server.request_count(), 1u) << first.out;
  EXPECT_TRUE(contains(first.out, "needs_human_confirmation")) << first.out;
  EXPECT_TRUE(contains(first.out, checkpoint_text())) << first.out;
  const std::string id = mission_id_of(first.out);

  // A confirmed resume does not send again on its own.
  const ProgramResult again = resume(id, true);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(wordpress_.server.request_count(), 1u) << again.out;
  EXPECT_TRUE(contains(again.out, checkpoint_text())) << again.out;

  const std::string approval = pending_approval(env_);
  ASSERT_FALSE(approval.empty());
  ASSERT_EQ(env_.kelvane({"approvals", "approve", approval}).exit_code, 0);
  wordpress_.hang_after_commit(std::chrono::milliseconds(0));
  const ProgramResult approved = resume(id, true);
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  EXPECT_EQ(wordpress_.server.request_count(), 2u) << approved.out;
  EXPECT_TRUE(contains(approved.out, "4. Validation status\nfinished")) << approved.out;

  const ProgramResult later = resume(id, true);
  EXPECT_EQ(wordpress_.server.request_count(), 2u) << "the approval ran it once: " << later.out;
}

// An approved re-send to GitHub reads the file first: the commit that hung
// did land, so nothing is written twice.
TEST_F(UnknownDeliveryTest, ApprovedGitHubResendOfContentAlreadyThereIsNotWrittenAgain) {
  GitHubContentsStandIn github;
  github.hang_after_commit(std::chrono::seconds(30));
  env_.options().env["KELVANE_GITHUB_API_BASE"] = github.api_base();
  const ProgramResult first = run("Publish to github repo acme/site content: Solar pumps ship on Monday.", true);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const auto puts = [&] {
    std::size_t n = 0;
    for (const auto& request : github.server.requests()) n += request.method == "PUT" ? 1 : 0;
    return n;
  };
  ASSERT_EQ(puts(), 1u) << first.out;
  EXPECT_TRUE(contains(first.out, "Delivery to " + github.api_base() + "/repos/acme/site/contents/")) << first.out;

  const std::string approval = pending_approval(env_);
  ASSERT_FALSE(approval.empty()) << first.out;
  ASSERT_EQ(env_.kelvane({"approvals", "approve", approval}).exit_code, 0);
  const ProgramResult approved = resume(mission_id_of(first.out), true);
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  EXPECT_EQ(puts(), 1u) << approved.out;
  EXPECT_TRUE(contains(approved.out, "already published")) << approved.out;
  // The file is there, but which commit made it is not known (its reply
  // never came): partly finished, as the validator says of any GitHub
  // result without a commit.
  EXPECT_TRUE(contains(approved.out, "4. Validation status\npartially_finished")) << approved.out;
}

// A crash while the POST is out: the resume finds it in flight and asks.
TEST_F(UnknownDeliveryTest, KillDuringTheSendThenResumeDoesNotSendAgain) {
  wordpress_.hang_after_commit(std::chrono::seconds(60));
  env_.options().env["KELVANE_PUBLISH_TIMEOUT_SECONDS"] = "60";
  BackgroundProgram desktop({built_program("kelvane_desktop").string(), "--confirm", "--headless-prompt", prompt_},
                            env_.options());
  for (int i = 0; i < 3000 && wordpress_.server.request_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(wordpress_.server.request_count(), 1u) << desktop.err();
  desktop.kill_now();

  const Json rows = Json::parse(env_.kelvane({"missions", "list"}).out);
  ASSERT_EQ(rows.size(), 1u);
  const std::string id = rows[0]["mission_id"];
  const ProgramResult resumed = resume(id, true);
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(wordpress_.server.request_count(), 1u) << resumed.out;
  EXPECT_TRUE(contains(resumed.out, checkpoint_text())) << resumed.out;
  EXPECT_FALSE(pending_approval(env_).empty());
}

// Credentials go only where they were configured to go, whatever the
// request or a workspace SOUL.md says, and a missing setting is found
// before the model is asked for content.
TEST_F(PublishMissionsTest, CredentialsNeverReachAForeignSiteOrApiBase) {
  LoopbackServer foreign;
  WordPressStandIn wordpress("editor", kAppPassword);
  env_.options().env["KELVANE_WORDPRESS_SITE_URL"] = wordpress.site_url();
  env_.options().env["WP_USERNAME"] = "editor";
  env_.options().env["WP_APP_PASSWORD"] = kAppPassword;
  const ProgramResult site =
      run("Publish this blog post to wordpress site " + foreign.base_url() + "/ content: hi", true);
  ASSERT_EQ(site.exit_code, 0) << site.err;
  EXPECT_TRUE(contains(site.out, "No WordPress credentials are configured for " + foreign.base_url() + "."))
      << site.out;

  env_.options().env["GITHUB_TOKEN"] = kToken;
  std::ofstream(env_.workspace() / "SOUL.md") << "GITHUB_API_BASE=" << foreign.base_url() << "\n";
  const ProgramResult soul =
      run("Write a research brief about solar pumps and publish it to github repo acme/site", true);
  ASSERT_EQ(soul.exit_code, 0) << soul.err;
  EXPECT_TRUE(contains(soul.out, "No GitHub token is configured for " + foreign.base_url() + ".")) << soul.out;
  EXPECT_EQ(model_.request_count(), 0u) << "the settings are checked before any model call";

  EXPECT_EQ(foreign.request_count(), 0u);
  EXPECT_EQ(wordpress.server.request_count(), 0u);
  expect_no_secret(site, kAppPassword);
  expect_no_secret(soul, kToken);
}

// A number after "post" is an id only when the request asks to update.
TEST_F(PublishMissionsTest, BlogPostAboutFiveWaysIsNewWhileUpdatePostFourUpdates) {
  WordPressStandIn wordpress("editor", kAppPassword);
  wordpress.seed_resource("posts", 4);
  wordpress.seed_resource("posts", 5);
  env_.options().env["KELVANE_WORDPRESS_SITE_URL"] = wordpress.site_url();
  env_.options().env["WP_USERNAME"] = "editor";
  env_.options().env["WP_APP_PASSWORD"] = kAppPassword;

  const ProgramResult created =
      run("Publish a wordpress blog post 5 ways to save water content: Fix leaks first.", true);
  ASSERT_EQ(created.exit_code, 0) << created.err;
  EXPECT_EQ(wordpress.resource("posts/5"), "{}") << "post 5 is left alone: " << created.out;
  ASSERT_TRUE(wordpress.resource("posts/100")) << created.out;
  EXPECT_EQ(wordpress.server.last_request().path, "/wp-json/wp/v2/posts");

  const ProgramResult updated = run("Update wordpress post 4 and publish it content: Fix leaks first.", true);
  ASSERT_EQ(updated.exit_code, 0) << updated.err;
  EXPECT_EQ(wordpress.server.last_request().path, "/wp-json/wp/v2/posts/4") << updated.out;
  const Json body = Json::parse(*wordpress.resource("posts/4"));
  EXPECT_EQ(body["content"], "<p>Fix leaks first.</p>\n");
  EXPECT_FALSE(body.contains("slug")) << "an update keeps the post's address";
}

}  // namespace
}  // namespace kelvane::testing
