// The public KelvaneAgentRuntime over the agent layer's runtime.
#include "kelvane/agent.h"

#include <filesystem>
#include <utility>

#include "agent/agent_runtime.h"
#include "memory/episode_index.h"

namespace kelvane {

namespace {

// Runs while the runtime is being constructed, so an exception thrown here reaches whoever creates
// the public object.
agent::AgentRuntimeSettings runtime_settings(const AgentRuntimeOptions& options) {
  agent::AgentRuntimeSettings settings;
  // An unset root keeps the settings' own default. A given one is fixed against the current
  // directory now, so a later change of directory does not move it; links are not resolved.
  if (options.workspace_root) settings.workspace_root = std::filesystem::absolute(*options.workspace_root);
  if (options.runtime_root) settings.runtime_root = std::filesystem::absolute(*options.runtime_root);
  settings.recent_transcript_limit = options.recent_transcript_limit;
  settings.relevant_note_limit = options.relevant_note_limit;
  settings.enable_heartbeat = options.enable_heartbeat;
  settings.discovery_interval_seconds = options.discovery_interval_seconds;
  settings.memory_summary_interval_seconds = options.memory_summary_interval_seconds;
  settings.agent_memory_cache_mb = options.memory_cache_mb;
  // Accepts exactly "user", "session" or "all" and throws InvalidArgument for other text, so a
  // misspelt scope stops construction.
  settings.agent_memory_scope = memory::memory_scope_from_text(options.memory_scope);
  settings.idle_lane_seconds = options.idle_lane_seconds;
  settings.worker_threads = options.worker_threads;
  return settings;
}

}  // namespace

struct KelvaneAgentRuntime::Impl {
  explicit Impl(const AgentRuntimeOptions& options) : runtime(runtime_settings(options)) {}
  // The qualifier matters: this is the agent layer's class, which shares its name with the public
  // one wrapped around it.
  agent::KelvaneAgentRuntime runtime;
};

KelvaneAgentRuntime::KelvaneAgentRuntime(AgentRuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {}

// Defaulted here, where Impl is complete: std::unique_ptr cannot delete a type that is only
// declared.
KelvaneAgentRuntime::~KelvaneAgentRuntime() = default;

void KelvaneAgentRuntime::start() { impl_->runtime.start(); }

void KelvaneAgentRuntime::stop() { impl_->runtime.stop(); }

void KelvaneAgentRuntime::flush_memory() { impl_->runtime.flush_memory(); }

bool KelvaneAgentRuntime::started() const { return impl_->runtime.started(); }

void KelvaneAgentRuntime::handle_envelope(GatewayEnvelope envelope, ReplyCallback done) {
  impl_->runtime.handle_envelope(std::move(envelope), std::move(done));
}

// Differs from the overload above only in how the reply arrives: through the future instead of a
// callback.
std::future<AgentReply> KelvaneAgentRuntime::handle_envelope(GatewayEnvelope envelope) {
  return impl_->runtime.handle_envelope(std::move(envelope));
}

std::vector<nlohmann::ordered_json> KelvaneAgentRuntime::run_heartbeat_once() {
  return impl_->runtime.run_heartbeat_once();
}

nlohmann::ordered_json KelvaneAgentRuntime::snapshot() const { return impl_->runtime.snapshot(); }

}  // namespace kelvane
