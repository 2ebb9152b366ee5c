// `kelvane agent` as a whole process: envelopes as JSON lines on standard
// input, replies as JSON lines on standard output, the Markdown memory it
// leaves, and the error lines for input it cannot handle.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "common/json.h"
#include "headless_env.h"

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;

// Feeds the agent command a complete standard input, waits for the process to end, then parses its
// output into JSON values and examines the files it left under the runtime root. Each test gets a
// home folder and a loopback model list of its own from the fixture, so the server's request count
// tells whether discovery ran. Replies are looked up by conversation or line number where their
// order across the output is not promised.
std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // For "a\nb" the first pass takes "a" and moves start to 2; the second finds no newline and
    // takes the rest, "b". After a final newline start equals the size and the loop ends, so no
    // empty line is added.
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty()) out.push_back(json::parse(line, "reply line"));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The mask drops the file type bits, so a regular file of mode 0100600 gives 0600. If stat fails,
// the failure is recorded and the zeroed struct gives 0, which matches none of the modes expected
// below.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class AgentCommandTest : public ::testing::Test {
 protected:
  AgentCommandTest() {
    // Discovery's public model list comes from a stand-in.
    models_.route("GET", "/api/v1/models", ScriptedReply::json(R"({"data":[{"id":"lab/tiny:free"}]})"));
    // The child process takes its settings from this environment, so the address has to be in
    // place before a test calls kelvane().
    env_.options().env["KELVANE_OPENROUTER_API_BASE"] = models_.base_url();
  }
  // The default location under the home folder. The test that passes --runtime-root uses it to
  // show that nothing was created here.
  fs::path runtime_root() const { return env_.home() / ".kelvane" / "runtime"; }

  LoopbackServer models_;
  HeadlessEnv env_;
};

// The input goes alpha-1, beta-1, gamma-1, alpha-2 and so on, so each conversation's next message
// comes after one from both of the others.
TEST_F(AgentCommandTest, ThreeConversationsInterleavedAreAnsweredInOrderAndRemembered) {
  std::string input;
  for (int turn = 1; turn <= 3; ++turn) {
    for (const char* chat : {"alpha", "beta", "gamma"}) {
      const Json envelope = {{"session_id", chat},
                             {"request_id", std::string(chat) + "-" + std::to_string(turn)},
                             {"channel", "pipe"},
                             {"content", "hello " + std::string(chat) + " turn " + std::to_string(turn)}};
      input += envelope.dump() + "\n";
    }
  }
  // All nine envelopes are handed over at once. The test never waits for a reply before the next
  // message, so keeping the order within a conversation is up to the agent.
  env_.options().stdin_text = input;
  const ProgramResult result = env_.kelvane({"agent", "--workspace", env_.workspace().string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;

  const auto replies = json_lines(result.out);
  ASSERT_EQ(replies.size(), 9u) << result.out;
  std::map<std::string, std::vector<Json>> by_chat;
  // Order is checked within a conversation only. Appending keeps the output order there, so index
  // 1 of alpha must hold request alpha-2.
  for (const auto& reply : replies) by_chat[reply["session_id"]].push_back(reply);
  for (const char* chat : {"alpha", "beta", "gamma"}) {
    const auto& mine = by_chat[chat];
    ASSERT_EQ(mine.size(), 3u) << chat;
    for (int turn = 1; turn <= 3; ++turn) {
      const Json& reply = mine[static_cast<std::size_t>(turn - 1)];
      EXPECT_EQ(reply["request_id"], std::string(chat) + "-" + std::to_string(turn)) << "in order: " << chat;
      EXPECT_EQ(reply["lane"], chat);
      EXPECT_EQ(reply["channel"], "pipe");
      EXPECT_EQ(reply["validation_status"], "partially_finished") << "the clarification answer";
      EXPECT_TRUE(fs::exists(reply["artifacts"]["runtime_episode"]["episode_path"].get<std::string>()));
    }
    // The third message's context holds the first two exchanges of its own
    // conversation (episodes of any conversation may match as well).
    const std::string excerpt = mine[2]["memory_excerpt"];
    const auto from = excerpt.find("## RECENT SESSION\n");
    ASSERT_NE(from, std::string::npos) << excerpt;
    // Cuts the section from its heading to the blank line before the next one. If it is the last
    // section, find returns npos, the length becomes larger than what is left, and substr stops at
    // the end of the text.
    const std::string recent = excerpt.substr(from, excerpt.find("\n\n## ", from) - from);
    const std::string chat_name = chat;
    EXPECT_TRUE(
        recent.starts_with("## RECENT SESSION\n- user | hello " + chat_name + " turn 1\n- assistant | 1. Objective"))
        << recent;
    EXPECT_NE(recent.find("\n- user | hello " + chat_name + " turn 2\n- assistant | 1. Objective"), std::string::npos)
        << recent;
    auto count = [&](const std::string& needle) {
      std::size_t n = 0;
      for (auto at = recent.find(needle); at != std::string::npos; at = recent.find(needle, at + 1)) ++n;
      return n;
    };
    // The needle begins with a newline, and the one ending the heading counts for the first entry.
    // Two of each kind means turns 1 and 2 are there and the message being answered is not.
    EXPECT_EQ(count("\n- user | "), 2u) << recent;
    EXPECT_EQ(count("\n- assistant | "), 2u) << recent;
  }

  std::vector<fs::path> transcripts;
  for (const auto& entry : fs::directory_iterator(runtime_root() / "transcripts")) transcripts.push_back(entry.path());
  // The three conversations share a single transcript file.
  ASSERT_EQ(transcripts.size(), 1u);
  std::ifstream in(transcripts[0]);
  std::size_t events = 0;
  for (std::string line; std::getline(in, line); ++events) EXPECT_TRUE(Json::accept(line)) << line;
  // Nine envelopes with two events each make 18. The counter goes up once per line read, whether
  // or not the line parses.
  EXPECT_EQ(events, 18u);
  std::size_t episodes = 0;
  for (const auto& entry : fs::directory_iterator(runtime_root() / "episodes")) {
    ++episodes;
    EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
  }
  // One episode file is left for each of the nine messages.
  EXPECT_EQ(episodes, 9u);
  EXPECT_EQ(mode_of(transcripts[0]), 0600u);
  EXPECT_EQ(mode_of(runtime_root() / "docs" / "SOUL.md"), 0600u);
  for (const fs::path& folder : {runtime_root(), runtime_root() / "episodes", runtime_root() / "transcripts"}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  EXPECT_EQ(models_.request_count(), 1u) << "the heartbeat ran discovery once, against the stand-in";
  // A default-constructed directory_iterator is the end iterator, so the distance is the number of
  // entries in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(runtime_root() / "heartbeat"), fs::directory_iterator()), 1);
}

TEST_F(AgentCommandTest, BadLinesGetErrorLinesAndTheLoopGoesOn) {
  const fs::path root = env_.home() / "elsewhere";
  env_.options().stdin_text =
      "not json\n"
      "\n"
      "{\"request_id\":\"r-2\",\"session_id\":\"s\",\"type\":\"order\"}\n"
      "[1,2]\n"
      "{\"request_id\":\"r-5\",\"session_id\":\"s\",\"content\":\"hello there\"}\n"
      "{\"request_id\":7,\"content\":false}\n";
  const ProgramResult result = env_.kelvane(
      {"agent", "--no-heartbeat", "--runtime-root", root.string(), "--workspace", env_.workspace().string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  auto lines = json_lines(result.out);
  ASSERT_EQ(lines.size(), 5u) << result.out;
  std::map<int, Json> by_line;
  Json reply;
  // Errors are filed under their line number and the reply is kept apart, so the test does not
  // depend on which is written first.
  for (auto& line : lines) {
    if (line.contains("error")) {
      by_line[line["line"].get<int>()] = line;
    } else {
      reply = line;
    }
  }
  EXPECT_EQ(
      by_line[1],
      (Json{{"request_id", nullptr}, {"session_id", nullptr}, {"line", 1}, {"error", "Line is not valid JSON."}}));
  EXPECT_EQ(by_line[3]["request_id"], "r-2");
  EXPECT_EQ(by_line[3]["session_id"], "s");
  EXPECT_EQ(by_line[3]["error"], "Envelope type must be \"message\" or \"ping\".");
  EXPECT_EQ(by_line[4]["error"], "An envelope must be a JSON object.");
  // The id on that line is the number 7. It is not a string, so the error line carries null.
  EXPECT_EQ(by_line[6]["request_id"], nullptr);
  EXPECT_EQ(reply["request_id"], "r-5");
  EXPECT_TRUE(fs::exists(root / "episodes"));
  EXPECT_FALSE(fs::exists(runtime_root())) << "--runtime-root is used instead of the home folder";
  EXPECT_TRUE(fs::is_empty(root / "heartbeat")) << "--no-heartbeat runs no maintenance task";
  EXPECT_EQ(models_.request_count(), 0u);

  const ProgramResult missing = env_.kelvane({"agent", "--workspace", (env_.home() / "nope").string()});
  // A missing workspace ends the process with code 1 and a message on standard error, whereas bad
  // input lines leave the exit code at 0.
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("Workspace folder does not exist"), std::string::npos) << missing.err;
}

TEST_F(AgentCommandTest, ALineOverTheLimitGetsAnErrorLineWithoutAnEchoAndTheNextLineRuns) {
  const fs::path root = env_.home() / "elsewhere";
  // 5,007 bytes, so one copy already exceeds the 4,096 limit. The second input line holds two
  // copies, 10,014 bytes, and is more than twice the limit, yet it must count as one line.
  const std::string secret = "SECRET-" + std::string(5000, 'x');
  const std::string at_limit = "{\"request_id\":\"r-3\",\"session_id\":\"s\",\"content\":\"hello\"}";
  // The third line is padded with spaces, which JSON allows after a value, to exactly 4,096 bytes.
  // The newline does not count towards the limit.
  env_.options().stdin_text = "{\"request_id\":\"r-1\",\"content\":\"" + secret + "\"}\n" + secret + secret + "\n" +
                              at_limit + std::string(4096 - at_limit.size(), ' ') + "\n";
  const ProgramResult result = env_.kelvane({"agent", "--no-heartbeat", "--max-line-bytes", "4096", "--runtime-root",
                                             root.string(), "--workspace", env_.workspace().string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out.find("SECRET"), std::string::npos) << "never echoed";
  const auto lines = json_lines(result.out);
  // Two errors and one reply. An overlong line handled in pieces would give more.
  ASSERT_EQ(lines.size(), 3u) << result.out;
  std::map<int, Json> errors;
  Json reply;
  for (const auto& line : lines) {
    if (line.contains("error")) {
      errors[line["line"].get<int>()] = line;
    } else {
      reply = line;
    }
  }
  for (int number : {1, 2}) {
    EXPECT_EQ(errors[number],
              (Json{{"request_id", nullptr},
                    {"session_id", nullptr},
                    {"line", number},
                    {"error", "Line " + std::to_string(number) + " is longer than 4096 bytes; it was skipped."}}));
  }
  EXPECT_EQ(reply["request_id"], "r-3") << "a line of exactly the limit is taken";

  // 70,000 nested objects, well within the default limit of bytes.
  std::string deep;
  // Each level adds five bytes in front and one behind, so the line is 350,000 + 1 + 70,000 =
  // 420,001 bytes. The run below passes no --max-line-bytes, which leaves the nesting as the
  // reason for refusal.
  for (int i = 0; i < 70000; ++i) deep += "{\"a\":";
  deep += "1" + std::string(70000, '}');
  env_.options().stdin_text = deep + "\n" + at_limit + "\n";
  const ProgramResult nested = env_.kelvane(
      {"agent", "--no-heartbeat", "--runtime-root", root.string(), "--workspace", env_.workspace().string()});
  ASSERT_EQ(nested.exit_code, 0) << nested.err;
  const auto nested_lines = json_lines(nested.out);
  ASSERT_EQ(nested_lines.size(), 2u) << nested.out;
  EXPECT_EQ(nested_lines[0], (Json{{"request_id", nullptr},
                                   {"session_id", nullptr},
                                   {"line", 1},
                                   {"error", "JSON nesting is deeper than 64 levels."}}));
  EXPECT_EQ(nested_lines[1]["request_id"], "r-3");
}

}  // namespace
}  // namespace kelvane::testing
