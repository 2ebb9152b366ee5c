// The browser driven for real: Debian's Chromium, local pages only (data:
// URLs, files in the test's folder, a loopback HTTP server).
#include "tools/chromium_browser.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "common/cancellation.h"
#include "common/errors.h"
#include "tools/command_sandbox.h"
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

ScriptedReply html(std::string body) {
  return {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = body};
}

Json navigate(const std::string& url) { return {{"type", "navigate"}, {"url", url}}; }
Json step(const std::string& type, Json target, std::optional<std::string> value = std::nullopt) {
  Json out = {{"type", type}, {"target", std::move(target)}};
  if (value) out["value"] = *value;
  return out;
}

class ChromiumBrowserTest : public BrowserTest {
 protected:
  // The test's folder is the workspace, so its pages may be opened.
  contracts::OperatorSettings browser_settings(int timeout_seconds = 15) const {
    contracts::OperatorSettings settings;
    settings.browser_timeout_seconds = timeout_seconds;
    settings.workspace_root = temp_root();
    return settings;
  }
};

TEST_F(ChromiumBrowserTest, LaunchArgumentsPlaceHeadlessRightAfterTheProfile) {
  for (const bool headless : {true, false}) {
    auto settings = browser_settings();
    settings.browser_headless = headless;
    const ChromiumSemanticBrowser browser(settings);
    const auto args = browser.launch_arguments("/tmp/p");
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args[0], browser.browser_path().string());
    EXPECT_EQ(args[1], "--remote-debugging-pipe");
    EXPECT_EQ(args[2], "--user-data-dir=/tmp/p");
    EXPECT_EQ(args[3] == "--headless=new", headless);
    EXPECT_EQ(std::count(args.begin(), args.end(), "--headless=new"), headless ? 1 : 0);
    EXPECT_EQ(args.back(), "about:blank");
    EXPECT_EQ(std::count(args.begin(), args.end(), "--no-sandbox"), 0);
    EXPECT_EQ(
        std::count_if(args.begin(), args.end(),
                      [](const std::string& arg) { return arg.find("remote-debugging-port") != std::string::npos; }),
        0);
    const auto unsandboxed = browser.launch_arguments("/tmp/p", true);
    EXPECT_EQ(std::count(unsandboxed.begin(), unsandboxed.end(), "--no-sandbox"), 1);
  }
}

TEST_F(ChromiumBrowserTest, FindsTheBrowserOnlyAmongSystemPrograms) {
  auto settings = browser_settings();
  settings.browser_path = temp_root() / "no-such-browser";
  EXPECT_NE(error_of<NotFound>([&] { ChromiumSemanticBrowser{settings}; }).find("no-such-browser"), std::string::npos);

  // A "chromium" planted in the workspace is neither taken from the setting
  // nor found on PATH.
  const fs::path planted = temp_root() / "bin" / "chromium";
  fs::create_directories(planted.parent_path());
  { std::ofstream(planted) << "#!/bin/sh\nexit 0\n"; }
  fs::permissions(planted, fs::perms::owner_all);
  settings.browser_path = planted;
  EXPECT_THROW(ChromiumSemanticBrowser{settings}, PermissionError);
  settings.browser_path.clear();
  const kelvane::testing::ScopedEnv planted_first("PATH", planted.parent_path().string() + ":/usr/bin:/bin");
  EXPECT_NE(ChromiumSemanticBrowser{settings}.browser_path(), planted);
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

TEST_F(ChromiumBrowserTest, ConcurrentRunsGetTheirOwnFolders) {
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
  if (!first.last_run_confined()) {
    EXPECT_NE(first.last_profile_dir(), second.last_profile_dir());
  }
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

// The node-by-node snapshot against the whole-tree one on pages chosen for
// what makes a tree hard to foresee. Each page is read both ways in one
// run (the checked reading keeps the whole-tree result and compares the
// text, the five lists and every reference); many pages must not need the
// whole-tree fall-back, or the comparison would prove little.
TEST_F(ChromiumBrowserTest, NodeByNodeSnapshotsEqualWholeTreeOnes) {
  const auto repeat = [](int count, const std::function<std::string(int)>& part) {
    std::string out;
    for (int i = 1; i <= count; ++i) out += part(i);
    return out;
  };
  const auto n = [](int i) { return std::to_string(i); };
  std::string deep = "<title>Deep</title><button>Top</button>";
  for (int i = 0; i < 120; ++i) deep += "<div><span>level " + n(i) + "</span>";
  deep += "<a href='#bottom'>Bottom link</a><h3>Bottom heading</h3>";
  for (int i = 0; i < 120; ++i) deep += "</div>";
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"form",
       "<title>Form</title><h1>Sign up</h1><form><label>Name <input name=n value='Ann'></label>"
       "<label for=e>E-mail</label><input id=e type=email placeholder='you@example.org'>"
       "<textarea aria-label='Notes'>hello</textarea><button>Go</button><input type=submit value='Send'></form>"},
      {"long", "<title>Long</title><main>" +
                   repeat(400,
                          [&](int i) {
                            return "<p>Paragraph " + n(i) + "</p><a href='#" + n(i) + "'>Link " + n(i) +
                                   "</a><button>Button " + n(i) + "</button><input aria-label='Field " + n(i) + "'>";
                          }) +
                   "</main>"},
      {"sections", "<title>Doc</title>" + repeat(60,
                                                 [&](int i) {
                                                   return "<section><h2>Section " + n(i) + "</h2><p>Text of section " +
                                                          n(i) + " with <em>emphasis</em> and " +
                                                          "<code>code</code>.</p><a href='#s" + n(i) + "'>More " +
                                                          n(i) + "</a></section>\n";
                                                 })},
      {"lists", "<title>Lists</title><h1>Lists</h1><ul>" +
                    repeat(30, [&](int i) { return "<li>Item " + n(i) + " <a href='#i" + n(i) + "'>open</a></li>"; }) +
                    "</ul><ol><li>First<ol><li>Nested one</li><li>Nested two</li></ol></li></ol>"},
      {"table",
       "<title>Table</title><table><caption>Prices</caption><thead><tr><th>Item</th><th>Price</th></tr></thead>"
       "<tbody>" +
           repeat(40,
                  [&](int i) {
                    return "<tr><td><a href='#r" + n(i) + "'>Row " + n(i) + "</a></td><td>" + n(i * 3) +
                           " EUR</td></tr>";
                  }) +
           "</tbody></table>"},
      {"shadow",
       "<title>Shadow</title><p>Before the host</p><x-card><span slot=title>Slotted title</span>"
       "<span>Light text</span></x-card><p>After the host</p><script>"
       "customElements.define('x-card', class extends HTMLElement { constructor() { super();"
       " this.attachShadow({mode: 'open'}).innerHTML = '<h2><slot name=title></slot></h2><button>Inside</button>"
       "<slot></slot><a href=\"#x\">Shadow link</a>'; } });"
       "const closed = document.createElement('div'); document.body.append(closed);"
       "closed.attachShadow({mode: 'closed'}).innerHTML = '<h3>Closed heading</h3><button>Closed button</button>';"
       "</script>"},
      {"frames",
       "<title>Frames</title><h1>Outer</h1><button>Outer button</button>"
       "<iframe srcdoc=\"<h2>Inner heading</h2><p>Inner text</p><a href='#i'>Inner link</a>\"></iframe>"
       "<p>After the frame</p><iframe src='about:blank'></iframe>"},
      {"deep", deep},
      {"hidden",
       "<title>Hidden</title><div style='display:none'><button>Gone</button>Gone text</div>"
       "<div hidden><h2>Hidden heading</h2></div><div aria-hidden=true><a href='#a'>Aria hidden link</a></div>"
       "<div style='visibility:hidden'>Invisible text<button>Invisible</button></div>"
       "<div inert><button>Inert button</button></div><p>Shown text</p><button>Shown</button>"},
      {"aria",
       "<title>ARIA</title><div role=tablist><div role=tab aria-selected=true>Tab one</div><div role=tab>Tab two</div>"
       "</div><div role=switch aria-checked=false aria-label='Dark mode'></div><span id=lbl>Labelled by span</span>"
       "<div role=button tabindex=0 aria-labelledby=lbl aria-describedby=d></div><span id=d>Described</span>"
       "<ul role=menu><li role=menuitem>Open</li><li role=menuitemcheckbox aria-checked=true>Wrap</li></ul>"
       "<div role=heading aria-level=2>Role heading</div><div role=checkbox aria-checked=mixed>Mixed</div>"
       "<a href='#t' title='Link title'>Titled</a>"},
      {"duplicates", "<title>Dup</title>" +
                         repeat(30, [&](int) { return "<button>Same</button><a href='#x'>Same</a><p>Same</p>"; }) +
                         "<button></button><a href='#e'></a><input value='only value'><h2></h2><h2>Real</h2>"},
      {"controls",
       "<title>Controls</title><select><option>Red</option><option selected>Green</option></select>"
       "<select multiple><option>One</option><option>Two</option></select><input type=checkbox checked> Check"
       "<input type=radio name=r> Radio<input type=range><input type=number value=4><input type=search "
       "placeholder=Find><div contenteditable=true>Editable text</div><input list=dl><datalist id=dl>"
       "<option value=A></datalist><progress value=3 max=10></progress><meter value=0.4></meter>"},
      {"inline",
       "<title>Inline</title><div style='display:contents'><p>Contents child</p></div><p>Mixed <b>bold</b> "
       "<i>italic</i> <a href='#l'>link</a>&nbsp;<span>&nbsp;</span> tail</p><div>  \n  </div>"
       "<p>Line<br>break</p><img alt='An image'><a href='#img'><img alt='Image link'></a>"},
      {"generated",
       "<title>Generated</title><style>.b::before{content:'Before '}.a::after{content:' after'}</style>"
       "<p class=b>Body</p><button class=a>Press</button>"},
      {"disclosure",
       "<title>Disclosure</title><details open><summary>More</summary><p>Details text</p></details>"
       "<fieldset><legend>Choice</legend><label><input type=radio name=c> A</label></fieldset>"
       "<figure><img alt=Fig><figcaption>Caption</figcaption></figure><dialog open><p>Dialog text</p>"
       "<button>Close</button></dialog><svg><text x=0 y=10>Svg text</text></svg>"},
      {"headings", "<title>Headings</title>" + repeat(30,
                                                      [&](int i) {
                                                        return "<h" + n(1 + i % 6) + ">H " + n(i) + "</h" +
                                                               n(1 + i % 6) + "><p>Under " + n(i) + "</p>";
                                                      })},
      {"owns",
       "<title>Owns</title><div role=list aria-owns=far><span>Owner</span></div><p>Middle</p>"
       "<div id=far role=listitem>Moved</div>"},
      {"encoded",
       "<title>Ünïcödé — 标题</title><p>Café ☕ naïve</p><button aria-label='Schließen ✕'>✕</button>"
       "<p dir=rtl>مرحبا بالعالم</p><a href='#e'>emoji 😀 link</a>"},
  };
  int node_by_node = 0;
  for (const auto& [name, body] : pages) {
    SCOPED_TRACE(name);
    const fs::path page = temp_root() / (name + ".html");
    { std::ofstream(page) << "<!doctype html><meta charset=utf-8>" << body; }
    ChromiumSemanticBrowser browser(browser_settings());
    browser.set_snapshot_reading(SnapshotReading::checked);
    const Json result = browser.run_actions(Json::array({navigate(build_file_url(page))}));
    const SnapshotStats& stats = browser.last_snapshot_stats();
    EXPECT_TRUE(stats.agreed) << result["snapshot_text"].get<std::string>() << "\n-- node by node:\n"
                              << stats.differing.value("snapshot_text", std::string());
    if (stats.partial) ++node_by_node;
    std::cout << name << ": "
              << (stats.partial ? "node by node, " + std::to_string(stats.nodes_read) + " nodes"
                                : "whole tree (" + stats.fallback + ")")
              << "\n";
  }
  EXPECT_GE(node_by_node, 9);

  // A reference the snapshot did not print is still found (in a whole-tree
  // read): the twentieth link lies past the 18 listed.
  const fs::path links = temp_root() / "links.html";
  {
    std::ofstream(links) << "<title>Links</title><p id=out>none</p>" << repeat(30, [&](int i) {
      return "<a href='#" + n(i) + "' onclick=\"out.textContent='link " + n(i) + "'\">Link " + n(i) + "</a> ";
    });
  }
  ChromiumSemanticBrowser browser(browser_settings());
  const Json result = browser.run_actions(Json::array({navigate(build_file_url(links)),
                                                       {{"type", "snapshot"}},
                                                       step("click", {{"ref", "ax-20"}}),
                                                       step("extract", {{"selector", "#out"}})}));
  EXPECT_TRUE(browser.last_snapshot_stats().partial);
  EXPECT_EQ(result["action_results"][2]["result"]["text"], "Link 20");
  EXPECT_EQ(result["action_results"][3]["result"]["text"], "link 20");
}

// The descriptor inodes of the TCP sockets listening on this machine, with
// their local address (hexadecimal, as the kernel lists it).
std::map<std::string, std::string> listening_tcp_inodes() {
  std::map<std::string, std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the header
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A") inodes[inode] = local;  // LISTEN
    }
  }
  return inodes;
}

// Socket inodes held open by the processes `pids`.
std::set<std::string> socket_inodes_of(const std::vector<int>& pids) {
  std::set<std::string> inodes;
  for (const int pid : pids) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      const std::string link = fs::read_symlink(fd.path(), ec).string();
      if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
    }
  }
  return inodes;
}

// One row per way a page used to hang the run, act on the wrong element or
// report a wrong success.
TEST_F(ChromiumBrowserTest, HardPagesEndRightAndFast) {
  LoopbackServer server;
  const std::string base = server.base_url();
  server.route("GET", "/late.html",
               html("<title>Late</title><div id='results'>Loading…</div><script>setTimeout(() => {"
                    "document.getElementById('results').innerHTML = '<p>Answer: 42</p>'; }, 1500);</script>"));
  server.route("GET", "/opener.html", html("<title>Opener</title><a href='/tab.html' target='_blank'>Open it</a>"));
  server.route("GET", "/tab.html", html("<title>The new tab</title><p>Arrived in a tab</p>"));
  server.route("GET", "/r1.html", html("<title>One</title><meta http-equiv='refresh' content='0;url=/r2.html'>"));
  server.route("GET", "/r2.html",
               html("<title>Two</title><script>addEventListener('load', () => location.replace('/end.html'));"
                    "</script>"));
  server.route("GET", "/end.html", html("<title>End</title><h1>Redirected</h1>"));
  server.route(
      "GET", "/gone.html",
      {.status = 404, .headers = {{"Content-Type", "text/html"}}, .body = "<title>Not here</title><h1>404</h1>"});
  server.route("GET", "/slow.html", html("<title>Slow</title><p>Usable text</p><img src='/never.png'>"));
  server.route("GET", "/never.png", {.status = 200, .body = "", .delay = std::chrono::seconds(60)});
  std::set<std::string> shared_listeners;  // local addresses
  server.route("GET", "/ports.html", html("<title>Ports</title>"));
  server.set_handler([&](const kelvane::testing::RecordedRequest& request) -> std::optional<ScriptedReply> {
    if (request.path != "/ports.html") return std::nullopt;
    // Asked for while the run is under way: the browser listens on nothing.
    const auto listening = listening_tcp_inodes();
    for (const std::string& inode : socket_inodes_of(leftover_browsers())) {
      if (const auto it = listening.find(inode); it != listening.end()) shared_listeners.insert(it->second);
    }
    return html("<title>Ports</title><p>checked</p>");
  });
  const fs::path outside = temp_root() / "outside.html";
  { std::ofstream(outside) << "<title>Secret</title><p>private key</p>"; }
  fs::create_directories(temp_root() / "ws");
  const fs::path inside = temp_root() / "ws" / "inside.html";
  { std::ofstream(inside) << "<title>Inside</title><a href='" << build_file_url(outside) << "'>Leave</a>"; }

  const std::string choose =
      "data:text/html,<title>Choose</title><script>const hint = 'go there';</script>"
      "<a href='%23algo'>Algorithms</a><button onclick=\"document.title='pressed go'\">Go</button>"
      "<label>Nickname</label><input placeholder='Your nickname'>"
      "<select id='c'><option value='fr'>France</option><option value='jp'>Japan</option></select>"
      "<div hidden><button>Secret</button></div><p>Just go there later</p>";

  struct Row {
    std::string fault;
    Json actions;
    std::function<void(contracts::OperatorSettings&)> tune;
    std::function<void(const Json& result, const std::string& error)> check;
  };
  const auto trace_has = [](const Json& result, const std::string& line) {
    EXPECT_NE(result.value("action_trace", std::string()).find(line), std::string::npos) << result["action_trace"];
  };
  const Row rows[] = {
      {"a lone surrogate in the title and the text",
       Json::array({navigate("data:text/html,<title>x</title><p id='p'></p><script>document.title = 'Cut ' + "
                             "'\\ud83d'; p.textContent = '\\ud83d\\ude00'.slice(0, 1) + ' tail';</script>")}),
       nullptr,
       [](const Json& result, const std::string& error) {
         ASSERT_EQ(error, "");
         EXPECT_EQ(result["title"], "Cut \xEF\xBF\xBD");
         EXPECT_NE(result["snapshot_text"].get<std::string>().find("\xEF\xBF\xBD tail"), std::string::npos);
       }},
      {"confirm and alert are answered and noted",
       Json::array({navigate("data:text/html,<title>Ask</title><button onclick=\"out.textContent = "
                             "confirm('Delete?') ? 'deleted' : 'kept'; alert('Done')\">Delete</button><p id='out'>"
                             "</p>"),
                    step("click", "Delete"), step("extract", {{"selector", "#out"}})}),
       nullptr,
       [&](const Json& result, const std::string& error) {
         ASSERT_EQ(error, "");
         EXPECT_EQ(result["action_results"][2]["result"]["text"], "kept");
         trace_has(result, "- dialog: confirm 'Delete?' dismissed");
         trace_has(result, "- dialog: alert 'Done' accepted");
       }},
      {"confirm accepted when the setting says so",
       Json::array({navigate("data:text/html,<title>Ask</title><button onclick=\"out.textContent = "
                             "confirm('Delete?') ? 'deleted' : 'kept'\">Delete</button><p id='out'></p>"),
                    step("click", "Delete"), step("extract", {{"selector", "#out"}})}),
       [](contracts::OperatorSettings& settings) { settings.browser_dialogs = "accept"; },
       [&](const Json& result, const std::string& error) {
         ASSERT_EQ(error, "");
         EXPECT_EQ(result["action_results"][2]["result"]["text"], "deleted");
         trace_has(result, "- dialog: confirm 'Delete?' accepted");
       }},
      {"text only in a script is not a target", Json::array({navigate(choose), step("extract", "hint = ")}), nullptr,
       [](const Json&, const std::string& error) {
         EXPECT_EQ(error, R"(Unable to resolve browser target: {"text":"hint = "})");
       }},
      {"exact names, implicit roles, labels, options and plain text",
       Json::array({navigate(choose), step("click", "Go"), step("click", {{"role", "link"}}),
                    step("fill", "Nickname", "Ada"), step("fill", {{"selector", "#c"}}, "Japan"),
                    step("extract", "go there")}),
       nullptr,
       [](const Json& result, const std::string& error) {
         ASSERT_EQ(error, "");
         const Json& actions = result["action_results"];
         EXPECT_EQ(actions[1]["result"]["tag"], "BUTTON");
         EXPECT_EQ(actions[2]["result"]["text"], "Algorithms");
         EXPECT_EQ(actions[3]["result"]["tag"], "INPUT");
         EXPECT_EQ(actions[4]["result"]["value"], "jp");
         EXPECT_EQ(actions[5]["result"]["tag"], "P");
         EXPECT_EQ(result["title"], "pressed go");
       }},
      {"fill refuses a button", Json::array({navigate(choose), step("fill", {{"selector", "button"}}, "x")}), nullptr,
       [](const Json&, const std::string& error) {
         EXPECT_EQ(error, R"(Unable to fill browser target: {"selector":"button","text":null,"role":null})"
                          " (it is not an editable field)");
       }},
      {"a selector that matches nothing", Json::array({navigate(choose), step("click", {{"selector", "#missing"}})}),
       nullptr,
       [](const Json&, const std::string& error) {
         EXPECT_EQ(error, R"(Unable to resolve browser target: {"selector":"#missing"})");
       }},
      {"a hidden element is not a target", Json::array({navigate(choose), step("click", "Secret")}), nullptr,
       [](const Json&, const std::string& error) {
         EXPECT_EQ(error, R"(Unable to resolve browser target: {"text":"Secret"})");
       }},
      {"content that arrives late", Json::array({navigate(base + "/late.html"), step("extract", "Answer")}), nullptr,
       [](const Json& result, const std::string& error) {
         ASSERT_EQ(error, "");
         EXPECT_EQ(result["action_results"][1]["result"]["text"], "Answer: 42");
       }},
      {"a link that opens a new tab", Json::array({navigate(base + "/opener.html"), step("click", "Open it")}), nullptr,
       [&](const Json& result, const std::string& error) {
         ASSERT_EQ(error, "");
         EXPECT_EQ(result["current_url"], base + "/tab.html");
         EXPECT_EQ(result["title"], "The new tab");
         trace_has(result, "- new tab:");
       }},
      {"a refresh and a script redirect after load", Json::array({navigate(base + "/r1.html")}), nullptr,
       [&](const Json& result, const std::string& error) {
         ASSERT_EQ(error, "");
         EXPECT_EQ(result["current_url"], base + "/end.html");
         EXPECT_NE(result["snapshot_text"].get<std::string>().find("Redirected"), std::string::npos);
       }},
      {"a 404 page carries its status", Json::array({navigate(base + "/gone.html")}), nullptr,
       [](const Json& result, const std::string& error) {
         ASSERT_EQ(error, "");
         EXPECT_EQ(result["http_status"], 404);
         EXPECT_NE(json::dump_compact(result["evidence"]).find("\"http_status:404\""), std::string::npos);
       }},
      {"a page that never finishes loading is used", Json::array({navigate(base + "/slow.html")}), nullptr,
       [](const Json& result, const std::string& error) {
         ASSERT_EQ(error, "");
         EXPECT_EQ(result["title"], "Slow");
         EXPECT_NE(result["snapshot_text"].get<std::string>().find("Usable text"), std::string::npos);
       }},
      {"a local file outside the workspace", Json::array({navigate(build_file_url(outside))}),
       [&](contracts::OperatorSettings& settings) { settings.workspace_root = temp_root() / "ws"; },
       [](const Json&, const std::string& error) {
         EXPECT_EQ(error, "The browser may open local files only inside the workspace.");
       }},
      {"a link from the workspace to a file outside it",
       Json::array({navigate(build_file_url(inside)), step("click", "Leave")}),
       [&](contracts::OperatorSettings& settings) { settings.workspace_root = temp_root() / "ws"; },
       [](const Json&, const std::string& error) {
         EXPECT_EQ(error, "The browser may open local files only inside the workspace.");
       }},
      {"no TCP debugging port during a run", Json::array({navigate(base + "/ports.html")}), nullptr,
       [&](const Json& result, const std::string& error) {
         ASSERT_EQ(error, "");
         EXPECT_EQ(result["title"], "Ports");
         EXPECT_TRUE(shared_listeners.empty()) << "listening on " << *shared_listeners.begin();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    auto settings = browser_settings(4);
    if (row.tune) row.tune(settings);
    ChromiumSemanticBrowser browser(settings);
    Json result;
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    try {
      result = browser.run_actions(row.actions);
    } catch (const Error& e) {
      error = e.what();
    }
    // Every row ends well before a command's own limit would have passed twice.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    row.check(result, error);
    EXPECT_FALSE(fs::exists(browser.last_profile_dir()));
  }
}

std::string read_text(const fs::path& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string pid_namespace_of(int pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", ec).string();
}

// Inside bubblewrap the browser has a PID namespace of its own and, when
// this process is root, runs as nobody with Chromium's sandbox still on.
TEST_F(ChromiumBrowserTest, RunsConfinedAsAnUnprivilegedUser) {
  if (!CommandSandbox(browser_settings()).active()) GTEST_SKIP() << "bubblewrap does not work on this machine";
  LoopbackServer server;
  std::vector<std::string> seen;  // "uid namespace" of each browser process during the run
  server.set_handler([&](const kelvane::testing::RecordedRequest& request) -> std::optional<ScriptedReply> {
    if (request.path != "/who.html") return std::nullopt;
    for (const int pid : leftover_browsers()) {
      const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
      const std::size_t at = status.find("\nUid:\t");
      if (at != std::string::npos) seen.push_back(status.substr(at + 6, status.find('\t', at + 6) - at - 6));
      if (pid_namespace_of(pid) == pid_namespace_of(::getpid())) seen.back() += " host-namespace";
      if (read_text("/proc/" + std::to_string(pid) + "/cmdline").find("--no-sandbox") != std::string::npos) {
        seen.back() += " no-sandbox";
      }
    }
    return html("<title>Who</title>");
  });
  ChromiumSemanticBrowser browser(browser_settings());
  const Json result = browser.run_actions(Json::array({navigate(server.base_url() + "/who.html")}));
  EXPECT_TRUE(browser.last_run_confined());
  EXPECT_EQ(result["title"], "Who");
  EXPECT_NE(json::dump_compact(result["evidence"]).find("\"sandbox:bubblewrap\""), std::string::npos);
  ASSERT_FALSE(seen.empty());
  // The first process is the launcher in this namespace; the browser's own
  // processes come after it.
  std::size_t browsers = 0;
  for (const std::string& entry : seen) {
    EXPECT_EQ(entry.find("no-sandbox"), std::string::npos) << entry;
    if (entry.find("host-namespace") != std::string::npos) continue;
    ++browsers;
    if (::geteuid() == 0) {
      EXPECT_NE(entry, "0") << "a browser process runs as root";
    }
  }
  EXPECT_GE(browsers, 2u);
}

// The run NothingSurvivesAKilledRun kills. It is this test program started
// afresh, not a forked copy: a fork of a process with threads can hang on a
// lock another thread held at the fork.
constexpr const char* kKilledRunAddress = "KELVANE_TEST_KILLED_RUN_ADDRESS";

TEST_F(ChromiumBrowserTest, KilledRunBody) {
  const char* address = std::getenv(kKilledRunAddress);
  if (address == nullptr) GTEST_SKIP() << "started only by NothingSurvivesAKilledRun";
  ChromiumSemanticBrowser browser(browser_settings(60));
  browser.run_actions(Json::array({navigate(address), step("extract", "never here")}));
}

// A KELVANE killed outright in the middle of a browser step leaves no
// browser process and no profile behind.
TEST_F(ChromiumBrowserTest, NothingSurvivesAKilledRun) {
  if (!CommandSandbox(browser_settings()).active()) GTEST_SKIP() << "bubblewrap does not work on this machine";
  LoopbackServer server;
  server.route("GET", "/slow.html", html("<title>Slow</title><img src='/never.png'>"));
  server.route("GET", "/never.png", {.status = 200, .body = "", .delay = std::chrono::seconds(60)});
  // Everything the child needs is made before the fork: it only calls exec.
  std::vector<std::string> arguments = {"/proc/self/exe", "--gtest_filter=ChromiumBrowserTest.KilledRunBody"};
  std::vector<std::string> environment = {std::string(kKilledRunAddress) + "=" + server.base_url() + "/slow.html"};
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  const auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
  };
  std::vector<char*> argv = pointers(arguments);
  std::vector<char*> envp = pointers(environment);
  const pid_t run = ::fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Whatever fails below, the run does not outlive the test.
  struct KillOnExit {
    pid_t pid;
    ~KillOnExit() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } guard{run};
  // A loaded machine can take most of the run's own time-out to start the browser.
  for (int i = 0; i < 6000 && server.request_count() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(server.request_count(), 2u) << "the browser never asked for the page";
  std::set<std::string> namespaces;
  for (const int pid : leftover_browsers()) {
    const std::string ns = pid_namespace_of(pid);
    if (!ns.empty() && ns != pid_namespace_of(::getpid())) namespaces.insert(ns);
  }
  ASSERT_FALSE(namespaces.empty()) << "no browser process in a namespace of its own";
  ::kill(run, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(run, &status, 0), run);
  guard.pid = -1;
  // The namespace's processes end with it; wait (bounded) until none is left.
  const auto still_there = [&] {
    std::vector<int> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (namespaces.count(pid_namespace_of(std::stoi(name)))) found.push_back(std::stoi(name));
    }
    return found;
  };
  // Checked once: a namespace's number is free again when it is gone, and
  // another sandbox on the machine may take it.
  std::vector<int> left = still_there();
  for (int i = 0; i < 1000 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = still_there();
  }
  EXPECT_TRUE(left.empty()) << left.size() << " process(es) survived, first: "
                            << (left.empty() ? "" : read_text("/proc/" + std::to_string(left[0]) + "/cmdline"));
  EXPECT_TRUE(leftover_profiles().empty());
}

}  // namespace
}  // namespace kelvane::tools
