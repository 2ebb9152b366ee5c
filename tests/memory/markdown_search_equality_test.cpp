// The indexed episode search gives exactly the hits, scores, order and
// excerpts of a plain scan: every candidate's first 6000 characters read,
// lower-cased and searched for every token. The plain scan below is that
// algorithm written out directly; it is the oracle for a table of queries
// over episodes built to catch an index that splits or joins words wrongly
// (a token inside a longer word, across "-" and "/", past the cut, after
// bytes that are no UTF-8, in scripts whose lower case changes length).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/text.h"
#include "memory/markdown_memory.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace kelvane::memory {
namespace {

namespace fs = std::filesystem;

std::string read_prefix(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data(MAX_MARKDOWN_CHARS * 4, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return std::string(text::cut(text::repair_utf8(data, text::Repair::kDrop), MAX_MARKDOWN_CHARS));
}

std::size_t occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// The scan every search made before episodes were indexed.
std::vector<NoteHit> plain_search(const MarkdownMemoryStore& store, const std::string& query, std::size_t limit) {
  const auto tokens = search_tokens(query);
  if (tokens.empty()) return {};
  std::vector<fs::path> candidates{store.soul_path(), store.memory_path()};
  std::vector<fs::path> episodes;
  for (const auto& entry : fs::directory_iterator(store.root() / "episodes")) {
    if (entry.is_regular_file() && entry.path().extension() == ".md") episodes.push_back(entry.path());
  }
  candidates.insert(candidates.end(), episodes.begin(), episodes.end());
  std::vector<NoteHit> hits;
  for (const auto& path : candidates) {
    const std::string content = read_prefix(path);
    const std::string lower = text::to_lower(content);
    std::size_t score = 0;
    for (const auto& token : tokens) score += occurrences(lower, token);
    if (path == store.soul_path() || path == store.memory_path()) score += 1;
    if (score == 0) continue;
    std::vector<std::string> lines;
    for (auto raw : text::split_lines(content)) {
      if (auto line = text::trim(raw); !line.empty()) lines.emplace_back(line);
    }
    std::string excerpt;
    for (const auto& line : lines) {
      const std::string lower_line = text::to_lower(line);
      if (std::any_of(tokens.begin(), tokens.end(),
                      [&](const std::string& t) { return lower_line.find(t) != std::string::npos; })) {
        excerpt = line;
        break;
      }
    }
    if (excerpt.empty() && !lines.empty()) excerpt = lines.front();
    hits.push_back(NoteHit{path, score, std::string(text::cut(excerpt, 320))});
  }
  std::sort(hits.begin(), hits.end(), [](const NoteHit& a, const NoteHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.path.string() < b.path.string();
  });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

void expect_same(const std::vector<NoteHit>& got, const std::vector<NoteHit>& want, const std::string& query) {
  ASSERT_EQ(got.size(), want.size()) << query;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].path, want[i].path) << query << " #" << i;
    EXPECT_EQ(got[i].score, want[i].score) << query << " #" << i;
    EXPECT_EQ(got[i].excerpt, want[i].excerpt) << query << " #" << i;
  }
}

TEST(MarkdownSearchEquality, IndexedSearchMatchesThePlainScanOnATableOfQueries) {
  testing::TempDir dir;
  testing::FakeClock clock{1797321493.123456};
  const fs::path root = dir.path() / "runtime";
  const std::vector<std::string> queries{
      "port",                    // inside "report", "import", "portable", "export-port"
      "report the port status",  // several tokens, one inside another
      "PORT Report",             // upper case in the query
      "re-port",                 // a run with a hyphen
      "export-port",             // a whole hyphenated run
      "/var/www",                // a run with slashes
      "var",                     // inside a slashed run
      "www/site",                // across a slash inside a run
      "aaa",                     // non-overlapping counts in "aaaaaaa"
      "aaaa",
      "ledger deploy",               // tokens in every episode
      "نشر الموقع",                  // Arabic
      "straße strasse",              // a letter whose case does not round-trip
      "σοφός",                       // Greek final sigma
      "istanbul",                    // after a dotted capital I
      "tail-marker",                 // lies past the 6000-character cut
      "valid",                       // after bytes that are no UTF-8
      "step_1",                      // underscore is a word character
      "nothing-matches-this-token",  // no episode
      "a an to",                     // no token of 3 characters
      "ledger ledger ledger",        // repeated token counts once
      "mission",                     // in headings and bodies
  };
  MarkdownMemoryStore store(root, clock);
  auto put = [&](const std::string& name, const std::string& content) {
    std::ofstream(root / "episodes" / name, std::ios::binary) << content;
  };
  put("a.md", "# Session a\n\nPlease report the port: import, portable, export-port.\nledger\n");
  put("b.md", "# Session b\n\nre-port re-port; /var/www/site and /var/log\nledger deploy\n");
  put("c.md", "aaaaaaa\n\n  ledger  \n\nPORT in capitals, Report too\n");
  put("d.md", "نشر الموقع اليوم\nنشر نشر\nledger\n");
  put("e.md", "Die STRASSE und die Straße\nΣΟΦΟΣ σοφός ΟΔΟΣ\nİSTANBUL Istanbul\n");
  put("f.md", std::string(5995, 'x') + " tail-marker and more tail-marker\nledger\n");
  put("g.md", std::string("valid \xff\xfe bytes valid\nstep_1 step_10 ledger\n"));
  put("h.md", "\n\n   \n");
  put("i.md", "# Mission log\nmission mission-123 ledger deploy\n");
  put("notes.txt", "port port port ledger");
  // Episodes the store wrote itself, indexed as they are written.
  for (int i = 0; i < 12; ++i) {
    store.store_episode("chat-" + std::to_string(i % 3), "req" + std::to_string(i),
                        "deploy the ledger report " + std::to_string(i),
                        Json{{"answer", "Ported the ledger to /var/www; report " + std::to_string(i)},
                             {"validation_status", "finished"}});
  }
  for (const auto& query : queries) {
    for (std::size_t limit : {1u, 4u, 50u})
      expect_same(store.search(query, limit), plain_search(store, query, limit), query);
  }
  // After edits, removals and a restart (the index is read from disk).
  put("a.md", "port port port\n");
  fs::remove(root / "episodes" / "b.md");
  for (const auto& query : queries) expect_same(store.search(query, 50), plain_search(store, query, 50), query);
  MarkdownMemoryStore again(root, clock);
  for (const auto& query : queries) expect_same(again.search(query, 50), plain_search(again, query, 50), query);
  // An index file damaged on disk is made again from the episodes.
  std::ofstream(root / "index" / "episodes.sqlite3", std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(root / "index" / (std::string("episodes.sqlite3") + suffix));
  MarkdownMemoryStore rebuilt(root, clock);
  for (const auto& query : queries) expect_same(rebuilt.search(query, 50), plain_search(rebuilt, query, 50), query);
}

TEST(MarkdownSearchEquality, ASmallCacheBudgetHoldsOverManyEpisodesAndQueries) {
  testing::TempDir dir;
  testing::FakeClock clock{1797321493.123456};
  constexpr std::size_t kBudget = 48 * 1024;
  MarkdownMemoryStore store(dir.path() / "runtime", clock, {}, kBudget);
  for (int i = 0; i < 400; ++i) {
    const std::string n = std::to_string(i);
    store.append_event("chat-" + std::to_string(i % 40), "r" + n, "user", "word" + n + " ledger", "webchat", "l");
    store.store_episode("chat-" + std::to_string(i % 40), "r" + n, "word" + n + " ledger deploy",
                        Json{{"answer", "answer for word" + n + " and ledger " + std::string(200, 'z')}});
  }
  std::size_t peak = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string query = "ledger word" + std::to_string(i) + " deploy";
    store.build_context(query, "chat-" + std::to_string(i % 40));
    peak = std::max(peak, store.cached_bytes());
    if (i % 50 == 0) expect_same(store.search(query, 4), plain_search(store, query, 4), query);
  }
  EXPECT_LE(peak, kBudget);
  EXPECT_GT(peak, kBudget / 4) << "the cache is used, not skipped";
}

}  // namespace
}  // namespace kelvane::memory
