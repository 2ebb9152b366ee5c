/*
 * Pins the JSON forms used between a dispatcher and its workers: tasks, results, registrations,
 * heartbeats, settings and agent reviews. The key lists are compared in order, and objects are
 * sent through to_json and from_json and compared again, so a renamed, moved or dropped field
 * fails here. Other cases leave out fields or give them the wrong type and expect InvalidArgument.
 * Missing optional fields must instead come back with their defaults.
 */
#include "mission/worker_protocol.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/errors.h"
#include "support/test_env.h"

namespace kelvane::mission {
namespace {

namespace fs = std::filesystem;

// Keeps iteration order, so comparing the result checks the order of keys as well as their names.
// The expected lists are not alphabetical (task_id comes before service_name), so Json has to keep
// insertion order.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Empty text is refused, since find_first_not_of alone would also accept an id that is nothing but
// its prefix.
bool all_lower_hex(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(WorkerTask, DefaultsAndJsonFormRoundTrip) {
  WorkerTask task;
  task.service_name = kActionService;
  task.operation = "dispatch_notes";
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. It
  // is fatal because substr(5) below would throw on a shorter text.
  ASSERT_EQ(task.task_id.rfind("task-", 0), 0u);
  // Five characters for "task-" and twelve hex digits make 17; the idempotency key has 5 + 32 =
  // 37.
  EXPECT_EQ(task.task_id.size(), 5u + 12u);
  EXPECT_TRUE(all_lower_hex(task.task_id.substr(5)));
  ASSERT_EQ(task.idempotency_key.rfind("idem-", 0), 0u);
  EXPECT_EQ(task.idempotency_key.size(), 5u + 32u);
  EXPECT_TRUE(all_lower_hex(task.idempotency_key.substr(5)));
  // Two tasks built separately must not share a key, even when nothing else differs.
  EXPECT_NE(WorkerTask().idempotency_key, task.idempotency_key);
  EXPECT_TRUE(task.created_at.ends_with("+00:00")) << task.created_at;

  const Json j = task.to_json();
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"task_id", "service_name", "operation", "payload", "idempotency_key",
                                                  "mission_id", "step_id", "remote_allowed", "lease_ttl_seconds",
                                                  "timeout_seconds", "created_at"}));
  EXPECT_EQ(j["payload"], Json::object());
  EXPECT_EQ(j["remote_allowed"], true);
  EXPECT_EQ(j["lease_ttl_seconds"], 30);
  EXPECT_EQ(j["timeout_seconds"], 60);
  // Ids and created_at are part of the comparison, so from_json must read them back and not
  // generate new ones.
  EXPECT_EQ(WorkerTask::from_json(j).to_json(), j);
}

TEST(WorkerTask, FromJsonRequiresServiceAndOperationAndFillsDefaults) {
  // The two names are the only required fields; the rest, a new task id included, is filled in.
  const WorkerTask t = WorkerTask::from_json(Json{{"service_name", "council:critic"}, {"operation", "review_step"}});
  EXPECT_EQ(t.service_name, "council:critic");
  EXPECT_EQ(t.payload, Json::object());
  EXPECT_EQ(t.lease_ttl_seconds, 30);
  EXPECT_TRUE(t.remote_allowed);
  EXPECT_EQ(t.task_id.rfind("task-", 0), 0u);

  // In turn: no service name, no operation, a payload that is text, and a top level that is an
  // array. A missing payload becomes an empty object, but one of the wrong type is not converted.
  EXPECT_THROW(WorkerTask::from_json(Json{{"operation", "x"}}), InvalidArgument);
  EXPECT_THROW(WorkerTask::from_json(Json{{"service_name", "council:action"}}), InvalidArgument);
  EXPECT_THROW(WorkerTask::from_json(Json{{"service_name", "a"}, {"operation", "b"}, {"payload", "text"}}),
               InvalidArgument);
  EXPECT_THROW(WorkerTask::from_json(Json::array()), InvalidArgument);
}

TEST(WorkerTaskResult, JsonFormAndShapeChecks) {
  WorkerTaskResult r;
  r.task_id = "task-1";
  r.service_name = kActionService;
  r.operation = "execute_skill";
  r.status = "completed";
  r.output = Json{{"status", "completed"}};
  const Json j = r.to_json();
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"task_id", "service_name", "operation", "status", "output", "error",
                                                  "worker_id", "ticket_id", "cached", "metrics", "created_at"}));
  EXPECT_EQ(WorkerTaskResult::from_json(j).to_json(), j);
  // These four fields are the least a result can have. A missing output stays null, unlike a
  // missing task payload, which becomes an empty object.
  const WorkerTaskResult minimal = WorkerTaskResult::from_json(
      Json{{"task_id", "t"}, {"service_name", "s"}, {"operation", "o"}, {"status", "completed"}});
  EXPECT_TRUE(minimal.output.is_null());
  EXPECT_FALSE(minimal.cached);

  // What a remote worker may answer that is not a result.
  for (const Json& bad : {Json{{"output", 1}}, Json::array({1, 2}), Json("completed"),
                          Json{{"task_id", 5}, {"service_name", "s"}, {"operation", "o"}, {"status", "x"}}}) {
    // The last case has all four required fields but a number as task_id, so presence alone is not
    // enough and the type is checked too.
    EXPECT_THROW(WorkerTaskResult::from_json(bad), InvalidArgument) << bad.dump();
  }
}

TEST(WorkerRegistrationAndHeartbeat, JsonForms) {
  const WorkerRegistration reg = WorkerRegistration::from_json(
      Json{{"worker_id", "w1"}, {"endpoint_url", "http://127.0.0.1:9/"}, {"services", {"council:action"}}});
  EXPECT_EQ(reg.process_mode, "process");
  EXPECT_EQ(reg.lease_ttl_seconds, 30);
  EXPECT_EQ(keys_of(reg.to_json()), (std::vector<std::string>{"worker_id", "endpoint_url", "services", "capabilities",
                                                              "process_mode", "lease_ttl_seconds", "metadata"}));
  // The services list has no default: a registration without it is refused, while capabilities,
  // process_mode, the lease and metadata may be left out.
  EXPECT_THROW(WorkerRegistration::from_json(Json{{"worker_id", "w1"}, {"endpoint_url", "http://x"}}), InvalidArgument);

  // An absent lease stays unset here instead of turning into 30 as it does for a registration, and
  // it is written out as null. That keeps "not given" apart from a real number such as the 9
  // below.
  const WorkerHeartbeat hb = WorkerHeartbeat::from_json(Json{{"worker_id", "w1"}, {"status", "busy"}});
  EXPECT_FALSE(hb.lease_ttl_seconds.has_value());
  EXPECT_EQ(
      hb.to_json(),
      (Json{{"worker_id", "w1"}, {"status", "busy"}, {"metrics", Json::object()}, {"lease_ttl_seconds", nullptr}}));
  EXPECT_EQ(WorkerHeartbeat::from_json(Json{{"worker_id", "w"}, {"status", "idle"}, {"lease_ttl_seconds", 9}})
                .lease_ttl_seconds,
            9);
}

TEST(SerialisedSettings, ExactKeysAndRoundTrip) {
  testing::TempDir dir;
  contracts::OperatorSettings settings;
  settings.workspace_root = dir.path();
  // The values set here differ from the defaults (7 against 30 for the shell timeout, for
  // example), so a field lost on the way would show up as its default.
  settings.enable_memory = true;
  settings.shell_timeout_seconds = 7;
  settings.browser_headless = false;
  settings.artifact_dir_name = ".art";
  settings.max_plan_steps = 2;  // not serialised
  const Json j = serialize_settings(settings);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"workspace_root", "enable_memory", "shell_timeout_seconds",
                                                  "shell_max_output_chars", "prompt_injection_max_chars",
                                                  "browser_timeout_seconds", "browser_snapshot_limit",
                                                  "browser_text_limit", "browser_headless", "artifact_dir_name"}));
  const auto back = settings_from_json(j);
  EXPECT_EQ(back.workspace_root, fs::weakly_canonical(dir.path()));
  EXPECT_TRUE(back.enable_memory);
  EXPECT_EQ(back.shell_timeout_seconds, 7);
  EXPECT_FALSE(back.browser_headless);
  EXPECT_EQ(back.artifact_dir_name, ".art");
  // The 2 set above never enters the JSON, so reading back gives 5.
  EXPECT_EQ(back.max_plan_steps, 5) << "fields outside the form keep their defaults";
}

TEST(SerialisedSettings, EmptyMappingReadsBackDefaults) {
  const auto s = settings_from_json(Json::object());
  EXPECT_EQ(s.workspace_root, contracts::OperatorSettings::resolved_current_directory());
  EXPECT_FALSE(s.enable_memory) << "memory is off on the worker side unless asked";
  EXPECT_EQ(s.shell_timeout_seconds, 30);
  EXPECT_EQ(s.shell_max_output_chars, 12000);
  EXPECT_EQ(s.prompt_injection_max_chars, 6000);
  EXPECT_EQ(s.browser_timeout_seconds, 20);
  EXPECT_EQ(s.browser_snapshot_limit, 18);
  EXPECT_EQ(s.browser_text_limit, 24);
  EXPECT_TRUE(s.browser_headless);
  EXPECT_EQ(s.artifact_dir_name, ".kelvane_artifacts");
  // This field is not among the ten serialised keys either, so it can only come from the defaults.
  EXPECT_EQ(s.worker_lease_ttl_seconds, 30);
}

TEST(SerialisedSettings, RelativeWorkspaceIsMadeAbsoluteAndBadValuesAreRejected) {
  // The path is joined to the current directory and its dot removed, giving "some/sub" below it;
  // the test creates neither directory.
  const auto s = settings_from_json(Json{{"workspace_root", "some/./sub"}});
  EXPECT_TRUE(s.workspace_root.is_absolute());
  EXPECT_EQ(s.workspace_root, contracts::OperatorSettings::resolved_current_directory() / "some" / "sub");
  EXPECT_THROW(settings_from_json(Json{{"shell_timeout_seconds", "thirty"}}), InvalidArgument);
  EXPECT_THROW(settings_from_json(Json::array()), InvalidArgument);
}

TEST(DecodeAgentReview, MappingsOnly) {
  const contracts::AgentReview review{"critic", contracts::CompletionState::PARTIALLY_FINISHED, {"n1"}, 0.5};
  EXPECT_EQ(decode_agent_review(review.to_json()), review);
  // A review that is already decoded passes through unchanged.
  EXPECT_EQ(decode_agent_review(review), review);
  for (const Json& bad : {Json::array(), Json("critic"), Json(nullptr), Json(3)}) {
    // Values that are not mappings raise a plain Error, while a mapping with an unknown status
    // raises InvalidArgument. The handler for InvalidArgument comes before the one for Error so
    // that the two can be told apart.
    try {
      decode_agent_review(bad);
      ADD_FAILURE() << "accepted " << bad.dump();
    } catch (const InvalidArgument&) {
      ADD_FAILURE() << "wrong type for " << bad.dump();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Agent review payload must be a dict.") << bad.dump();
    }
  }
  EXPECT_THROW(decode_agent_review(Json{{"agent", "critic"}, {"status", "bogus"}}), InvalidArgument);
}

}  // namespace
}  // namespace kelvane::mission
