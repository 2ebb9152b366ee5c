// `kelvane agent [--workspace W] [--runtime-root DIR] [--no-heartbeat]`: a
// message gateway over standard input and output. Each input line is one
// GatewayEnvelope JSON object; each reply is written as one AgentReply JSON
// line as soon as it is ready (one conversation's replies in order,
// different conversations may interleave). A line that is not an envelope,
// or a message whose handling fails, gets one line {request_id, session_id,
// line, error} and the loop goes on. At end of input the command waits for
// the messages still running, then exits 0.
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "agent/agent_runtime.h"
#include "cli/cli_support.h"
#include "common/errors.h"
#include "common/text.h"

namespace kelvane::cli {
namespace {

struct AgentOptions {
  std::string workspace;
  std::string runtime_root;
  bool no_heartbeat = false;
};

// Writes whole lines to standard output from any thread.
class LineWriter {
 public:
  void write(const Json& value) {
    const std::string line = json::dump_compact(value);
    std::lock_guard lock(mutex_);
    std::cout << line << '\n' << std::flush;
  }

 private:
  std::mutex mutex_;
};

Json error_line(const Json& request_id, const Json& session_id, std::size_t line, const std::string& message) {
  Json out = Json::object();
  out["request_id"] = request_id;
  out["session_id"] = session_id;
  out["line"] = line;
  out["error"] = message;
  return out;
}

// The text under `key` when the object has one, else null.
Json text_or_null(const Json& object, const char* key) {
  if (object.is_object() && object.contains(key) && object[key].is_string()) return object[key];
  return nullptr;
}

// Counts the messages in flight so the end of input can wait for them.
class InFlight {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

void run_agent(const AgentOptions& options) {
  agent::AgentRuntimeSettings settings;
  settings.workspace_root = workspace_settings(options.workspace).workspace_root;
  if (!options.runtime_root.empty()) settings.runtime_root = std::filesystem::absolute(options.runtime_root);
  settings.enable_heartbeat = !options.no_heartbeat;
  agent::KelvaneAgentRuntime runtime(settings);

  auto out = std::make_shared<LineWriter>();
  auto in_flight = std::make_shared<InFlight>();
  std::string line;
  std::size_t number = 0;
  while (std::getline(std::cin, line)) {
    ++number;
    if (text::trim(line).empty()) continue;
    Json value = Json::parse(line, nullptr, false);
    if (value.is_discarded()) {
      out->write(error_line(nullptr, nullptr, number, "Line is not valid JSON."));
      continue;
    }
    agent::GatewayEnvelope envelope;
    try {
      envelope = agent::GatewayEnvelope::from_json(value);
    } catch (const std::exception& e) {
      out->write(error_line(text_or_null(value, "request_id"), text_or_null(value, "session_id"), number, e.what()));
      continue;
    }
    const std::string request_id = envelope.request_id;
    const std::string session_id = envelope.session_id;
    in_flight->add();
    runtime.handle_envelope(std::move(envelope), [out, in_flight, number, request_id, session_id](
                                                     std::exception_ptr error, std::optional<agent::AgentReply> reply) {
      if (error) {
        out->write(error_line(request_id, session_id, number, error_message(error)));
      } else {
        out->write(reply->to_json());
      }
      in_flight->done();
    });
  }
  in_flight->wait_idle();
  runtime.stop();
}

}  // namespace

void add_agent_commands(CLI::App& app) {
  auto options = std::make_shared<AgentOptions>();
  CLI::App* cmd = app.add_subcommand(
      "agent",
      "Run the agent runtime as a gateway: envelopes as JSON lines on standard input, replies on standard output");
  cmd->add_option("--workspace", options->workspace, "Workspace folder (default: the current directory)");
  cmd->add_option("--runtime-root", options->runtime_root, "Markdown memory folder (default: ~/.kelvane/runtime)");
  cmd->add_flag("--no-heartbeat", options->no_heartbeat, "Run no maintenance tasks (model discovery, daily summary)");
  cmd->callback([options] { run_agent(*options); });
}

}  // namespace kelvane::cli
