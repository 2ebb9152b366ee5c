/*
 * Checks how a free-text request is broken down into a shell command, file paths, publish and
 * browse addresses, GitHub and WordPress details, content and an edit mode.
 * RequestTargets::extract does this in one call, and the tests read its fields directly or, for
 * the two nested targets, through to_json. Wording counts as much as shape: the same kind of
 * address is a publish target, a page to visit or neither, depending on the words around it. The
 * last tests cover the word positions used for ordering, and broken or very long input.
 */
#include "brain/request_targets.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace kelvane::brain {
namespace {

using Strings = std::vector<std::string>;

TEST(RequestTargets, LooksLikeShellCommand) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"git status", true},
      {"  PYTEST -q\nsecond line", true},
      {"./build.sh --fast", true},
      {".\\run.ps1", true},
      {"\"git\" status", false},
      {"README.md", false},
      {"the tests", false},
      {"", false},
      {"git commit -m \"unbalanced", true},
      {"'py thon' x", false},
      {"python'x y' z", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_shell_command(c.text), c.expected) << c.text;
}

// A command in backticks or a fence is cut out and a single space put in its place: "check `git
// status` and" keeps its two blanks and gains one, hence three in a row. A command written in
// plain words after "run" or "shell:" stays in the scanning text. Spans that don't look like
// commands, such as `README.md`, and unclosed ones stay untouched, so paths in them can still be
// found.
TEST(RequestTargets, ShellCommandAndScanningText) {
  struct Case {
    const char* request;
    const char* command;
    const char* scanning;
  } cases[] = {
      {"please run pytest -q", "pytest -q", "please run pytest -q"},
      {"run the tests", "", "run the tests"},
      {"check `git status` and `README.md`", "git status", "check   and `README.md`"},
      {"do this\n```bash\necho hi\nls\n```\nthanks", "echo hi\nls", "do this\n \nthanks"},
      {"notes\n```\nhello there\n```\n", "", "notes\n```\nhello there\n```\n"},
      {"```\nmake all\n```", "make all", " "},
      {"text `unclosed and ```fence without end", "", "text `unclosed and ```fence without end"},
      {"shell: ./deploy.sh now", "./deploy.sh now", "shell: ./deploy.sh now"},
  };
  for (const auto& c : cases) {
    const auto t = RequestTargets::extract(c.request);
    EXPECT_EQ(t.shell_command, c.command) << c.request;
    EXPECT_EQ(t.scanning_text, c.scanning) << c.request;
  }
}

TEST(RequestTargets, PathsAndFileTarget) {
  struct Case {
    const char* request;
    Strings paths;
    const char* file_target;
  } cases[] = {
      {"read src/app.py and save it to docs/out.md", {"src/app.py", "docs/out.md"}, "docs/out.md"},
      {"save docs/out.md and notes.txt", {"docs/out.md", "notes.txt"}, "notes.txt"},
      {"edit C:\\work\\main.py, please", {"C:/work/main.py"}, "C:/work/main.py"},
      {"update .env and (config.yaml)", {".env", "config.yaml"}, "config.yaml"},
      {"open page.html and index.htm", {"page.html", "index.htm"}, ""},
      {"look at notes.md", {"notes.md"}, ""},
      {"write to `out.md` then save summary to notes.md", {"out.md", "notes.md"}, "notes.md"},
      {"see https://x.io/a.md and a.md twice a.md", {"a.md"}, ""},
  };
  for (const auto& c : cases) {
    const auto t = RequestTargets::extract(c.request);
    EXPECT_EQ(t.paths, c.paths) << c.request;
    EXPECT_EQ(t.file_target, c.file_target) << c.request;
  }
}

// Punctuation at the end of an address is removed: "docs)." becomes "docs" and "x?" becomes "x".
// An address used for sending isn't offered for browsing, though page.html beside it still is. A
// plain "summarise" makes an address neither. The scheme is matched in upper case too and the
// address kept as written.
TEST(RequestTargets, PublishAndBrowserTargets) {
  struct Case {
    const char* request;
    const char* publish_url;
    const char* external;
    Strings browser;
  } cases[] = {
      {"visit https://example.com/docs). and https://b.org", "", "", {"https://example.com/docs", "https://b.org"}},
      {"post the page.html summary to https://hooks.example.com/x?",
       "https://hooks.example.com/x",
       "https://hooks.example.com/x",
       {"page.html"}},
      {"send it to the webhook https://h.io/in", "https://h.io/in", "https://h.io/in", {}},
      {"summarise https://example.com", "", "", {}},
      {"Browse HTTPS://Example.com/Path", "", "", {"HTTPS://Example.com/Path"}},
  };
  for (const auto& c : cases) {
    const auto t = RequestTargets::extract(c.request);
    EXPECT_EQ(t.publish_url, c.publish_url) << c.request;
    EXPECT_EQ(t.external_publish_url, c.external) << c.request;
    EXPECT_EQ(t.browser_targets, c.browser) << c.request;
  }
}

TEST(RequestTargets, GitHubTarget) {
  struct Case {
    const char* request;
    // Empty expectations are written as Json::object() because plain braces would make a null,
    // which doesn't equal an empty object.
    Json expected;
  } cases[] = {
      {"publish notes.md to https://github.com/acme/site/blob/main/docs/readme.md",
       {{"target_repo", "acme/site"}, {"branch", "main"}, {"repo_path", "docs/readme.md"}}},
      // The path of a blob address ends at white space.
      {"publish to https://github.com/acme/site/blob/dev/docs/notes.md content: hi from url",
       {{"target_repo", "acme/site"}, {"branch", "dev"}, {"repo_path", "docs/notes.md"}}},
      {"push live to https://github.com/acme/site.", {{"target_repo", "acme/site"}}},
      {"publish report.md to github repo acme/site", {{"target_repo", "acme/site"}, {"repo_path", "report.md"}}},
      {"upload to github: .hidden/x docs/a.md acme/tools and notes.txt",
       {{"target_repo", "acme/tools"}, {"repo_path", "notes.txt"}}},
      {"upload to github", Json::object()},
      {"commit the change to acme/site", Json::object()},
  };
  for (const auto& c : cases) {
    const auto t = RequestTargets::extract(c.request);
    // The whole object is compared, so a key that was not found must be absent; an empty string or
    // null in its place would fail.
    EXPECT_EQ(t.to_json()["github_target"], c.expected) << c.request;
  }
}

// A publishing word is required, so "write a wordpress article" gives an empty object, while "blog
// post" can stand in for the name WordPress. The GitHub address in the last row isn't taken as
// site_url. Slugs lose their outer slashes and capitals: /My-Post/ becomes my-post. A title counts
// when nothing but blanks follows it, so of two title lines the later one is used, and "Not Last"
// is ignored because more text comes after it.
TEST(RequestTargets, WordPressTarget) {
  struct Case {
    const char* request;
    Json expected;
  } cases[] = {
      {"publish a wordpress landing page as draft to https://blog.example.com",
       {{"site_url", "https://blog.example.com"}, {"resource_type", "pages"}, {"status", "draft"}}},
      {"update post 42 on wordpress and publish, slug: /My-Post/\ntitle: \"Hello World\"",
       {{"resource_type", "posts"},
        {"status", "publish"},
        {"slug", "my-post"},
        {"title", "Hello World"},
        {"resource_id", "42"}}},
      {"publish to wordpress\ntitle: Not Last\nmore text", {{"resource_type", "posts"}, {"status", "publish"}}},
      // An id needs an update or edit word and follows post, page or id.
      {"publish a wordpress blog post 5 ways to save water", {{"resource_type", "posts"}, {"status", "publish"}}},
      {"update wordpress post 4 and publish it",
       {{"resource_type", "posts"}, {"status", "publish"}, {"resource_id", "4"}}},
      {"edit the wordpress page #7 and publish",
       {{"resource_type", "pages"}, {"status", "publish"}, {"resource_id", "7"}}},
      {"update wordpress post id 12 and publish",
       {{"resource_type", "posts"}, {"status", "publish"}, {"resource_id", "12"}}},
      {"update my wordpress blog post with 3 tips and publish", {{"resource_type", "posts"}, {"status", "publish"}}},
      // The white space after the label may cross line breaks.
      {"publish to wordpress\ntitle:\n`Launch day`",
       {{"resource_type", "posts"}, {"status", "publish"}, {"title", "Launch day"}}},
      {"publish to wordpress\ntitle =  \n\n  Launch day\n",
       {{"resource_type", "posts"}, {"status", "publish"}, {"title", "Launch day"}}},
      {"publish to wordpress\ntitle: early\ntitle: late",
       {{"resource_type", "posts"}, {"status", "publish"}, {"title", "late"}}},
      {"publish to wordpress\ntitle:\n\n", {{"resource_type", "posts"}, {"status", "publish"}}},
      {"write a wordpress article", Json::object()},
      {"publish to https://github.com/acme/site as a blog post", {{"resource_type", "posts"}, {"status", "publish"}}},
  };
  for (const auto& c : cases) {
    const auto t = RequestTargets::extract(c.request);
    EXPECT_EQ(t.to_json()["wordpress_target"], c.expected) << c.request;
  }
}

// Of several fenced blocks the last one is the content, trimmed at both ends. After a "content:"
// or "context:" label, everything to the end of the request is taken, line breaks included. The
// bash block in the last row is content as well, even though such a block is also cut out as a
// command. "write" is the mode when no other word matches.
TEST(RequestTargets, ContentAndEditMode) {
  struct Case {
    const char* request;
    const char* content;
    const char* edit_mode;
  } cases[] = {
      {"append this to notes.md\n```\nfirst\n```\nand\n```md\n  # Second  \n```", "# Second", "append"},
      {"prepend to log.txt: content: hello\nworld ", "hello\nworld", "prepend"},
      {"Replace the context:   new text", "new text", "replace"},
      {"make a new file a.md", "", "create"},
      {"أنشئ ملف a.md", "", "create"},
      {"save a.md", "", "write"},
      {"run this\n```bash\nls -la\n```", "ls -la", "write"},
  };
  for (const auto& c : cases) {
    const auto t = RequestTargets::extract(c.request);
    EXPECT_EQ(t.content, c.content) << c.request;
    EXPECT_EQ(t.edit_mode, c.edit_mode) << c.request;
  }
}

TEST(RequestTargets, JsonFormHasEveryKeyInOrder) {
  const Json j = RequestTargets::extract("hello").to_json();
  Strings keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (Strings{"shell_command", "scanning_text", "paths", "publish_url", "github_target", "wordpress_target",
                     "external_publish_url", "browser_targets", "file_target", "content", "edit_mode"}));
  // Targets that were not found keep their type, {} or [], and don't turn into null.
  EXPECT_TRUE(j["github_target"].is_object());
  EXPECT_TRUE(j["paths"].is_array());
}

TEST(RequestTargets, WholeWordPositionsCountCodePoints) {
  EXPECT_EQ(first_whole_word_position("saved, then run it", SHELL_TERMS), 12u);
  // The three Arabic letters take two bytes each in UTF-8, so "save" starts at byte 12 but at code
  // point 9. Steps are ordered by these positions, so mixing the two counts would reorder requests
  // that aren't plain ASCII.
  EXPECT_EQ(first_whole_word_position("ملف then save", SAVE_TERMS), 9u);
  // "save" inside "autosave" doesn't count, and the absent value is returned in place of a
  // position.
  EXPECT_EQ(first_whole_word_position("autosave rerun", SAVE_TERMS), kAbsentPosition);
}

TEST(RequestTargets, InvalidUtf8AndAdversarialTexts) {
  // The byte C3 opens a two-byte sequence but a space follows, and FF can't occur in UTF-8. The
  // scanning text must come out valid all the same, and the file must still be found.
  const auto broken = RequestTargets::extract("save \xC3 to out.md and run `git \xFF status`");
  EXPECT_TRUE(text::is_valid_utf8(broken.scanning_text));
  EXPECT_EQ(broken.file_target, "out.md");
  auto repeat = [](const std::string& unit) {
    std::string s;
    while (s.size() < (1u << 20)) s += unit;
    return s;
  };
  // These units repeat the openings of fences, labels and addresses, so a scan could start over at
  // every position. In a text of at least 1 MiB, a matcher that backtracks from each start would
  // take quadratic time.
  for (const std::string unit : {"`", "```\n", "```bash ", "save ", "slug   ", "title: x ", "title:\n", "a", "run ",
                                 "repo a", "https://github.com/", "post  "}) {
    const std::string input = repeat(unit);
    const auto t = RequestTargets::extract(input);
    // An unchanged length shows that no span was cut out as a command.
    EXPECT_EQ(t.scanning_text.size(), input.size()) << unit;
    EXPECT_EQ(t.shell_command, "") << unit;
  }
}

}  // namespace
}  // namespace kelvane::brain
