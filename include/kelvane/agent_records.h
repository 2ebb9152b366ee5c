// The records a message gateway exchanges with the agent runtime: one
// incoming message (GatewayEnvelope), its answer (AgentReply), and what a
// heartbeat task reported (HeartbeatReport). Plain values.
//
// They carry JSON where the data is the gateway's own (metadata) or is the
// audit log's wire form (plan, step results, artifacts, a heartbeat task's
// details): the gateway passes it on, and its shape grows with the system.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvane {

// One incoming message.
struct GatewayEnvelope {
  std::string type = "message";        // "message" or "ping"; both are handled alike
  std::string request_id;              // default: 32 random lowercase hex digits
  std::string session_id;              // the conversation; default: 32 random lowercase hex digits
  std::string user_id = "local-user";  // sender
  std::string channel = "webchat";
  std::optional<std::string> lane;  // explicit lane name
  std::string content;              // the user's message (the request)
  bool confirmed = false;           // the user confirmed risky actions
  bool dry_run = false;             // force a dry run
  nlohmann::ordered_json metadata =
      nlohmann::ordered_json::object();  // the gateway's own data, kept with the user's transcript event
  std::string created_at;                // ISO 8601 UTC; default: now

  // An envelope with fresh ids and the current time.
  GatewayEnvelope();

  // The lane the envelope runs on: `lane` trimmed when that leaves text;
  // otherwise the session id, else the user id, else "default".
  std::string normalized_lane() const;

  nlohmann::ordered_json to_json() const;
  // Missing keys take their defaults; unknown keys are ignored. Throws
  // kelvane::InvalidArgument when `value` is no object, a key has the wrong JSON
  // type, or `type` is neither "message" nor "ping".
  static GatewayEnvelope from_json(const nlohmann::ordered_json& value);
};

// The answer to one envelope.
struct AgentReply {
  std::string request_id;
  std::string session_id;
  std::string lane;
  std::string channel;
  std::string status = "completed";  // "failed" when validation_status is "failed", else "completed"
  std::string objective;
  std::string answer;  // the composed operator answer
  std::string validation_status;
  std::string best_next_action;
  std::vector<std::string> approach_taken;
  nlohmann::ordered_json plan = nlohmann::ordered_json::object();
  nlohmann::ordered_json step_results = nlohmann::ordered_json::array();
  nlohmann::ordered_json artifacts = nlohmann::ordered_json::object();  // the result's artifacts plus runtime_episode
  std::vector<std::string> memory_sources;
  std::string memory_excerpt;       // the first 2200 characters of the memory context
  std::int64_t evidence_count = 0;  // evidence lines over all step results
  double processing_ms = 0.0;       // handling time, 2 decimals
  std::string created_at;

  nlohmann::ordered_json to_json() const;
};

// What one heartbeat task reported.
struct HeartbeatReport {
  std::string task_name;
  std::string status = "completed";                                   // "completed", "failed" or "skipped"
  double duration_ms = 0.0;                                           // run time, 2 decimals
  nlohmann::ordered_json details = nlohmann::ordered_json::object();  // the task's mapping, or {error: message}
  std::string started_at;  // ISO 8601 UTC time the report was made (the run's end)

  // task_name, status, duration_ms, details, started_at.
  nlohmann::ordered_json to_json() const;
};

// Called once per envelope with its reply, or with the error that failed it
// (the reply is then empty), on one of the agent runtime's threads. Calls
// for one conversation come in order, never at once. What the callback
// throws is dropped.
using ReplyCallback = std::function<void(std::exception_ptr error, std::optional<AgentReply> reply)>;

}  // namespace kelvane
