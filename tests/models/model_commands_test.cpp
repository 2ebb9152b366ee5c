// `kelvane ask|code|research|leaderboard|quota|discover` as whole processes,
// against loopback stand-ins of the providers.
#include <gtest/gtest.h>

#include <atomic>

#include "common/json.h"
#include "memory/memory_graph.h"
#include "support/loopback_server.h"
#include "support/test_env.h"

namespace kelvane::testing {
namespace {

// Builds the smallest chat completion the tests need. The token counts 7 and 3 are fixed, and the
// JSON test expects to find them again as input_tokens and output_tokens.
std::string chat_reply(const std::string& content) {
  return Json{
      {"choices",
       Json::array({Json{{"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}})},
      {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}}}}
      .dump();
}

// Gives each test a home directory of its own and an environment without provider keys, then runs
// the built program in it. A test first adds the providers it wants through serve_groq(),
// serve_deepseek() or options_.env and then calls kelvane(); settings added after that call affect
// later runs only.
class ModelCommandsTest : public ::testing::Test {
 protected:
  ModelCommandsTest() {
    // The program keeps its state under HOME/.kelvane, so a temporary home keeps the tests away
    // from the user's own files and from one another.
    options_.env["HOME"] = home_.path().string();
    // Ollama needs no key and would otherwise be found on a developer's machine. A port nobody
    // listens on makes it fail there as well.
    options_.env["OLLAMA_HOST"] = "127.0.0.1:" + std::to_string(unused_loopback_port());
    for (const char* name : {"groq", "gemini", "deepseek", "openrouter", "mistral", "together", "nvidia", "cloudflare",
                             "anthropic", "openai"}) {
      std::string upper = name;
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // For "groq" this covers KELVANE_GROQ_KEY, GROQ_API_KEY and GROQ_KEY. A key exported in the
      // shell that starts the tests would otherwise add a provider and change the results.
      for (const std::string& variable : {"KELVANE_" + upper + "_KEY", upper + "_API_KEY", upper + "_KEY"}) {
        options_.env[variable] = std::nullopt;
      }
    }
    // These names do not follow the pattern of the loop above, so they are cleared one by one.
    for (const char* variable : {"GOOGLE_API_KEY", "NGC_API_KEY", "CLOUDFLARE_API_TOKEN", "CF_ACCOUNT_ID"}) {
      options_.env[variable] = std::nullopt;
    }
  }

  // Sets the key and the base URL together: the key makes the provider available, the URL sends
  // its calls to the loopback server. The server must stay alive until the program has finished.
  void serve_groq(LoopbackServer& server) {
    options_.env["KELVANE_GROQ_KEY"] = "groq-key";
    options_.env["KELVANE_GROQ_API_BASE"] = server.base_url();
  }
  void serve_deepseek(LoopbackServer& server) {
    options_.env["KELVANE_DEEPSEEK_KEY"] = "deepseek-key";
    options_.env["KELVANE_DEEPSEEK_API_BASE"] = server.base_url();
  }

  ProgramResult kelvane(std::vector<std::string> args) {
    // The program's path goes in front, since run_program() takes the whole argument list with the
    // executable first.
    args.insert(args.begin(), built_program("kelvane").string());
    return run_program(args, options_);
  }

  std::filesystem::path memory_db() const { return home_.path() / ".kelvane" / "memory.db"; }

  TempDir home_;
  ProgramOptions options_;
};

TEST_F(ModelCommandsTest, AskPrintsTheAnswerAndRemembersTheExchange) {
  LoopbackServer groq;
  groq.route("POST", "/openai/v1/chat/completions", ScriptedReply::json(chat_reply("Paris")));
  serve_groq(groq);
  const ProgramResult result = kelvane({"ask", "What is the capital of France?"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Paris\n");
  EXPECT_EQ(groq.last_request().header("Authorization"), "Bearer groq-key");
  // The process has ended by now, so the database is opened again from disk; what it holds is what
  // the program really stored.
  memory::MemoryGraph graph(memory_db());
  // One exchange makes two messages, the question and the answer, within one conversation.
  EXPECT_EQ(graph.stats().messages, 2);
  EXPECT_EQ(graph.stats().conversations, 1);
}

TEST_F(ModelCommandsTest, FirstProviderFailingHandsTheCallToTheSecond) {
  // The top two candidates for CODE are groq's and deepseek's best models in
  // an order the random start decides; whichever is asked first fails.
  std::atomic<int> seen{0};
  // Builds one handler for each server around a single shared counter. The name is captured by
  // value because the parameter is gone once this lambda returns; the counter is captured by
  // reference and is declared before the servers, so it outlives them.
  auto handler = [&seen](const std::string& who) {
    return [&seen, who](const RecordedRequest&) -> std::optional<ScriptedReply> {
      // fetch_add() returns the value before the addition, so the first request at either server
      // sees 0 and gets the 500; the next one sees 1 and is answered. It is atomic because two
      // servers use it.
      if (seen.fetch_add(1) == 0) return ScriptedReply::json(R"({"error":"internal"})", 500);
      return ScriptedReply::json(chat_reply("answer from " + who));
    };
  };
  LoopbackServer groq;
  LoopbackServer deepseek;
  groq.set_handler(handler("groq"));
  deepseek.set_handler(handler("deepseek"));
  serve_groq(groq);
  serve_deepseek(deepseek);
  const ProgramResult result = kelvane({"code", "--no-memory", "write a loop"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // One call at each server shows that the failing model was not followed by another one of the
  // same provider.
  EXPECT_EQ(groq.request_count(), 1u);
  EXPECT_EQ(deepseek.request_count(), 1u);
  EXPECT_TRUE(result.out == "answer from groq\n" || result.out == "answer from deepseek\n") << result.out;
  EXPECT_FALSE(std::filesystem::exists(memory_db())) << "--no-memory opens no database";
}

TEST_F(ModelCommandsTest, JsonShowsTheResponseFields) {
  LoopbackServer groq;
  groq.route("POST", "/openai/v1/chat/completions", ScriptedReply::json(chat_reply("Hi")));
  serve_groq(groq);
  // An unknown task type does not stop `ask`, unlike `leaderboard`, which exits with 1 for one.
  const ProgramResult result = kelvane({"ask", "--json", "--max-tokens", "100", "--task-type", "nonsense", "hello"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const Json response = json::parse(result.out, "output");
  EXPECT_EQ(response["content"], "Hi");
  EXPECT_EQ(response["provider"], "groq");
  EXPECT_EQ(response["input_tokens"], 7);
  EXPECT_EQ(response["output_tokens"], 3);
  EXPECT_GT(response["score_used"].get<double>(), 0.0);
  // Reads the request the server received, to show that --max-tokens reaches the provider and is
  // not merely accepted on the command line.
  EXPECT_EQ(Json::parse(groq.last_request().body)["max_tokens"], 100);
}

TEST_F(ModelCommandsTest, WithoutKeysOrOllamaAskFails) {
  const ProgramResult result = kelvane({"research", "--no-memory", "anything"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  // Without keys Ollama is the one provider left to try, so its failure is the last error
  // reported.
  EXPECT_NE(result.err.find("All models failed for task 'TaskType.RESEARCH'. Last error: Ollama not running."),
            std::string::npos)
      << result.err;
}

TEST_F(ModelCommandsTest, CorruptMemoryDatabaseIsNamed) {
  std::filesystem::create_directories(memory_db().parent_path());
  // These 2048 bytes form no valid database. The message has to contain the path so the user knows
  // which file to repair or remove.
  home_.write(".kelvane/memory.db", std::string(2048, 'z'));
  const ProgramResult result = kelvane({"ask", "hello"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find(memory_db().string()), std::string::npos) << result.err;
}

TEST_F(ModelCommandsTest, LeaderboardRanksAndRejectsUnknownTaskTypes) {
  options_.env["KELVANE_GROQ_KEY"] = "groq-key";
  ProgramResult result = kelvane({"leaderboard", "--task-type", "code"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const Json rows = json::parse(result.out, "output");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0]["rank"], 1);
  std::vector<std::string> models;
  for (const auto& row : rows) models.push_back(row["model"]);
  // Looks for the model anywhere in the list rather than at a fixed rank, so a change in scores
  // does not break the test.
  EXPECT_NE(std::find(models.begin(), models.end(), "groq/llama-3.3-70b-versatile"), models.end());
  EXPECT_EQ(std::find(models.begin(), models.end(), "groq/llama-3.1-8b-instant"), models.end()) << "FAST is below CODE";

  result = kelvane({"leaderboard", "--task-type", "translation"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("translation"), std::string::npos) << result.err;
}

TEST_F(ModelCommandsTest, QuotaShowsEveryLoadedProvider) {
  options_.env["KELVANE_GROQ_KEY"] = "groq-key";
  const ProgramResult result = kelvane({"quota"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const Json health = json::parse(result.out, "output");
  EXPECT_EQ(health["ollama"]["resets"], "never");
  EXPECT_EQ(health["groq"]["tokens_limit"], 500000);
  // The two entries are groq, which has a key, and ollama, which is listed without one.
  EXPECT_EQ(health.size(), 2u);
}

// Usage outlives the process: two asks of 240,000 tokens each fill groq's
// day past the rotation mark, and `kelvane quota` shows it.
TEST_F(ModelCommandsTest, QuotaUsageIsSharedAcrossProcesses) {
  LoopbackServer groq;
  const std::string big =
      Json{{"choices",
            Json::array({Json{{"message", {{"role", "assistant"}, {"content", "ok"}}}, {"finish_reason", "stop"}}})},
           {"usage", {{"prompt_tokens", 240000}, {"completion_tokens", 0}}}}
          .dump();
  groq.route("POST", "/openai/v1/chat/completions", ScriptedReply::json(big));
  serve_groq(groq);
  // Separate processes on purpose: the second one has to add its usage to what the first one
  // saved.
  for (int i = 0; i < 2; ++i) {
    const ProgramResult asked = kelvane({"ask", "--no-memory", "hello"});
    ASSERT_EQ(asked.exit_code, 0) << asked.err;
  }
  const ProgramResult result = kelvane({"quota"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const Json health = json::parse(result.out, "output");
  EXPECT_EQ(health["groq"]["tokens_used"], 480000) << health;
  EXPECT_EQ(health["groq"]["requests_used"], 2);
  EXPECT_EQ(health["groq"]["exhausted"], true);
  // 480,000 of 500,000 tokens is 96.0%. The provider already counts as exhausted at this point,
  // before the limit itself is reached.
  EXPECT_EQ(health["groq"]["utilisation_label"], "96.0%");
  // The next ask's router already ranks without groq: with nothing else
  // up, it fails instead of calling groq a third time.
  EXPECT_EQ(kelvane({"ask", "--no-memory", "hello"}).exit_code, 1);
  EXPECT_EQ(groq.requests().size(), 2u);
  const auto file = home_.path() / ".kelvane" / "quota.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  // The file is readable and writable by its owner alone (0600). Masking with perms::all keeps the
  // permission bits and drops set-id and sticky bits, which would disturb an exact comparison.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The directory needs the execute bit too, so that its owner can enter it: 0700.
  EXPECT_EQ(std::filesystem::status(file.parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(ModelCommandsTest, DiscoverReportsAndAttaches) {
  LoopbackServer openrouter;
  // Two catalog entries: one with a ":free" id, one with a prompt price. The first must appear in
  // the report with the provider's name in front, as openrouter/x/y:free.
  openrouter.route("GET", "/api/v1/models",
                   ScriptedReply::json(R"({"data":[{"id":"x/y:free"},{"id":"paid","pricing":{"prompt":"1"}}]})"));
  // Only the base URL is set, not a key: the model list is fetched all the same, but the provider
  // is missing from the attached ones below.
  options_.env["KELVANE_OPENROUTER_API_BASE"] = openrouter.base_url();
  const ProgramResult result = kelvane({"discover"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const Json report = json::parse(result.out, "output");
  EXPECT_EQ(report["discovered"], 17);
  EXPECT_EQ(report["models"][0], "openrouter/x/y:free");
  EXPECT_EQ(json::dump_compact(report["providers"]), R"({"ollama":7})") << "openrouter has no key here";
  EXPECT_EQ(openrouter.request_count(), 1u);
}

// A 429's Retry-After outlives the process: within the ask no other model
// of the provider is tried, the next ask leaves the provider alone until
// then, and `kelvane providers` shows until when.
TEST_F(ModelCommandsTest, RetryAfterIsKeptAcrossProcesses) {
  struct Case {
    std::string retry_after;
    bool kept;
  };
  // Retry-After may be a number of seconds or an HTTP date, so both forms are tried. The 1970 date
  // is already past and must leave nothing to wait for.
  for (const Case& c : {Case{"3600", true}, Case{"Fri, 01 Jan 2100 00:00:00 GMT", true},
                        Case{"Thu, 01 Jan 1970 00:00:00 GMT", false}}) {
    // A new home for each case, since a wait stored by the one before would otherwise hold back
    // the first ask here. The new server likewise starts its request count at zero.
    TempDir home;
    options_.env["HOME"] = home.path().string();
    LoopbackServer groq;
    ScriptedReply limited = ScriptedReply::json(R"({"error":"slow down"})", 429);
    limited.headers.emplace_back("Retry-After", c.retry_after);
    groq.route("POST", "/openai/v1/chat/completions", limited);
    serve_groq(groq);
    const ProgramResult first = kelvane({"ask", "--no-memory", "hello"});
    EXPECT_EQ(first.exit_code, 1);
    EXPECT_NE(first.err.find("- groq: quota_exceeded: Groq rate limit hit"), std::string::npos) << first.err;
    EXPECT_EQ(groq.requests().size(), 1u) << c.retry_after << ": one model of groq, not all four";
    // The exit code is not looked at; the server's request count on the next line tells whether
    // the provider was called.
    kelvane({"ask", "--no-memory", "hello"});
    // With a wait in force the count stays at 1. With the past date the second process calls the
    // server again, which makes 2.
    EXPECT_EQ(groq.requests().size(), c.kept ? 1u : 2u) << c.retry_after << ": the next process waits";
    const ProgramResult providers = kelvane({"providers"});
    ASSERT_EQ(providers.exit_code, 0) << providers.err;
    for (const auto& entry : json::parse(providers.out, "output")) {
      if (entry["name"] != "groq") continue;
      EXPECT_EQ(entry.contains("rate_limited_until"), c.kept) << entry;
      // Only the fixed date gives a predictable text. For "3600" the end of the wait depends on
      // when the test runs, so there the presence of the field is all that is checked.
      if (c.retry_after.starts_with("Fri")) {
        EXPECT_EQ(entry.value("rate_limited_until", ""), "2100-01-01T00:00:00+00:00");
      }
    }
  }
}

}  // namespace
}  // namespace kelvane::testing
