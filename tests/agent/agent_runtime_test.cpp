// KelvaneAgentRuntime in process: envelope records, lanes (in order within
// a conversation, concurrent across), the reply and what is recorded in the
// Markdown memory, failures, the heartbeat tasks, and one message through
// the real operator with a loopback model stand-in.
#include "agent/agent_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "common/text.h"
#include "mission/council_clusters.h"
#include "mission/worker_executor.h"
#include "support/loopback_server.h"
#include "support/test_env.h"

namespace kelvane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using contracts::CompletionState;
using testing::read_file;

// Lines keep their order within one file, but the order of the files is unspecified. Tests that
// index into the result therefore rely on their events sharing a transcript file.
std::vector<Json> transcript_events(const fs::path& root) {
  std::vector<Json> out;
  for (const auto& entry : fs::directory_iterator(root / "transcripts")) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  }
  return out;
}

GatewayEnvelope envelope(const std::string& session, const std::string& request, const std::string& content) {
  GatewayEnvelope e;
  e.session_id = session;
  e.request_id = request;
  e.content = content;
  return e;
}

// The lanes' figures once the first lane has ended `jobs` jobs: a reply is
// handed over just before its lane counts the job.
Json lanes_after(const KelvaneAgentRuntime& runtime, int jobs) {
  // Polls for up to 500 times 10 ms, about five seconds, and looks only at the first lane. On
  // timeout it returns the last figures, so the caller's own expectation fails and shows them.
  Json lanes = runtime.snapshot()["lanes"];
  for (int i = 0; i < 500 && (lanes.empty() || lanes[0]["processed_jobs"] != jobs); ++i) {
    std::this_thread::sleep_for(10ms);
    lanes = runtime.snapshot()["lanes"];
  }
  return lanes;
}

// The objective and the next action set here come back in the assistant event's metadata, which
// TheReplyAndTheRecordedExchange compares word for word.
OperatorRun fake_run(CompletionState status, const std::string& answer) {
  OperatorRun run;
  run.result.objective = "Do the thing";
  run.result.validation_status = status;
  run.result.best_next_action = "Look at it.";
  run.result.approach_taken = {"Faked."};
  run.answer = answer;
  return run;
}

class AgentRuntimeTest : public ::testing::Test {
 protected:
  AgentRuntimeTest() {
    // Discovery's public model list goes to a stand-in, never to the internet.
    env_.push_back(std::make_unique<testing::ScopedEnv>("KELVANE_OPENROUTER_API_BASE", models_.base_url()));
    models_.route("GET", "/api/v1/models", testing::ScriptedReply::json(R"({"data":[{"id":"lab/tiny:free"}]})"));
  }
  // The clusters are reached through a static accessor and outlive the fixture, so whatever one
  // test leaves in them would carry over into the next.
  void TearDown() override { mission::CouncilClusters::process()._reset_cluster(); }

  // An empty runner leaves run_operator unset, which is how tests select the real operator. The
  // heartbeat is off unless a test turns it on, so no background task disturbs the request counts.
  AgentRuntimeSettings settings(OperatorRunner runner = {}) const {
    AgentRuntimeSettings s;
    s.workspace_root = workspace_.path();
    s.runtime_root = runtime_root_;
    s.enable_heartbeat = false;
    s.run_operator = std::move(runner);
    return s;
  }

  // Declaration order matters here: home_ must exist before home_env_ and runtime_root_ are built
  // from its path. Destruction runs backwards, so HOME is restored before the directory behind it
  // goes away.
  testing::TempDir home_;
  testing::TempDir workspace_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  // Points at a port nothing listens on, so a model server running on the developer's machine
  // cannot answer in a test.
  testing::ScopedEnv ollama_env_{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(testing::unused_loopback_port())};
  testing::LoopbackServer models_;
  testing::NoProviderKeys no_provider_keys_;
  // Declared after models_, so the variable holding the server's address is restored before the
  // server is destroyed.
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
  fs::path runtime_root_ = home_.path() / ".kelvane" / "runtime";
};

TEST_F(AgentRuntimeTest, EnvelopeDefaultsErrorsAndLanes) {
  const GatewayEnvelope defaults = GatewayEnvelope::from_json(Json{{"content", "hi"}});
  EXPECT_EQ(defaults.type, "message");
  EXPECT_EQ(defaults.request_id.size(), 32u);
  // No character outside the lower-case hex digits may occur; together with the length above, the
  // generated id is exactly 32 hex digits.
  EXPECT_EQ(defaults.request_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(defaults.request_id, defaults.session_id);
  EXPECT_EQ(defaults.user_id, "local-user");
  EXPECT_EQ(defaults.channel, "webchat");
  EXPECT_FALSE(defaults.lane.has_value());
  EXPECT_NO_THROW(parse_iso_utc(defaults.created_at));
  EXPECT_EQ(defaults.to_json().begin().key(), "type");

  // Each value breaks one rule: not an object, an unknown type, or a field of the wrong JSON type.
  // "yes" for confirmed must be refused, not read as true.
  for (const Json& bad : {Json::array(), Json{{"type", "other"}}, Json{{"content", 5}}, Json{{"metadata", "x"}},
                          Json{{"confirmed", "yes"}}, Json{{"lane", 3}}}) {
    EXPECT_THROW(GatewayEnvelope::from_json(bad), InvalidArgument) << bad.dump();
  }

  struct Case {
    std::optional<std::string> lane;
    std::string session, user, expected;
  };
  // The lane name is trimmed and used if anything remains; otherwise the session id, then the user
  // id, then "default" takes its place. So "  ops  " gives "ops", and a blank lane with session
  // "sess" gives "sess".
  for (const Case& c : std::vector<Case>{{"   ", "sess", "u", "sess"},
                                         {"  ops  ", "sess", "u", "ops"},
                                         {std::nullopt, "sess", "u", "sess"},
                                         {"", "sess", "u", "sess"},
                                         {std::nullopt, "", "u", "u"},
                                         {" ", "", "", "default"}}) {
    GatewayEnvelope e;
    e.lane = c.lane;
    e.session_id = c.session;
    e.user_id = c.user;
    EXPECT_EQ(e.normalized_lane(), c.expected) << (c.lane ? "'" + *c.lane + "'" : "none") << " " << c.session;
  }
}

TEST_F(AgentRuntimeTest, OneConversationInOrderDifferentConversationsAtOnce) {
  std::mutex mutex;
  std::condition_variable changed;
  // Counts arrivals and is never lowered. The second peer finds the count at 2 at once, and the
  // first still sees 2 when it wakes, even if the second has already returned.
  int running_peers = 0;
  // Peers wait for each other, so they answer "overlapped" only if both run at once; in a single
  // queue the first would give up after five seconds and answer "alone". The others sleep 40 ms
  // for "message 0" down to 8 ms for "message 4", so running them side by side would reverse their
  // order.
  auto runner = [&](const std::string& request, bool, bool, const std::string&) {
    if (request.starts_with("peer")) {
      std::unique_lock lock(mutex);
      ++running_peers;
      changed.notify_all();
      const bool both = changed.wait_for(lock, 5s, [&] { return running_peers >= 2; });
      return fake_run(CompletionState::FINISHED, both ? "overlapped" : "alone");
    }
    // Earlier messages of the conversation take longer.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 - 8 * (request.back() - '0')));
    return fake_run(CompletionState::FINISHED, request);
  };
  KelvaneAgentRuntime runtime(settings(runner));

  std::mutex order_mutex;
  std::vector<std::string> order;
  std::atomic<bool> in_callback{false};
  std::atomic<bool> overlapped{false};
  std::vector<std::future<AgentReply>> futures;
  for (int i = 0; i < 5; ++i) {
    auto e = envelope("chat-1", "r" + std::to_string(i), "message " + std::to_string(i));
    // The callback runs after this loop iteration has ended, so it shares ownership of the promise
    // instead of referring to a local.
    auto promise = std::make_shared<std::promise<AgentReply>>();
    futures.push_back(promise->get_future());
    runtime.handle_envelope(e, [&, promise](std::exception_ptr error, std::optional<AgentReply> reply) {
      if (error) {
        promise->set_exception(error);
        return;
      }
      // Callbacks of one conversation never run at once, and one that
      // throws holds up nothing.
      if (in_callback.exchange(true)) overlapped = true;
      // Holds the callback open for a while, so that a second one running at the same time would
      // find in_callback still set.
      std::this_thread::sleep_for(5ms);
      {
        std::lock_guard lock(order_mutex);
        order.push_back(reply->request_id);
      }
      // Read before the next line moves the reply away, which may leave its request_id empty.
      const bool throws = reply->request_id == "r2";
      promise->set_value(std::move(*reply));
      // Cleared before the throw; otherwise the callback for r3 would find the flag still set and
      // report an overlap that never happened.
      in_callback = false;
      if (throws) throw std::runtime_error("the gateway went away");
    });
  }
  auto a = runtime.handle_envelope(envelope("chat-a", "pa", "peer a"));
  auto b = runtime.handle_envelope(envelope("chat-b", "pb", "peer b"));
  EXPECT_EQ(a.get().answer, "overlapped");
  EXPECT_EQ(b.get().answer, "overlapped");
  for (auto& f : futures) EXPECT_EQ(f.get().lane, "chat-1");
  EXPECT_EQ(order, (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}));
  EXPECT_FALSE(overlapped);
  const Json lanes = lanes_after(runtime, 5);
  // One lane for each conversation: chat-1, chat-a and chat-b. chat-1 comes first because it
  // received the first message.
  ASSERT_EQ(lanes.size(), 3u);
  EXPECT_EQ(lanes[0]["lane_id"], "chat-1");
  EXPECT_EQ(lanes[0]["processed_jobs"], 5);
}

TEST_F(AgentRuntimeTest, TheReplyAndTheRecordedExchange) {
  std::vector<std::string> contexts;
  auto runner = [&](const std::string& request, bool confirmed, bool dry_run, const std::string& context) {
    // Needs no lock: the test waits for the first reply before it sends the second message, and
    // reads the contexts only after both.
    contexts.push_back(context);
    EXPECT_TRUE(confirmed);
    EXPECT_FALSE(dry_run);
    OperatorRun run =
        fake_run(request == "second" ? CompletionState::FAILED : CompletionState::NEEDS_RETRY, "answer to " + request);
    // The steps carry 2 and 3 lines of evidence, which gives the evidence_count of 5 checked
    // below. Their status and attempts are left at the defaults, which the episode shows as failed
    // and 1.
    for (int n : {2, 3}) {
      contracts::StepExecutionResult step;
      step.step_id = "step_" + std::to_string(n);
      step.skill = "file-reader";
      step.evidence.assign(static_cast<std::size_t>(n), "line");
      run.result.step_results.push_back(step);
    }
    run.result.artifacts = Json{{"trace", "t.md"}};
    return run;
  };
  KelvaneAgentRuntime runtime(settings(runner));
  GatewayEnvelope first = envelope("conv", "req-first-1", "first");
  first.confirmed = true;
  first.channel = "telegram";
  first.metadata = Json{{"chat_id", 7}};
  const AgentReply reply = runtime.handle_envelope(first).get();
  EXPECT_EQ(reply.status, "completed") << "needs_retry is not a failure";
  EXPECT_EQ(reply.validation_status, "needs_retry");
  EXPECT_EQ(reply.channel, "telegram");
  EXPECT_EQ(reply.answer, "answer to first");
  EXPECT_EQ(reply.evidence_count, 5);
  EXPECT_EQ(reply.step_results.size(), 2u);
  EXPECT_EQ(reply.artifacts["trace"], "t.md");
  const fs::path episode = reply.artifacts["runtime_episode"]["episode_path"].get<std::string>();
  EXPECT_EQ(episode.parent_path(), runtime_root_ / "episodes");
  runtime.flush_memory();  // the episode is written off the reply's path
  EXPECT_NE(read_file(episode).find("## Final Answer\nanswer to first\n"), std::string::npos);
  EXPECT_NE(read_file(episode).find("- step_3: status=failed skill=file-reader attempts=1"), std::string::npos);
  // The test writes no SOUL.md, so both checks show that the runtime supplies the document itself
  // and puts it first in the context.
  EXPECT_EQ(reply.memory_sources.front(), (runtime_root_ / "docs" / "SOUL.md").string());
  EXPECT_TRUE(reply.memory_excerpt.starts_with("## SOUL\n# KELVANE SOUL"));
  EXPECT_GE(reply.processing_ms, 0.0);
  // Pins the number of fields in the serialized reply, so adding or removing one means updating
  // this figure.
  EXPECT_EQ(reply.to_json().size(), 18u);

  GatewayEnvelope second = envelope("conv", "req-second", "second");
  second.confirmed = true;
  EXPECT_EQ(runtime.handle_envelope(second).get().status, "failed");
  ASSERT_EQ(contexts.size(), 2u);
  // The second message belongs to the same conversation, so its context must hold the first
  // exchange, both the question and the answer.
  EXPECT_NE(contexts[1].find("## RECENT SESSION\n- user | first\n- assistant | answer to first"), std::string::npos)
      << contexts[1];

  const auto events = transcript_events(runtime_root_);
  // Two messages with a user and an assistant event each. A run whose validation failed still
  // produced an answer, so it is recorded like the other; only an operator that throws leaves no
  // assistant event.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["role"], "user");
  // The sender's metadata is kept and the envelope's user_id is added to it.
  EXPECT_EQ(events[0]["metadata"], (Json{{"chat_id", 7}, {"user_id", "local-user"}}));
  EXPECT_EQ(events[0]["lane"], "conv");
  EXPECT_EQ(events[1]["role"], "assistant");
  EXPECT_EQ(events[1]["metadata"], (Json{{"objective", "Do the thing"},
                                         {"validation_status", "needs_retry"},
                                         {"best_next_action", "Look at it."},
                                         {"user_id", "local-user"}}));
  EXPECT_EQ(runtime.snapshot()["memory"]["episodes"], 2);
}

TEST_F(AgentRuntimeTest, EachUsersContextDrawsOnlyOnTheirOwnMemory) {
  std::mutex mutex;
  std::vector<std::string> contexts;
  auto runner = [&](const std::string& request, bool, bool, const std::string& context) {
    std::lock_guard lock(mutex);
    contexts.push_back(context);
    return fake_run(CompletionState::FINISHED, "answer to " + request);
  };
  // Says what a context may show under each scope. A user's own current conversation is visible
  // under all three, so it has no flag and is checked for every case.
  struct Case {
    memory::MemoryScope scope;
    bool sees_other_user, sees_own_other_session;
  };
  for (const Case& c :
       {Case{memory::MemoryScope::kUser, false, true}, Case{memory::MemoryScope::kSession, false, false},
        Case{memory::MemoryScope::kAll, true, true}}) {
    // A fresh root for each case, so that memory written under one scope cannot turn up under the
    // next.
    testing::TempDir root;
    AgentRuntimeSettings s = settings(runner);
    s.runtime_root = root.path();
    s.agent_memory_scope = c.scope;
    KelvaneAgentRuntime runtime(s);
    auto send = [&](const std::string& user, const std::string& session, const std::string& request,
                    const std::string& content) {
      GatewayEnvelope e = envelope(session, request, content);
      e.user_id = user;
      // Claims another sender in the metadata. The envelope's user_id must win, which the
      // transcript check after stop() confirms.
      e.metadata = Json{{"user_id", "forged"}};
      return runtime.handle_envelope(e).get();
    };
    // The messages share the word "zanzibar", so each is relevant to the later questions and only
    // the scope decides what is shown.
    send("alice", "shared", "a1", "alice secret zanzibar ledger");
    send("alice", "alice-2", "a2", "alice other zanzibar plan");
    // Bob writes in a conversation of the same id as Alice's.
    const AgentReply reply = send("bob", "shared", "b1", "what about zanzibar");
    // Refers into the vector, which may reallocate when the next message adds a context. It is
    // used only before that; later checks call contexts.back() again.
    const std::string& context = contexts.back();
    // Comparing with the flag tests both directions: the text must appear when the scope allows it
    // and must be absent when it does not.
    EXPECT_EQ(context.find("alice secret") != std::string::npos, c.sees_other_user) << context;
    EXPECT_EQ(reply.memory_excerpt.find("alice") != std::string::npos, c.sees_other_user) << reply.memory_excerpt;
    send("alice", "shared", "a3", "zanzibar again");
    EXPECT_NE(contexts.back().find("alice secret"), std::string::npos) << "her own conversation";
    EXPECT_EQ(contexts.back().find("alice other") != std::string::npos, c.sees_own_other_session) << contexts.back();
    EXPECT_EQ(contexts.back().find("what about zanzibar") != std::string::npos, c.sees_other_user) << contexts.back();
    // There is no flush_memory() here, so the test relies on stop() to have the episode written
    // before it is read below.
    runtime.stop();
    bool forged = false;
    for (const auto& event : transcript_events(root.path())) forged |= event["metadata"]["user_id"] == "forged";
    EXPECT_FALSE(forged) << "the sender is the envelope's";
    const std::string episode = read_file(reply.artifacts["runtime_episode"]["episode_path"].get<std::string>());
    EXPECT_NE(episode.find("- User: `bob`"), std::string::npos);
  }
}

TEST_F(AgentRuntimeTest, AContextLongerThan2200CharactersIsCutInTheExcerpt) {
  fs::create_directories(runtime_root_ / "docs");
  // Each repetition is 6 characters but 11 bytes in UTF-8, so the notes come to 9000 characters
  // and 16500 bytes. A cut measured in bytes would miss the expected length and could split a
  // character.
  std::string notes;
  for (int i = 0; i < 1500; ++i) notes += "ذاكرة ";
  // The temporary stream is closed at the end of the statement, so the notes are on disk before
  // the runtime is built.
  std::ofstream(runtime_root_ / "docs" / "MEMORY.md") << notes;
  KelvaneAgentRuntime runtime(settings([](const std::string&, bool, bool, const std::string& context) {
    // The operator receives the longer context; the limit of 2200 applies to the excerpt in the
    // reply.
    EXPECT_GT(text::length(context), 2200u);
    return fake_run(CompletionState::FINISHED, "ok");
  }));
  const AgentReply reply = runtime.handle_envelope(envelope("s", "r", "ذاكرة")).get();
  EXPECT_EQ(text::length(reply.memory_excerpt), 2200u);
  EXPECT_TRUE(text::is_valid_utf8(reply.memory_excerpt));
}

TEST_F(AgentRuntimeTest, AFailingOperatorFailsOnlyThatMessage) {
  KelvaneAgentRuntime runtime(settings([](const std::string& request, bool, bool, const std::string&) {
    if (request == "boom") throw Error("model down");
    return fake_run(CompletionState::FINISHED, "fine");
  }));
  // Both messages go to the same lane, and the second is queued without waiting for the first, so
  // it shows that a lane carries on after a job has thrown.
  auto failed = runtime.handle_envelope(envelope("s", "r1", "boom"));
  auto next = runtime.handle_envelope(envelope("s", "r2", "after"));
  try {
    failed.get();
    ADD_FAILURE() << "the error reaches the caller";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "model down");
  }
  EXPECT_EQ(next.get().answer, "fine");
  const auto events = transcript_events(runtime_root_);
  // The three are the user event of r1, then the user and assistant events of r2.
  ASSERT_EQ(events.size(), 3u) << "the failed message's user event stays";
  EXPECT_EQ(events[0]["request_id"], "r1");
  // A job that ended in an error counts as processed too.
  EXPECT_EQ(lanes_after(runtime, 2)[0]["processed_jobs"], 2);
}

TEST_F(AgentRuntimeTest, TheFirstMessageRunsBothHeartbeatTasks) {
  AgentRuntimeSettings s = settings(
      [](const std::string&, bool, bool, const std::string&) { return fake_run(CompletionState::FINISHED, "ok"); });
  s.enable_heartbeat = true;
  KelvaneAgentRuntime runtime(s);
  // Building the runtime does not start it; the first envelope does.
  EXPECT_FALSE(runtime.started());
  runtime.handle_envelope(envelope("s", "r", "hello")).get();
  EXPECT_TRUE(runtime.started());
  Json heartbeat;
  // Waits up to 400 times 25 ms, about ten seconds, for both tasks to leave "idle". The size is
  // checked first because indexing a missing key would add it as null, which also differs from
  // "idle" and would end the wait too early.
  for (int i = 0; i < 400; ++i) {
    heartbeat = runtime.snapshot()["heartbeat"];
    if (heartbeat.size() == 2 && heartbeat["provider_discovery"]["last_status"] != "idle" &&
        heartbeat["memory_summary"]["last_status"] != "idle") {
      break;
    }
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(heartbeat["provider_discovery"]["last_status"], "completed") << heartbeat.dump();
  const Json& discovered = heartbeat["provider_discovery"]["last_report"];
  EXPECT_GE(discovered["discovered"].get<int>(), 1);
  EXPECT_TRUE(discovered["providers"].is_object());
  EXPECT_EQ(discovered.size(), 3u) << "discovered, attached, providers";
  // 86400 seconds is 24 times 3600, one day, so the task cannot fall due again while the test
  // runs.
  EXPECT_EQ(heartbeat["provider_discovery"]["interval_seconds"], 86400);
  EXPECT_EQ(models_.request_count(), 1u) << "the model list came from the stand-in";
  ASSERT_EQ(heartbeat["memory_summary"]["last_status"], "completed");
  EXPECT_TRUE(fs::exists(heartbeat["memory_summary"]["last_report"]["summary_path"].get<std::string>()));
  EXPECT_TRUE(runtime.run_heartbeat_once().empty()) << "neither task is due again yet";

  runtime.stop();
  EXPECT_FALSE(runtime.started());
  runtime.start();  // registers nothing new
  EXPECT_EQ(runtime.snapshot()["heartbeat"].size(), 2u);
}

TEST_F(AgentRuntimeTest, WithoutHeartbeatNoTaskIsRegisteredOrRun) {
  KelvaneAgentRuntime runtime(settings(
      [](const std::string&, bool, bool, const std::string&) { return fake_run(CompletionState::FINISHED, "ok"); }));
  runtime.handle_envelope(envelope("s", "r", "hello")).get();
  EXPECT_TRUE(runtime.run_heartbeat_once().empty());
  const Json snapshot = runtime.snapshot();
  EXPECT_EQ(snapshot["heartbeat"], Json::object());
  // fs::is_empty throws when the path does not exist, so this also requires the directory to have
  // been created.
  EXPECT_TRUE(fs::is_empty(runtime_root_ / "heartbeat"));
  EXPECT_EQ(models_.request_count(), 0u);
  std::vector<std::string> keys;
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) keys.push_back(it.key());
  // Compares names and order together, so a new or moved section in the snapshot has to be entered
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"lanes", "workers", "approvals", "memory", "heartbeat"}));
}

TEST_F(AgentRuntimeTest, TheRealOperatorAnswersThroughALoopbackModel) {
  // Declared before the runtime, as are the two variables below, so the server and its address
  // remain in place until the runtime has been destroyed.
  testing::LoopbackServer groq;
  groq.route("POST", "/openai/v1/chat/completions",
             testing::ScriptedReply::json(
                 Json{{"choices", Json::array({Json{{"message", {{"role", "assistant"}, {"content", "Solar brief."}}},
                                                    {"finish_reason", "stop"}}})},
                      {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}}}}
                     .dump()));
  testing::ScopedEnv key("KELVANE_GROQ_KEY", "groq-test-key");
  testing::ScopedEnv base("KELVANE_GROQ_API_BASE", groq.base_url());
  // Passing no runner selects the real operator.
  KelvaneAgentRuntime runtime(settings());
  GatewayEnvelope message = envelope("s", "r-model", "Write a research brief about solar panel efficiency");
  message.confirmed = true;  // content skills run as a dry run unless confirmed
  const AgentReply reply = runtime.handle_envelope(message).get();
  EXPECT_GE(groq.request_count(), 1u) << reply.answer;
  EXPECT_TRUE(reply.answer.starts_with("1. Objective\n")) << reply.answer;
  EXPECT_FALSE(reply.plan["steps"].empty());
  runtime.flush_memory();
  EXPECT_TRUE(fs::exists(reply.artifacts["runtime_episode"]["episode_path"].get<std::string>()));
  EXPECT_TRUE(fs::exists(workspace_.path() / ".kelvane_artifacts" / "state" / "kelvane-state.sqlite3"));
  // The reply's text is searched for in each step's serialized output. It contains nothing that
  // JSON escapes, so a plain substring search finds it wherever the step stored it.
  bool model_text_reached_a_step = false;
  for (const auto& step : reply.step_results) {
    if (step["output"].dump().find("Solar brief.") != std::string::npos) model_text_reached_a_step = true;
  }
  EXPECT_TRUE(model_text_reached_a_step) << json::dump_pretty(reply.step_results);
}

// A language model whose every call blocks until the test releases it.
class BlockingModel : public contracts::LanguageModel {
 public:
  std::string ask(const std::string&, const std::string&, int, double, bool) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    // One condition variable serves two kinds of waiter, blocked calls and wait_for_waiting, so
    // all are woken; waking a single one could pick a thread whose condition is still false.
    changed_.notify_all();
    // released_ is never reset, so a call that arrives after release() passes straight through.
    changed_.wait(lock, [&] { return released_; });
    --waiting_;
    return "Slow brief.";
  }
  bool wait_for_waiting(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Returns false after 120 seconds, so a brief that never reaches its model fails the test's
    // assertion.
    return changed_.wait_for(lock, 120s, [&] { return waiting_ >= count; });
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t waiting_ = 0;
  bool released_ = false;
};

TEST_F(AgentRuntimeTest, AnInspectionIsAnsweredWhileOtherConversationsWaitOnTheirModels) {
  BlockingModel model;
  mission::CouncilClusters::process().set_executor_factory(
      [&model] { return std::make_shared<mission::WorkerTaskExecutor>(&model); });
  // The factory holds a pointer to the local model. Locals are destroyed in reverse order, so the
  // runtime goes first, then the factory is cleared, and the model goes last. Being a destructor,
  // this also runs when an ASSERT leaves the test early.
  struct Unset {
    ~Unset() { mission::CouncilClusters::process().set_executor_factory(nullptr); }
  } unset;
  KelvaneAgentRuntime runtime(settings());
  // More conversations waiting on models than there are lanes for
  // commands, browsers and publishers.
  std::vector<std::future<AgentReply>> slow;
  for (int i = 0; i < 3; ++i) {
    GatewayEnvelope message = envelope("writer-" + std::to_string(i), "r-brief-" + std::to_string(i),
                                       "Write a research brief about solar panel efficiency");
    message.confirmed = true;
    slow.push_back(runtime.handle_envelope(message));
  }
  ASSERT_TRUE(model.wait_for_waiting(3)) << "every brief reached its model call";
  auto inspection = runtime.handle_envelope(envelope("ops", "r-inspect", "Inspect the system memory and processor"));
  // The outcome is kept instead of asserted at once, because the blocked calls must be released
  // before an ASSERT may leave the test.
  const bool answered = inspection.wait_for(120s) == std::future_status::ready;
  // Three calls still waiting shows that the inspection finished beside them and not after one of
  // them had returned.
  EXPECT_EQ(model.waiting(), 3u) << "every slow call still blocks";
  model.release();
  ASSERT_TRUE(answered) << "the inspection waited on other conversations' models";
  const AgentReply reply = inspection.get();
  bool inspected = false;
  for (const auto& step : reply.step_results) inspected |= step["skill"] == "system-inspector";
  EXPECT_TRUE(inspected) << json::dump_pretty(reply.step_results);
  for (auto& brief : slow) {
    const AgentReply done = brief.get();
    // The text in the step results shows that the briefs ran on the model lane, apart from the
    // lanes that serve other work.
    EXPECT_NE(json::dump_compact(done.step_results).find("Worker lane: council:model"), std::string::npos)
        << json::dump_pretty(done.step_results);
  }
}

}  // namespace
}  // namespace kelvane::agent
