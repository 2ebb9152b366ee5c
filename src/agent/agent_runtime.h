// KelvaneAgentRuntime: the entry point for message gateways (chat-channel
// front ends that hand over one user message at a time). For each
// GatewayEnvelope it builds a memory context from the Markdown memory, runs
// the full operator pipeline on a worker thread, records the exchange in the
// Markdown memory and answers with an AgentReply. Messages of one
// conversation are answered strictly in order on a lane of their own;
// different conversations run concurrently. The runtime also holds the
// council cluster of its workspace (from the process's registry) and runs two heartbeat tasks:
// model discovery and the daily memory summary.
//
// The runtime owns its event loop (thread "kelvane-agent": lanes
// and heartbeat) and a pool of worker threads, one per message in flight:
// a worker builds the message's context, runs the operator, records the
// exchange and hands over the reply.
//
// Thread-safety: every member function may be called from any thread except
// that the blocking ones (start, stop, run_heartbeat_once, snapshot and the
// future-returning handle_envelope's future) must not be waited on from a
// reply callback, which runs on one of the runtime's threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock_ids.h"
#include "common/json.h"
#include "contracts/brain_contracts.h"
#include "memory/episode_index.h"
#include "runtime/heartbeat.h"

namespace kelvane::agent {

using runtime::HeartbeatReport;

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
  Json metadata = Json::object();   // the gateway's own data, kept with the user's transcript event
  std::string created_at;           // ISO 8601 UTC; default: now

  // An envelope with fresh ids and the current time.
  GatewayEnvelope();

  // The lane the envelope runs on: `lane` trimmed when that leaves text;
  // otherwise the session id, else the user id, else "default".
  std::string normalized_lane() const;

  Json to_json() const;
  // Missing keys take their defaults; unknown keys are ignored. Throws
  // InvalidArgument when `value` is no object, a key has the wrong JSON
  // type, or `type` is neither "message" nor "ping".
  static GatewayEnvelope from_json(const Json& value);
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
  Json plan = Json::object();
  Json step_results = Json::array();
  Json artifacts = Json::object();  // the result's artifacts plus runtime_episode
  std::vector<std::string> memory_sources;
  std::string memory_excerpt;       // the first 2200 characters of the memory context
  std::int64_t evidence_count = 0;  // evidence lines over all step results
  double processing_ms = 0.0;       // handling time, 2 decimals
  std::string created_at;

  Json to_json() const;
};

// What one operator run gives back: the result and its composed answer.
struct OperatorRun {
  contracts::OperatorResult result;
  std::string answer;
};

// Runs the operator pipeline for one message: (request, confirmed, dry_run,
// memory context) -> the run. Called on a worker thread; may throw.
using OperatorRunner =
    std::function<OperatorRun(const std::string& request, bool confirmed, bool dry_run, const std::string& context)>;

// Runs model discovery on a worker thread and returns its report
// ({discovered, attached, providers, ...}). May throw.
using DiscoveryRunner = std::function<Json()>;

struct AgentRuntimeSettings {
  std::filesystem::path workspace_root;  // default: the current directory, absolute
  std::filesystem::path runtime_root;    // default: ~/.kelvane/runtime
  std::size_t recent_transcript_limit = 8;
  std::size_t relevant_note_limit = 4;
  bool enable_heartbeat = true;
  std::int64_t discovery_interval_seconds = 86400;
  std::int64_t memory_summary_interval_seconds = 21600;
  // Byte budget of the Markdown memory's caches, in MiB (1 at least).
  std::size_t agent_memory_cache_mb = 64;
  // Whose episodes and transcript lines a message's context draws on.
  memory::MemoryScope agent_memory_scope = memory::MemoryScope::kUser;
  // The longest input line a line-reading gateway (`kelvane agent`) takes.
  std::size_t agent_max_line_bytes = std::size_t{1} << 20;
  // A conversation's lane is let go after this long without a message.
  std::int64_t idle_lane_seconds = 600;

  // Seams for embedding programs, tests and benchmarks.
  OperatorRunner run_operator;    // empty: a new KelvaneOperator per message
  DiscoveryRunner run_discovery;  // empty: a new memory-less model session's discover_models
  const Clock* clock = &SystemClock::instance();
  double heartbeat_poll_seconds = 5.0;
  std::size_t worker_threads = 0;  // operator runs at once; 0: max(4, hardware threads, council model lanes)

  // Defaults with the current directory and the home folder filled in.
  AgentRuntimeSettings();
};

// Called once with the reply, or with the error that failed the message
// (the reply is then empty), on one of the runtime's threads: the worker
// that handled the message, or the loop when it never reached one. Calls
// for one lane come one after another in order, never at once; calls for
// different lanes may overlap. What the callback throws is dropped.
using ReplyCallback = std::function<void(std::exception_ptr error, std::optional<AgentReply> reply)>;

class KelvaneAgentRuntime {
 public:
  // Builds the Markdown memory over runtime_root, the lanes, the heartbeat
  // and the workspace's state store, and starts the runtime's loop. Nothing
  // runs until start or the first message. Throws Error when the memory
  // folders or the state database cannot be made.
  explicit KelvaneAgentRuntime(AgentRuntimeSettings settings = {});
  // Stops (answering queued messages first) and joins every thread.
  ~KelvaneAgentRuntime();
  KelvaneAgentRuntime(const KelvaneAgentRuntime&) = delete;
  KelvaneAgentRuntime& operator=(const KelvaneAgentRuntime&) = delete;

  // Makes or keeps the council cluster of the workspace's state
  // store, registers the heartbeat tasks (once) and starts the heartbeat
  // when enabled. Does nothing when started. Blocks until done; throws what
  // making the cluster throws.
  void start();
  // Stops the heartbeat (a running tick finishes), closes the lanes after
  // every queued message is answered and marks the runtime not started. The
  // council cluster stays. Blocks until done, the episodes of the
  // answered messages on disk included; throws Error when one of them could
  // not be written (it stays queued in memory and is tried again).
  void stop();
  // Blocks until the episodes of the messages answered so far are on disk.
  // Throws Error as stop does.
  void flush_memory();
  bool started() const;

  // Queues the message on its lane (starting the runtime first when
  // needed); `done` gets the reply or the error. Replies of one lane come
  // in the order the envelopes were handed in.
  void handle_envelope(GatewayEnvelope envelope, ReplyCallback done);
  // As above; the future holds the reply or rethrows the message's error.
  std::future<AgentReply> handle_envelope(GatewayEnvelope envelope);

  // Starts the runtime when needed, runs one heartbeat tick and returns its
  // reports in their JSON forms. Blocks.
  std::vector<Json> run_heartbeat_once();

  // {lanes, workers, approvals, memory, heartbeat}. A message counts in its
  // lane's figures just after its reply is handed over. Blocks briefly.
  Json snapshot() const;

  const AgentRuntimeSettings& settings() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvane::agent
