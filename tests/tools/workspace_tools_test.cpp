/*
 * Exercises the workspace tools against real files in a temporary directory: path confinement,
 * tree listing, search, excerpts, edits, rollback and artifact writing. A typical test lays out
 * files through the fixture, builds the tools over that root, then compares returned values,
 * exception types and messages, and the bytes left on disk. Tests that depend on limits place
 * their inputs just at or past the boundary. Searches are compared as rendered path, line and
 * score strings, so ranking is checked along with the matches.
 */
#include "tools/workspace_tools.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/errors.h"
#include "common/text.h"
#include "support/error_of.h"
#include "support/test_env.h"

namespace kelvane::tools {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::error_of;
using kelvane::testing::read_file;
using kelvane::testing::TempDir;

// Sets only the root and leaves the other settings at their defaults. A test that needs another
// limit changes the returned copy before building the tools, as the edit size test does.
contracts::OperatorSettings settings_for(const fs::path& root) {
  contracts::OperatorSettings settings;
  settings.workspace_root = root;
  return settings;
}

// The root sits one level below the temporary directory, so a test can put files outside the
// workspace, such as a sibling "outside" folder, that still belong to the same temporary tree.
class WorkspaceToolsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Must stay declared after dir_: members are initialized in declaration order and this
  // initializer reads dir_.path().
  fs::path root_ = dir_.path() / "ws";
  void SetUp() override { fs::create_directories(root_); }
  fs::path write(const std::string& relative, const std::string& content) {
    return dir_.write("ws/" + relative, content);
  }
  // Builds a new instance on each call from the current root_. Tests call it once their first
  // files are in place, and files written later are still seen because the walks read the disk
  // when called.
  WorkspaceTools tools() { return WorkspaceTools(settings_for(root_)); }
};

TEST_F(WorkspaceToolsTest, ConfinementRefusesEscapesAndAcceptsInsidePaths) {
  write("src/a.py", "print(1)\n");
  dir_.write("outside/secret.txt", "secret\n");
  fs::create_directory_symlink(dir_.path() / "outside", root_ / "out_link");
  fs::create_symlink(root_ / "src" / "a.py", root_ / "inner_link.py");
  const auto ws = tools();
  // The refused forms cover plain "..", ".." after an existing folder, an absolute path, a
  // directory link leading out, ".." after a folder that does not exist, and a system file.
  // Dropping the missing-folder case would leave untested a resolver that only normalizes paths
  // that exist.
  for (const std::string& path : std::vector<std::string>{
           "../outside/secret.txt", "src/../../outside/secret.txt", (dir_.path() / "outside/secret.txt").string(),
           "out_link/secret.txt", "missing/../../outside/secret.txt", "/etc/passwd"}) {
    EXPECT_EQ(error_of<PermissionError>([&] { ws.read_text(path); }), "Path escapes workspace root.") << path;
    EXPECT_EQ(error_of<PermissionError>([&] { ws.preview_text_edit(path, "write", {.content = "x"}); }),
              "Path escapes workspace root.")
        << path;
  }
  // Accepted paths are reported relative to the root and after links are resolved, so an absolute
  // path, a detour through the nonexistent "x" and inner_link.py all come back as "src/a.py".
  EXPECT_EQ(ws.read_excerpt((root_ / "src/a.py").string()).path, "src/a.py");
  EXPECT_EQ(ws.read_excerpt("src/./x/../a.py").path, "src/a.py");
  EXPECT_EQ(ws.read_excerpt("inner_link.py").path, "src/a.py");
  // Resolving does not require the target to exist, which creating a file in new folders depends
  // on.
  EXPECT_EQ(ws.resolve_workspace_path("new/dir/file.txt"), root_ / "new/dir/file.txt");
  EXPECT_EQ(error_of<PermissionError>([&] { ws.write_artifact("../escape.md", "x"); }),
            "Artifact target escapes the allowed artifact root.");
}

TEST_F(WorkspaceToolsTest, ArtifactRootIsCreatedAndSkippedWithIgnoredDirectories) {
  write("README.md", "hello needle\n");
  write("node_modules/pkg/index.js", "needle\n");
  write(".git/config.json", "needle\n");
  write("build/out.py", "needle\n");
  write("src/build.py", "needle\n");  // only whole components are ignored
  const auto ws = tools();
  // No artifact has been written yet, so the directory must come from constructing the tools.
  EXPECT_TRUE(fs::is_directory(root_ / ".kelvane_artifacts"));
  ws.write_artifact("report.json", "needle\n");
  const WorkspaceSummary summary = ws.workspace_summary();
  // Counts README.md and src/build.py only. The copies under node_modules, .git and build are
  // skipped, and so is report.json, because it lies in the artifact root.
  EXPECT_EQ(summary.file_count, 2);
  EXPECT_EQ(summary.tree, (std::vector<std::string>{"README.md", "src/", "src/build.py"}));
  EXPECT_EQ(summary.key_files, (std::vector<std::string>{"README.md", "src/build.py"}));
  std::vector<std::string> paths;
  for (const auto& hit : ws.search_text("needle")) paths.push_back(hit.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"README.md", "src/build.py"}));
}

// Ignored names apply to components below the root, not to the path leading to it. Matching the
// full path here would hit "build" and "node_modules" and make the whole project look empty.
TEST_F(WorkspaceToolsTest, WorkspaceInsideAnIgnoredNameStillWorks) {
  const fs::path inside = dir_.path() / "build" / "node_modules" / "project";
  fs::create_directories(inside);
  std::ofstream(inside / "main.py") << "needle = 1\n";
  const WorkspaceTools ws(settings_for(inside));
  EXPECT_EQ(ws.workspace_summary().file_count, 1);
  EXPECT_EQ(ws.search_text("needle").size(), 1u);
}

TEST_F(WorkspaceToolsTest, WalkOrderTreeLimitsAndSummary) {
  write("b.txt", "");
  write("a/z.md", "");
  write("a/B.json", "");
  write(".hidden", "");
  write("a/deep/er/still/x.py", "");
  write("c.tar.gz", "");
  const auto ws = tools();
  // Three components is the default depth: "a/deep/er/" is listed while "still/" and x.py below it
  // are not. Directories carry a trailing slash and come directly before their contents.
  EXPECT_EQ(ws.tree_snapshot(), (std::vector<std::string>{".hidden", "a/", "a/B.json", "a/deep/", "a/deep/er/",
                                                          "a/z.md", "b.txt", "c.tar.gz"}));
  // The first argument limits the depth and the second the number of lines, so b.txt is cut by the
  // line limit although its depth is allowed.
  EXPECT_EQ(ws.tree_snapshot(1, 2), (std::vector<std::string>{".hidden", "a/"}));
  const auto summary = ws.workspace_summary();
  // The depth limit of the tree does not apply to the counts: x.py, five components down, is
  // counted here and also appears among the key files.
  EXPECT_EQ(summary.file_count, 6);
  // The types come in the order the walk first meets them, so the comparison is on the dumped
  // text. The name .hidden counts as having no extension, and c.tar.gz counts under its last one.
  EXPECT_EQ(summary.to_json()["file_types"].dump(), R"({"<none>":1,".json":1,".py":1,".md":1,".txt":1,".gz":1})");
  EXPECT_EQ(summary.key_files, (std::vector<std::string>{"a/B.json", "a/deep/er/still/x.py"}));

  // A deep, wide workspace: never more than 120 lines or 3 components.
  for (int i = 0; i < 50; ++i) {
    std::string name = "d";
    name += std::to_string(i);
    name += "/e/f/g/h.txt";
    write(name, "");
  }
  const auto tree = ws.tree_snapshot();
  EXPECT_EQ(tree.size(), 120u);
  for (const auto& line : tree) {
    std::string bare = line.back() == '/' ? line.substr(0, line.size() - 1) : line;
    // Two slashes without the trailing one mean three components, as in "d0/e/f".
    EXPECT_LE(std::count(bare.begin(), bare.end(), '/'), 2) << line;
    EXPECT_EQ(line.back() == '/', fs::is_directory(root_ / bare)) << line;
  }
}

TEST_F(WorkspaceToolsTest, BadEntriesAreSkippedAndLinksNeverFollowedOut) {
  write("good.md", "needle\n");
  write(std::string("bad\xff.md"), "needle\n");
  write("new\nline.md", "needle\n");
  // The explicit length of 9 is needed because building the string from the literal alone would
  // stop at the NUL and produce ordinary text.
  write("binary.txt", std::string("needle\0\xff\xfe", 9));  // a NUL byte marks a binary file
  write("latin1.txt", "caf\xe9 needle\n");                  // undecodable bytes dropped, still searched
  write("big.txt", std::string(MAX_SCAN_FILE_BYTES, 'x') + "needle\n");
  write("limit.txt", std::string(MAX_SCAN_FILE_BYTES - 7, 'x') + "needle\n");  // exactly the limit: searched
  dir_.write("outside/leak.md", "needle\n");
  fs::create_symlink(dir_.path() / "outside/leak.md", root_ / "leak.md");
  // A link back to the root would make a walk that follows directory links recurse without end.
  fs::create_directory_symlink(root_, root_ / "loop");
  // The two links point at each other, so resolving either one never reaches a file. Reading it
  // must end in InvalidArgument, not in a hang or a filesystem exception.
  fs::create_symlink(root_ / "self1", root_ / "self2");
  fs::create_symlink(root_ / "self2", root_ / "self1");
  std::string deep = "deep";
  for (int i = 0; i < 60; ++i) deep += "/d";
  write(deep + "/n.md", "needle\n");
  const auto ws = tools();
  std::vector<std::string> paths;
  for (const auto& hit : ws.search_text("needle")) paths.push_back(hit.path);
  // All four hits score 1, so they come in path order. The file 61 folders deep shows that search
  // is not bound by the depth limit of the tree.
  EXPECT_EQ(paths, (std::vector<std::string>{deep + "/n.md", "good.md", "latin1.txt", "limit.txt"}));
  const auto summary = ws.workspace_summary();
  EXPECT_EQ(summary.file_count, 6);  // binary.txt, big.txt, good.md, latin1.txt, limit.txt and the deep file
  // The link is listed without a trailing slash, as an entry that is not descended into.
  EXPECT_NE(std::find(summary.tree.begin(), summary.tree.end(), "loop"), summary.tree.end());
  EXPECT_THROW(ws.read_text("self1"), InvalidArgument);
}

// Tokens are lower-cased, turned to forward slashes, stripped of outer punctuation and
// deduplicated, and common words are dropped. In the fifth row "x/y/" becomes "x/y" and stays,
// while "/ab/" becomes "ab", two characters, and is dropped.
TEST(WorkspaceQueryTokens, Table) {
  struct Case {
    const char* query;
    std::vector<std::string> tokens;
  } cases[] = {
      {"read the file", {}},
      {"go to it", {}},
      {"src\\App.TSX", {"src/app.tsx"}},
      {"Open src\\App.TSX please", {"open", "src/app.tsx", "please"}},
      {"..hidden.. -flag- x/y/ /ab/", {"hidden", "flag", "x/y"}},
      {"Router router ROUTER", {"router"}},
      {"حلل مشروع المحرك", {"المحرك"}},
  };
  for (const auto& c : cases) EXPECT_EQ(WorkspaceTools::query_tokens(c.query), c.tokens) << c.query;
}

TEST_F(WorkspaceToolsTest, SearchScoresPathBoostAndOrder) {
  write("docs/alpha.md", "first alpha alpha line\n\n   \nplain   text\there\n");
  write("a.py", "alpha\nbeta ALPHA alpha\n");
  write("z.txt", "alpha\n");
  write("skip.bin", "alpha\n");
  write("empty.md", "");
  const auto ws = tools();
  const auto hits = ws.search_text("the alpha");
  std::vector<std::string> got;
  for (const auto& hit : hits)
    got.push_back(hit.path + ":" + std::to_string(hit.line) + ":" + std::to_string(hit.score) + ":" + hit.text);
  EXPECT_EQ(got, (std::vector<std::string>{"docs/alpha.md:1:4:first alpha alpha line", "a.py:2:2:beta ALPHA alpha",
                                           "docs/alpha.md:4:2:plain text here", "a.py:1:1:alpha", "z.txt:1:1:alpha"}));
  EXPECT_EQ(ws.search_text("the alpha", 2).size(), 2u);
  // Every word of this query is dropped, and a query without tokens finds nothing rather than
  // matching all lines.
  EXPECT_TRUE(ws.search_text("read the file").empty());
}

TEST_F(WorkspaceToolsTest, ParallelSearchGivesTheSingleThreadedHitsAndOrder) {
  // Hundreds of files with the same few bodies: most hits tie on score, and
  // the order among ties (path, then line) must not depend on which thread
  // scanned which file. Path boosts, Unicode lines and files that are
  // skipped (binary, unreadable, wrong extension) are mixed in.
  const std::vector<std::string> bodies = {"alpha beta\nnothing here\nbeta alpha alpha\n", "alpha\n",
                                           "Straße alpha\xe2\x80\xa8zweite beta\n", "no hit at all\n"};
  for (int n = 0; n < 900; ++n) {
    // The moduli 7, 3, 5, 11, 2 and 4 spread folders, name boosts, extensions and bodies across
    // one another, so equal scores occur in many different folders.
    const std::string dir = "d" + std::to_string(n % 7) + (n % 3 == 0 ? "/sub" + std::to_string(n % 5) : "");
    const std::string name = (n % 11 == 0 ? "alpha_" : "f") + std::to_string(n) + (n % 2 == 0 ? ".md" : ".py");
    write(dir + "/" + name, bodies[static_cast<std::size_t>(n) % bodies.size()]);
  }
  write("d1/blob.md", std::string("alpha\0beta", 10));
  write("d2/skip.bin", "alpha\n");
  write("d3/locked.md", "alpha beta\n");
  fs::permissions(root_ / "d3/locked.md", fs::perms::none);
  const auto ws = tools();
  const auto render = [](const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) {
      out.push_back(hit.path + ":" + std::to_string(hit.line) + ":" + std::to_string(hit.score) + ":" + hit.text);
    }
    return out;
  };
  const auto every_hit = render(ws.search_text("alpha beta", 100000, 1));
  // The four bodies are used 225 times each. Two of them have two matching lines and one has a
  // single line, which gives 1125 hits before path boosts add more, so the smaller limits really
  // do cut a long list.
  ASSERT_GT(every_hit.size(), 1000u) << "every hit of the tree";
  for (const std::size_t max_hits : {std::size_t{1}, std::size_t{20}, std::size_t{100000}}) {
    const auto single = render(ws.search_text("alpha beta", max_hits, 1));
    // The first hits of the whole order, though lines that cannot make the cut are passed over early.
    EXPECT_EQ(single, std::vector<std::string>(
                          every_hit.begin(),
                          every_hit.begin() + static_cast<std::ptrdiff_t>(std::min(max_hits, every_hit.size()))))
        << "max_hits " << max_hits;
    ASSERT_FALSE(single.empty());
    // Three matches plus the path boost of 2 make 5. File 308 is in d0 (308 % 7 = 0), is named
    // alpha_ (308 % 11 = 0) and holds the first body (308 % 4 = 0). Files 0 and 616 score the
    // same, but d0/sub0/ and alpha_616 sort after it.
    EXPECT_EQ(single.front(), "d0/alpha_308.md:3:5:beta alpha alpha") << "best score, then the lowest path";
    for (const unsigned threads : {2u, 4u, 0u}) {
      EXPECT_EQ(render(ws.search_text("alpha beta", max_hits, threads)), single)
          << "threads " << threads << ", max_hits " << max_hits;
    }
  }
  fs::permissions(root_ / "d3/locked.md", fs::perms::owner_all);
}

TEST_F(WorkspaceToolsTest, SearchCountsUnicodeLinesAndCutsLongLines) {
  // Non-ASCII text takes the Unicode path: NEL, U+2028 and a lone CR all end lines.
  write("u.md", "Café NEEDLE\xc2\x85zwei\xe2\x80\xa8needle drei\rvier needle needle\r\nİNEEDLE\n");
  write("long.txt", std::string(300, 'x') + " needle\n");
  const auto ws = tools();
  const auto hits = ws.search_text("needle", 50);
  std::vector<std::string> got;
  for (const auto& hit : hits)
    got.push_back(hit.path + ":" + std::to_string(hit.line) + ":" + std::to_string(hit.score));
  EXPECT_EQ(got, (std::vector<std::string>{"u.md:4:2", "long.txt:1:1", "u.md:1:1", "u.md:3:1", "u.md:5:1"}));
  // The match begins after 300 other characters, past the cut at 220, so it is absent from the
  // returned text. Scoring therefore has to use the full line, with the cut made afterwards.
  EXPECT_EQ(hits[1].text, std::string(220, 'x'));
  EXPECT_EQ(hits[2].text, "Café NEEDLE");
}

TEST_F(WorkspaceToolsTest, SearchFindsWhatLowerCasingTheDecodedTextFinds) {
  // The raw bytes are searched with ASCII letters folded; these files are
  // the ones where lower-casing the decoded text finds more, or other, hits.
  write("sign.md",
        "\xe2\x84\xaa"
        "elvin scale\nKELVIN\n");             // the Kelvin sign lowers to "k"
  write("dotted.md", "TAX\xc4\xb0 rank\n");   // U+0130 lowers to "i" and a combining dot
  write("broken.md", "kel\xffvin joined\n");  // the undecodable byte is dropped
  write("plain.md", "KeLvIn taxi\nkelvinkelvin\n");
  write("other.md", "caf\xc3\xa9 kelvin \xe2\x80\xa8 taxi\n");  // valid UTF-8: the raw search is exact
  write("sharp.txt",
        "STRASSE Stra\xc3\x9f"
        "e\n");
  const auto ws = tools();
  const auto render = [](const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits)
      out.push_back(hit.path + ":" + std::to_string(hit.line) + ":" + std::to_string(hit.score));
    return out;
  };
  EXPECT_EQ(render(ws.search_text("kelvin", 50)),
            (std::vector<std::string>{"plain.md:2:2", "broken.md:1:1", "other.md:1:1", "plain.md:1:1", "sign.md:1:1",
                                      "sign.md:2:1"}));
  EXPECT_EQ(render(ws.search_text("taxi", 50)),
            (std::vector<std::string>{"dotted.md:1:1", "other.md:2:1", "plain.md:1:1"}));
  // A non-ASCII token matches only where the lowered text holds it.
  EXPECT_EQ(render(ws.search_text("straße kelvin", 50)),
            (std::vector<std::string>{"plain.md:2:2", "broken.md:1:1", "other.md:1:1", "plain.md:1:1", "sharp.txt:1:1",
                                      "sign.md:1:1", "sign.md:2:1"}));
}

TEST_F(WorkspaceToolsTest, ReadsAndExcerpts) {
  write("f.txt", "one\r\ntwo\rthree\nfour");
  const auto ws = tools();
  EXPECT_EQ(ws.read_text("f.txt"), "one\ntwo\nthree\nfour");
  // The limit applies after line breaks are normalized: "one", one LF and "t" make five
  // characters, with the CR not counted.
  EXPECT_EQ(ws.read_text("f.txt", 5), "one\nt");
  const auto mid = ws.read_excerpt("f.txt", 2, 3);
  EXPECT_EQ(mid.content, "two\nthree");
  // The end is first clamped to the four lines of the file and then raised to at least the start:
  // min(20, 4) = 4, then max(9, 4) = 9. The reversed range below gives 3 by the same rule.
  const auto beyond = ws.read_excerpt("f.txt", 9, 20);
  EXPECT_EQ(beyond.content, "");
  EXPECT_EQ(beyond.start_line, 9);
  EXPECT_EQ(beyond.end_line, 9);
  const auto backwards = ws.read_excerpt("f.txt", 3, 1);
  EXPECT_EQ(backwards.content, "three");
  EXPECT_EQ(backwards.end_line, 3);
  EXPECT_EQ(ws.read_excerpt("f.txt", 0, 100, 6).content, "one\ntw");
  EXPECT_EQ(error_of<NotFound>([&] { ws.read_text("missing.txt"); }), "missing.txt");
  fs::create_directory(root_ / "dir");
  EXPECT_EQ(error_of<NotFound>([&] { ws.read_excerpt("dir"); }), "dir");
}

// The excerpt is read block by block; it must equal what splitting the whole
// decoded file gives, also where a line break, a CR LF pair or a UTF-8
// sequence straddles two 64 KiB blocks.
TEST_F(WorkspaceToolsTest, ExcerptsReadInBlocksMatchTheWholeFile) {
  const std::string filler(65536 - 2, 'a');
  struct Case {
    std::string name;
    std::string content;
  } cases[] = {
      {"CR LF across blocks", filler + "x\r\nsecond\nthird"},
      {"CR LF right at the boundary", std::string(65535, 'b') + "\r\nnext\n"},
      {"multibyte across blocks", std::string(65535, 'c') + "\xC3\xA9\xE2\x80\xA8"
                                                            "after\n\n"},
      {"invalid bytes",
       "one\xFF\ntwo\x85\nthree\xC2\x85"
       "four"},
      {"trailing break", "a\nb\n"},
      {"only breaks", "\n\n\n"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    write("f.txt", c.content);
    const auto ws = tools();
    const std::string decoded = text::repair_utf8(c.content, text::Repair::kDrop);
    const auto lines = text::split_lines(decoded);
    const int count = static_cast<int>(lines.size());
    for (const auto& [from, to] : std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {2, 3}, {1, 160}, {3, 1}, {5, 9}}) {
      const int start = std::max(1, from);
      // Repeats the clamping expected of read_excerpt. For a file of two lines, 5-9 gives stop =
      // max(5, min(9, 2)) = 5.
      const int stop = std::max(start, std::min(to, count));
      std::string expected;
      // The second bound matters when start lies past the last line: stop is then at least start,
      // and without the check the loop would index beyond the vector. The expected text stays
      // empty in that case.
      for (int i = start; i <= stop && i <= count; ++i) {
        if (i > start) expected += '\n';
        expected.append(lines[static_cast<std::size_t>(i - 1)]);
      }
      expected = std::string(text::cut(expected, 70000));
      const auto excerpt = ws.read_excerpt("f.txt", from, to, 70000);
      EXPECT_EQ(excerpt.content, expected) << c.name << " " << from << "-" << to;
      EXPECT_EQ(excerpt.end_line, stop) << c.name << " " << from << "-" << to;
    }
  }
}

// On Linux ru_maxrss is in KiB. It is the highest value the process has reached and never falls,
// so even a buffer already freed shows up in a later reading.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A 1 GiB file (sparse: it takes no disk) costs an excerpt, a read and a
// refused edit only what they need.
TEST_F(WorkspaceToolsTest, HugeFilesCostOnlyWhatTheExcerptNeeds) {
  const fs::path huge = write("huge.log", "first line\nsecond line\n");
  fs::resize_file(huge, std::uintmax_t{1} << 30);
  const long before = peak_rss_kib();
  const auto ws = tools();
  EXPECT_EQ(ws.read_excerpt("huge.log", 1, 2).content, "first line\nsecond line");
  EXPECT_EQ(ws.read_text("huge.log", 11), "first line\n");
  EXPECT_EQ(ws.read_excerpt("huge.log", 3, 3, 100).content.size(), 100u);  // one line of NUL bytes, cut
  const std::string refusal =
      error_of<InvalidArgument>([&] { ws.preview_text_edit("huge.log", "append", {.content = "x"}); });
  EXPECT_EQ(refusal,
            "Cannot edit huge.log: the file holds 1073741824 bytes, more than the edit limit of 67108864 "
            "bytes (setting edit_max_bytes).");
  // Reading the file whole would add at least 1 GiB (the sanitizers' own
  // quarantine accounts for some growth).
  EXPECT_LT(peak_rss_kib() - before, 512 * 1024) << "KiB of peak memory added";

  auto small = settings_for(root_);
  // The limit also applies to the resulting text, not just to the existing file: nine bytes for a
  // new file exceed eight, and nothing is created.
  small.edit_max_bytes = 8;
  const WorkspaceTools limited(small);
  EXPECT_NE(error_of<InvalidArgument>([&] {
              limited.preview_text_edit("new.txt", "write", {.content = "123456789"});
            }).find("the edited text holds 9 bytes"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "new.txt"));
}

TEST_F(WorkspaceToolsTest, GitFolderIsNeverEditedAndRecordFoldersNeverTouched) {
  write(".git/config", "[core]\n");
  write("sub/.git/hooks/x", "");
  write(".kelvane_artifacts/state/approval.key", "key-bytes\n");
  write(".kelvane_artifacts/report.md", "report\n");
  fs::create_directory_symlink(root_ / ".git", root_ / "git_link");
  const auto ws = tools();
  // The check works on the resolved location, which is why git_link/config is refused too, and at
  // any depth, as under sub/. The message still names the path as the caller gave it.
  for (const std::string path :
       {".git/config", ".git/hooks/pre-commit", "sub/.git/hooks/x", "git_link/config", "./.git/info/attributes"}) {
    EXPECT_NE(error_of<PermissionError>([&] {
                ws.preview_text_edit(path, "write", {.content = "x"});
              }).find("Edits inside a .git folder are refused: " + path),
              std::string::npos)
        << path;
    EXPECT_THROW(ws.apply_text_edit(path, "write", {.content = "x"}), PermissionError) << path;
  }
  EXPECT_EQ(read_file(root_ / ".git/config"), "[core]\n");
  EXPECT_EQ(ws.read_text(".git/config"), "[core]\n");  // reading a repository's config is harmless
  write(".kelvane_artifacts/missions/mission-1.json", "{}");
  // These folders are closed to reading as well as editing, and the refusal comes before any check
  // for existence: missions/blobs/x does not exist but gets the same error.
  for (const std::string path : {".kelvane_artifacts/state/approval.key", ".kelvane_artifacts/state",
                                 ".kelvane_artifacts/missions/mission-1.json", ".kelvane_artifacts/missions/blobs/x"}) {
    EXPECT_EQ(error_of<PermissionError>([&] { ws.read_text(path); }), "The mission records are not workspace files.")
        << path;
    EXPECT_THROW(ws.read_excerpt(path), PermissionError) << path;
    EXPECT_THROW(ws.preview_text_edit(path, "write", {.content = "x"}), PermissionError) << path;
    EXPECT_THROW(ws.apply_text_edit(path, "write", {.content = "x"}), PermissionError) << path;
  }
  // Passing true permits overwriting an artifact but does not open the record folders. The files
  // are read back below to show that nothing was written before the exception.
  EXPECT_THROW(ws.write_artifact("state/approval.key", "forged", true), PermissionError);
  EXPECT_THROW(ws.write_artifact("missions/mission-1.json", "forged", true), PermissionError);
  EXPECT_EQ(read_file(root_ / ".kelvane_artifacts/state/approval.key"), "key-bytes\n");
  EXPECT_EQ(read_file(root_ / ".kelvane_artifacts/missions/mission-1.json"), "{}");
  EXPECT_EQ(ws.read_text(".kelvane_artifacts/report.md"), "report\n");
  // The wider limits make sure the folder is absent because it is skipped and not because the
  // default depth or line count ended the listing.
  for (const auto& line : ws.tree_snapshot(6, 500)) EXPECT_EQ(line.find("state"), std::string::npos) << line;
  EXPECT_TRUE(ws.search_text("key-bytes").empty());
}

// The table fixes the line-break rules. Append and prepend add a break only where the text before
// the joint lacks one. Overwriting a CRLF file converts LF content to CRLF but leaves a lone CR
// alone, and content that already holds a CRLF is taken as it is, even when mixed.
TEST_F(WorkspaceToolsTest, EditModesRenderAsDescribed) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    const char* mode;
    EditTexts texts;
    std::string after;
  } cases[] = {
      {"append adds a break", "a", "append", {.content = "b"}, "a\nb"},
      {"append after a break", "a\n", "append", {.content = "b"}, "a\nb"},
      {"append to a new file", std::nullopt, "append", {.content = "b"}, "b"},
      {"prepend adds a break", "y", "prepend", {.content = "x"}, "x\ny"},
      {"prepend content with a break", "y", "prepend", {.content = "x\n"}, "x\ny"},
      {"prepend to an empty file", "", "prepend", {.content = "x"}, "x"},
      {"replace first only", "a-a-a", " Replace ", {.find_text = "a", .replace_text = "b"}, "b-a-a"},
      {"replace with empty", "abc", "replace", {.find_text = "b", .replace_text = ""}, "ac"},
      {"write creates", std::nullopt, "write", {.content = "new"}, "new"},
      {"overwrite", "old", "OVERWRITE", {.content = "new"}, "new"},
      {"create", std::nullopt, "create", {.content = "c"}, "c"},
      {"LF over CRLF becomes CRLF", "a\r\nb\r\n", "write", {.content = "x\ny\n"}, "x\r\ny\r\n"},
      {"lone CR stays", "a\r\nb", "write", {.content = "x\ry\n"}, "x\ry\r\n"},
      {"CRLF content kept", "a\r\nb\r\n", "write", {.content = "x\r\ny\n"}, "x\r\ny\n"},
      {"append LF to CRLF keeps LF", "a\r\n", "append", {.content = "b\nc\n"}, "a\r\nb\nc\n"},
  };
  for (const auto& c : cases) {
    // A directory per case, because they all use f.txt and some require it to be absent.
    TempDir dir;
    if (c.before) dir.write("f.txt", *c.before);
    const WorkspaceTools ws(settings_for(dir.path()));
    const auto preview = ws.preview_text_edit("f.txt", c.mode, c.texts);
    EXPECT_EQ(preview.after, c.after) << c.name;
    EXPECT_EQ(preview.created, !c.before.has_value()) << c.name;
    // The mode is matched without regard to case or surrounding spaces, yet reported as given, so
    // " Replace " keeps its spaces here.
    EXPECT_EQ(preview.mode, c.mode) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "f.txt") && !c.before) << c.name << ": preview wrote";
    const auto result = ws.apply_text_edit("f.txt", c.mode, c.texts);
    EXPECT_EQ(read_file(dir.path() / "f.txt"), c.after) << c.name;
    // Counts the whole file after the edit, not the added part: appending "b" to "a" reports 3
    // bytes, including the inserted break.
    EXPECT_EQ(result.bytes_written, static_cast<long long>(c.after.size())) << c.name;
    // A new file and an empty one both give an empty previous content, so a rollback needs
    // existed_before to tell them apart.
    EXPECT_EQ(result.rollback.previous_content, c.before.value_or("")) << c.name;
  }
}

// An absent text and an empty one are different: leaving out replace_text is an error, while an
// empty one deletes the match. An empty find_text is refused like a missing one would be, since it
// names nothing to replace.
TEST_F(WorkspaceToolsTest, EditErrorsHaveTheirKindsAndMessages) {
  write("f.txt", "abc");
  fs::create_directory(root_ / "dir");
  const auto ws = tools();
  struct Case {
    const char* path;
    const char* mode;
    EditTexts texts;
    const char* kind;
    const char* message;
  } cases[] = {
      {"f.txt", "create", {.content = "x"}, "exists", "Create mode refused to overwrite an existing file."},
      {"n.txt", "create", {}, "invalid", "Create mode requires content."},
      {"f.txt", "write", {}, "invalid", "Write mode requires content."},
      {"f.txt", "overwrite", {}, "invalid", "Write mode requires content."},
      {"f.txt", "append", {}, "invalid", "Append mode requires content."},
      {"f.txt", "prepend", {}, "invalid", "Prepend mode requires content."},
      {"n.txt",
       "replace",
       {.find_text = "a", .replace_text = "b"},
       "notfound",
       "Replace mode requires an existing file."},
      {"f.txt", "replace", {.find_text = "", .replace_text = "b"}, "invalid", "Replace mode requires find_text."},
      {"f.txt", "replace", {.find_text = "a"}, "invalid", "Replace mode requires replace_text."},
      {"f.txt",
       "replace",
       {.find_text = "zz", .replace_text = "b"},
       "invalid",
       "The requested text to replace was not found in the target file."},
      {"f.txt", "Rewrite", {.content = "x"}, "invalid", "Unsupported edit mode: Rewrite"},
      {"dir", "write", {.content = "x"}, "isdir", "dir"},
  };
  for (const auto& c : cases) {
    // Stays "none" if the edit goes through, so a missing exception shows up as a mismatch of
    // kinds.
    std::string kind = "none", message;
    try {
      ws.apply_text_edit(c.path, c.mode, c.texts);
    } catch (const AlreadyExists& e) {
      kind = "exists", message = e.what();
    } catch (const NotFound& e) {
      kind = "notfound", message = e.what();
    } catch (const IsADirectory& e) {
      kind = "isdir", message = e.what();
    } catch (const InvalidArgument& e) {
      kind = "invalid", message = e.what();
    }
    EXPECT_EQ(kind, c.kind) << c.mode << " " << c.message;
    EXPECT_EQ(message, c.message) << c.mode;
  }
  // The cases share these two files without resetting them, which works only while each edit is
  // refused before it writes.
  EXPECT_EQ(read_file(root_ / "f.txt"), "abc");
  EXPECT_FALSE(fs::exists(root_ / "n.txt"));
}

TEST_F(WorkspaceToolsTest, NonUtf8FilesAreRefusedForEditing) {
  write("latin1.txt", "caf\xe9\n");
  const auto ws = tools();
  // Reading drops the undecodable byte, so an edit based on the decoded text would write the file
  // back without it. Refusing keeps the original bytes.
  EXPECT_THROW(ws.apply_text_edit("latin1.txt", "append", {.content = "x"}), InvalidArgument);
  EXPECT_EQ(read_file(root_ / "latin1.txt"), "caf\xe9\n");
  EXPECT_EQ(ws.read_text("latin1.txt"), "caf\n");
}

TEST_F(WorkspaceToolsTest, UnchangedEditHasNoDiffButIsRewritten) {
  const fs::path file = write("same.txt", "same\n");
  // Setting the time back a day makes the rewrite visible even where file times are coarse. The
  // value is then read back from the file because the filesystem may have rounded it.
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24));
  const auto before = fs::last_write_time(file);
  const auto ws = tools();
  const auto preview = ws.preview_text_edit("same.txt", "write", {.content = "same\n"});
  EXPECT_FALSE(preview.changed);
  EXPECT_EQ(preview.diff, "");
  const auto result = ws.apply_text_edit("same.txt", "write", {.content = "same\n"});
  EXPECT_FALSE(result.changed);
  EXPECT_GT(fs::last_write_time(file), before);
}

TEST_F(WorkspaceToolsTest, RollbackRestoresExactBytesOrDeletes) {
  write("crlf.txt", "a\r\nb\r\n");
  const auto ws = tools();
  const auto edit = ws.apply_text_edit("crlf.txt", "write", {.content = "changed"});
  // The existed_before flag selects the action: true writes the previous content back, false
  // deletes the file. The CRLF breaks must return unchanged although the edit had replaced them
  // with text that has none.
  const auto restored =
      ws.rollback_text_edit(edit.rollback.path, edit.rollback.existed_before, edit.rollback.previous_content);
  EXPECT_TRUE(restored.restored);
  EXPECT_FALSE(restored.deleted);
  EXPECT_EQ(read_file(root_ / "crlf.txt"), "a\r\nb\r\n");

  const auto created = ws.apply_text_edit("new/sub/file.md", "create", {.content = "x"});
  EXPECT_TRUE(created.created);
  // Going through JSON shows that a stored record holds enough to undo the edit later.
  const auto record = RollbackRecord::from_json(created.rollback.to_json());
  const auto deleted = ws.rollback_text_edit(record.path, record.existed_before, record.previous_content);
  EXPECT_TRUE(deleted.deleted);
  EXPECT_FALSE(deleted.restored);
  EXPECT_FALSE(fs::exists(root_ / "new/sub/file.md"));
  // Rollback removes the file but leaves the folders that the edit created for it.
  EXPECT_TRUE(fs::is_directory(root_ / "new/sub"));
  // The file is already gone, and repeating the rollback still reports success, so an interrupted
  // rollback can be run again.
  EXPECT_TRUE(ws.rollback_text_edit(record.path, false, "").deleted);
  EXPECT_THROW(ws.rollback_text_edit("../x", true, ""), PermissionError);
}

TEST_F(WorkspaceToolsTest, ArtifactsAreNotOverwrittenUnlessAsked) {
  const auto ws = tools();
  // The returned path is absolute and the missing "reports" folder is created along the way.
  const std::string path = ws.write_artifact("reports/r.md", "line\n");
  EXPECT_EQ(path, (ws.artifact_root() / "reports/r.md").string());
  EXPECT_EQ(error_of<AlreadyExists>([&] { ws.write_artifact("reports/r.md", "other"); }),
            "Artifact already exists: " + path);
  EXPECT_EQ(read_file(path), "line\n");
  // The third argument permits replacement; without it the call above failed and left the first
  // content in place.
  ws.write_artifact("reports/r.md", "other", true);
  EXPECT_EQ(read_file(path), "other");
}

}  // namespace
}  // namespace kelvane::tools
