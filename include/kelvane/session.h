// KelvaneSession: the one object through which a program talks to language
// models. It routes every call over the models of all providers usable with
// the given keys (scored by quality, remaining quota, speed, reliability and
// fit to the task type, falling back down the ranking), keeps the quota of
// each provider, optionally remembers the conversation in the memory graph
// (~/.kelvane/memory.db), and offers a blocking ask.
//
// Thread-safety: a session may be called from several threads at once;
// concurrent asks run their model calls in parallel and append their
// exchanges to the history whole, one after another.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kelvane/types.h"

namespace kelvane {

struct SessionOptions {
  std::optional<std::string> system_prompt;  // absent: KELVANE's default system text
  bool memory = true;                        // remember conversations in the memory graph
  std::optional<std::string> db_path;        // the memory graph's file; absent: ~/.kelvane/memory.db
  ProviderSecrets provider_secrets;          // per-user keys, handed to every provider
  bool allow_host_fallback = true;           // providers may also read the environment and ~/.kelvane/keys
  // The quota usage file shared by every process; absent: ~/.kelvane/quota.json.
  // shared_quota false keeps the usage in this session only.
  std::optional<std::string> quota_path;
  bool shared_quota = true;
  double route_timeout = 45.0;  // seconds each model may take per call
};

// Options of one ask.
struct AskOptions {
  int max_tokens = 2048;
  double temperature = 0.7;
  bool remember = true;  // log the exchange in the memory graph
};

class KelvaneSession {
 public:
  // Loads every usable provider (a local Ollama always). Never fails for
  // want of providers: a session without one fails when asked. Throws
  // kelvane::Error when the memory graph cannot be opened.
  explicit KelvaneSession(SessionOptions options = {});
  ~KelvaneSession();
  KelvaneSession(const KelvaneSession&) = delete;
  KelvaneSession& operator=(const KelvaneSession&) = delete;

  // Blocks until the answer is in and returns its text. Throws
  // kelvane::Error when no model is usable or every model failed; the
  // history is then unchanged.
  std::string ask(const std::string& prompt, TaskType task_type = TaskType::GENERAL, const AskOptions& options = {});
  // The same with the task type's text name. A text that names no task
  // type routes as "general", with a warning through the log sink.
  std::string ask(const std::string& prompt, const std::string& task_type, const AskOptions& options = {});

  // Forgets the history; the next ask starts a new conversation. The memory
  // graph keeps what it holds.
  void reset();

  // The router's ranking for the task type: [{rank, model, score,
  // latency_ms, success_rate, quota_left, tier, status}, ...]. The text
  // overload throws kelvane::InvalidArgument for a text that names no task
  // type.
  nlohmann::ordered_json leaderboard(TaskType task_type = TaskType::GENERAL);
  nlohmann::ordered_json leaderboard(const std::string& task_type);
  // Each provider's quota: {provider: {requests, tokens, limits, ...}}.
  nlohmann::ordered_json quota_health() const;
  // Row counts of the memory graph; an empty object when memory is off.
  nlohmann::ordered_json memory_stats() const;
  // One pass of model discovery (new free models of OpenRouter and Groq):
  // {discovered, attached, providers, models, last_run}. Blocks.
  nlohmann::ordered_json discover_models();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane
