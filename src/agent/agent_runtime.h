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
#include "kelvane/agent_records.h"
#include "runtime/heartbeat.h"

namespace kelvane::agent {

using kelvane::HeartbeatReport;

// The library's public records (kelvane/agent_records.h).
using kelvane::AgentReply;
using kelvane::GatewayEnvelope;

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

// The library's public callback (kelvane/agent_records.h). It runs on one
// of the runtime's threads: the worker that handled the message, or the
// loop when it never reached one; calls for different lanes may overlap.
using kelvane::ReplyCallback;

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
