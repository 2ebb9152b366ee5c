/*
 * Runs the council runtime against a real state store and loopback HTTP workers, with the clock,
 * the model and the skills replaced by fakes. A submitted task claims a lease under its
 * idempotency key, may then go to a registered remote worker, and otherwise runs in a local lane;
 * its output or error then settles that lease. The tests judge a run by the returned JSON, by the
 * executor's run count, and by claiming the same key again as a second worker. Plain jobs share
 * the lanes but bypass the executor. Work held by a gate has to be released before its futures are
 * read, or the test would hang.
 */
#include "mission/council_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/errors.h"
#include "runtime/state_store.h"
#include "skills/skill_executor.h"
#include "support/fake_clock.h"
#include "support/loopback_server.h"
#include "support/test_env.h"

namespace kelvane::mission {
namespace {

namespace fs = std::filesystem;
using runtime::PersistentStateStore;
using testing::FakeClock;
using testing::LoopbackServer;
using testing::ScriptedReply;
using testing::TempDir;

// Fills the model pointer that the executor needs. No test here expects its answer, so a "canned"
// in an output would mean that a skill task had reached the model.
class CannedModel final : public contracts::LanguageModel {
 public:
  std::string ask(const std::string&, const std::string&, int, double, bool) override { return "canned"; }
};

// A skill that answers {"status": "completed", "echo": payload.value}.
class EchoExecutor final : public skills::SkillExecutor {
 public:
  Json execute(const Json& payload, const skills::SkillExecutionContext&) const override {
    // A payload without "value" echoes null instead of throwing, so a lost payload shows up as a
    // failed comparison in the test.
    return Json{{"status", "completed"}, {"echo", payload.value("value", Json(nullptr))}};
  }
};

// Waits for the future and turns a thrown Error into its text, so a refusal can be compared as a
// string. The future is taken by value because get() uses it up; a named future must be moved in.
// Exceptions that are not an Error pass through and fail the test. A normal result gives "(no
// error)", which makes a missing failure readable in the report.
std::string error_of(std::future<Json> future) {
  try {
    future.get();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// A skill that answers with the thread it ran on.
class WhereExecutor final : public skills::SkillExecutor {
 public:
  Json execute(const Json&, const skills::SkillExecutionContext&) const override {
    std::ostringstream id;
    // A thread id has no direct conversion to text, so it is streamed. this_thread_text does the
    // same, which makes the two strings comparable.
    id << std::this_thread::get_id();
    return Json{{"status", "completed"}, {"thread", id.str()}};
  }
};

std::string this_thread_text() {
  std::ostringstream id;
  id << std::this_thread::get_id();
  return id.str();
}

// Blocks plain jobs until released.
class Gate {
 public:
  // The job takes its own copy of the shared future, so it holds no reference to the Gate and many
  // jobs can wait on one gate. Its return value tells the jobs apart when the results are read
  // back.
  std::function<Json()> job(int value) {
    auto opened = opened_;
    return [opened, value] {
      opened.wait();
      return Json(value);
    };
  }
  // May be called once per gate: a second set_value on the same promise throws std::future_error.
  // One call wakes all the waiting jobs together.
  void open() { promise_.set_value(); }

 private:
  std::promise<void> promise_;
  // Must stay declared below promise_. Members are initialised in declaration order, and this
  // initialiser takes the future from the promise.
  std::shared_future<void> opened_ = promise_.get_future().share();
};

// Gives each test its own directory, database, clock and runtime. The store and the executor are
// shared with the runtime, so a test can inspect leases and run counts from outside while the
// runtime works.
class CouncilRuntimeTest : public ::testing::Test {
 protected:
  CouncilRuntimeTest() {
    runtime::StateStoreOptions options;
    // The store keeps a pointer to the fake clock, so lease and heartbeat times move when a test
    // advances it and not with real time.
    options.clock = &clock_;
    store_ = std::make_shared<PersistentStateStore>(dir_.path() / "state" / "kelvane-state.sqlite3", options);
    executor_ = std::make_shared<WorkerTaskExecutor>(
        &model_,
        [](const contracts::OperatorSettings&, const std::string& name) -> std::optional<contracts::SkillDefinition> {
          // An unknown name yields no skill, which is how the "ghost" task gets its "Skill not
          // available on worker" error. A new test skill has to be added both to this check and to
          // the choice below.
          if (name != "echo" && name != "where") return std::nullopt;
          contracts::SkillDefinition skill;
          skill.name = name;
          if (name == "echo") {
            skill.executor = std::make_shared<EchoExecutor>();
          } else {
            skill.executor = std::make_shared<WhereExecutor>();
          }
          return skill;
        });
    // The default lanes give two for the action service and sixteen for the model service; the
    // backpressure and snapshot tests count on those numbers.
    council_ = std::make_unique<DistributedCouncilRuntime>(store_, default_service_lanes(), 4, executor_);
  }

  // Builds a task for the echo skill. The key decides whether two tasks are the same one to the
  // store, so tests use distinct keys unless they want the cached result; the value makes the
  // output recognisable.
  WorkerTask skill_task(const std::string& key, int value = 1) const {
    WorkerTask task;
    task.service_name = kActionService;
    task.operation = "execute_skill";
    task.idempotency_key = key;
    task.mission_id = "mission-0a1b2c3d4e5f";
    task.step_id = "step_1";
    task.timeout_seconds = 1;  // the remote time limit is at least 5 s
    task.payload = Json{{"skill_name", "echo"}, {"skill_payload", Json{{"value", value}}}, {"context", Json::object()}};
    return task;
  }

  // Registers a worker and sends its first heartbeat, so that it counts as alive. The queue length
  // in the heartbeat sets its place in the order of trial, lowest first, and the ttl is how long
  // the heartbeat stays good on the fake clock.
  void register_worker(const std::string& id, const std::string& url, int ttl = 30, double queue_length = 0) {
    council_->register_remote_worker(WorkerRegistration{id, url, {kActionService}, Json::object(), "process", ttl, {}});
    council_->heartbeat_worker(WorkerHeartbeat{id, "idle", Json{{"queue_length", queue_length}}, std::nullopt});
  }

  // The lease of `key` as another worker sees it.
  runtime::TaskClaim probe(const std::string& key) {
    // A probe is a real claim, not a mere look. kCached means a stored result, kBusy means another
    // worker still holds the lease, and kClaimed means the key was free and now belongs to "probe"
    // for 30 s. After a kClaimed answer a test therefore needs a new key for its next submission.
    return store_->claim_task(key, "probe", kActionService, "execute_skill", "", "", 30);
  }

  // Finds a service by name, so that tests don't depend on its position. Gives null when the
  // snapshot has no such service.
  static Json service_entry(const Json& snapshot, const std::string& service) {
    for (const auto& entry : snapshot["services"]) {
      if (entry["service"] == service) return entry;
    }
    return nullptr;
  }

  // Looks in the snapshot's top-level lane list, which holds lanes that have been used. A lane
  // without work so far gives null here, although it is still listed among the workers of its
  // service.
  static Json lane(const Json& snapshot, const std::string& lane_id) {
    for (const auto& l : snapshot["lanes"]) {
      if (l["lane_id"] == lane_id) return l;
    }
    return nullptr;
  }

  // The order matters on teardown: members are destroyed from the bottom up, so the runtime goes
  // first and the directory last. The store points at clock_ and the executor at model_, and both
  // must outlive their users.
  TempDir dir_;
  FakeClock clock_;
  CannedModel model_;
  std::shared_ptr<PersistentStateStore> store_;
  std::shared_ptr<WorkerTaskExecutor> executor_;
  std::unique_ptr<DistributedCouncilRuntime> council_;
};

TEST_F(CouncilRuntimeTest, LocalTaskCompletesAndItsKeyIsServedFromTheCache) {
  const Json output = council_->submit_task(skill_task("k-local", 7));
  EXPECT_EQ(output, (Json{{"status", "completed"}, {"echo", 7}}));
  // One run so far. The same count after the second submission shows that the answer 7 came from
  // the store, since a second run would have echoed 99.
  EXPECT_EQ(executor_->executions(), 1u);

  const auto claim = probe("k-local");
  EXPECT_EQ(claim.status, runtime::ClaimStatus::kCached);
  EXPECT_EQ(claim.cached_result, output) << "the lease row keeps the output";
  EXPECT_EQ(claim.worker_id, "local-process");

  // Same key, other payload: the stored output comes back, nothing runs.
  EXPECT_EQ(council_->submit_task(skill_task("k-local", 99)), output);
  EXPECT_EQ(executor_->executions(), 1u);
}

// With its lane idle a local task runs on the submitting thread, and the
// lane counts it. A result left for the next claim is stored by that claim
// (the lease reads "running" until then) or by settle_completions.
TEST_F(CouncilRuntimeTest, AnIdleLaneRunsTheTaskHereAndItsResultRidesTheNextClaim) {
  using Write = DistributedCouncilRuntime::CompletionWrite;
  // Uses the "where" skill, whose output names the thread it ran on; comparing that with the
  // test's own thread proves that no lane thread was involved.
  WorkerTask where = skill_task("k-where");
  where.payload["skill_name"] = "where";
  const Json first = council_->submit_task(where, Write::kWithNextClaim);
  EXPECT_EQ(first["thread"], this_thread_text());
  EXPECT_EQ(probe("k-where").status, runtime::ClaimStatus::kBusy) << "stored with the next claim, not yet";

  // This claim stores the first result but leaves its own in the same waiting state. The last
  // result of a series thus has no later claim to carry it, and settle_completions has to write
  // it.
  const Json second = council_->submit_task(skill_task("k-next", 3), Write::kWithNextClaim);
  auto claim = probe("k-where");
  EXPECT_EQ(claim.status, runtime::ClaimStatus::kCached) << "the next claim stored it";
  EXPECT_EQ(claim.cached_result, first);
  EXPECT_EQ(probe("k-next").status, runtime::ClaimStatus::kBusy);
  council_->settle_completions();
  claim = probe("k-next");
  EXPECT_EQ(claim.status, runtime::ClaimStatus::kCached);
  EXPECT_EQ(claim.cached_result, second);

  const Json snapshot = council_->snapshot();
  // The sum is checked because either action lane may have been charged with a task. Two tasks
  // give 2, however they are spread.
  EXPECT_EQ(lane(snapshot, "council:action:0")["processed_jobs"].get<int>() +
                lane(snapshot, "council:action:1")["processed_jobs"].get<int>(),
            2)
      << "the lanes count the tasks run on the caller's thread";
}

TEST_F(CouncilRuntimeTest, KeyLeasedByAnotherWorkerIsRefused) {
  // The lease is taken directly in the store, as a second process would do. The fake clock stands
  // at 1700000000, so a 30 s lease ends at 1700000030.0, the time that the refusal must quote.
  const auto held = store_->claim_task("k-held", "worker-b", kActionService, "execute_skill", "", "", 30);
  ASSERT_EQ(held.status, runtime::ClaimStatus::kClaimed);
  EXPECT_EQ(error_of(council_->submit_task_future(skill_task("k-held"))),
            "Task `k-held` is already leased by `worker-b` until 1700000030.0.");
  EXPECT_EQ(executor_->executions(), 0u);
}

TEST_F(CouncilRuntimeTest, TaskErrorsReachTheCallerAndReleaseTheLease) {
  WorkerTask task = skill_task("k-bad");
  // The bad service name is rejected after the key has been claimed. The fake clock doesn't move
  // before the probe, so kClaimed can't come from an expired lease and must come from a release.
  task.service_name = "council:other";
  EXPECT_EQ(error_of(council_->submit_task_future(task)), "Unsupported worker service: council:other");
  EXPECT_EQ(probe("k-bad").status, runtime::ClaimStatus::kClaimed) << "released at once";

  WorkerTask missing = skill_task("k-missing");
  missing.payload["skill_name"] = "ghost";
  EXPECT_EQ(error_of(council_->submit_task_future(missing)), "Skill not available on worker: ghost");
}

TEST_F(CouncilRuntimeTest, PlainJobsKeepTheirErrorType) {
  EXPECT_EQ(council_->submit(kCriticService, [] { return Json{{"ok", true}}; }), (Json{{"ok", true}}));
  // The exception has to cross from the lane to the caller with its own type, because callers
  // catch by type. A rethrow as a plain Error would fail here.
  EXPECT_THROW(council_->submit(kCriticService, []() -> Json { throw InvalidArgument("bad job"); }), InvalidArgument);
  EXPECT_EQ(executor_->executions(), 0u) << "plain jobs never reach the executor";
}

TEST_F(CouncilRuntimeTest, HeartbeatingRemoteWorkerGetsTheTaskAndItsOutputIsUsed) {
  LoopbackServer server;
  // Kept in a variable because the scripted answer must carry this task's id, and because the
  // request body is later compared with this very task.
  const WorkerTask task = skill_task("k-remote");
  WorkerTaskResult answer;
  answer.task_id = task.task_id;
  answer.service_name = task.service_name;
  answer.operation = task.operation;
  answer.status = "completed";
  answer.output = Json{{"status", "completed"}, {"from", "remote"}};
  server.route("POST", "/api/worker/execute", ScriptedReply::json(answer.to_json().dump()));
  register_worker("remote-1", server.base_url() + "/");

  EXPECT_EQ(council_->submit_task(task), answer.output);
  EXPECT_EQ(executor_->executions(), 0u);
  // Stops the test here if no request came in, since last_request below needs one.
  ASSERT_EQ(server.request_count(), 1u);
  const auto request = server.last_request();
  EXPECT_EQ(request.path, "/api/worker/execute") << "trailing slash of the endpoint dropped";
  EXPECT_EQ(json::parse(request.body, "request"), task.to_json());
  EXPECT_EQ(request.header("Content-Type"), "application/json");

  const auto claim = probe("k-remote");
  EXPECT_EQ(claim.status, runtime::ClaimStatus::kCached);
  // The lease is recorded under the remote worker's id, not "local-process". With the executor
  // count at 0, this shows that the remote output was stored and that no local run took place.
  EXPECT_EQ(claim.worker_id, "remote-1");
  EXPECT_EQ(claim.cached_result, answer.output);

  // A task that may not leave the process never goes to the worker.
  WorkerTask local_only = skill_task("k-local-only", 3);
  local_only.remote_allowed = false;
  EXPECT_EQ(council_->submit_task(local_only)["echo"], 3);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(CouncilRuntimeTest, WorkerAnswering500IsSkippedAndTheTaskRunsLocally) {
  LoopbackServer server;
  server.route("POST", "/api/worker/execute", ScriptedReply::json(R"({"error":"worker exploded"})", 500));
  register_worker("remote-500", server.base_url());

  // A failing worker costs one request and no error for the caller: the task is not sent there
  // again but runs locally, and the finished lease names the local process.
  EXPECT_EQ(council_->submit_task(skill_task("k-500", 5))["echo"], 5);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(executor_->executions(), 1u);
  EXPECT_EQ(probe("k-500").worker_id, "local-process");
}

TEST_F(CouncilRuntimeTest, StaleWorkerIsNeverTriedButShowsAsFailed) {
  LoopbackServer server;
  server.route("POST", "/api/worker/execute", ScriptedReply::json("{}"));
  register_worker("remote-stale", server.base_url(), /*ttl=*/5);
  // One second past the 5 s ttl, so the only heartbeat is out of date. The server would have
  // answered, so a request count of 0 shows that the worker was passed over before any connection.
  clock_.advance(6);

  EXPECT_EQ(council_->submit_task(skill_task("k-stale", 2))["echo"], 2);
  EXPECT_EQ(server.request_count(), 0u);

  const Json action = service_entry(council_->snapshot(), kActionService);
  ASSERT_EQ(action["workers"].size(), 3u) << "two local lanes, then the remote worker";
  // The local lanes come first, so the remote worker stands at index 2. The size check above has
  // to hold before this index is used.
  const Json remote = action["workers"][2];
  EXPECT_EQ(remote["worker_id"], "remote-stale");
  EXPECT_EQ(remote["location"], server.base_url());
  EXPECT_EQ(remote["status"], "failed");
  // One failed worker is enough to mark its service failed, even though the local lanes just
  // completed a task. Other services are not affected, as the critic entry shows.
  EXPECT_EQ(action["status"], "failed");
  EXPECT_EQ(service_entry(council_->snapshot(), kCriticService)["status"], "idle");
}

TEST_F(CouncilRuntimeTest, GarbageWrongShapedAndHangingWorkersFallThroughWithinTheLimit) {
  LoopbackServer garbage, wrong_shape, hanging;
  garbage.route("POST", "/api/worker/execute", ScriptedReply{200, {}, "<html>not json"});
  // Valid JSON whose output even says "completed", but without the task id, service and operation
  // of a full result. It must not be taken for the task's output, or the echo of 4 below would be
  // missing.
  wrong_shape.route("POST", "/api/worker/execute", ScriptedReply::json(R"({"output":{"status":"completed"}})"));
  hanging.route("POST", "/api/worker/execute", ScriptedReply{.delay = std::chrono::seconds(60)});
  // Tried in order of their queue length.
  register_worker("w-garbage", garbage.base_url(), 30, 0);
  register_worker("w-shape", wrong_shape.base_url(), 30, 1);
  register_worker("w-hang", hanging.base_url(), 30, 2);

  // Measured on the real clock, because the wait for a hanging server takes real time and the fake
  // clock stands still. The task asks for 1 s and gets 5 s, so 4.5 s leaves room for timer error.
  // Under 9 s means that no second 5 s wait was spent on another worker.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(council_->submit_task(skill_task("k-bad-workers", 4))["echo"], 4);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(seconds, 4.5) << "the hanging worker gets the 5 s floor";
  EXPECT_LT(seconds, 9.0);
  EXPECT_EQ(garbage.request_count(), 1u);
  EXPECT_EQ(wrong_shape.request_count(), 1u);
  EXPECT_EQ(hanging.request_count(), 1u);
  EXPECT_EQ(executor_->executions(), 1u);
  EXPECT_EQ(probe("k-bad-workers").worker_id, "local-process");
}

TEST_F(CouncilRuntimeTest, BackpressureRefusesWhenEveryActionLaneHoldsFive) {
  Gate gate;
  std::vector<std::future<Json>> held;
  // Ten blocked jobs spread over two lanes give five each, because a new job goes to the shorter
  // queue. With the gate closed the counts can't fall before the snapshot is taken.
  for (int i = 0; i < 10; ++i) held.push_back(council_->submit_future(kActionService, gate.job(i)));
  const Json busy = council_->snapshot();
  EXPECT_EQ(lane(busy, "council:action:0")["queue_length"], 5);
  EXPECT_EQ(lane(busy, "council:action:1")["queue_length"], 5);
  EXPECT_EQ(service_entry(busy, kActionService)["status"], "overloaded");

  const std::string refusal =
      "Worker service `council:action` is under backpressure; every local lane is above queue threshold.";
  EXPECT_EQ(error_of(council_->submit_task_future(skill_task("k-pressure"))), refusal);
  // The refusal comes after the claim, so the lease has to be given back. This probe now holds
  // "k-pressure" itself, which is why the typed check below submits under another key.
  EXPECT_EQ(probe("k-pressure").status, runtime::ClaimStatus::kClaimed) << "the refused task's lease was released";
  EXPECT_EQ(error_of(council_->submit_future(kActionService, [] { return Json(0); })), refusal);
  // The refusal keeps its own type through the future, so callers decide by type.
  EXPECT_THROW(council_->submit_task(skill_task("k-pressure-typed")), BackpressureError);
  // Pressure is counted per service: research has its own lanes and still accepts work, although
  // the action lanes are blocked.
  EXPECT_EQ(council_->submit(kResearchService, [] { return Json("other service"); }), "other service");

  // Must come before the futures are read. The held jobs wait for the gate, so a get() placed
  // above this line would block forever.
  gate.open();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(held[i].get(), i);
  EXPECT_EQ(executor_->executions(), 0u);
}

TEST_F(CouncilRuntimeTest, FourJobsOnOneLaneStillAcceptsThere) {
  Gate gate;
  std::vector<std::future<Json>> held;
  // Nine jobs leave the lanes at five and four. The tenth place is still free, so the next task is
  // accepted where the test above saw a refusal.
  for (int i = 0; i < 9; ++i) held.push_back(council_->submit_future(kActionService, gate.job(i)));
  // The future form is needed here: the task queues behind gated jobs, and a blocking submit_task
  // would keep this thread from ever opening the gate.
  auto accepted = council_->submit_task_future(skill_task("k-fits", 8));
  const Json queued = council_->snapshot();
  EXPECT_EQ(lane(queued, "council:action:0")["queue_length"], 5);
  EXPECT_EQ(lane(queued, "council:action:1")["queue_length"], 5) << "the task joined the lane that held four";

  gate.open();
  EXPECT_EQ(accepted.get()["echo"], 8);
  for (auto& f : held) f.get();
  // Ten jobs over two lanes make five for this one. The count is read as soon as the futures are
  // ready, so a lane has to count a job before it hands out the result.
  EXPECT_EQ(lane(council_->snapshot(), "council:action:1")["processed_jobs"], 5);
}

TEST_F(CouncilRuntimeTest, SnapshotListsServicesLanesAndWorkers) {
  // One task is enough to bring a single lane into being, so the snapshot below can show a used
  // lane beside unused ones.
  council_->submit_task(skill_task("k-snap"));
  const Json snap = council_->snapshot();
  ASSERT_EQ(snap["services"].size(), 4u);
  EXPECT_EQ(snap["services"][0]["service"], "council:action");
  EXPECT_EQ(snap["services"][1]["service"], "council:model");
  EXPECT_EQ(snap["services"][1]["workers"].size(), 16u) << "its own lanes";
  EXPECT_EQ(snap["services"][2]["service"], "council:research");
  EXPECT_EQ(snap["services"][3]["service"], "council:critic");
  EXPECT_EQ(snap["registered_workers"], Json::array());
  ASSERT_EQ(snap["lanes"].size(), 1u) << "lanes exist once used";

  const Json action = snap["services"][0];
  EXPECT_EQ(action["status"], "idle");
  const Json used = action["workers"][0];
  EXPECT_EQ(used["worker_id"], "local::council:action:0");
  EXPECT_EQ(used["location"], "local");
  EXPECT_EQ(used["process_mode"], "in_process");
  EXPECT_EQ(used["processed_jobs"], 1);
  EXPECT_GT(used["mem_usage_mb"].get<double>(), 0.0);
  // Lanes that have run nothing must stay out of the average. With one used lane the service
  // average equals that lane's own; counting the idle lane as zero would halve it.
  EXPECT_EQ(action["avg_processing_ms"], used["avg_processing_ms"]) << "only lanes that ran count";
  const Json unused = action["workers"][1];
  EXPECT_EQ(unused["lane_id"], "council:action:1");
  EXPECT_EQ(unused["processed_jobs"], 0);
  EXPECT_EQ(unused["last_error"], "");

  // A lane whose last job failed marks its service failed.
  EXPECT_THROW(council_->submit(kCriticService, []() -> Json { throw Error("critic broke"); }), Error);
  // The error text stays with the lane that ran the job and lifts the status of the whole service
  // to failed.
  const Json critic = service_entry(council_->snapshot(), kCriticService);
  EXPECT_EQ(critic["status"], "failed");
  EXPECT_EQ(critic["workers"][0]["last_error"], "critic broke");
}

// Linux keeps at most 15 characters of a thread name, so the expected name is cut the same way
// before it is compared. Each entry under /proc/self/task is one thread of this process, and its
// comm file holds the name.
TEST_F(CouncilRuntimeTest, RuntimeThreadIsNamed) {
  bool found = false;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    found = found || name == std::string(kCouncilThreadName).substr(0, 15);
  }
  EXPECT_TRUE(found);
}

TEST_F(CouncilRuntimeTest, CloseDrainsQueuedJobsAndLaterSubmitsFailFast) {
  Gate gate;
  std::vector<std::future<Json>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(council_->submit_future(kCriticService, gate.job(i)));
  // close waits for the queued jobs, which wait for the gate, so it needs a thread of its own. The
  // short sleep gives it time to begin while the three jobs are still blocked; the gate is opened
  // after that.
  std::thread closer([&] { council_->close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gate.open();
  closer.join();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(queued[i].get(), i) << "jobs queued before close still run";
  EXPECT_TRUE(council_->closed());

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(council_->submit_task_future(skill_task("k-after"))), kRuntimeClosedMessage);
  EXPECT_EQ(error_of(council_->submit_future(kActionService, [] { return Json(1); })), kRuntimeClosedMessage);
  // A closed runtime makes submit_task throw in the caller's thread. The try block is used instead
  // of EXPECT_THROW so that the message can be compared too.
  try {
    council_->submit_task(skill_task("k-after-2"));
    ADD_FAILURE() << "submit_task after close";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), kRuntimeClosedMessage);
  }
  EXPECT_EQ(probe("k-after").status, runtime::ClaimStatus::kClaimed) << "a refused submit never takes a lease";
  council_->close();  // idempotent
  const Json snap = council_->snapshot();
  // The lanes are gone after close, but a snapshot still works and lists the four services.
  EXPECT_EQ(snap["lanes"], Json::array());
  EXPECT_EQ(snap["services"].size(), 4u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(council_->database_path(), store_->path());
}

TEST_F(CouncilRuntimeTest, CloseAbandonsRemoteRequestsInFlight) {
  LoopbackServer hanging;
  hanging.route("POST", "/api/worker/execute", ScriptedReply{.delay = std::chrono::seconds(60)});
  register_worker("w-hang", hanging.base_url());
  WorkerTask task = skill_task("k-inflight");
  // Long enough that the request's own time limit can't end it during the test. The server delays
  // for 60 s as well, so an early answer can come from close alone.
  task.timeout_seconds = 60;
  auto pending = council_->submit_task_future(task);
  // Polls for up to 200 times 10 ms, about 2 s, until the request has arrived. Closing earlier
  // could hit the task before it was sent, and the test would then check something else.
  for (int i = 0; i < 200 && hanging.request_count() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(hanging.request_count(), 1u);

  const auto started = std::chrono::steady_clock::now();
  council_->close();
  EXPECT_EQ(error_of(std::move(pending)), kRuntimeClosedMessage) << "the waiting caller is answered";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(probe("k-inflight").status, runtime::ClaimStatus::kClaimed) << "its lease was released";
  // An abandoned remote request is not retried in a local lane: the caller gets the closed
  // message, and the executor has run nothing.
  EXPECT_EQ(executor_->executions(), 0u);
}

}  // namespace
}  // namespace kelvane::mission
