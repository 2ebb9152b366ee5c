// The council's wire records: the task a council service runs, its result,
// and the registration and heartbeat of a remote worker host. Their JSON
// forms are the request and response bodies of remote workers and what the
// lease table stores; keys come in the order the fields are declared. Text
// times are ISO 8601 UTC with "+00:00".
//
// Also here: the serialised operator settings a skill-execution task
// carries, and the decoding of agent reviews that come back from tasks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/clock_ids.h"
#include "common/json.h"
#include "contracts/brain_contracts.h"
#include "contracts/operator_settings.h"

namespace kelvane::mission {

// The council services. Skill runs that wait on a language model go to
// "council:model", so a slow model never holds a lane that commands,
// browsers and publishers ("council:action") need.
inline constexpr const char* kActionService = "council:action";
inline constexpr const char* kModelService = "council:model";
inline constexpr const char* kResearchService = "council:research";
inline constexpr const char* kCriticService = "council:critic";

// "task-" followed by 12 random lowercase hex digits.
std::string new_task_id();
// "idem-" followed by 32 random lowercase hex digits.
std::string new_idempotency_key();

struct WorkerTask {
  std::string task_id = new_task_id();                  // identity of this task object
  std::string service_name;                             // required: one of the council services
  std::string operation;                                // required: operation within the service
  Json payload = Json::object();                        // operation arguments
  std::string idempotency_key = new_idempotency_key();  // lease and cache key
  std::string mission_id;                               // mission of the task
  std::string step_id;                                  // step of the task ("mission" for the mission review)
  bool remote_allowed = true;                           // may be sent to a remote worker
  int lease_ttl_seconds = 30;                           // length of the lease taken for it
  int timeout_seconds = 60;                             // total time limit of a remote request (at least 5 is used)
  std::string created_at = iso_utc_now();               // creation time

  Json to_json() const;
  // Throws InvalidArgument naming the field for a missing `service_name` or
  // `operation` or a field of the wrong type; absent optional fields take
  // their defaults (fresh ids and time).
  static WorkerTask from_json(const Json& value);
};

struct WorkerTaskResult {
  std::string task_id;                     // required: the task's task_id
  std::string service_name;                // required
  std::string operation;                   // required
  std::string status;                      // required: "completed" from the executor
  Json output;                             // the operation's output (null by default)
  std::string error;                       // error text
  std::string worker_id;                   // worker that ran it
  std::string ticket_id;                   // lease ticket
  bool cached = false;                     // answered from the lease cache
  Json metrics = Json::object();           // worker figures
  std::string created_at = iso_utc_now();  // creation time

  Json to_json() const;
  // Throws InvalidArgument naming the field for a missing required field or
  // one of the wrong type.
  static WorkerTaskResult from_json(const Json& value);
};

struct WorkerRegistration {
  std::string worker_id;              // required
  std::string endpoint_url;           // required: base address of the worker's HTTP endpoint
  std::vector<std::string> services;  // required: service names it serves
  Json capabilities = Json::object();
  std::string process_mode = "process";
  int lease_ttl_seconds = 30;  // seconds after the last sign of life at which it is stale
  Json metadata = Json::object();

  Json to_json() const;
  static WorkerRegistration from_json(const Json& value);
};

struct WorkerHeartbeat {
  std::string worker_id;                 // required
  std::string status;                    // required
  Json metrics = Json::object();         // queued_jobs, active_jobs, queue_length, processed_jobs,
                                         // avg_processing_ms, last_duration_ms, mem_usage_mb, last_error
  std::optional<int> lease_ttl_seconds;  // replaces the registered one when given

  Json to_json() const;
  static WorkerHeartbeat from_json(const Json& value);
};

// The `settings` member of a skill-execution task's context: exactly
// workspace_root, enable_memory, shell_timeout_seconds,
// shell_max_output_chars, prompt_injection_max_chars,
// browser_timeout_seconds, browser_snapshot_limit, browser_text_limit,
// browser_headless and artifact_dir_name, in that order.
Json serialize_settings(const contracts::OperatorSettings& settings);

// Reads serialised settings back. A missing entry takes: workspace_root the
// current directory (made absolute and resolved either way), enable_memory
// false, 30, 12000, 6000, 20, 18, 24, browser_headless true,
// artifact_dir_name ".kelvane_artifacts"; every other field keeps the
// OperatorSettings default. Throws InvalidArgument for a value that is not a
// mapping or an entry of the wrong type.
contracts::OperatorSettings settings_from_json(const Json& value);

// A mapping read as an AgentReview's JSON form. Throws Error "Agent review
// payload must be a dict." for anything that is not a mapping, and
// InvalidArgument for a mapping that is not a review.
contracts::AgentReview decode_agent_review(const Json& value);
// A review is returned unchanged.
inline contracts::AgentReview decode_agent_review(const contracts::AgentReview& review) { return review; }

}  // namespace kelvane::mission
