/*
 * Checks unified_diff first against exact expected text and then by handing its output to GNU
 * patch. The exact tests fix headers, context, missing final breaks and the length limit. For the
 * round trips, generated_cases builds edits that go through WorkspaceTools::preview_text_edit, and
 * apply_with_patch must turn the old text into the preview's new text. The last test skips the
 * preview and compares large files with the limit lifted. The round trips need the patch program
 * to be installed.
 */
#include "tools/unified_diff.h"

#include <gtest/gtest.h>

#include <random>

#include "common/text.h"
#include "support/test_env.h"
#include "tools/workspace_tools.h"

namespace kelvane::tools {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::read_file;
using kelvane::testing::run_program;
using kelvane::testing::TempDir;

TEST(UnifiedDiff, FormatMatchesDiffU) {
  EXPECT_EQ(unified_diff("same\n", "same\n", "f"), "");
  EXPECT_EQ(unified_diff("a\nb\nc\n", "a\nB\nc\n", "dir/f.txt"),
            "--- a/dir/f.txt\n+++ b/dir/f.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
  // A count of 1 is left out of the range, so one added line reads +1, and an empty side is
  // written as 0,0.
  EXPECT_EQ(unified_diff("", "x\n", "n.md"), "--- a/n.md\n+++ b/n.md\n@@ -0,0 +1 @@\n+x\n");
  EXPECT_EQ(unified_diff("x\ny\n", "", "n.md"), "--- a/n.md\n+++ b/n.md\n@@ -1,2 +0,0 @@\n-x\n-y\n");
  // A last line without a break gets the marker line `diff -u` writes.
  const std::string nl = "\\ No newline at end of file\n";
  // A last line that differs only in its break counts as changed: "a\nb" to "a\nb\n" removes b and
  // adds it again, with the marker after the removed one. When an unchanged last line lacks the
  // break on both sides, the marker appears once, after the context line.
  const struct {
    const char *before, *after;
    std::string hunks;
  } unterminated[] = {
      {"a\nb", "a\nc", "@@ -1,2 +1,2 @@\n a\n-b\n" + nl + "+c\n" + nl},
      {"a\nb", "a\nb\n", "@@ -1,2 +1,2 @@\n a\n-b\n" + nl + "+b\n"},
      {"a\nb\n", "a\nb", "@@ -1,2 +1,2 @@\n a\n-b\n+b\n" + nl},
      {"x", "", "@@ -1 +0,0 @@\n-x\n" + nl},
      {"", "x", "@@ -0,0 +1 @@\n+x\n" + nl},
      {"a\nb\nc", "A\nb\nc", "@@ -1,3 +1,3 @@\n-a\n+A\n b\n c\n" + nl},
  };
  for (const auto& c : unterminated) {
    EXPECT_EQ(unified_diff(c.before, c.after, "f"), "--- a/f\n+++ b/f\n" + c.hunks) << c.before << " -> " << c.after;
  }
  // Two changes 7 lines apart make two hunks; 6 apart make one.
  std::string base;
  for (int i = 1; i <= 20; ++i) base.append("l").append(std::to_string(i)).append("\n");
  auto change = [&](std::initializer_list<int> lines) {
    std::string out;
    for (int i = 1; i <= 20; ++i) {
      const bool hit = std::find(lines.begin(), lines.end(), i) != lines.end();
      out.append(hit ? "X" : "l").append(std::to_string(i)).append("\n");
    }
    return out;
  };
  const std::string two = unified_diff(base, change({5, 13}), "f");
  EXPECT_NE(two.find("@@ -2,7 +2,7 @@"), std::string::npos) << two;
  EXPECT_NE(two.find("@@ -10,7 +10,7 @@"), std::string::npos) << two;
  EXPECT_NE(unified_diff(base, change({5, 12}), "f").find("@@ -2,14 +2,14 @@"), std::string::npos);
  // Deep in a long file (lines of varied length) the hunk keeps its true
  // line numbers, and an append shows only the last lines.
  std::string long_text;
  for (int i = 1; i <= 1000; ++i) long_text += std::string(static_cast<std::size_t>(i % 13), 'x') + "\n";
  std::string changed = long_text;
  const std::size_t line_700 = [&] {
    std::size_t at = 0;
    for (int i = 1; i < 700; ++i) at = changed.find('\n', at) + 1;
    return at;
  }();
  changed.insert(line_700, "new\n");
  EXPECT_NE(unified_diff(long_text, changed, "f").find("@@ -697,6 +697,7 @@\n"), std::string::npos);
  EXPECT_EQ(unified_diff(long_text, long_text + "tail\n", "f"),
            "--- a/f\n+++ b/f\n@@ -998,3 +998,4 @@\n " + std::string(998 % 13, 'x') + "\n " +
                std::string(999 % 13, 'x') + "\n " + std::string(1000 % 13, 'x') + "\n+tail\n");
}

// The limit counts characters, not bytes: é and ü take two bytes each in UTF-8, and the cut must
// not split one. The removed lines alone need over 60,000 characters, so the cut falls among them,
// while the hunk header still announces all 5000 lines.
TEST(UnifiedDiff, CutToTwentyThousandCharacters) {
  std::string before, after;
  for (int i = 0; i < 5000; ++i) {
    before += "é line " + std::to_string(i) + "\n";
    after += "ü changed " + std::to_string(i) + "\n";
  }
  const std::string diff = unified_diff(before, after, "big.txt");
  EXPECT_EQ(text::length(diff), kMaxDiffChars);
  EXPECT_TRUE(text::is_valid_utf8(diff));
  EXPECT_TRUE(diff.starts_with("--- a/big.txt\n+++ b/big.txt\n@@ -1,5000 +1,5000 @@\n-é line 0\n"));
}

// One edit to preview. A before of nullopt means the file does not exist, which differs from an
// existing empty file.
struct EditCase {
  std::string name;
  std::optional<std::string> before;
  std::string mode;
  EditTexts texts;
};

// Combines eight starting files with the whole-text modes and five contents, adds three
// replacements for each file that has text, and ends with 40 random rewrites. The starting files
// vary in line ending, final break and size, the properties that shape a diff's last lines and its
// length.
std::vector<EditCase> generated_cases() {
  std::vector<EditCase> cases;
  std::string large;
  for (int i = 0; i < 4000; ++i) large += "line number " + std::to_string(i) + " of a large file\n";
  std::string large_crlf;
  for (int i = 0; i < 3000; ++i) large_crlf += "crlf " + std::to_string(i) + "\r\n";
  const std::vector<std::pair<std::string, std::optional<std::string>>> befores = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"lf", "alpha\nbeta\ngamma\n"},
      {"no final break", "alpha\nbeta\ngamma"},
      {"crlf", "one\r\ntwo\r\nthree\r\n"},
      {"crlf no final break", "one\r\ntwo\r\nthree"},
      {"large", large},
      {"large crlf", large_crlf},
  };
  const std::vector<std::string> contents = {"new text\n", "no break at end", "x\ny\nz\n", "a\r\nb\r\n", ""};
  for (const auto& [label, before] : befores) {
    for (const std::string mode : {"create", "write", "overwrite", "append", "prepend"}) {
      // Create is tried only where no file exists yet.
      if (mode == "create" && before) continue;
      for (const auto& content : contents) {
        // The content's index is its distance from the start of the vector, which works only
        // because content is a reference into it and not a copy.
        cases.push_back({label + " / " + mode + " / " + std::to_string(&content - contents.data()),
                         before,
                         mode,
                         {.content = content}});
      }
    }
    // A replacement needs some text to find, so the missing and the empty file are passed over.
    if (before && !before->empty()) {
      const std::string& text = *before;
      const std::size_t mid = text.size() / 2;
      // The three characters may span a line break: in the 17-character "lf" text mid is 8 and
      // they are "ta\n".
      cases.push_back({label + " / replace middle",
                       before,
                       "replace",
                       {.find_text = text.substr(mid, 3), .replace_text = "R\nS\n"}});
      // The last two characters need not be unique; in the "lf" text "a\n" ends all three lines.
      cases.push_back({label + " / replace end",
                       before,
                       "replace",
                       {.find_text = text.substr(text.size() - 2), .replace_text = "!"}});
      cases.push_back({label + " / replace start with nothing",
                       before,
                       "replace",
                       {.find_text = text.substr(0, 4), .replace_text = ""}});
    }
  }
  // Random line-level rewrites of a 300-line file.
  std::mt19937 rng(20261220);
  for (int n = 0; n < 40; ++n) {
    std::vector<std::string> lines;
    // With only 40 different rows in 300 lines many lines are equal, so the diff has many possible
    // matches to choose from.
    for (int i = 0; i < 300; ++i) lines.push_back("row " + std::to_string(rng() % 40) + "\n");
    std::string before;
    for (const auto& line : lines) before += line;
    const int edits = 1 + static_cast<int>(rng() % 12);
    for (int e = 0; e < edits; ++e) {
      // The range includes the position after the last line, where an insertion appends; the other
      // two edits skip it.
      const std::size_t at = rng() % (lines.size() + 1);
      switch (rng() % 3) {
        case 0:
          lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), "inserted " + std::to_string(e) + "\n");
          break;
        case 1:
          if (at < lines.size()) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        default:
          if (at < lines.size()) lines[at] = "row " + std::to_string(rng() % 40) + "\n";
      }
    }
    std::string after;
    for (const auto& line : lines) after += line;
    if (n % 4 == 0 && !after.empty()) after.pop_back();  // some lose their final break
    cases.push_back({"random " + std::to_string(n), before, "write", {.content = after}});
  }
  return cases;
}

// Applies `diff` to `before` with GNU patch and returns the result, or the
// error text prefixed with "patch failed".
std::string apply_with_patch(const TempDir& dir, const std::string& before, const std::string& diff) {
  const fs::path original = dir.write("original", before);
  const fs::path patch_file = dir.write("change.diff", diff);
  const fs::path output = dir.path() / "output";
  // An output left by an earlier call must not pass for this result.
  fs::remove(output);
  // --force keeps patch from asking questions, --binary leaves CRLF line ends as they are, and -o
  // writes the result to a separate file.
  const auto result = run_program({"patch", "--silent", "--force", "--binary", "--no-backup-if-mismatch", "-o",
                                   output.string(), original.string(), patch_file.string()});
  if (result.exit_code != 0) return "patch failed: " + result.out + result.err;
  // A missing output file is read as an empty result.
  return fs::exists(output) ? read_file(output) : "";
}

// Each edit gets a workspace of its own, and patch works in a second directory on the old text
// alone. A file that did not exist counts as empty there. The expected result is preview.after, so
// this shows that diff and preview agree, not that the edit itself is right.
TEST(UnifiedDiff, GnuPatchReproducesEveryGeneratedEdit) {
  int plain = 0, unterminated = 0, cut = 0;
  for (const auto& c : generated_cases()) {
    TempDir ws;
    if (c.before) ws.write("target.txt", *c.before);
    contracts::OperatorSettings settings;
    settings.workspace_root = ws.path();
    const WorkspaceTools tools(settings);
    const EditPreview preview = tools.preview_text_edit("target.txt", c.mode, c.texts);
    const std::string before = c.before.value_or("");
    // Some edits leave the text as it was, such as appending nothing, and those must give no diff.
    if (!preview.changed) {
      EXPECT_EQ(preview.diff, "") << c.name;
      continue;
    }
    // A length exactly at the limit is taken as the sign of a cut.
    if (text::length(preview.diff) == kMaxDiffChars) {
      ++cut;  // a cut diff is a preview, not a patch
      continue;
    }
    // Every diff applies as it stands, an unterminated last line included.
    (preview.diff.find("\\ No newline at end of file\n") == std::string::npos ? plain : unterminated)++;
    TempDir work;
    EXPECT_EQ(apply_with_patch(work, before, preview.diff), preview.after) << c.name << "\n" << preview.diff;
  }
  // Without these lower bounds the test would pass even if nearly all edits were skipped as
  // unchanged or cut.
  EXPECT_GT(plain, 50);
  EXPECT_GT(unterminated, 10);
  // Two files, two modes (write and overwrite) and five contents make 20.
  EXPECT_LE(cut, 20);  // only whole rewrites of the two large files
}

TEST(UnifiedDiff, GnuPatchAppliesWholeDiffsOfLargeFiles) {
  // Uncut diffs of 40,000-line files: changes spread through the file, lines
  // repeated many times over, moved blocks and a changed last line.
  std::mt19937 rng(20270103);
  std::vector<std::string> base;
  for (int i = 0; i < 40000; ++i) {
    // Every fifth line is the same text, 8000 in all, so equal lines alone cannot show which parts
    // belong together.
    base.push_back(i % 5 == 0 ? "repeated line\n"
                              : "line " + std::to_string(i) + " " + std::to_string(rng() % 9) + "\n");
  }
  const auto join = [](const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line;
    return out;
  };
  const struct {
    const char* name;
    int per_mille;  // lines touched per thousand
    bool move_block, drop_last_break;
  } shapes[] = {{"1 % changed", 10, false, false},
                {"10 % changed, a block moved", 100, true, false},
                {"a few changed, no final break", 1, false, true}};
  for (const auto& shape : shapes) {
    std::vector<std::string> lines = base;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // At 10 per thousand about 400 of the 40,000 lines are touched, at 100 about 4000 and at 1
      // about 40.
      if (static_cast<int>(rng() % 1000) >= shape.per_mille) continue;
      switch (rng() % 3) {
        case 0:
          lines[i] = "changed " + std::to_string(i) + "\n";
          break;
        case 1:
          lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), "repeated line\n");
          // Steps over the line just pushed to i + 1, so it is not considered a second time.
          ++i;
          break;
        default:
          lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (shape.move_block) {
      // The block is copied before the erase, which would invalidate iterators into lines. Its
      // 2000 lines go back in 500 lines before the end, far from where they were.
      std::vector<std::string> block(lines.begin() + 1000, lines.begin() + 3000);
      lines.erase(lines.begin() + 1000, lines.begin() + 3000);
      lines.insert(lines.end() - 500, block.begin(), block.end());
    }
    std::string after = join(lines);
    // Overwrites the final line break, so the last line is both changed and unterminated.
    if (shape.drop_last_break) after.back() = '!';
    const std::string before = join(base);
    // SIZE_MAX lifts the character limit, since patch could not apply a cut diff.
    const std::string diff = unified_diff(before, after, "big.txt", SIZE_MAX);
    ASSERT_FALSE(diff.empty()) << shape.name;
    TempDir work;
    EXPECT_EQ(apply_with_patch(work, before, diff), after) << shape.name;
  }
}

}  // namespace
}  // namespace kelvane::tools
