/*
 * Finds usable models from two online lists and two built-in tables, turns them into router specs
 * and registers them, on request or repeatedly on a background thread. A run fetches OpenRouter
 * and Groq in parallel, appends the built-in Ollama and Hugging Face entries, publishes the
 * combined list under mutex_, and then hands specs to the router provider by provider. A failed
 * fetch becomes a reason in the run's report while the rest of the run goes on. start and stop are
 * serialised by lifecycle_mutex_; mutex_ guards the running flag and the last result, and is not
 * held during network or router calls.
 */
#include "models/model_discovery.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <sstream>

#include "common/errors.h"
#include "common/http_client.h"
#include "common/logging.h"
#include "common/text.h"
#include "models/model_router.h"

namespace kelvane::models {

namespace {

// `context_length` as any JSON number (131072 or 131072.0), whole tokens;
// nothing for a missing, non-numeric, non-positive or oversized value.
std::optional<int> context_length_of(const Json& entry) {
  const auto it = entry.find("context_length");
  if (it == entry.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  // The range is checked before the cast because converting a double that does not fit an int is
  // undefined. Written as !(value >= 1.0), the test also turns away NaN; 0.5 is rejected too,
  // while 4096.7 passes and is cut to 4096.
  if (!(value >= 1.0) || value > static_cast<double>(std::numeric_limits<int>::max())) return std::nullopt;
  return static_cast<int>(value);
}

const std::shared_ptr<spdlog::logger>& log() {
  // A function-local static is initialised once even when the two fetch threads of a run get here
  // together.
  static const auto logger = logging::channel("kelvane.discovery");
  return logger;
}

// GETs a provider's model list. Throws Error when it does not answer 200,
// and on transport failures and replies that are not JSON (callers log and skip).
Json fetch_model_list(const std::string& url, HttpHeaders headers, std::chrono::seconds timeout,
                      std::string_view label) {
  HttpRequest request;
  request.url = url;
  request.headers = std::move(headers);
  request.timeout = timeout;
  const HttpResponse reply = HttpClient().send(request);
  if (reply.status != 200) {
    log()->debug("{} model list answered {}", label, reply.status);
    // The text reads on from the prefix the caller adds, giving for example "openrouter: its model
    // list answered HTTP 503." in the report.
    throw Error("its model list answered HTTP " + std::to_string(reply.status) + ".");
  }
  return Json::parse(reply.body);
}

// Reads a provider's settings through the adapters' own lookup rules, so a
// host override that points an adapter elsewhere points discovery there too.
class SettingLookup final : public providers::BaseProvider {
 public:
  SettingLookup(const std::string& name, providers::ProviderConfig config, bool allow_host_fallback)
      : BaseProvider(providers::ProviderTraits{name, "SettingLookup", 0, 0, {}, false}, {}, std::nullopt,
                     std::move(config), allow_host_fallback) {}
  using BaseProvider::api_base;
  using BaseProvider::optional_value;

 protected:
  KelvaneResponse send(const ModelSpec&, const std::vector<Message>&, int, double, std::chrono::milliseconds,
                       const std::atomic<bool>*) const override {
    // The override makes the class concrete so it can be constructed for lookups; a request sent
    // through it by mistake fails loudly.
    throw Error("SettingLookup sends nothing");
  }
  std::chrono::milliseconds default_timeout() const override { return std::chrono::milliseconds(0); }
};

providers::ProviderConfig config_of(const providers::ProviderSecrets& secrets, const std::string& name) {
  // Uses find because secrets is const and a provider without an entry is normal: it gets an empty
  // config.
  const auto it = secrets.find(name);
  return it == secrets.end() ? providers::ProviderConfig{} : it->second;
}

// True when one of the needles occurs anywhere in the text, even inside a longer word. The
// comparison is case-sensitive and the needles are lowercase, so callers pass lowercased text.
bool has(const std::string& text, std::initializer_list<const char*> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](const char* needle) { return text.find(needle) != std::string::npos; });
}

// Appends unless an equal value is already there, so first-seen order is kept. The search is
// linear, which suits the short tag and task lists it is used on.
template <typename T>
void push_unique(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// A price that reads as a number: JSON numbers, or text holding only a
// decimal number. Nothing for anything else.
std::optional<double> price_value(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string text(text::trim(value.get<std::string>()));
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so the whole text counts as a number only
  // if it stopped at the end: "0.0" gives 0, "0 USD" gives nothing.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return number;
}

// An id ending in ":free" settles the matter without a look at the prices. Otherwise both the
// prompt and the completion price must read as exactly zero, as number or text.
bool is_free_entry(const Json& entry, const std::string& id) {
  if (text::ends_with(id, ":free")) return true;
  const Json* pricing = entry.contains("pricing") && entry["pricing"].is_object() ? &entry["pricing"] : nullptr;
  auto price = [&](const char* key) -> std::optional<double> {
    // A missing or null price stands in as 1.0, so an entry without pricing counts as paid. An
    // unreadable price yields nothing and fails the final test as well.
    if (pricing == nullptr || !pricing->contains(key) || (*pricing)[key].is_null()) return 1.0;
    return price_value((*pricing)[key]);
  };
  const auto prompt = price("prompt");
  const auto completion = price("completion");
  return prompt && completion && *prompt == 0.0 && *completion == 0.0;
}

// The environment variable wins over the key file, and an empty value in either counts as no key.
// Read afresh on each call, so a key added while the engine runs is picked up by the next run.
std::optional<std::string> groq_discovery_key() {
  if (const char* value = std::getenv("KELVANE_GROQ_KEY"); value != nullptr && *value != '\0') return value;
  const auto path = providers::key_directory() / "groq";
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream content;
  content << in.rdbuf();
  // Trimmed because a key file often ends in a newline, which must not end up in the Authorization
  // header.
  std::string key(text::trim(content.str()));
  if (key.empty()) return std::nullopt;
  return key;
}

struct BuiltinEntry {
  const char* id;
  const char* name;
  int context;
};

}  // namespace

// Settles addresses and the site URL only; the Groq key is not part of these settings and is
// looked up by groq_discovery_key at each run. The site URL keeps its DiscoverySettings default
// when the lookup finds none.
DiscoverySettings discovery_settings_for(const providers::ProviderSecrets& secrets, bool allow_host_fallback) {
  DiscoverySettings settings;
  const SettingLookup openrouter("openrouter", config_of(secrets, "openrouter"), allow_host_fallback);
  settings.openrouter_api_base = openrouter.api_base(settings.openrouter_api_base);
  settings.site_url = openrouter.optional_value("site_url").value_or(settings.site_url);
  const SettingLookup groq("groq", config_of(secrets, "groq"), allow_host_fallback);
  settings.groq_api_base = groq.api_base(settings.groq_api_base);
  return settings;
}

// Larger sizes must be tested first because matching is by substring: "gemma2:27b" also contains
// "7b" and would drop to BASE if that line came earlier. Text with no known size falls through to
// FAST.
ModelTier infer_tier(const std::string& text) {
  if (has(text, {"405b", "671b", "72b", "70b", "large"})) return ModelTier::ULTRA;
  if (has(text, {"34b", "32b", "27b", "22b", "14b", "13b"})) return ModelTier::PRO;
  if (has(text, {"8b", "7b"})) return ModelTier::BASE;
  return ModelTier::FAST;
}

// Derives the spec from words in the lowercased id and display name. For example, Ollama's
// "qwen2.5-coder:32b" becomes PRO, strong at GENERAL and CODE, tagged local, private, free and
// coding; its 32768 window is too small for RESEARCH, and its output limit is 16384.
ModelSpec to_model_spec(const DiscoveredModel& model) {
  // The name is included because an id may carry no size: "mistral" gets its BASE tier from the
  // display name "Mistral 7B (local)".
  const std::string text = text::to_lower(model.model_id + " " + model.display_name);
  std::vector<std::string> tags;
  for (const auto& tag : model.tags) push_unique(tags, tag);
  std::vector<TaskType> strong_at{TaskType::GENERAL};
  const bool vision = has(text, {"vision", "vl", "multimodal"});
  if (has(text, {"coder", "code", "codestral", "devstral"})) {
    push_unique(strong_at, TaskType::CODE);
    push_unique(tags, std::string("coding"));
  }
  if (has(text, {"reason", "r1", "think", "math"})) {
    push_unique(strong_at, TaskType::REASONING);
    push_unique(strong_at, TaskType::MATH);
    push_unique(tags, std::string("reasoning"));
    push_unique(tags, std::string("r1"));
  }
  if (has(text, {"creative", "story", "write"})) push_unique(strong_at, TaskType::CREATIVE);
  if (model.context_window >= 64000) {
    push_unique(strong_at, TaskType::RESEARCH);
    push_unique(tags, std::string("large-context"));
  }
  if (has(text, {"flash", "instant", "turbo"})) {
    push_unique(strong_at, TaskType::FAST);
    // Groq models already arrive with the "fast" tag, so push_unique keeps it from appearing
    // twice.
    push_unique(tags, std::string("fast"));
  }
  if (vision) push_unique(tags, std::string("vision"));

  ModelSpec spec;
  spec.id = model.model_id;
  spec.provider = model.provider;
  spec.display_name = model.display_name;
  spec.tier = infer_tier(text);
  spec.context_window = model.context_window;
  // Caps output at 16384 tokens but never above the window itself: a model with a window of 8192
  // gets 8192.
  spec.max_output_tokens = std::min(16384, model.context_window);
  spec.free = model.is_free;
  spec.supports_vision = vision;
  spec.supports_tools = model.provider != "ollama";
  spec.strong_at = std::move(strong_at);
  spec.tags = std::move(tags);
  return spec;
}

SelfDiscoveryEngine::SelfDiscoveryEngine(KelvaneRouter* router, DiscoverySettings settings, const Clock& clock)
    : router_(router), settings_(std::move(settings)), clock_(clock) {}

// The background thread uses this object's members, and destroying a std::thread that is still
// joinable ends the process, so it is joined first.
SelfDiscoveryEngine::~SelfDiscoveryEngine() { stop(); }

// Lets no std::exception out: a failure gives an empty list and its reason in `skipped`. On
// success `skipped` stays untouched, even if no free model was found.
std::vector<DiscoveredModel> SelfDiscoveryEngine::openrouter_models(std::string& skipped) const {
  try {
    const auto body =
        fetch_model_list(settings_.openrouter_api_base + providers::provider_entry("openrouter").discovery_path,
                         {{"HTTP-Referer", settings_.site_url}}, std::chrono::seconds(15), "OpenRouter");
    const double now = clock_.now();
    std::vector<DiscoveredModel> found;
    for (const auto& entry : body.at("data")) {
      // A malformed entry is passed over alone, whereas a reply without "data" makes at() throw
      // and fails the whole fetch.
      if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) continue;
      const std::string id = entry["id"].get<std::string>();
      if (!is_free_entry(entry, id)) continue;
      DiscoveredModel model;
      model.provider = "openrouter";
      model.model_id = id;
      model.display_name = entry.contains("name") && entry["name"].is_string() ? entry["name"].get<std::string>() : id;
      // Without a usable length the model keeps the default window of DiscoveredModel.
      if (const auto window = context_length_of(entry)) model.context_window = *window;
      model.tags = {"free", "openrouter"};
      model.discovered_at = now;
      found.push_back(std::move(model));
    }
    log()->info("OpenRouter: {} free models found", found.size());
    return found;
  } catch (const std::exception& e) {
    log()->debug("OpenRouter discovery failed: {}", e.what());
    skipped = std::string("openrouter: ") + e.what();
    return {};
  }
}

// Follows the same failure rule as openrouter_models, but takes each entry with a text id, without
// a price check, and leaves the context window at its default.
std::vector<DiscoveredModel> SelfDiscoveryEngine::groq_models(std::string& skipped) const {
  try {
    const auto key = groq_discovery_key();
    if (!key) {
      // The adapter also reads the provider's other key variables; discovery does not.
      skipped = "groq: KELVANE_GROQ_KEY is not set";
      for (const std::string& other : providers::provider_entry("groq").key_variables()) {
        const char* value = std::getenv(other.c_str());
        // Passes over the variable already found unset and tests for null before reading the first
        // character. The first other variable that is set is named in the reason, and the loop
        // ends there.
        if (other == "KELVANE_GROQ_KEY" || value == nullptr || *value == '\0') continue;
        skipped +=
            " (" + other + " is set, but discovery reads only KELVANE_GROQ_KEY or the key file ~/.kelvane/keys/groq)";
        break;
      }
      return {};
    }
    const auto body = fetch_model_list(settings_.groq_api_base + providers::provider_entry("groq").discovery_path,
                                       {{"Authorization", "Bearer " + *key}}, std::chrono::seconds(10), "Groq");
    const double now = clock_.now();
    std::vector<DiscoveredModel> found;
    for (const auto& entry : body.at("data")) {
      if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) continue;
      DiscoveredModel model;
      model.provider = "groq";
      model.model_id = entry["id"].get<std::string>();
      model.display_name = model.model_id;
      model.tags = {"groq", "fast"};
      model.discovered_at = now;
      found.push_back(std::move(model));
    }
    log()->info("Groq: {} models found", found.size());
    return found;
  } catch (const std::exception& e) {
    log()->debug("Groq discovery failed: {}", e.what());
    skipped = std::string("groq: ") + e.what();
    return {};
  }
}

// Returns a fixed table without contacting an Ollama host, so an entry does not mean that the
// model is installed.
std::vector<DiscoveredModel> SelfDiscoveryEngine::ollama_models() const {
  static constexpr BuiltinEntry kPopular[] = {
      {"llama3.3", "LLaMA 3.3 70B", 131072},  {"llama3.1:8b", "LLaMA 3.1 8B", 131072},
      {"deepseek-r1", "DeepSeek R1", 32768},  {"deepseek-r1:7b", "DeepSeek R1 7B", 32768},
      {"qwen2.5:72b", "Qwen 2.5 72B", 32768}, {"qwen2.5-coder:32b", "Qwen 2.5 Coder 32B", 32768},
      {"mistral", "Mistral 7B", 32768},       {"codellama:34b", "CodeLLaMA 34B", 16384},
      {"phi4", "Phi-4 14B", 16384},           {"gemma2:27b", "Gemma 2 27B", 8192},
  };
  const double now = clock_.now();
  std::vector<DiscoveredModel> found;
  for (const auto& entry : kPopular) {
    // The braces fill DiscoveredModel by position, so a change to its field order must be matched
    // here and in huggingface_models.
    found.push_back({"ollama",
                     entry.id,
                     std::string(entry.name) + " (local)",
                     entry.context,
                     true,
                     {"local", "private", "free"},
                     now});
  }
  return found;
}

std::vector<DiscoveredModel> SelfDiscoveryEngine::huggingface_models() const {
  static constexpr BuiltinEntry kCurated[] = {
      {"meta-llama/Meta-Llama-3.1-70B-Instruct", "LLaMA 3.1 70B (HF)", 128000},
      {"meta-llama/Meta-Llama-3.1-8B-Instruct", "LLaMA 3.1 8B (HF)", 128000},
      {"mistralai/Mistral-7B-Instruct-v0.3", "Mistral 7B (HF)", 32768},
      {"Qwen/Qwen2.5-72B-Instruct", "Qwen 2.5 72B (HF)", 32768},
      {"deepseek-ai/DeepSeek-R1-Distill-Qwen-32B", "DeepSeek R1 32B (HF)", 32768},
      {"microsoft/Phi-3.5-mini-instruct", "Phi-3.5 Mini (HF)", 128000},
  };
  const double now = clock_.now();
  std::vector<DiscoveredModel> found;
  for (const auto& entry : kCurated) {
    found.push_back({"huggingface", entry.id, entry.name, entry.context, true, {"huggingface", "free"}, now});
  }
  return found;
}

// Returns a report even when both fetches fail: the tables still supply 10 Ollama and 6 Hugging
// Face entries, so "discovered" is then 16 and "skipped" holds two reasons.
Json SelfDiscoveryEngine::run_once() {
  std::string openrouter_skipped;
  std::string groq_skipped;
  // Each task writes its own reason string, which is read only after get(), so no lock is needed.
  // The strings are declared before the futures and so outlive them; a future from std::async
  // waits for its task when destroyed.
  auto openrouter = std::async(std::launch::async, [&] { return openrouter_models(openrouter_skipped); });
  auto groq = std::async(std::launch::async, [&] { return groq_models(groq_skipped); });
  // Results are joined in a fixed order, whichever fetch ends first, so the report's order does
  // not depend on timing.
  std::vector<DiscoveredModel> found = openrouter.get();
  for (auto& model : groq.get()) found.push_back(std::move(model));
  for (auto& model : ollama_models()) found.push_back(std::move(model));
  for (auto& model : huggingface_models()) found.push_back(std::move(model));
  const double now = clock_.now();
  {
    MutexLock lock(mutex_);
    // Copied, not moved, because the grouping and the report below still read `found` after the
    // lock is released.
    found_ = found;
    last_run_ = now;
  }

  // Group by provider in order of first appearance, keeping only providers
  // the router has.
  Json attached_by_provider = Json::object();
  long long attached = 0;
  if (router_ != nullptr) {
    std::vector<std::pair<std::string, std::vector<ModelSpec>>> groups;
    for (const auto& model : found) {
      if (!router_->get_provider(model.provider)) continue;
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == model.provider; });
      // insert returns the new group's position; the old iterator may be invalid once the vector
      // has grown.
      if (it == groups.end()) it = groups.insert(groups.end(), {model.provider, {}});
      it->second.push_back(to_model_spec(model));
    }
    for (const auto& [provider, specs] : groups) {
      const std::size_t added = router_->register_models(provider, specs);
      // A provider for which the router added nothing is left out of "providers".
      if (added == 0) continue;
      attached_by_provider[provider] = added;
      attached += static_cast<long long>(added);
    }
  }

  Json models = Json::array();
  // Lists every model found, including those whose provider the router lacks, so "discovered" can
  // exceed "attached".
  for (const auto& model : found) models.push_back(model.provider + "/" + model.model_id);
  Json report = Json::object();
  report["discovered"] = found.size();
  report["attached"] = attached;
  report["providers"] = std::move(attached_by_provider);
  report["models"] = std::move(models);
  report["last_run"] = now;
  Json skipped = Json::array();
  for (const std::string* reason : {&openrouter_skipped, &groq_skipped}) {
    if (!reason->empty()) skipped.push_back(*reason);
  }
  report["skipped"] = std::move(skipped);
  return report;
}

double SelfDiscoveryEngine::last_run() const {
  MutexLock lock(mutex_);
  return last_run_;
}

// Returns a copy, so the caller can read it while a later run replaces the list. A separate
// last_run call may already belong to a newer run.
std::vector<DiscoveredModel> SelfDiscoveryEngine::last_found() const {
  MutexLock lock(mutex_);
  return found_;
}

void SelfDiscoveryEngine::start() {
  MutexLock lifecycle(lifecycle_mutex_);
  {
    MutexLock lock(mutex_);
    if (running_) return;
    // Set before the thread exists, because loop checks the flag first and would otherwise end at
    // once.
    running_ = true;
  }
  thread_ = std::thread([this] { loop(); });
  log()->info("Self-Discovery Engine started");
}

// May be called repeatedly or without a start: after the join the thread is no longer joinable,
// and start can launch a new one. It waits for a run in progress to finish.
void SelfDiscoveryEngine::stop() {
  MutexLock lifecycle(lifecycle_mutex_);
  {
    MutexLock lock(mutex_);
    // Changed under mutex_ so that the loop cannot miss the wake-up between testing the flag and
    // going to sleep.
    running_ = false;
  }
  wake_.notify_all();
  // mutex_ must be free by now, since the loop needs it to see the flag and leave; joining while
  // holding it would deadlock.
  if (thread_.joinable()) thread_.join();
}

void SelfDiscoveryEngine::loop() {
  MutexLock lock(mutex_);
  while (running_) {
    // run_once takes mutex_ itself, and readers and stop must not be held up by slow fetches. The
    // first run starts right away, without waiting an interval.
    lock.unlock();
    try {
      run_once();
    } catch (const std::exception& e) {
      // An exception leaving the thread function would end the process. After logging, the loop
      // waits the usual interval before trying again.
      log()->error("Discovery loop error: {}", e.what());
    }
    lock.lock();
    // The predicate ignores spurious wake-ups and is tested before sleeping, so a stop made during
    // run_once ends the loop without the wait.
    wake_.wait_for(lock, std::chrono::hours(INTERVAL_HOURS), [this]() REQUIRES(mutex_) { return !running_; });
  }
}

}  // namespace kelvane::models
