#include "tools/wordpress_publisher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/crypto.h"
#include "common/errors.h"
#include "support/publish_standins.h"
#include "support/publisher_env.h"

namespace kelvane::tools {
namespace {

using testing::PublisherEnv;
using testing::WordPressStandIn;

// Only ASCII letters and digits survive, in lower case, and a run of other characters becomes one
// hyphen. In the third case the first letter and the outer hyphens vanish and the accented i
// splits the word, giving n-code-and-ascii. A text with no usable character falls back to a fixed
// slug.
TEST(WordPressSlug, Cases) {
  std::string hundred_words;
  for (int i = 0; i < 100; ++i) hundred_words += "word ";
  const struct {
    std::string text;
    std::string slug;
  } cases[] = {
      {"Launch Plan: Solar Pumps!", "launch-plan-solar-pumps"},
      {"اكتب تقريرا", "kelvane-mission"},
      {"  --Ünïcode and ASCII--  ", "n-code-and-ascii"},
      {hundred_words,
       std::string("word-word-word-word-word-word-word-word-word-word-word-word-word-word-word-w").substr(0, 72)},
  };
  for (const auto& c : cases) EXPECT_EQ(wordpress_slug(c.text), c.slug) << c.text;
  // Each word takes 5 characters with its hyphen, so 72 holds 14 whole words and the first two
  // letters of the next.
  EXPECT_EQ(wordpress_slug(hundred_words).size(), 72u);
  // A cut can leave a trailing hyphen.
  EXPECT_EQ(wordpress_slug(std::string(71, 'a') + " b"), std::string(71, 'a') + "-");
}

// The first heading with text wins whatever its level, so an early second-level heading beats a
// later first-level one, and headings of marks alone are skipped. An indented heading is used too
// but keeps its mark. Without a heading the objective serves, cut to 120 characters, and a blank
// objective gives the fixed name.
TEST(WordPressTitle, Cases) {
  const struct {
    std::string content;
    std::string objective;
    std::string title;
  } cases[] = {
      {"intro\n## Launch Plan\n# Later", "obj", "Launch Plan"},
      {"#\n   \n#### \n# Real", "obj", "Real"},
      {"  # Indented heading", "obj", "# Indented heading"},
      {"no headings here", std::string(130, 'o'), std::string(120, 'o')},
      {"plain", "   ", "KELVANE Mission"},
  };
  for (const auto& c : cases) EXPECT_EQ(infer_wordpress_title(c.content, c.objective), c.title) << c.content;
}

class WordPressPublisherTest : public ::testing::Test {
 protected:
  WordPressPublisherTest() {
    env_.set("WP_USERNAME", "editor");
    env_.set("WORDPRESS_APP_PASSWORD", "abcd efgh ijkl");
    env_.set("KELVANE_WORDPRESS_SITE_URL", wordpress_.site_url() + "/");
  }
  PublisherEnv env_;
  WordPressStandIn wordpress_{"editor", "abcd efgh ijkl"};
};

TEST_F(WordPressPublisherTest, CreatesAPostFromTheConfiguredSite) {
  // The objective comes first here and the content second. The slug is made from the objective,
  // the title from the heading.
  const Json result = WordPressPublisher(env_.settings()).publish("Launch the pumps", "## Launch Plan\nBody text");

  ASSERT_EQ(wordpress_.server.request_count(), 1u);
  const auto request = wordpress_.server.last_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/wp-json/wp/v2/posts");
  // The spaces inside the app password are sent as they were set.
  EXPECT_EQ(request.header("Authorization"), "Basic " + crypto::base64_encode("editor:abcd efgh ijkl"));
  EXPECT_EQ(request.header("User-Agent"), "KELVANE/1.1 wordpress-publisher");
  EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8");
  const Json body = Json::parse(request.body);
  // Comparing the whole object also fails on an unexpected extra field. The heading is gone from
  // the content because it became the title.
  EXPECT_EQ(body, (Json{{"title", "Launch Plan"},
                        {"content", "<p>Body text</p>\n"},
                        {"status", "publish"},
                        {"slug", "launch-the-pumps"}}));

  EXPECT_EQ(result["status"], "completed");
  EXPECT_EQ(result["provider"], "wordpress");
  // The configured address ends in a slash; the reported one does not.
  EXPECT_EQ(result["site_url"], wordpress_.site_url());
  EXPECT_EQ(result["resource_type"], "posts");
  EXPECT_EQ(result["resource_id"], "100");
  EXPECT_EQ(result["resource_status"], "publish");
  EXPECT_EQ(result["resource_link"], wordpress_.site_url() + "/?p=100");
  // This counts the Markdown as given, 24 bytes, not the HTML or the JSON that was sent.
  EXPECT_EQ(result["published_bytes"], std::string("## Launch Plan\nBody text").size());
  EXPECT_EQ(result["summary"], "Published WordPress post `Launch Plan` with status `publish`.");
  EXPECT_EQ(result["evidence"],
            Json::array({"site:" + wordpress_.site_url(), "type:posts", "id:100", "status:publish"}));
  EXPECT_EQ(result.dump().find("abcd efgh"), std::string::npos);
}

TEST_F(WordPressPublisherTest, UpdatesByIdWithOverrides) {
  wordpress_.seed_resource("pages", 42);
  // Makes the result fall back on the status that was asked for.
  wordpress_.omit_status_in_replies();
  WordPressOptions options;
  options.site_url = wordpress_.site_url();
  options.title = " Given title ";
  options.slug = "given-slug";
  options.status = "draft";
  options.resource_type = "pages";
  options.resource_id = "42";
  const Json result = WordPressPublisher(env_.settings()).publish("obj", "text", options);
  // A resource id turns the request into an update by adding one more path segment.
  EXPECT_EQ(wordpress_.server.last_request().target, "/wp-json/wp/v2/pages/42");
  EXPECT_EQ(Json::parse(*wordpress_.resource("pages/42"))["title"], "Given title");
  EXPECT_EQ(result["resource_id"], "42");
  EXPECT_EQ(result["resource_status"], "draft") << "the requested status when the reply has none";
  // The plural resource type of the address becomes singular in the summary.
  EXPECT_EQ(result["summary"], "Published WordPress page `Given title` with status `draft`.");

  options.resource_id = "7";
  EXPECT_THROW(WordPressPublisher(env_.settings()).publish("obj", "text", options), HttpError)
      << "an unknown id is the site's 404";

  // Without a slug of its own an update keeps the post's address.
  options.resource_id = "42";
  options.slug.clear();
  WordPressPublisher(env_.settings()).publish("A new objective", "text", options);
  // Deriving a slug from the new objective here would move a post that is already linked to.
  EXPECT_FALSE(Json::parse(wordpress_.server.last_request().body).contains("slug"));
  WordPressPublisher(env_.settings()).publish("A new objective", "text");
  EXPECT_EQ(Json::parse(wordpress_.server.last_request().body)["slug"], "a-new-objective") << "a new post gets one";
}

TEST_F(WordPressPublisherTest, MissingSettingsInOrderBeforeTraffic) {
  PublisherEnv bare;
  bare.set("KELVANE_WORDPRESS_SITE_URL", "");
  // Turns the outcome into text so the three checks read alike. Another kind of exception is not
  // caught and fails the test.
  auto message = [&](const WordPressOptions& options) {
    try {
      WordPressPublisher(bare.settings()).publish("obj", "text", options);
    } catch (const InvalidArgument& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message({}),
            "WordPress site URL is not configured. Set one of: KELVANE_WORDPRESS_SITE_URL, WORDPRESS_SITE_URL, "
            "WP_SITE_URL, or define it in SOUL.md.");
  WordPressOptions with_site;
  with_site.site_url = wordpress_.site_url();
  // Each step supplies the setting just asked for, which shows the order of the checks: site, then
  // username, then password.
  EXPECT_EQ(message(with_site),
            "WordPress username is not configured. Set one of: KELVANE_WORDPRESS_USERNAME, WORDPRESS_USERNAME, "
            "WP_USERNAME, or define it in SOUL.md.");
  bare.set("KELVANE_WORDPRESS_USERNAME", "editor");
  EXPECT_EQ(message(with_site),
            "WordPress app password is not configured. Set one of: KELVANE_WORDPRESS_APP_PASSWORD, "
            "WORDPRESS_APP_PASSWORD, WP_APP_PASSWORD, or define it in SOUL.md.");
  EXPECT_EQ(wordpress_.server.request_count(), 0u);
}

TEST_F(WordPressPublisherTest, RefusedSignInKeepsThePasswordOut) {
  env_.set("WORDPRESS_APP_PASSWORD", "wrong pass");
  WordPressOptions options;
  // This is the site the fixture configures, so the sign-in may go there and the refusal comes
  // from the site itself.
  options.site_url = wordpress_.site_url();
  try {
    WordPressPublisher(env_.settings()).publish("obj", "text", options);
    FAIL();
  } catch (const HttpError& error) {
    EXPECT_EQ(error.status(), 401);
    EXPECT_EQ(std::string(error.what()).find("wrong pass"), std::string::npos);
  }
}

TEST_F(WordPressPublisherTest, ResourceTypeStaysOneSegment) {
  WordPressOptions options;
  options.site_url = wordpress_.site_url();
  options.resource_type = "../../wp/v2/users";
  EXPECT_THROW(WordPressPublisher(env_.settings()).publish("obj", "text", options), HttpError);
  // The four slashes of the type are sent as %2F, so it remains one segment under wp/v2 and cannot
  // climb to another endpoint.
  EXPECT_EQ(wordpress_.server.last_request().path, "/wp-json/wp/v2/..%2F..%2Fwp%2Fv2%2Fusers");
}

TEST_F(WordPressPublisherTest, EmptyReplyGivesUnknownId) {
  testing::LoopbackServer site;
  env_.set("WP_SITE_URL", site.base_url());
  site.route("POST", "/wp-json/wp/v2/posts", {.status = 200});
  WordPressOptions options;
  options.site_url = site.base_url();
  const Json result = WordPressPublisher(env_.settings()).publish("obj", "text", options);
  EXPECT_EQ(result["resource_id"], "");
  EXPECT_EQ(result["resource_link"], "");
  EXPECT_EQ(result["resource_status"], "publish");
  // The evidence runs site, type, id, status; a missing id is spelled out here while resource_id
  // stays empty.
  EXPECT_EQ(result["evidence"][2], "id:unknown");
}

// The sign-in goes only to a site set where the sign-in is, or somewhere
// more trusted: never to one a request or the workspace names.
TEST(WordPressCredentials, BoundToTheirSite) {
  WordPressStandIn foreign("editor", "pw");
  const std::string site = foreign.site_url();
  // Each case fills a new environment, may name a site in the request, and says whether the
  // sign-in should go out. The order of trust is the environment, then the runtime SOUL.md, then
  // the workspace SOUL.md.
  const struct {
    const char* name;
    std::function<void(PublisherEnv&)> setup;
    std::string request_site;
    bool sent;
  } cases[] = {
      {"a request names another site",
       [](PublisherEnv& e) {
         e.set("WP_SITE_URL", "https://blog.example.com");
         e.set("WP_USERNAME", "editor");
         e.set("WP_APP_PASSWORD", "pw");
       },
       site, false},
      {"a request names the configured site",
       [&](PublisherEnv& e) {
         // The slash at the end does not stop this from matching the site in the request.
         e.set("WP_SITE_URL", site + "/");
         e.set("WP_USERNAME", "editor");
         e.set("WP_APP_PASSWORD", "pw");
       },
       site, true},
      {"the workspace SOUL.md moves the environment's sign-in",
       [&](PublisherEnv& e) {
         // The workspace ranks below the environment, so a site named here cannot draw out a
         // sign-in set there.
         e.workspace_soul("WORDPRESS_URL=" + site + "\n");
         e.set("WP_USERNAME", "editor");
         e.set("WP_APP_PASSWORD", "pw");
       },
       "", false},
      {"a password from the runtime SOUL.md, the site from the workspace's",
       [&](PublisherEnv& e) {
         // The username shares its source with the site, but the password comes from a more
         // trusted place, and that is enough to refuse.
         e.workspace_soul("WORDPRESS_URL=" + site + "\nWP_USERNAME=editor\n");
         e.home_soul("WP_APP_PASSWORD=pw\n");
       },
       "", false},
      {"everything in the workspace SOUL.md",
       [&](PublisherEnv& e) {
         // Site and sign-in have the same source, so nothing crosses a trust boundary.
         e.workspace_soul("WORDPRESS_URL=" + site + "\nWP_USERNAME=editor\nWP_APP_PASSWORD=pw\n");
       },
       "", true},
      {"a runtime SOUL.md site for the workspace's sign-in",
       [&](PublisherEnv& e) {
         // The site may come from a more trusted place than the sign-in, just not from a less
         // trusted one.
         e.home_soul("WORDPRESS_URL=" + site + "\n");
         e.workspace_soul("WP_USERNAME=editor\nWP_APP_PASSWORD=pw\n");
       },
       "", true},
  };
  for (const auto& c : cases) {
    PublisherEnv env;
    c.setup(env);
    WordPressOptions options;
    options.site_url = c.request_site;
    const std::size_t before = foreign.server.request_count();
    if (c.sent) {
      EXPECT_NO_THROW(WordPressPublisher(env.settings()).publish("obj", "text", options)) << c.name;
      EXPECT_EQ(foreign.server.request_count(), before + 1) << c.name;
      continue;
    }
    try {
      WordPressPublisher(env.settings()).publish("obj", "text", options);
      ADD_FAILURE() << c.name;
    } catch (const InvalidArgument& error) {
      EXPECT_EQ(error.what(), "No WordPress credentials are configured for " + site + ".") << c.name;
    }
    // The refusal must come before any request, since even a failed one would carry the password.
    EXPECT_EQ(foreign.server.request_count(), before) << c.name;
  }
}

// The title comes from the given one, else a leading title line, else the first heading, else the
// objective. What leaves the body is a leading title line or heading that repeats the title: in
// the third case both go, in the fourth the heading differs from the given title and stays. The
// comparison ignores case, as with Chosen and chosen.
TEST(WordPressContent, TitleLeavesTheBody) {
  const struct {
    std::string content;
    std::string given;
    std::string title;
    std::string body;
  } cases[] = {
      {"\n# Solar pumps\n\nThey cut costs.", "", "Solar pumps", "They cut costs."},
      {"title: \"Solar pumps\"\n## Why\nText", "", "Solar pumps", "## Why\nText"},
      {"Title: Given by the text\n# Given by the text\nBody", "", "Given by the text", "Body"},
      {"# Heading\nBody", "Chosen", "Chosen", "# Heading\nBody"},
      {"# Chosen\nBody", "chosen", "chosen", "Body"},
      // Only a leading title line is consumed; a later heading is still the title.
      {"Intro\ntitle: not this\n## Later\nmore", "", "Later", "Intro\ntitle: not this\n## Later\nmore"},
      {"plain text", "", "the objective", "plain text"},
  };
  for (const auto& c : cases) {
    const WordPressPost post = split_wordpress_content(c.content, "the objective", c.given);
    EXPECT_EQ(post.title, c.title) << c.content;
    EXPECT_EQ(post.body_markdown, c.body) << c.content;
  }
}

TEST_F(WordPressPublisherTest, PostsHtmlWithoutTheTitleInOneRequest) {
  // One article covers the title heading, inline emphasis, a table and raw HTML, so a single
  // request shows all the conversions.
  const std::string article =
      "# Solar pumps\n\nThey **cut** diesel costs.\n\n| Pump | Watts |\n|---|---|\n| A | 300 |\n\n"
      "<script>alert(1)</script>\n";
  const Json result = WordPressPublisher(env_.settings()).publish("Write about pumps", article);
  ASSERT_EQ(wordpress_.server.request_count(), 1u);
  const Json body = Json::parse(wordpress_.server.last_request().body);
  EXPECT_EQ(body["title"], "Solar pumps");
  const std::string html = body["content"];
  EXPECT_EQ(html.find("Solar pumps"), std::string::npos) << html;
  EXPECT_NE(html.find("<p>They <strong>cut</strong> diesel costs.</p>"), std::string::npos) << html;
  EXPECT_NE(html.find("<table>"), std::string::npos) << html;
  EXPECT_NE(html.find("<td>300</td>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<script>"), std::string::npos) << "raw HTML is shown as text: " << html;
  EXPECT_NE(html.find("&lt;script&gt;"), std::string::npos) << html;
  EXPECT_EQ(result["summary"], "Published WordPress post `Solar pumps` with status `publish`.");
}

TEST_F(WordPressPublisherTest, SiteThatCommitsThenHangsIsNotSentTwice) {
  contracts::OperatorSettings settings = env_.settings();
  // One second against a hang of 20 makes the time-out strike after the site has stored the post.
  settings.publish_timeout_seconds = 1;
  wordpress_.hang_after_commit(std::chrono::seconds(20));
  try {
    WordPressPublisher(settings).publish("obj", "text");
    FAIL();
  } catch (const DeliveryUnknown& error) {
    const std::string target = wordpress_.site_url() + "/wp-json/wp/v2/posts";
    EXPECT_EQ(error.target(), target);
    EXPECT_EQ(std::string(error.what()), "Delivery to " + target +
                                             " is unknown: the connection ended after the request was sent. Check " +
                                             target + ", then approve to send again or reject.");
  }
  // A second attempt would publish the post twice, so the unknown outcome is handed to the caller
  // instead.
  EXPECT_EQ(wordpress_.server.request_count(), 1u);
  EXPECT_TRUE(wordpress_.resource("posts/100")) << "the site did publish it";
}

}  // namespace
}  // namespace kelvane::tools
