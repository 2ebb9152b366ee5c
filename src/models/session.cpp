/*
 * Ties the router, quota guardian, model discovery and optional memory graph into one chat
 * session. Construction wires them together and then registers the providers. The ask variants all
 * end in ask_response, which builds the message list under the mutex, routes it with the mutex
 * released, reports the usage to the guardian and then takes the mutex again to store the
 * exchange. The mutex covers the history, the conversation id and the use of the memory graph
 * while asking.
 */
#include "models/session.h"

#include <spdlog/spdlog.h>

#include "common/errors.h"
#include "common/logging.h"

namespace kelvane::models {

namespace {

// The logger is created on first use, and the language makes that initialisation happen once even
// with several threads.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::channel("kelvane.session");
  return logger;
}

std::string task_type_list() {
  std::string names;
  for (const auto& [member, name] : EnumNames<TaskType>::entries) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

// A task type's text name as its member; any other text routes as general,
// which the embedding program hears through the log sink.
TaskType task_type_or_general(const std::string& text) {
  if (const auto task = try_parse<TaskType>(text)) return *task;
  log()->warn("unknown task type '{}' routes as general (use one of: {})", text, task_type_list());
  return TaskType::GENERAL;
}

}  // namespace

// The router is built first because the guardian and the discovery engine receive its raw pointer.
// The guardian keeps a reference to the clock, so a clock passed in the options must outlive the
// session.
KelvaneSession::KelvaneSession(SessionOptions options)
    : system_text_(options.system_prompt.value_or(kDefaultSystemText)), route_timeout_(options.route_timeout) {
  const Clock& clock = options.clock != nullptr ? *options.clock : SystemClock::instance();
  router_ = std::make_unique<KelvaneRouter>(RouterOptions{&clock, std::move(options.random)});
  std::optional<std::filesystem::path> quota_file;
  // quota_path counts only when shared_quota is set. If sharing is off, or no home folder is
  // known, quota_file stays empty and usage is kept in memory.
  if (options.shared_quota) quota_file = options.quota_path ? options.quota_path : QuotaStore::default_path();
  guardian_ = std::make_unique<QuotaGuardian>(router_.get(), clock, std::move(quota_file));
  // The lambda holds a raw pointer, so the guardian must be alive whenever the router calls it. It
  // is installed before any provider is registered.
  router_->set_rate_limit_listener([guardian = guardian_.get()](const std::string& provider, double until) {
    guardian->mark_provider_quota(provider, until);
  });
  discovery_ = std::make_unique<SelfDiscoveryEngine>(
      router_.get(), discovery_settings_for(options.provider_secrets, options.allow_host_fallback), clock);
  // Without the memory option the pointer stays null, and the methods below test it before each
  // use.
  if (options.memory) memory_ = std::make_unique<memory::MemoryGraph>(options.db_path);

  log()->info("KELVANE booting - registering providers...");
  load_providers(options.provider_classes ? *options.provider_classes : providers::iter_provider_classes(),
                 options.provider_secrets, options.allow_host_fallback);
  log()->info("KELVANE ready with {} live models", router_->status().models_online);
}

KelvaneSession::~KelvaneSession() = default;

// Each class is tried on its own: an exception from one is logged and the loop goes on with the
// next, so one bad provider does not stop the session from starting.
void KelvaneSession::load_providers(const std::vector<providers::ProviderClass>& classes,
                                    const providers::ProviderSecrets& secrets, bool allow_host_fallback) {
  for (const auto& provider_class : classes) {
    try {
      const auto entry = secrets.find(provider_class.name);
      providers::ProviderConfig config = entry == secrets.end() ? providers::ProviderConfig{} : entry->second;
      std::optional<std::string> key;
      // The key is copied out, not removed, so the provider receives it both as its own argument
      // and inside the config.
      if (const auto it = config.find("api_key"); it != config.end()) key = it->second;
      std::shared_ptr<providers::BaseProvider> provider =
          provider_class.create(std::move(key), std::move(config), allow_host_fallback);
      // An unavailable provider is passed over without a log line, except ollama, which is
      // registered even when it is not available at start.
      if (!provider->is_available() && provider->name() != "ollama") continue;
      router_->register_provider(provider);
      // The guardian ignores usage of providers it does not know, so this call is needed for
      // counting. It may also mark the provider as out in the router straight away, when the quota
      // file says it is exhausted.
      guardian_->register_provider(provider->name());
      log()->info("provider_online {}", provider->name());
    } catch (const InvalidArgument& e) {
      // A refused key or setting: the user has something to mend.
      log()->warn("provider_skip {}: {}", provider_class.type_name, e.what());
    } catch (const std::exception& e) {
      log()->debug("provider_skip {}: {}", provider_class.type_name, e.what());
    }
  }
}

std::string KelvaneSession::ask(const std::string& prompt, const std::string& task_type, int max_tokens,
                                double temperature, bool remember) {
  const TaskType task = task_type_or_general(task_type);
  return ask_response(prompt, task, max_tokens, temperature, remember).content;
}

contracts::LanguageModel::NamedAnswer KelvaneSession::ask_named(const std::string& prompt, const std::string& task_type,
                                                                int max_tokens, double temperature, bool remember) {
  const TaskType task = task_type_or_general(task_type);
  KelvaneResponse response = ask_response(prompt, task, max_tokens, temperature, remember);
  // The label joins provider and model id with a slash: "ollama" and "m1" give "ollama/m1". Only
  // the content has been moved from, so both fields are still intact.
  return {std::move(response.content), response.provider + "/" + response.model_id};
}

// The mutex is not held while the router works, so a slow answer does not block other callers. Two
// overlapping asks therefore do not see each other's exchange. If routing throws, neither usage
// nor messages are recorded.
KelvaneResponse KelvaneSession::ask_response(const std::string& prompt, TaskType task_type, int max_tokens,
                                             double temperature, bool remember) {
  std::vector<Message> messages;
  std::optional<std::string> conversation;
  {
    MutexLock lock(mutex_);
    // The conversation is opened by the first ask, not by the constructor, so an unused session
    // creates none.
    if (memory_ && !conversation_id_) conversation_id_ = memory_->new_conversation();
    // The local copy keeps this exchange in the conversation it began in, even if reset clears the
    // member while the router is working.
    conversation = conversation_id_;
    std::string system = system_text_;
    if (memory_) {
      const std::string recalled = memory_->recall_all(20);
      if (!recalled.empty()) system += "\n\n" + recalled;
    }
    // The two extra places are for the system message and the new prompt.
    messages.reserve(kHistoryWindow + 2);
    messages.push_back({"system", system, std::nullopt});
    // Picks the start of the newest kHistoryWindow messages. With a window of 10 and 14 stored,
    // first is 4 and messages 4 to 13 are sent. The test keeps the unsigned subtraction from
    // wrapping when fewer are stored.
    const std::size_t first = history_.size() > kHistoryWindow ? history_.size() - kHistoryWindow : 0;
    messages.insert(messages.end(), history_.begin() + static_cast<std::ptrdiff_t>(first), history_.end());
    messages.push_back({"user", prompt, std::nullopt});
  }

  RouteOptions route;
  route.task_type = task_type;
  route.max_tokens = max_tokens;
  route.temperature = temperature;
  route.timeout = route_timeout_;
  KelvaneResponse response = router_->route(messages, route);
  // Usage is charged to the provider named in the response, as one request. This happens before
  // the mutex is taken again, so the guardian's file lock is not awaited while holding it.
  guardian_->record_usage(response.provider, response.total_tokens(), 1);

  MutexLock lock(mutex_);
  // Both halves are added under one lock, so a question and its answer stay adjacent when several
  // threads ask. The stored history is not trimmed; the window limits only what is sent.
  history_.push_back({"user", prompt, std::nullopt});
  history_.push_back({"assistant", response.content, std::nullopt});
  // With remember false the exchange still joins the in-memory history and later prompts, but is
  // not written to the memory graph.
  if (memory_ && conversation && remember) {
    memory_->log_message(*conversation, "user", prompt);
    memory_->log_message(*conversation, "assistant", response.content, response.model_id, response.provider,
                         response.latency_ms, response.total_tokens());
  }
  return response;
}

// Forgets the history and the conversation id but deletes nothing from the memory graph. With
// memory on, the next ask opens a new conversation, and recalled text can still enter its system
// message.
void KelvaneSession::reset() {
  MutexLock lock(mutex_);
  history_.clear();
  conversation_id_.reset();
}

std::vector<LeaderboardRow> KelvaneSession::leaderboard(const std::string& task_type) {
  const auto task = try_parse<TaskType>(task_type);
  // Unlike ask, which falls back to general, an unknown name is an error here, and the message
  // lists the accepted names.
  if (!task) throw InvalidArgument("Unknown task type '" + task_type + "' (use one of: " + task_type_list() + ")");
  return router_->leaderboard(*task);
}

Json KelvaneSession::quota_health() const { return guardian_->get_health(); }

Json KelvaneSession::memory_stats() const { return memory_ ? memory_->stats().to_json() : Json::object(); }

Json KelvaneSession::discover_models() { return discovery_->run_once(); }

// Returns a copy made under the lock, so the caller can walk it while other threads keep asking.
std::vector<Message> KelvaneSession::history() const {
  MutexLock lock(mutex_);
  return history_;
}

}  // namespace kelvane::models
