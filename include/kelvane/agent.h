// KelvaneAgentRuntime: the entry point for message gateways (chat-channel
// front ends that hand over one user message at a time). For each
// GatewayEnvelope it builds a context from the Markdown memory
// (~/.kelvane/runtime), runs a whole mission over the workspace, records
// the exchange in that memory and answers with an AgentReply. Messages of
// one conversation are answered strictly in order; different conversations
// run at the same time. A heartbeat runs model discovery once a day and a
// memory summary every six hours.
//
// Thread-safety: every member function may be called from any thread. The
// blocking ones (start, stop, flush_memory, run_heartbeat_once, snapshot,
// and the future of handle_envelope) must not be waited on from a reply
// callback, which runs on one of the runtime's threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelvane/agent_records.h"

namespace kelvane {

struct AgentRuntimeOptions {
  std::optional<std::string> workspace_root;  // absent: the current folder
  std::optional<std::string> runtime_root;    // the Markdown memory; absent: ~/.kelvane/runtime
  std::size_t recent_transcript_limit = 8;    // transcript lines in a message's context
  std::size_t relevant_note_limit = 4;        // episodes in a message's context
  bool enable_heartbeat = true;
  std::int64_t discovery_interval_seconds = 86400;
  std::int64_t memory_summary_interval_seconds = 21600;
  std::size_t memory_cache_mb = 64;  // byte budget of the memory's caches, MiB (1 at least)
  // Whose episodes and transcript lines a context draws on: "user" (the
  // sender's), "session" (the sender's in this conversation) or "all".
  std::string memory_scope = "user";
  std::int64_t idle_lane_seconds = 600;  // a conversation's lane is let go after this long idle
  std::size_t worker_threads = 0;        // missions at once; 0: chosen from the machine
};

class KelvaneAgentRuntime {
 public:
  // Builds the Markdown memory, the lanes, the heartbeat and the
  // workspace's state store. Nothing runs until start or the first
  // message. Throws kelvane::InvalidArgument for an unknown memory_scope
  // and kelvane::Error when the memory folders or the state database
  // cannot be made.
  explicit KelvaneAgentRuntime(AgentRuntimeOptions options = {});
  // Stops (answering queued messages first) and joins every thread.
  ~KelvaneAgentRuntime();
  KelvaneAgentRuntime(const KelvaneAgentRuntime&) = delete;
  KelvaneAgentRuntime& operator=(const KelvaneAgentRuntime&) = delete;

  // Starts the heartbeat (when enabled) and the mission runtime. Does
  // nothing when started. Blocks until done.
  void start();
  // Answers every queued message, stops the heartbeat and writes the
  // memory. Blocks until done; throws kelvane::Error when an episode could
  // not be written (it stays queued and is tried again).
  void stop();
  // Blocks until the episodes of the messages answered so far are on disk.
  void flush_memory();
  bool started() const;

  // Queues the message on its conversation's lane (starting the runtime
  // when needed); `done` gets the reply or the error.
  void handle_envelope(GatewayEnvelope envelope, ReplyCallback done);
  // As above; the future holds the reply or rethrows the message's error.
  std::future<AgentReply> handle_envelope(GatewayEnvelope envelope);

  // Runs one heartbeat tick now; its reports ({task_name, status,
  // duration_ms, details, started_at}, HeartbeatReport::to_json). Blocks.
  std::vector<nlohmann::ordered_json> run_heartbeat_once();

  // {lanes, workers, approvals, memory, heartbeat}. Blocks briefly.
  nlohmann::ordered_json snapshot() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane
