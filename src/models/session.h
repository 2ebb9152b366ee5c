// KelvaneSession: the one object through which the rest of the system talks
// to language models. It builds a router with every provider usable for the
// given keys, binds a quota guardian and a discovery engine to it,
// optionally opens the memory graph, and offers a blocking `ask` that turns
// one prompt into one answer while keeping a short conversation history.
//
// Thread-safety: a session is safe to call from several threads at once
// (the council runtime does). Concurrent asks run their model calls in
// parallel; each one reads the history (system text, memory recall, the
// last 20 messages) when it starts and appends its exchange when its answer
// arrives, under the session's mutex, so exchanges are never torn or lost.
// The router, guardian, discovery engine and memory graph lock themselves.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock_ids.h"
#include "common/json.h"
#include "common/mutex.h"
#include "contracts/language_model.h"
#include "memory/memory_graph.h"
#include "models/model_discovery.h"
#include "models/model_records.h"
#include "models/model_router.h"
#include "models/providers/base_provider.h"
#include "models/providers/provider_registry.h"
#include "models/quota_guardian.h"

namespace kelvane::models {

// Sent when no system prompt is given.
inline constexpr const char* kDefaultSystemText =
    "You are KELVANE - an expert AI agent. You are precise, direct, and deeply capable. When writing code, write "
    "production-quality code with no placeholders. When answering questions, be thorough but concise. You have "
    "access to tools and can execute code when needed.";

// How many earlier messages each ask sends (10 exchanges).
inline constexpr std::size_t kHistoryWindow = 20;

struct SessionOptions {
  std::optional<std::string> system_prompt;      // absent: kDefaultSystemText
  bool memory = true;                            // open the memory graph
  std::optional<std::filesystem::path> db_path;  // absent: ~/.kelvane/memory.db
  providers::ProviderSecrets provider_secrets;   // per-user keys, passed to every adapter
  bool allow_host_fallback = true;               // adapters may read the environment and key files
  // The quota usage file shared by every process (whatever `memory` says);
  // absent: ~/.kelvane/quota.json. `shared_quota` false keeps usage in this
  // session only.
  std::optional<std::filesystem::path> quota_path;
  bool shared_quota = true;
  // Per-model time limit of each routed call, in seconds.
  double route_timeout = 45.0;

  // Seams for tests and benchmarks.
  // The adapters to load, in order; absent: the registry.
  std::optional<std::vector<providers::ProviderClass>> provider_classes;
  const Clock* clock = &SystemClock::instance();
  UniformRandom random;  // empty: the default source
};

class KelvaneSession final : public contracts::LanguageModel {
 public:
  // Builds the router and loads every usable provider (the Ollama adapter
  // always). Never fails for want of providers; throws Error when the
  // memory graph cannot be opened.
  explicit KelvaneSession(SessionOptions options = {});
  ~KelvaneSession() override;
  KelvaneSession(const KelvaneSession&) = delete;
  KelvaneSession& operator=(const KelvaneSession&) = delete;

  // Blocks until the answer is in and returns its text. A task-type text
  // that is no task type routes as "general". Router errors (no models, all
  // failed) propagate unchanged; the history is then unchanged. The
  // unknown text is logged as a warning on "kelvane.session".
  std::string ask(const std::string& prompt, const std::string& task_type = "general", int max_tokens = 2048,
                  double temperature = 0.7, bool remember = true) override;
  NamedAnswer ask_named(const std::string& prompt, const std::string& task_type = "general", int max_tokens = 2048,
                        double temperature = 0.7, bool remember = true) override;
  // The same, returning the whole response.
  KelvaneResponse ask_response(const std::string& prompt, TaskType task_type = TaskType::GENERAL, int max_tokens = 2048,
                               double temperature = 0.7, bool remember = true);

  // Clears the history and the conversation id (the next ask opens a new
  // conversation); the memory graph is untouched.
  void reset();

  // The router's leaderboard for the task. Throws InvalidArgument when the
  // text is no task type.
  std::vector<LeaderboardRow> leaderboard(const std::string& task_type = "general");
  // The guardian's health report.
  Json quota_health() const;
  // The memory graph's row counts; an empty object when memory is off.
  Json memory_stats() const;
  // One discovery pass; its report.
  Json discover_models();

  KelvaneRouter& router() { return *router_; }
  QuotaGuardian& guardian() { return *guardian_; }
  SelfDiscoveryEngine& discovery() { return *discovery_; }
  // Null when memory is off.
  memory::MemoryGraph* memory_graph() { return memory_.get(); }
  const std::string& system_text() const { return system_text_; }
  // A copy of the history, oldest first.
  std::vector<Message> history() const;

 private:
  void load_providers(const std::vector<providers::ProviderClass>& classes, const providers::ProviderSecrets& secrets,
                      bool allow_host_fallback);

  // Constant after construction.
  const std::string system_text_;
  const double route_timeout_;
  std::unique_ptr<KelvaneRouter> router_;
  std::unique_ptr<QuotaGuardian> guardian_;
  std::unique_ptr<SelfDiscoveryEngine> discovery_;
  std::unique_ptr<memory::MemoryGraph> memory_;

  mutable Mutex mutex_;
  std::optional<std::string> conversation_id_ GUARDED_BY(mutex_);
  std::vector<Message> history_ GUARDED_BY(mutex_);
};

}  // namespace kelvane::models
