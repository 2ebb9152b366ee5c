// `kelvane agent [--workspace W] [--runtime-root DIR] [--no-heartbeat]
// [--max-line-bytes N] [--memory-cache-mb N] [--memory-scope S]`: a message
// gateway over standard input and output. Each input line is one
// GatewayEnvelope JSON object; each reply is written as one AgentReply JSON
// line as soon as it is ready (one conversation's replies in order,
// different conversations may interleave). A line that is not an envelope,
// one longer than the line limit (never held in memory whole, never
// echoed), or a message whose handling fails, gets one line {request_id,
// session_id, line, error} and the loop goes on. At end of input the
// command waits for the messages still running, then exits 0. The command
// bounds what the allocator keeps of freed memory (few arenas, large
// buffers mapped apart) and hands free pages back whenever no message is
// in flight, so weeks of messages leave the resident set where the live
// memory is.
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "agent/agent_runtime.h"
#include "cli/cli_support.h"
#include "common/allocator.h"
#include "common/errors.h"
#include "common/json_reader.h"
#include "common/mutex.h"
#include "common/text.h"

namespace kelvane::cli {
namespace {

struct AgentOptions {
  std::string workspace;
  std::string runtime_root;
  bool no_heartbeat = false;
  std::size_t max_line_bytes = agent::AgentRuntimeSettings{}.agent_max_line_bytes;
  std::size_t memory_cache_mb = agent::AgentRuntimeSettings{}.agent_memory_cache_mb;
  std::string memory_scope = "user";
};

// Reads lines from a descriptor in blocks, holding at most `max_bytes` of any
// one line: the rest of a longer line is skipped as it streams past.
class LineReader {
 public:
  LineReader(int fd, std::size_t max_bytes) : fd_(fd), max_bytes_(max_bytes), block_(64 * 1024) {}

  // The next line without its line break; false at the end of input.
  // `too_long` tells that the line was longer than the limit (`line` is
  // then empty).
  bool next(std::string& line, bool& too_long) {
    line.clear();
    too_long = false;
    bool any = false;
    while (true) {
      if (at_ == end_) {
        // What has arrived, not a full block: a gateway's line is handled
        // as soon as it is in.
        const auto got = ::read(fd_, block_.data(), block_.size());
        if (got < 0 && errno == EINTR) continue;
        at_ = 0;
        end_ = got > 0 ? static_cast<std::size_t>(got) : 0;
        if (end_ == 0) return any;
      }
      any = true;
      const char* start = block_.data() + at_;
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - at_));
      const std::size_t length = newline != nullptr ? static_cast<std::size_t>(newline - start) : end_ - at_;
      if (!too_long) {
        if (line.size() + length > max_bytes_) {
          too_long = true;
          std::string().swap(line);
        } else {
          line.append(start, length);
        }
      }
      at_ += length;
      if (newline != nullptr) {
        ++at_;
        return true;
      }
    }
  }

 private:
  int fd_;
  std::size_t max_bytes_;
  std::vector<char> block_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
};

// Writes whole lines to standard output from any thread.
class LineWriter {
 public:
  void write(const Json& value) {
    const std::string line = json::dump_compact(value);
    MutexLock lock(mutex_);
    std::cout << line << '\n' << std::flush;
  }

 private:
  Mutex mutex_;  // one line at a time on standard output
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
  void add() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    ++count_;
  }
  // True when it was the last one.
  bool done() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (--count_ > 0) return false;
    idle_.notify_all();
    return true;
  }
  void wait_idle() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    idle_.wait(lock, [this]() REQUIRES(mutex_) { return count_ == 0; });
  }

 private:
  Mutex mutex_;
  std::condition_variable_any idle_;
  std::size_t count_ GUARDED_BY(mutex_) = 0;
};

void run_agent(const AgentOptions& options) {
  // A gateway runs for weeks with a worker per conversation in flight: the
  // allocator must not keep every thread's freed buffers resident.
  bound_allocator_retention();
  agent::AgentRuntimeSettings settings;
  settings.workspace_root = workspace_settings(options.workspace).workspace_root;
  if (!options.runtime_root.empty()) settings.runtime_root = std::filesystem::absolute(options.runtime_root);
  settings.enable_heartbeat = !options.no_heartbeat;
  settings.agent_max_line_bytes = options.max_line_bytes;
  settings.agent_memory_cache_mb = options.memory_cache_mb;
  settings.agent_memory_scope = memory::memory_scope_from_text(options.memory_scope);
  agent::KelvaneAgentRuntime runtime(settings);

  auto out = std::make_shared<LineWriter>();
  auto in_flight = std::make_shared<InFlight>();
  LineReader reader(STDIN_FILENO, settings.agent_max_line_bytes);
  std::string line;
  bool too_long = false;
  std::size_t number = 0;
  while (reader.next(line, too_long)) {
    ++number;
    if (too_long) {
      out->write(error_line(nullptr, nullptr, number,
                            "Line " + std::to_string(number) + " is longer than " +
                                std::to_string(settings.agent_max_line_bytes) + " bytes; it was skipped."));
      continue;
    }
    if (text::trim(line).empty()) continue;
    // The parser recurses per level: a line nested deeper than the limit
    // is refused before it is parsed.
    if (!json::json_nesting_within(line)) {
      out->write(error_line(nullptr, nullptr, number, json::kJsonTooDeepMessage));
      continue;
    }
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
      // Idle now: what the messages freed goes back to the system.
      if (in_flight->done()) release_free_memory();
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
  cmd->add_option("--max-line-bytes", options->max_line_bytes, "Longest input line taken (default: 1 MiB)")
      ->check(CLI::PositiveNumber);
  cmd->add_option("--memory-cache-mb", options->memory_cache_mb,
                  "Byte budget of the memory's caches in MiB (default: 64)")
      ->check(CLI::PositiveNumber);
  cmd->add_option("--memory-scope", options->memory_scope,
                  "Whose memory a message's context draws on: user (default), session or all")
      ->check(CLI::IsMember({"user", "session", "all"}));
  cmd->callback([options] { run_agent(*options); });
}

}  // namespace kelvane::cli
