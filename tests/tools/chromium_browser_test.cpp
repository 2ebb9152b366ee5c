// The browser driven for real: Debian's Chromium, local pages only (data:
// URLs, files in the test's folder, a loopback HTTP server).
#include "tools/chromium_browser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "common/cancellation.h"
#include "common/errors.h"
#include "support/browser_guard.h"
#include "support/error_of.h"
#include "support/loopback_server.h"

namespace kelvane::tools {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::BrowserTest;
using kelvane::testing::error_of;
using kelvane::testing::LoopbackServer;
using kelvane::testing::ScriptedReply;

contracts::OperatorSettings browser_settings(int timeout_seconds = 15) {
  contracts::OperatorSettings settings;
  settings.browser_timeout_seconds = timeout_seconds;
  return settings;
}

ScriptedReply html(std::string body) {
  return {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = body};
}

Json navigate(const std::string& url) { return {{"type", "navigate"}, {"url", url}}; }
Json step(const std::string& type, Json target, std::optional<std::string> value = std::nullopt) {
  Json out = {{"type", type}, {"target", std::move(target)}};
  if (value) out["value"] = *value;
  return out;
}

class ChromiumBrowserTest : public BrowserTest {};

TEST_F(ChromiumBrowserTest, LaunchArgumentsPlaceHeadlessRightAfterTheProfile) {
  for (const bool headless : {true, false}) {
    auto settings = browser_settings();
    settings.browser_headless = headless;
    const ChromiumSemanticBrowser browser(settings);
    const auto args = browser.launch_arguments("/tmp/p");
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args[0], browser.browser_path().string());
    EXPECT_EQ(args[1], "--remote-debugging-port=0");
    EXPECT_EQ(args[2], "--user-data-dir=/tmp/p");
    EXPECT_EQ(args[3] == "--headless=new", headless);
    EXPECT_EQ(std::count(args.begin(), args.end(), "--headless=new"), headless ? 1 : 0);
    EXPECT_EQ(args.back(), "about:blank");
    EXPECT_EQ(std::count(args.begin(), args.end(), "--no-sandbox"), ::geteuid() == 0 ? 1 : 0);
  }
}

TEST_F(ChromiumBrowserTest, FindsTheBrowserFromTheSettingOrTheSearchPath) {
  auto settings = browser_settings();
  settings.browser_path = temp_root() / "no-such-browser";
  EXPECT_NE(error_of<NotFound>([&] { ChromiumSemanticBrowser{settings}; }).find("no-such-browser"), std::string::npos);

  // A look-alike on PATH inside the home folder or the workspace is never
  // taken: the browser comes from the system's folders.
  settings.browser_path.clear();
  const kelvane::testing::ScopedEnv home("HOME", temp_root().string());
  const fs::path planted = temp_root() / "planted-bin" / "chromium";
  fs::create_directories(planted.parent_path());
  { std::ofstream(planted) << "#!/bin/sh\nexit 0\n"; }
  fs::permissions(planted, fs::perms::owner_all);
  const kelvane::testing::ScopedEnv planted_path("PATH", planted.parent_path().string());
  try {
    EXPECT_NE(_resolve_browser_path(settings), fs::canonical(planted));
  } catch (const NotFound& e) {
    EXPECT_EQ(std::string(e.what()), "No Chromium-compatible browser was found on this machine.");
  }
}

TEST_F(ChromiumBrowserTest, FileUrlsAreAbsoluteResolvedAndPercentEncoded) {
  const fs::path real = temp_root() / "dir with space" / "café#1.html";
  fs::create_directories(real.parent_path());
  { std::ofstream(real) << "x"; }
  fs::create_directory_symlink(real.parent_path(), temp_root() / "link");
  const std::string expected =
      "file://" + fs::canonical(temp_root()).string() + "/dir%20with%20space/caf%C3%A9%231.html";
  EXPECT_EQ(build_file_url(temp_root() / "link" / "café#1.html"), expected);
}

TEST_F(ChromiumBrowserTest, EmptyActionListStartsNothing) {
  ChromiumSemanticBrowser browser(browser_settings());
  EXPECT_EQ(error_of<InvalidArgument>([&] { browser.run_actions(Json::array()); }),
            "browser-executor requires at least one browser action.");
  EXPECT_TRUE(leftover_profiles().empty());
}

TEST_F(ChromiumBrowserTest, NavigationFailuresEndWithTheBrowserStopped) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(kelvane::testing::unused_loopback_port()) + "/";
  {
    ChromiumSemanticBrowser browser(browser_settings(3));
    EXPECT_EQ(error_of<BrowserActionError>([&] { browser.run_actions(Json::array({navigate(refused)})); }),
              "net::ERR_CONNECTION_REFUSED");
    EXPECT_FALSE(fs::exists(browser.last_profile_dir()));
    EXPECT_TRUE(leftover_browsers().empty());
  }
  {
    ChromiumSemanticBrowser browser(browser_settings(2));
    EXPECT_EQ(error_of<TimeoutError>([&] { browser.run_actions(Json::array({navigate("about:blank")})); }),
              "Browser page did not reach ready state before timeout.");
  }
  {
    // An image that never arrives keeps the page loading past the limit.
    LoopbackServer server;
    server.route("GET", "/slow.html", html("<img src='/never.png'>"));
    server.route("GET", "/never.png", {.status = 200, .body = "", .delay = std::chrono::seconds(60)});
    ChromiumSemanticBrowser browser(browser_settings(2));
    EXPECT_EQ(
        error_of<TimeoutError>([&] { browser.run_actions(Json::array({navigate(server.base_url() + "/slow.html")})); }),
        "Browser page did not reach ready state before timeout.");
  }
}

// A cancelled mission stops a page that keeps loading long before the
// browser's own limit, and the browser goes with it.
TEST_F(ChromiumBrowserTest, ACancelStopsAWaitingRunAndTheBrowser) {
  LoopbackServer server;
  server.route("GET", "/slow.html", html("<img src='/never.png'>"));
  server.route("GET", "/never.png", {.status = 200, .body = "", .delay = std::chrono::seconds(60)});
  std::atomic<bool> cancelled{false};
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    for (int i = 0; i < 3000 && server.request_count() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancelled_at = std::chrono::steady_clock::now();
    cancelled = true;
  });
  ChromiumSemanticBrowser browser(browser_settings(60));
  {
    const cancellation::Scope scope([&] { return cancelled.load(); });
    EXPECT_THROW(browser.run_actions(Json::array({navigate(server.base_url() + "/slow.html")})), Cancelled);
  }
  const auto ended_at = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_LT(ended_at - cancelled_at, std::chrono::seconds(10)) << "well under the 60 s limit";
  EXPECT_FALSE(fs::exists(browser.last_profile_dir()));
  EXPECT_TRUE(leftover_browsers().empty());
}

TEST_F(ChromiumBrowserTest, AnUnansweredCommandTimesOut) {
  // The page's script never yields, so the renderer answers nothing more.
  ChromiumSemanticBrowser browser(browser_settings(2));
  const auto started = std::chrono::steady_clock::now();
  const std::string error = error_of<TimeoutError>([&] {
    browser.run_actions(
        Json::array({navigate("data:text/html,<title>ok</title><button onclick='for(;;){}'>Spin</button>"),
                     step("click", "Spin")}));
  });
  EXPECT_NE(error.find("The browser did not answer"), std::string::npos) << error;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(ChromiumBrowserTest, EventsDuringAReplyAreDiscarded) {
  // The click logs hundreds of console messages, each an event that reaches
  // the socket before the click's own reply.
  const std::string page =
      "data:text/html,<title>Chatty</title><button onclick=\"for(let i=0;i<400;i++)console.log('event '+i);"
      "document.getElementById('out').textContent='done after 400'\">Talk</button><p id='out'>waiting</p>";
  ChromiumSemanticBrowser browser(browser_settings());
  const Json result =
      browser.run_actions(Json::array({navigate(page), step("click", "Talk"), step("extract", "done after")}));
  EXPECT_EQ(result["action_results"][2]["result"]["text"], "done after 400");
  EXPECT_EQ(result["title"], "Chatty");
}

TEST_F(ChromiumBrowserTest, ConcurrentRunsGetTheirOwnPortsAndFolders) {
  LoopbackServer server;
  server.route("GET", "/wait.html",
               {.status = 200,
                .headers = {{"Content-Type", "text/html"}},
                .body = "<title>Wait</title><p>slow</p>",
                .delay = std::chrono::seconds(2)});
  ChromiumSemanticBrowser first(browser_settings());
  ChromiumSemanticBrowser second(browser_settings());
  Json results[2];
  std::thread other(
      [&] { results[1] = second.run_actions(Json::array({navigate(server.base_url() + "/wait.html")})); });
  results[0] = first.run_actions(Json::array({navigate(server.base_url() + "/wait.html")}));
  other.join();
  EXPECT_EQ(results[0]["title"], "Wait");
  EXPECT_EQ(results[1]["title"], "Wait");
  EXPECT_NE(first.last_port(), 0);
  EXPECT_NE(first.last_port(), second.last_port());
  EXPECT_NE(first.last_profile_dir(), second.last_profile_dir());
  EXPECT_FALSE(fs::exists(first.last_profile_dir()));
  EXPECT_FALSE(fs::exists(second.last_profile_dir()));
}

TEST_F(ChromiumBrowserTest, FillsAFormClicksThroughAndExtractsFromTheNextPage) {
  LoopbackServer server;
  server.route("GET", "/form.html",
               html("<title>Form</title><form action='/done.html'><label>First name <input name='first'></label>"
                    "<label for='last'>Last name</label><input id='last' name='last' placeholder='Family'>"
                    "<button>Go</button></form>"));
  server.set_handler([](const kelvane::testing::RecordedRequest& request) -> std::optional<ScriptedReply> {
    if (request.path != "/done.html") return std::nullopt;
    const auto params = request.query_params();
    return html("<title>Done</title><h1>Thanks</h1><div><p id='r'>Result: " + params.at("first") + " " +
                params.at("last") + "</p><p>Come again.</p></div>");
  });
  ChromiumSemanticBrowser browser(browser_settings());
  const Json result = browser.run_actions(
      Json::array({navigate(server.base_url() + "/form.html"), step("fill", "first name", "Ada"),
                   step("fill", "Last name", "Lovelace"), step("click", "Go"), step("extract", "Result")}));
  const Json& actions = result["action_results"];
  EXPECT_EQ(actions[1]["result"]["value"], "Ada");
  EXPECT_EQ(actions[2]["result"]["id"], "last");
  EXPECT_EQ(actions[3]["result"]["tag"], "BUTTON");
  EXPECT_EQ(actions[4]["result"]["text"], "Result: Ada Lovelace");
  EXPECT_EQ(actions[4]["result"]["tag"], "P");
  EXPECT_EQ(result["title"], "Done");
  EXPECT_EQ(result["current_url"], server.base_url() + "/done.html?first=Ada&last=Lovelace");
  EXPECT_EQ(result["evidence"][0], "url:" + result["current_url"].get<std::string>());
  EXPECT_EQ(result["evidence"][1], "title:Done");
  EXPECT_NE(
      result["action_trace"].get<std::string>().find("- extract -> target={\"selector\":null,\"text\":\"Result\""),
      std::string::npos);
  EXPECT_NE(result["snapshot_text"].get<std::string>().find("- Thanks (heading)"), std::string::npos);
}

TEST_F(ChromiumBrowserTest, SnapshotCapsAndReferencesReachTheRightNode) {
  // 25 of each: inputs take ax-1..25, buttons ax-26..50, links ax-51..75.
  std::string body = "<title>Big</title>";
  for (int i = 1; i <= 25; ++i) body += "<h2>Heading " + std::to_string(i) + "</h2>";
  for (int i = 1; i <= 25; ++i) body += "<input aria-label='Field " + std::to_string(i) + "'>";
  for (int i = 1; i <= 25; ++i) {
    body += "<button onclick=\"document.getElementById('out').textContent='pressed " + std::to_string(i) +
            "'\">Button " + std::to_string(i) + "</button>";
  }
  for (int i = 1; i <= 25; ++i) body += "<a href='#" + std::to_string(i) + "'>Link " + std::to_string(i) + "</a>";
  body += "<p id='out'>none pressed</p>";
  const fs::path page = temp_root() / "big.html";
  { std::ofstream(page) << body; }
  ChromiumSemanticBrowser browser(browser_settings());
  const Json result = browser.run_actions(Json::array({navigate(build_file_url(page)),
                                                       {{"type", "snapshot"}},
                                                       step("click", {{"ref", "ax-40"}}),
                                                       step("fill", {{"ref", "ax-3"}}, "third"),
                                                       step("extract", {{"selector", "#out"}})}));
  const Json& actions = result["action_results"];
  EXPECT_EQ(actions[1]["interactive_count"], 54);
  EXPECT_EQ(actions[2]["target"]["ref"], "ax-40");
  EXPECT_EQ(actions[2]["result"]["text"], "Button 15");
  EXPECT_EQ(actions[3]["result"]["value"], "third");
  EXPECT_EQ(actions[4]["result"]["text"], "pressed 15");
  const Json& state = result["page_state"];
  EXPECT_EQ(state["headings"].size(), 18u);
  EXPECT_EQ(state["inputs"].size(), 18u);
  EXPECT_EQ(state["buttons"].size(), 18u);
  EXPECT_EQ(state["links"].size(), 18u);
  EXPECT_EQ(state["links"][0]["ref"], "ax-51");
  EXPECT_LE(state["text"].size(), 24u);
  EXPECT_NE(result["snapshot_text"].get<std::string>().find("- [ax-40] Button 15 (button)"), std::string::npos);
  EXPECT_EQ(result["snapshot_text"].get<std::string>().find("Button 19 (button)"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::tools
