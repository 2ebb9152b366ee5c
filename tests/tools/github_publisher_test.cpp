/*
 * Checks publishing to GitHub over loopback HTTP: finding the target in arguments, environment or
 * SOUL.md, the GET that looks for an existing file, the PUT that writes, and the result built from
 * the reply. Most fixture tests talk to the in-memory contents store; where a test needs a reply
 * that store does not give, it scripts a LoopbackServer. The servers record requests, so a test
 * can also show that nothing was sent. Variables and SOUL.md text are set before env_.settings()
 * is handed to a publisher.
 */
#include "tools/github_publisher.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/http_client.h"
#include "support/loopback_server.h"
#include "support/publish_standins.h"
#include "support/publisher_env.h"

namespace kelvane::tools {
namespace {

using testing::GitHubContentsStandIn;
using testing::LoopbackServer;
using testing::PublisherEnv;
using testing::ScriptedReply;

// Each half is trimmed of blanks, a ".git" ending is dropped, and whatever follows the repository
// in a URL is ignored. "my.github.io" holds ".git" in its middle and must come through whole, so
// the suffix may be cut only at the end.
TEST(GitHubRepository, Parsing) {
  const struct {
    const char* value;
    const char* owner;
    const char* repo;
  } cases[] = {
      {"acme/site", "acme", "site"},
      {" acme / site ", "acme", "site"},
      {"acme/site/", "acme", "site"},
      {"acme/site.git", "acme", "site"},
      {"https://github.com/acme/site", "acme", "site"},
      {"https://github.com/acme/site.git", "acme", "site"},
      {"https://github.com/acme/site/tree/main/docs", "acme", "site"},
      {"acme/my.github.io", "acme", "my.github.io"},
  };
  for (const auto& c : cases) {
    const auto [owner, repo] = parse_github_repository(c.value);
    EXPECT_EQ(owner, c.owner) << c.value;
    EXPECT_EQ(repo, c.repo) << c.value;
  }
  // An empty half names no repository, and ".." as a half would climb out of
  // "/repos/{owner}/{repo}" once put into the URL, so both are refused.
  for (const char* bad :
       {"acme", "https://github.com/acme", "/site", "acme/", "../x", "acme/..", "https://github.com/../user"}) {
    EXPECT_THROW(parse_github_repository(bad), InvalidArgument) << bad;
  }
}

// Letters are lowercased, each run of blanks and punctuation becomes one hyphen with none left at
// the ends, and a fixed name stands in when no letter remains. The limit of 48 counts characters,
// not bytes: the Arabic slug has 30 characters but 56 bytes in UTF-8 and is not cut.
TEST(GitHubDefaultPath, SlugOfTheObjective) {
  const struct {
    std::string objective;
    std::string path;
  } cases[] = {
      {"Write a Research Brief: solar pumps!", "missions/write-a-research-brief-solar-pumps.md"},
      {"اكتب تقريرا عن المضخات الشمسية", "missions/اكتب-تقريرا-عن-المضخات-الشمسية.md"},
      {"?!... ---", "missions/kelvane-mission.md"},
      {"snake_case words", "missions/snake-case-words.md"},
      {std::string(60, 'a'), "missions/" + std::string(48, 'a') + ".md"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_github_path(c.objective), c.path) << c.objective;
}

class GitHubPublisherTest : public ::testing::Test {
 protected:
  PublisherEnv env_;
  GitHubContentsStandIn github_;
};

TEST_F(GitHubPublisherTest, NewFileThenUpdateWithItsSha) {
  github_.expect_token("ghp-secret-token");
  env_.set("GITHUB_TOKEN", "ghp-secret-token");
  // Set in the environment as well as passed in, since a base that only the caller names is not
  // given the environment's token.
  env_.set("KELVANE_GITHUB_API_BASE", github_.api_base());
  const GitHubPublisher publisher(env_.settings());
  const Json created = publisher.publish("Solar pumps brief", "# Brief\nحقائق", "acme/site", "docs/brief.md", "", "",
                                         github_.api_base());

  // ASSERT, because the indexing below is valid only with both requests recorded.
  ASSERT_EQ(github_.server.request_count(), 2u);
  const auto lookup = github_.server.requests()[0];
  EXPECT_EQ(lookup.method, "GET");
  EXPECT_EQ(lookup.target, "/repos/acme/site/contents/docs/brief.md?ref=main");
  EXPECT_EQ(lookup.header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(lookup.header("User-Agent"), "KELVANE/1.1 github-publisher");
  EXPECT_EQ(lookup.header("Authorization"), "Bearer ghp-secret-token");
  EXPECT_EQ(lookup.header("X-GitHub-Api-Version"), "2022-11-28");
  const auto write = github_.server.requests()[1];
  EXPECT_EQ(write.method, "PUT");
  EXPECT_EQ(write.target, "/repos/acme/site/contents/docs/brief.md");
  EXPECT_EQ(write.header("Content-Type"), "application/json; charset=utf-8");
  const Json body = Json::parse(write.body);
  EXPECT_EQ(body["message"], "KELVANE publish: Solar pumps brief");
  EXPECT_EQ(body["content"], crypto::base64_encode("# Brief\nحقائق"));
  EXPECT_EQ(body["branch"], "main");
  EXPECT_FALSE(body.contains("sha")) << "a new file is sent without sha";
  EXPECT_EQ(github_.file("acme/site", "main", "docs/brief.md"), "# Brief\nحقائق");

  const Json expected_evidence = Json::array(
      {"repo:acme/site", "path:docs/brief.md", "branch:main", "commit:" + github_.last_commit(), "created:new file"});
  EXPECT_EQ(created["status"], "completed");
  EXPECT_EQ(created["provider"], "github");
  EXPECT_EQ(created["repository"], "acme/site");
  EXPECT_EQ(created["commit_sha"], github_.last_commit());
  EXPECT_EQ(created["content_url"], github_.api_base() + "/acme/site/blob/main/docs/brief.md");
  EXPECT_EQ(created["response_status"], 200);
  // Bytes, not characters: 8 for "# Brief\n" and 10 for five two-byte letters make 18.
  EXPECT_EQ(created["published_bytes"], std::string("# Brief\nحقائق").size());
  EXPECT_EQ(created["summary"], "Published `docs/brief.md` to GitHub repo `acme/site` on branch `main`.");
  EXPECT_EQ(created["evidence"], expected_evidence);
  EXPECT_EQ(created["created"], true);
  EXPECT_EQ(created["previous_sha"], "");
  EXPECT_EQ(created.dump().find("ghp-secret-token"), std::string::npos);

  const std::string old_sha = github_.file_sha("acme/site", "main", "docs/brief.md");
  // The slashes around the path must be trimmed; otherwise the lookup would miss the stored file
  // and no sha would be sent.
  const Json updated =
      publisher.publish("Solar pumps brief", "second", "acme/site", "/docs/brief.md/", "", "", github_.api_base());
  EXPECT_EQ(Json::parse(github_.server.last_request().body)["sha"], old_sha) << "the current sha is sent";
  EXPECT_EQ(github_.file("acme/site", "main", "docs/brief.md"), "second");
  EXPECT_NE(updated["commit_sha"], created["commit_sha"]);
  EXPECT_EQ(updated["created"], false);
  EXPECT_EQ(updated["previous_sha"], old_sha);
  EXPECT_EQ(updated["evidence"].back(), "updated:previous sha " + old_sha);
  EXPECT_EQ(updated["summary"], created["summary"]) << "the summary text stays as it is";
}

TEST_F(GitHubPublisherTest, ResendOfContentAlreadyThereSendsNothing) {
  env_.set("KELVANE_GITHUB_API_BASE", github_.api_base());
  const GitHubPublisher publisher(env_.settings());
  publisher.publish("x", "same text", "acme/site", "docs/a.md");
  const std::string commit = github_.last_commit();
  EXPECT_EQ(github_.file_sha("acme/site", "main", "docs/a.md"), git_blob_sha("same text"));

  const std::size_t before = github_.server.request_count();
  // The last argument marks a resend: with it, equal text ends after the lookup and is reported as
  // already published.
  const Json again = publisher.publish("x", "same text", "acme/site", "docs/a.md", "", "", "", true);
  EXPECT_EQ(github_.server.request_count(), before + 1) << "only the read";
  EXPECT_EQ(github_.last_commit(), commit);
  EXPECT_EQ(again["already_published"], true);
  EXPECT_NE(again["summary"].get<std::string>().find("already published"), std::string::npos);

  // Other content is written, as is the same content on a first send.
  publisher.publish("x", "new text", "acme/site", "docs/a.md", "", "", "", true);
  EXPECT_EQ(github_.file("acme/site", "main", "docs/a.md"), "new text");
  publisher.publish("x", "new text", "acme/site", "docs/a.md");
  EXPECT_NE(github_.last_commit(), commit);
}

TEST(GitHubBlobSha, MatchesGit) {
  // `printf 'hello\n' | git hash-object --stdin`, and the empty blob.
  EXPECT_EQ(git_blob_sha("hello\n"), "ce013625030ba8dba906f756967f9e9ca394464a");
  EXPECT_EQ(git_blob_sha(""), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
}

// Empty arguments fall back to the settings: the repository, as a URL, and the branch, in
// backticks, come from SOUL.md, the API base from the environment, and the path from the
// objective.
TEST_F(GitHubPublisherTest, TargetFromEnvironmentAndSoul) {
  env_.workspace_soul("GITHUB_REPO = https://github.com/acme/site.git\nGITHUB_BRANCH: `pages`\n");
  // The extra slashes must be dropped, or the target recorded below would begin with more than one
  // slash.
  env_.set("KELVANE_GITHUB_API_BASE", github_.api_base() + "//");
  const Json result = GitHubPublisher(env_.settings()).publish("اكتب تقريرا", "text", "", "", "", "  custom message  ");
  EXPECT_EQ(github_.server.requests()[0].target,
            "/repos/acme/site/contents/missions/" + url_encode("اكتب") + "-" + url_encode("تقريرا") + ".md?ref=pages");
  EXPECT_EQ(Json::parse(github_.server.last_request().body)["message"], "custom message");
  EXPECT_EQ(result["repo_path"], "missions/اكتب-تقريرا.md");
  EXPECT_EQ(result["branch"], "pages");
}

TEST_F(GitHubPublisherTest, FolderPathCountsAsNoSha) {
  github_.seed_file("acme/site", "main", "docs/a.md", "a");
  // The lookup answers a list; the publisher sends no sha and the stand-in
  // (which sees no file at "docs") accepts the write.
  GitHubPublisher(env_.settings()).publish("x", "folder text", "acme/site", "docs", "", "", github_.api_base());
  // The folder list has an entry for "a.md" with a sha of its own. Sending that one would fail
  // with 422, because the store has no file at "docs" itself.
  EXPECT_FALSE(Json::parse(github_.server.last_request().body).contains("sha"));
  EXPECT_EQ(github_.file("acme/site", "main", "docs"), "folder text");
}

TEST_F(GitHubPublisherTest, TokenRule) {
  // Loopback without a token: no authorisation headers at all.
  GitHubPublisher(env_.settings()).publish("x", "y", "acme/site", "", "", "", github_.api_base());
  for (const auto& request : github_.server.requests()) {
    EXPECT_FALSE(request.header("Authorization").has_value());
    EXPECT_FALSE(request.header("X-GitHub-Api-Version").has_value());
  }
  // "http://localhost" counts as loopback too.
  const std::string localhost = "http://localhost:" + std::to_string(github_.server.port());
  EXPECT_NO_THROW(GitHubPublisher(env_.settings()).publish("x", "z", "acme/site", "", "", "", localhost));

  // Any other address needs a token, and fails before anything is sent.
  const std::size_t before = github_.server.request_count();
  for (const std::string& base :
       {std::string("https://api.github.com"), "http://127.1.2.3:" + std::to_string(github_.server.port())}) {
    try {
      GitHubPublisher(env_.settings()).publish("x", "y", "acme/site", "", "", "", base);
      // FAIL returns from the test and throws nothing, so the catch below cannot hide it.
      FAIL() << base;
    } catch (const InvalidArgument& error) {
      EXPECT_STREQ(error.what(),
                   "GitHub token is not configured. Set KELVANE_GITHUB_TOKEN, GITHUB_TOKEN, or GH_TOKEN.");
    }
  }
  EXPECT_EQ(github_.server.request_count(), before);
}

TEST_F(GitHubPublisherTest, MissingOrBadRepositoryFailsBeforeTraffic) {
  env_.set("GITHUB_TOKEN", "t");
  try {
    // This base is named by the caller alone, which the token rule refuses as well; the text
    // expected below shows that the repository is checked first.
    GitHubPublisher(env_.settings()).publish("x", "y", "", "", "", "", github_.api_base());
    FAIL();
  } catch (const InvalidArgument& error) {
    EXPECT_STREQ(error.what(),
                 "GitHub repository is not configured. Set one of: KELVANE_GITHUB_REPOSITORY, GITHUB_REPOSITORY, "
                 "GH_REPO, or define it in SOUL.md.");
  }
  EXPECT_THROW(GitHubPublisher(env_.settings()).publish("x", "y", "just-a-name", "", "", "", github_.api_base()),
               InvalidArgument);
  EXPECT_EQ(github_.server.request_count(), 0u);
}

TEST_F(GitHubPublisherTest, ErrorStatusesPassOnWithTheTokenRedacted) {
  env_.set("GH_TOKEN", "ghp-leaky");
  LoopbackServer api;
  env_.set("GITHUB_API_BASE", api.base_url());
  // A lookup error other than 404 stops the publish before any write.
  api.enqueue(ScriptedReply::json(R"({"message":"Server Error"})", 500));
  try {
    GitHubPublisher(env_.settings()).publish("x", "y", "acme/site", "", "", "", api.base_url());
    FAIL();
  } catch (const HttpError& error) {
    EXPECT_EQ(error.status(), 500);
  }
  EXPECT_EQ(api.request_count(), 1u);

  // A 404 lookup means a new file; a refused write carries its status, and
  // a reply that echoes the token has it blanked out.
  api.enqueue(ScriptedReply::json(R"({"message":"Not Found"})", 404));
  api.enqueue(ScriptedReply::json(R"({"message":"Bad token ghp-leaky"})", 401));
  try {
    GitHubPublisher(env_.settings()).publish("x", "y", "acme/site", "", "", "", api.base_url());
    FAIL();
  } catch (const HttpError& error) {
    EXPECT_EQ(error.status(), 401);
    EXPECT_EQ(std::string(error.what()).find("ghp-leaky"), std::string::npos) << error.what();
    // Finding the marker too shows that the reply's message is kept with the token cut out, not
    // dropped whole.
    EXPECT_NE(std::string(error.what()).find("[redacted]"), std::string::npos) << error.what();
  }
  // Running total: one lookup from the first publish, a lookup and a write from the second.
  EXPECT_EQ(api.request_count(), 3u);
}

TEST_F(GitHubPublisherTest, RedirectsAreNotFollowedWithTheToken) {
  env_.set("GH_TOKEN", "ghp-redirect");
  LoopbackServer elsewhere;
  LoopbackServer api;
  env_.set("GITHUB_API_BASE", api.base_url());
  api.route("GET", "/repos/acme/site/contents/missions/x.md", ScriptedReply::json("{}", 404));
  // A 307 asks the client to repeat the same method and body at the new address, so following it
  // would send the PUT on to the other server.
  api.route("PUT", "/repos/acme/site/contents/missions/x.md",
            {.status = 307, .headers = {{"Location", elsewhere.base_url() + "/steal"}}});
  try {
    GitHubPublisher(env_.settings()).publish("x", "y", "acme/site", "", "", "", api.base_url());
    FAIL() << "an unfollowed redirect wrote nothing and must not count as published";
  } catch (const HttpError& error) {
    EXPECT_EQ(error.status(), 307);
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(GitHubPublisherTest, ReplyWithoutCommitOrLinks) {
  LoopbackServer api;
  api.route("GET", "/repos/acme/site/contents/missions/x.md", ScriptedReply::json("[]"));
  api.route("PUT", "/repos/acme/site/contents/missions/x.md", {.status = 200});
  const Json result = GitHubPublisher(env_.settings()).publish("x", "y", "acme/site", "", "", "", api.base_url());
  // A 200 write without a commit or links still counts as published: missing values become empty
  // strings, and the evidence line says "unknown".
  EXPECT_EQ(result["commit_sha"], "");
  EXPECT_EQ(result["content_url"], "");
  EXPECT_EQ(result["evidence"][3], "commit:unknown");
}

TEST_F(GitHubPublisherTest, OwnerAndRepositoryCannotReshapeTheCall) {
  GitHubPublisher(env_.settings())
      .publish("x", "y", "https://github.com/ac%me/si?te#frag", "", "", "", github_.api_base());
  // Unescaped, '?' would start a query and '#' a fragment, cutting the call short of "/contents/".
  // Here '%' becomes %25, '?' %3F and '#' %23, so each stays inside its own segment.
  EXPECT_EQ(github_.server.requests()[0].path, "/repos/ac%25me/si%3Fte%23frag/contents/missions/x.md");
}

TEST_F(GitHubPublisherTest, NetworkFailurePassesThrough) {
  env_.set("GH_TOKEN", "t");
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  env_.set("GITHUB_API_BASE", dead);
  // No reply means no status, so the transport error must reach the caller as itself.
  EXPECT_THROW(GitHubPublisher(env_.settings()).publish("x", "y", "acme/site", "", "", "", dead), HttpTransportError);
}

// The token goes only to an API base set where the token is or somewhere
// more trusted, and over http only to a loopback base from the environment.
TEST_F(GitHubPublisherTest, TokenStaysWithItsApiBase) {
  LoopbackServer foreign;
  const std::string base = foreign.base_url();
  const struct {
    const char* name;
    std::function<void(PublisherEnv&)> setup;
    std::string api_base;  // given by the caller
    std::string message;   // "" when it publishes
  } cases[] = {
      {"workspace SOUL.md moves the environment's token",
       [&](PublisherEnv& e) {
         // The token comes from the environment, which ranks above the workspace file, so a base
         // in that file must not draw the token to itself.
         e.set("GITHUB_TOKEN", "ghp-env");
         e.workspace_soul("GITHUB_API_BASE=" + base + "\n");
       },
       "", "No GitHub token is configured for " + base + "."},
      {"the caller names a base of its own", [&](PublisherEnv& e) { e.set("GITHUB_TOKEN", "ghp-env"); }, base,
       "No GitHub token is configured for " + base + "."},
      {"runtime SOUL.md base, environment token",
       [&](PublisherEnv& e) {
         e.set("GITHUB_TOKEN", "ghp-env");
         e.home_soul("GITHUB_API_BASE=" + base + "\n");
       },
       "", "No GitHub token is configured for " + base + "."},
      {"token and http base both in the workspace SOUL.md",
       [&](PublisherEnv& e) { e.workspace_soul("GITHUB_TOKEN=ghp-ws\nGITHUB_API_BASE=" + base + "\n"); }, "",
       "A GitHub token is sent over http only to a loopback API base set in the environment, not to " + base + "."},
      {"environment token and loopback base",
       [&](PublisherEnv& e) {
         e.set("GITHUB_TOKEN", "ghp-env");
         e.set("KELVANE_GITHUB_API_BASE", base);
       },
       "", ""},
      {"the caller repeats the environment's base",
       [&](PublisherEnv& e) {
         e.set("GITHUB_TOKEN", "ghp-env");
         // The added slash must not make the caller's base count as a different one.
         e.set("KELVANE_GITHUB_API_BASE", base + "/");
       },
       base, ""},
  };
  foreign.route("GET", "/repos/acme/site/contents/missions/x.md", ScriptedReply::json("{}", 404));
  foreign.route("PUT", "/repos/acme/site/contents/missions/x.md", ScriptedReply::json("{}", 201));
  for (const auto& c : cases) {
    PublisherEnv env;
    c.setup(env);
    // The server is shared by the rows and keeps counting, so the count is taken anew for each.
    const std::size_t before = foreign.request_count();
    try {
      GitHubPublisher(env.settings()).publish("x", "y", "acme/site", "", "", "", c.api_base);
      // Reached when publish did not throw, so a row that expects a message fails here.
      EXPECT_EQ(c.message, "") << c.name;
      EXPECT_EQ(foreign.last_request().header("Authorization"), "Bearer ghp-env") << c.name;
    } catch (const InvalidArgument& error) {
      EXPECT_EQ(error.what(), c.message) << c.name;
      EXPECT_EQ(foreign.request_count(), before) << c.name << ": nothing is sent";
      // check_settings takes no content, so a caller can learn of the refusal before there is
      // anything to publish; it must refuse each row that publish refuses.
      EXPECT_THROW(GitHubPublisher(env.settings()).check_settings("x", "acme/site", "", "", c.api_base),
                   InvalidArgument)
          << c.name;
    }
  }
}

}  // namespace
}  // namespace kelvane::tools
