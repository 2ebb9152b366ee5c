// MarkdownMemoryStore over a private root: the layout and notes, episodes,
// transcripts, context blocks, the daily summary, and what a failing disk
// or several writing processes leave behind.
#include "memory/markdown_memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "common/errors.h"
#include "common/text.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace kelvane::memory {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Masks out the file type bits, so a folder and a file can both be compared with plain octal
// modes. If stat fails, the expectation records it and st stays zeroed, so the result is 0 and
// matches neither 0700 nor 0600.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// getline drops the newline but still returns a last line that lacks one, so a torn tail shows up
// as an extra entry. A file that cannot be opened gives an empty vector.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class MarkdownMemoryTest : public ::testing::Test {
 protected:
  // 2026-12-15T07:58:13.123456+00:00
  testing::FakeClock clock_{1797321493.123456};
  // Must stay above root_: members are initialised in declaration order, and root_ is built from
  // this path.
  testing::TempDir dir_;
  // Nothing here creates these three levels, so the store's constructor has to make the missing
  // parents as well as the root.
  fs::path root_ = dir_.path() / "home" / ".kelvane" / "runtime";
};

TEST_F(MarkdownMemoryTest, LayoutAndDefaultNotesAreCreatedPrivateAndNeverRewritten) {
  {
    // The inner scope ends this store before the note is edited, so the second one starts on a
    // root that already has its notes.
    MarkdownMemoryStore store(root_, clock_);
    for (const char* folder : {"docs", "episodes", "transcripts", "heartbeat"}) {
      EXPECT_TRUE(fs::is_directory(root_ / folder)) << folder;
      EXPECT_EQ(mode_of(root_ / folder), 0700u) << folder;
    }
    EXPECT_EQ(mode_of(dir_.path() / "home"), 0700u) << "missing parents are made private too";
    EXPECT_EQ(read_file(store.soul_path()),
              "# KELVANE SOUL\n\nKELVANE is a serious autonomous operator. It must prefer truth, structure, safety, "
              "and evidence over style.\n");
    EXPECT_EQ(read_file(store.memory_path()),
              "# KELVANE MEMORY\n\n- Preferred interaction style: concise, execution-focused.\n- Product goal: build "
              "a serious autonomous agent platform.\n");
    EXPECT_EQ(mode_of(store.soul_path()), 0600u);
  }
  // The temporary stream closes at the end of this statement, so the edited text is in the file
  // before the next store is constructed.
  std::ofstream(root_ / "docs" / "SOUL.md") << "# Mine\n";
  MarkdownMemoryStore again(root_, clock_);
  EXPECT_EQ(read_file(again.soul_path()), "# Mine\n");
  EXPECT_EQ(again.health(), (Json{{"root", root_.string()}, {"episodes", 0}, {"transcript_files", 0}}));
}

TEST_F(MarkdownMemoryTest, EpisodeSlugs) {
  // A run of other characters becomes one hyphen: the space, dash and space before "to" give a
  // single one. Hyphens at either end are dropped, and a request that leaves nothing, such as one
  // in Arabic script, falls back to "mission".
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Publish the Q3 report — to WordPress!", "publish-the-q3-report-to-wordpress"},
      {"نشر التقرير", "mission"},
      {"---", "mission"},
      {"  Read README.md  ", "read-readme-md"},
  };
  for (const auto& [request, slug] : cases) {
    EXPECT_EQ(episode_slug(request), slug) << request;
  }
  // The space turns into a hyphen, giving 53 characters. The cut at 50 leaves the 49 letters and
  // that hyphen, which is then trimmed, so the trim has to come after the cut.
  EXPECT_EQ(episode_slug(std::string(49, 'a') + " bcd"), std::string(49, 'a')) << "cut to 50, trailing hyphen trimmed";
  EXPECT_EQ(episode_slug(std::string(60, 'x')), std::string(50, 'x'));
}

TEST_F(MarkdownMemoryTest, EpisodeFileNameAndContent) {
  MarkdownMemoryStore store(root_, clock_);
  // The second step leaves values out on purpose: a null skill in the plan is shown as
  // "reasoning", while a null status and an absent skill in the results are both shown as "none".
  const Json reply = {
      {"objective", "Publish the report"},
      {"validation_status", "finished"},
      {"answer", "1. Objective\nDone."},
      {"best_next_action", "Check the post."},
      {"plan",
       {{"steps", Json::array({{{"id", "step_1"}, {"action", "Write it"}, {"skill", "artifact-writer"}},
                               {{"id", "step_2"}, {"action", "Think"}, {"skill", nullptr}}})}}},
      {"step_results",
       Json::array({{{"step_id", "step_1"}, {"status", "finished"}, {"skill", "artifact-writer"}, {"attempts", 1}},
                    {{"step_id", "step_2"}, {"status", nullptr}, {"attempts", 2}}})},
  };
  // The name is made of the clock's time in UTC, the slug of the request and the first eight
  // characters of the request id, so "abcdef123456" ends up as "abcdef12".
  const fs::path path = store.store_episode("sess-1", "abcdef123456", "Publish the Q3 report — to WordPress!", reply);
  EXPECT_EQ(path, root_ / "episodes" / "20261215-075813-publish-the-q3-report-to-wordpress-abcdef12.md");
  EXPECT_EQ(read_file(path),
            "# Session sess-1\n\n"
            "- Request ID: `abcdef123456`\n- User: `local-user`\n- Validation: `finished`\n"
            "- Objective: Publish the report\n\n"
            "## User Request\nPublish the Q3 report — to WordPress!\n\n"
            "## Final Answer\n1. Objective\nDone.\n\n"
            "## Best Next Action\nCheck the post.\n\n"
            "## Plan\n- step_1: Write it | skill=artifact-writer\n- step_2: Think | skill=reasoning\n\n"
            "## Step Results\n- step_1: status=finished skill=artifact-writer attempts=1\n"
            "- step_2: status=none skill=none attempts=2");
  EXPECT_EQ(mode_of(path), 0600u);

  // An empty reply must still give a complete file: the status becomes "unknown", the objective
  // stays blank, and the two lists are replaced by a sentence each.
  const fs::path bare = store.store_episode("s", "r", "hello", Json::object());
  const std::string text = read_file(bare);
  EXPECT_NE(text.find("- Validation: `unknown`\n- Objective: \n"), std::string::npos) << text;
  EXPECT_NE(text.find("## Plan\n- No structured plan was recorded.\n\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("## Step Results\n- No step results were recorded.")) << text;

  // A request id from a gateway never leads outside the episodes folder.
  const fs::path odd = store.store_episode("s", "../../x", "hi", Json::object());
  EXPECT_EQ(odd.parent_path(), root_ / "episodes");
  // Each dot and slash of the id becomes its own hyphen, unlike in a slug, where runs collapse.
  // That is six hyphens and the x, after the one hyphen that joins the id to "hi".
  EXPECT_EQ(odd.filename(), "20261215-075813-hi-------x.md");
}

TEST_F(MarkdownMemoryTest, TranscriptEventsAreOneJsonLineEachInTheFileOfTheirDay) {
  MarkdownMemoryStore store(root_, clock_);
  const fs::path first =
      store.append_event("s1", "r1", "user", "مرحبا \"there\"", "telegram", "s1", Json{{"chat", 42}});
  EXPECT_EQ(first, root_ / "transcripts" / "2026-12-15.jsonl");
  EXPECT_EQ(mode_of(first), 0600u);
  // Moves the clock on by one day in seconds. The same store must now pick another file, so the
  // day has to be worked out at each append and not once at construction.
  clock_.advance(86400);
  const fs::path second = store.append_event("s1", "r2", "assistant", "ok", "telegram", "s1");
  EXPECT_EQ(second, root_ / "transcripts" / "2026-12-16.jsonl");
  EXPECT_EQ(read_file(first),
            "{\"timestamp\":\"2026-12-15T07:58:13.123456+00:00\",\"session_id\":\"s1\",\"request_id\":\"r1\","
            "\"role\":\"user\",\"channel\":\"telegram\",\"lane\":\"s1\",\"content\":\"مرحبا \\\"there\\\"\","
            "\"metadata\":{\"chat\":42}}\n");
  // Leaving the metadata argument out writes an empty object, so a reader finds the key there too.
  EXPECT_NE(read_file(second).find("\"metadata\":{}}\n"), std::string::npos);
  EXPECT_EQ(store.health()["transcript_files"], 2);
}

TEST_F(MarkdownMemoryTest, RecentSessionKeepsTheLastEightOldestFirstCutTo220) {
  MarkdownMemoryStore store(root_, clock_);
  for (int i = 1; i <= 12; ++i) {
    store.append_event("mine", "r" + std::to_string(i), i % 2 ? "user" : "assistant",
                       "message " + std::to_string(i) + " " + std::string(300, 'z'), "webchat", "mine");
    // Noise from another session sits between the wanted lines, so taking the last eight lines of
    // the file would give a wrong answer.
    store.append_event("other", "o", "user", "noise", "webchat", "other");
    // Messages 1 to 6 go to the first day's file and 7 to 12 to the second. The last eight are 5
    // to 12, so two of them must come from the older file.
    if (i == 6) clock_.advance(86400);  // the session spans two transcript files
  }
  // Text that is not JSON, an empty line and JSON that is not an object must be skipped without
  // using up any of the eight places.
  std::ofstream(root_ / "transcripts" / "2026-12-16.jsonl", std::ios::app) << "not json\n\n[1,2]\n";

  const MemoryContextBundle bundle = store.build_context("zz", "mine");
  ASSERT_EQ(bundle.recent_events.size(), 8u);
  EXPECT_EQ(bundle.recent_events.front()["request_id"], "r5");
  EXPECT_EQ(bundle.recent_events.back()["request_id"], "r12");
  const std::string& block = bundle.context_markdown;
  const auto recent = block.find("## RECENT SESSION\n- user | message 5 ");
  ASSERT_NE(recent, std::string::npos) << block;
  // 18 is the length of the heading with its newline, so the view starts at the "- " of the first
  // event.
  const std::string line(text::first_line(std::string_view(block).substr(recent + 18)));
  // The content is "message 5 " plus 300 letters, 310 characters in all, so a line of 229 shows
  // that the cut applies to the content alone and not to the role before it.
  EXPECT_EQ(text::length(line), 2 + 4 + 3 + 220) << line;  // "- " + role + " | " + 220 characters
  // A limit of zero means no events; it is not a way to ask for all of them.
  EXPECT_EQ(store.recent_events("mine", 0).size(), 0u);
  // Another writer may spell the id with escapes; such lines still count.
  std::ofstream(root_ / "transcripts" / "2026-12-17.jsonl") << R"({"session_id":"m\u0069ne","content":"escaped"})"
                                                            << "\n"
                                                            << R"({"session_id":"mine-2","content":"x"})"
                                                            << "\n";
  // The escaped id decodes to "mine" and counts, while "mine-2" merely begins with it and does
  // not. The newest file therefore gives one event, and the second has to come from the day
  // before.
  const auto latest = store.recent_events("mine", 2);
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest[1]["content"], "escaped");
  EXPECT_EQ(latest[0]["request_id"], "r12");
  EXPECT_EQ(store.recent_events("nobody", 8).size(), 0u);
}

// A long conversation keeps only its newest positions in memory; a look
// that needs older lines (a user who spoke long ago, a large limit) finds
// them in the file again, appended meanwhile or not.
TEST_F(MarkdownMemoryTest, RecentSessionReachesLinesOlderThanTheKeptPositions) {
  MarkdownMemoryStore store(root_, clock_);
  // Writes messages from up to but not including to, each followed by one of another session. The
  // user goes into the metadata, which is what the third argument of recent_events is matched
  // against below.
  auto say = [&](const std::string& user, int from, int to) {
    for (int i = from; i < to; ++i) {
      store.append_event("shared", "r" + std::to_string(i), "user", "m" + std::to_string(i), "webchat", "shared",
                         Json{{"user_id", user}});
      store.append_event("other", "o", "user", "noise", "webchat", "other");
    }
  };
  auto ids = [](const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(event["content"].get<std::string>());
    return out;
  };
  using Texts = std::vector<std::string>;
  // Bob has five messages, followed by 405 from alice, so a look for bob has to go back past
  // hundreds of newer lines of the same session.
  say("bob", 0, 5);
  say("alice", 5, 400);
  EXPECT_EQ(ids(store.recent_events("shared", 8)).back(), "m399");  // indexes the file
  // These ten come after the first look has read the file, so the later calls must join what was
  // already indexed with what was appended since.
  say("alice", 400, 410);
  EXPECT_EQ(ids(store.recent_events("shared", 3, std::string("bob"))), (Texts{"m2", "m3", "m4"}));
  const auto all = ids(store.recent_events("shared", 1000));
  // The limit is above the 410 messages written, so each must come back once: a line counted both
  // as a recent one and as an older one would raise the size.
  ASSERT_EQ(all.size(), 410u);
  EXPECT_EQ(all.front(), "m0");
  EXPECT_EQ(all.back(), "m409");
  EXPECT_EQ(ids(store.recent_events("shared", 2, std::string("alice"))), (Texts{"m408", "m409"}));
}

TEST_F(MarkdownMemoryTest, RecentSessionFollowsATranscriptOthersAppendToRewriteOrReplace) {
  MarkdownMemoryStore store(root_, clock_);
  const fs::path file = root_ / "transcripts" / "2026-12-15.jsonl";
  // The same store answers each call in this test, so anything it remembers about the file from
  // one call is put to the test by the next.
  auto contents = [&](const std::string& session) {
    std::vector<std::string> out;
    for (const auto& event : store.recent_events(session, 8)) out.push_back(event["content"].get<std::string>());
    return out;
  };
  // The stream is closed on each call, so the text has reached the file before the store looks
  // again, even when it ends in the middle of a line.
  auto append_raw = [&](const std::string& text) { std::ofstream(file, std::ios::app | std::ios::binary) << text; };
  using Texts = std::vector<std::string>;

  store.append_event("mine", "r1", "user", "one", "webchat", "mine");
  // Ids that must be escaped in JSON are told apart exactly.
  store.append_event("a\"b\\c", "r2", "user", "quoted", "webchat", "x");
  // This id is the beginning of the one above, quote included, so a comparison by prefix would mix
  // the two sessions.
  store.append_event("a\"b", "r3", "user", "near", "webchat", "x");
  EXPECT_EQ(contents("mine"), Texts{"one"});
  EXPECT_EQ(contents("a\"b\\c"), Texts{"quoted"});

  // Another writer's lines, its key order and a line it has not finished.
  append_raw(R"({"content":"theirs","session_id":"mine"})"
             "\n"
             R"({"session_id":"mine","content":"ha)");
  // The second line has no newline yet, so it is left out without an error. It must not be marked
  // as read either, since its other half follows.
  EXPECT_EQ(contents("mine"), (Texts{"one", "theirs"}));
  // Completes the content to "half" and ends the line. The event then appears between "theirs" and
  // "two", in file order.
  append_raw("lf\"}\n");
  store.append_event("mine", "r4", "assistant", "two", "webchat", "mine");
  EXPECT_EQ(contents("mine"), (Texts{"one", "theirs", "half", "two"}));

  // Rewritten in place, longer than before: nothing of the old text counts.
  std::ofstream(file, std::ios::trunc | std::ios::binary)
      << R"({"session_id":"mine","content":")" << std::string(2000, 'w') << "\"}\n";
  // The file has grown, just as it would after an append, so its size alone cannot show that the
  // old positions no longer hold.
  EXPECT_EQ(contents("mine"), Texts{std::string(2000, 'w')});
  // Replaced by another file, then cut shorter.
  const fs::path fresh = root_ / "transcripts" / "fresh.tmp";
  std::ofstream(fresh) << R"({"session_id":"mine","content":"replaced"})"
                          "\n"
                       << R"({"session_id":"mine","content":"kept"})"
                          "\n";
  // The rename puts a different file under the same name. Reading on from the old offset would
  // miss lines of the new one.
  fs::rename(fresh, file);
  EXPECT_EQ(contents("mine"), (Texts{"replaced", "kept"}));
  // Takes off the last line and its newline, so the file ends cleanly after the first line and
  // "kept" must disappear from the answer.
  fs::resize_file(file, fs::file_size(file) - 1 - std::string(R"({"session_id":"mine","content":"kept"})").size());
  EXPECT_EQ(contents("mine"), Texts{"replaced"});
  fs::remove(file);
  // A transcript that has gone gives an empty list, not an error and not the events read earlier.
  EXPECT_EQ(contents("mine"), Texts{});
}

TEST_F(MarkdownMemoryTest, ContextSectionsAndSources) {
  MarkdownMemoryStore store(root_, clock_);
  // No episodes: the notes still match any query with tokens (score 1).
  MemoryContextBundle bundle = store.build_context("deploy the website", "s");
  // Both notes have a section of their own and are search hits as well, yet each is listed once as
  // a source.
  EXPECT_EQ(bundle.sources, (std::vector<std::string>{store.soul_path().string(), store.memory_path().string()}));
  // With equal scores MEMORY.md comes before SOUL.md by path. No line of either contains a query
  // word, so the excerpt is the first line. The session has no events, so there is no section for
  // it.
  EXPECT_EQ(bundle.context_markdown,
            "## SOUL\n# KELVANE SOUL\n\nKELVANE is a serious autonomous operator. It must prefer truth, structure, "
            "safety, and evidence over style.\n\n"
            "## MEMORY\n# KELVANE MEMORY\n\n- Preferred interaction style: concise, execution-focused.\n- Product "
            "goal: build a serious autonomous agent platform.\n\n"
            "## RELEVANT EPISODES\n### MEMORY.md\n# KELVANE MEMORY\n\n### SOUL.md\n# KELVANE SOUL");

  // No token of three characters: no hits, the notes' own sections stay.
  bundle = store.build_context("do it", "s");
  EXPECT_EQ(bundle.context_markdown.find("## RELEVANT EPISODES"), std::string::npos);
  EXPECT_TRUE(bundle.context_markdown.starts_with("## SOUL\n")) << bundle.context_markdown;
  EXPECT_NE(bundle.context_markdown.find("\n\n## MEMORY\n"), std::string::npos);
  EXPECT_EQ(bundle.sources.size(), 2u);
}

TEST_F(MarkdownMemoryTest, SearchScoresTokensOfAnyScriptAndOrdersTiesByPath) {
  MarkdownMemoryStore store(root_, clock_);
  // Tokens are lower-cased and kept in order of first appearance, so the second "deploy" is
  // dropped. Inner hyphens and slashes stay, the comma and question mark go, and "to" and "ok" are
  // too short.
  EXPECT_EQ(search_tokens("Deploy the web-site to /var/www, ok? نشر الموقع deploy"),
            (std::vector<std::string>{"deploy", "the", "web-site", "/var/www", "نشر", "الموقع"}));
  EXPECT_TRUE(search_tokens("a an to").empty());

  fs::create_directories(root_ / "episodes");
  std::ofstream(root_ / "episodes" / "b.md") << "# Session b\n\nnothing here\nنشر الموقع اليوم\n";
  std::ofstream(root_ / "episodes" / "a.md") << "# Session a\n\nنشر الموقع غدا\n";
  std::ofstream(root_ / "episodes" / "c.md") << "# Session c\n\nنشر نشر الموقع\n";
  std::ofstream(root_ / "episodes" / "d.md") << "unrelated\n";
  const auto hits = store.search("نشر الموقع", 4);
  ASSERT_EQ(hits.size(), 4u);
  // Repeated words count: c.md has one word twice and the other once, which makes 3, against 2 for
  // a.md and b.md. The file d.md matches nothing, so it ranks below the notes and is not among the
  // four.
  EXPECT_EQ(hits[0].path.filename(), "c.md");
  EXPECT_EQ(hits[0].score, 3u);
  EXPECT_EQ(hits[1].path.filename(), "a.md") << "equal scores: path order";
  EXPECT_EQ(hits[2].path.filename(), "b.md");
  // The excerpt is the line that matches, not the heading at the top of the file.
  EXPECT_EQ(hits[1].excerpt, "نشر الموقع غدا");
  EXPECT_EQ(hits[3].path, store.memory_path()) << "the notes score 1";
  EXPECT_EQ(store.search("نشر الموقع", 2).size(), 2u);
  // A file changed since the last search is read again.
  std::ofstream(root_ / "episodes" / "d.md") << "نشر نشر نشر نشر الموقع\n";
  // With the new text d.md scores 4 plus 1, which beats the 3 of c.md. A score remembered from the
  // earlier search would leave it out.
  EXPECT_EQ(store.search("نشر الموقع", 1)[0].path.filename(), "d.md");
}

TEST_F(MarkdownMemoryTest, DailySummaryCountsTheLastSevenTranscriptFiles) {
  MarkdownMemoryStore store(root_, clock_);
  fs::path summary = store.write_daily_summary();
  EXPECT_EQ(summary, root_ / "heartbeat" / "daily-summary-2026-12-15.md");
  EXPECT_EQ(read_file(summary),
            "# KELVANE Runtime Daily Summary\n\n- Messages logged: 0\n- Sessions observed: 0\n- Channels observed: "
            "none\n\nThis summary is generated automatically by Heartbeat.");
  // Nine files named by day, whatever the dates: the two oldest names are left out.
  for (int day = 1; day <= 9; ++day) {
    const std::string name = "2025-01-0" + std::to_string(day) + ".jsonl";
    std::ofstream out(root_ / "transcripts" / name);
    out << Json{{"session_id", "s" + std::to_string(day)}, {"channel", day % 2 ? "slack" : "discord"}}.dump() << "\n";
    // An event with empty ids counts as a message but adds neither a session nor a channel. The
    // broken and empty lines after it count as nothing.
    out << Json{{"session_id", ""}, {"channel", ""}}.dump() << "\nbroken\n\n";
    // Session and channel names that occur in the oldest file alone, so reading that file would
    // show up in the summary.
    if (day == 1) out << Json{{"session_id", "only-old"}, {"channel", "telegram"}}.dump() << "\n";
  }
  summary = store.write_daily_summary();
  // Files 3 to 9 are read, with two valid events each: 14 messages, seven named sessions and two
  // channels, sorted by name. Telegram is absent because day 1 is left out.
  EXPECT_EQ(read_file(summary),
            "# KELVANE Runtime Daily Summary\n\n- Messages logged: 14\n- Sessions observed: 7\n- Channels observed: "
            "discord, slack\n\nThis summary is generated automatically by Heartbeat.");
}

// Lets the first `budget` bytes through, then fails every write with ENOSPC,
// as a full disk does.
struct FullDisk {
  // Shared with the function that call() returns, so a test can refill or empty the disk after the
  // store has taken that function.
  std::shared_ptr<std::atomic<long>> budget = std::make_shared<std::atomic<long>>(0);
  WriteCall call() const {
    return [budget = budget](int fd, const char* data, std::size_t size) -> long {
      const long left = budget->load();
      if (left <= 0) {
        errno = ENOSPC;
        return -1;
      }
      // A write larger than what is left is shortened, not refused. With 17 bytes left, 17 reach
      // the file and the next call fails, so the store is faced with a record that is partly
      // written.
      const long n = static_cast<long>(::write(fd, data, std::min<std::size_t>(size, static_cast<std::size_t>(left))));
      if (n > 0) budget->fetch_sub(n);
      return n;
    };
  }
};

TEST_F(MarkdownMemoryTest, AFailingDiskLeavesEveryMemoryFileParseable) {
  FullDisk disk;
  disk.budget->store(1 << 20);
  MarkdownMemoryStore store(root_, clock_, disk.call());
  store.append_event("s", "r1", "user", "first", "webchat", "s");
  const fs::path kept = store.store_episode("s", "r1", "first", Json{{"answer", "one"}});
  const std::string kept_text = read_file(kept);

  // Zero fails before the first byte. The others stop inside the record, since the event, the
  // episode and the summary are each longer than 60 bytes.
  for (long budget : {0L, 1L, 17L, 60L}) {
    disk.budget->store(budget);
    EXPECT_THROW(store.append_event("s", "r2", "user", std::string(500, 'x'), "webchat", "s"), Error) << budget;
    // The budget is set again before each call because the one before may have used it up, and
    // each operation should fail at the same point.
    disk.budget->store(budget);
    EXPECT_THROW(store.store_episode("s", "r2", "second", Json{{"answer", std::string(500, 'y')}}), Error) << budget;
    disk.budget->store(budget);
    EXPECT_THROW(store.write_daily_summary(), Error) << budget;
  }
  disk.budget->store(1 << 20);
  store.append_event("s", "r3", "user", "third", "webchat", "s");

  const auto lines = lines_of(root_ / "transcripts" / "2026-12-15.jsonl");
  // The two lines are r1 and r3. Bytes left over from a failed r2 would either add a line or run
  // into r3 and spoil its JSON.
  ASSERT_EQ(lines.size(), 2u) << "no half line was left, and the next event starts on a line of its own";
  for (const auto& line : lines) EXPECT_TRUE(Json::accept(line)) << line;
  EXPECT_EQ(Json::parse(lines[1])["request_id"], "r3");
  std::vector<std::string> names;
  // The iterator also returns names that start with a dot, so a temporary left by a failed episode
  // would be seen here.
  for (const auto& entry : fs::directory_iterator(root_ / "episodes")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{kept.filename().string()}) << "no half episode, no temporary left";
  EXPECT_EQ(read_file(kept), kept_text);
  EXPECT_TRUE(fs::is_empty(root_ / "heartbeat"));
}

TEST_F(MarkdownMemoryTest, AStoredEpisodeIsInPlaceAtOnceAndDeadWritersTemporariesGoAtStart) {
  // The folder is made by hand because the leftovers must be there before the store is
  // constructed, which is when they are cleared.
  fs::create_directories(root_ / "episodes");
  // A writer that has ended: a child reaped at once.
  const pid_t dead = ::fork();
  // _exit ends the child without running destructors, so it cannot remove the parent's temporary
  // folder.
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const fs::path stale = root_ / "episodes" / ".x.md.tmp-0123456789ab";
  const fs::path fresh = root_ / "episodes" / ".y.md.tmp-0123456789ab";
  // This form of the name carries the writer's process id, so whether it is kept depends on that
  // process still running and not on the age of the file. The next one uses the id of this test,
  // which is alive.
  const fs::path orphan = root_ / "episodes" / (".z.md.kelvane-tmp-" + std::to_string(dead) + "-0123456789ab");
  const fs::path live = root_ / "episodes" / (".w.md.kelvane-tmp-" + std::to_string(::getpid()) + "-0123456789ab");
  for (const auto& path : {stale, fresh, orphan, live}) std::ofstream(path) << "half";
  // Sets back the time of one file only. The fresh one has the same form of name without a process
  // id, so age is all that tells the two apart.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));
  MarkdownMemoryStore store(root_, clock_);
  EXPECT_FALSE(fs::exists(stale)) << "left long ago by a writer of an earlier version";
  EXPECT_FALSE(fs::exists(orphan)) << "its writer is gone";
  EXPECT_TRUE(fs::exists(fresh)) << "a writer may still be at it";
  EXPECT_TRUE(fs::exists(live)) << "its writer runs";
  fs::remove(fresh);
  fs::remove(live);

  const fs::path path = store.store_episode("s", "stored-1", "deploy ledger", Json{{"answer", "Deployed the ledger"}});
  EXPECT_TRUE(fs::exists(path)) << "in place before the call returns";
  EXPECT_EQ(mode_of(path), 0600u);
  const auto hits = store.search("ledger", 4);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].path, path);
  // The request comes before the answer in the file, so its line is the first to match, ahead of
  // "Deployed the ledger".
  EXPECT_EQ(hits[0].excerpt, "deploy ledger");
  store.flush_episodes();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_ / "episodes")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{path.filename().string()}) << "no temporary left";
  EXPECT_EQ(store.health()["episodes"], 1);
}

TEST_F(MarkdownMemoryTest, TheSearchFollowsEpisodesOthersAddEditAndRemove) {
  MarkdownMemoryStore store(root_, clock_);
  EXPECT_EQ(store.search("ledger", 4).size(), 2u) << "the notes only";
  std::ofstream(root_ / "episodes" / "a.md") << "ledger\n";
  std::ofstream(root_ / "episodes" / "b.md") << "ledger ledger\n";
  // Would come first with a score of 3 if files without the .md ending were searched.
  std::ofstream(root_ / "episodes" / "skip.txt") << "ledger ledger ledger\n";
  auto hits = store.search("ledger", 4);
  // Two episodes and the two notes, which score 1 for any query that has tokens.
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].path.filename(), "b.md");
  // Edited in place (the folder itself does not change).
  { std::ofstream(root_ / "episodes" / "a.md", std::ios::app) << "ledger ledger ledger\n"; }
  hits = store.search("ledger", 4);
  EXPECT_EQ(hits[0].path.filename(), "a.md");
  // One occurrence from the first write and three appended make 4, which moves a.md ahead of b.md
  // with its 2.
  EXPECT_EQ(hits[0].score, 4u);
  fs::remove(root_ / "episodes" / "a.md");
  hits = store.search("ledger", 4);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].path.filename(), "b.md");
  EXPECT_EQ(store.health()["episodes"], 1);
  // A folder replaced whole is listed afresh.
  fs::remove_all(root_ / "episodes");
  fs::create_directories(root_ / "episodes");
  std::ofstream(root_ / "episodes" / "c.md") << "ledger ledger\n";
  hits = store.search("ledger", 4);
  // The new c.md and the two notes. The old b.md went with the folder and must not be answered
  // from memory.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].path.filename(), "c.md");
}

TEST_F(MarkdownMemoryTest, SeveralProcessesAppendWholeLines) {
  MarkdownMemoryStore store(root_, clock_);
  constexpr int kProcesses = 4;
  constexpr int kEvents = 200;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens a store of its own, so the writers have just the files in common and a
      // lock inside one process could not keep their lines apart.
      MarkdownMemoryStore mine(root_, clock_);
      for (int i = 0; i < kEvents; ++i) {
        // Each process writes its own letter, in lines of over 4000 bytes, so a record written in
        // pieces would have room to be mixed with another.
        mine.append_event("s" + std::to_string(p), std::to_string(i), "user", std::string(4000, 'a' + p), "c", "l");
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // All children are waited for before the file is read, otherwise the count below could be taken
  // while lines are still being added.
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto lines = lines_of(root_ / "transcripts" / "2026-12-15.jsonl");
  // Four processes with 200 events each make 800 lines. The count shows lost or split lines, and
  // the parse below shows mixed ones.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kProcesses * kEvents));
  for (const auto& line : lines) ASSERT_TRUE(Json::accept(line)) << line.substr(0, 80);
}

}  // namespace
}  // namespace kelvane::memory
