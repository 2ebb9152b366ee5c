// The contract every model provider adapter fulfils.
//
// An adapter knows its provider's wire format, its built-in model table,
// its daily limits and its availability rule. It is stateless apart from
// its key, its settings and its model table; scores, quota and status live
// in the router. Calls are blocking, bounded by the adapter's time-out (or
// a shorter limit the caller gives) and abandoned when the caller raises
// its cancellation flag.
//
// Thread-safety: one adapter may serve several calls at once; the model
// table is guarded by an internal mutex, everything else is constant after
// construction.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/mutex.h"
#include "models/model_records.h"

namespace kelvane::models::providers {

// One provider's entry of the per-user key sets: field name -> text
// ("api_key"; Cloudflare also "account_id", "global_key", "email"; OpenAI
// also "organization", "project"; every provider may hold "api_base").
using ProviderConfig = std::map<std::string, std::string>;

// Provider name -> that provider's configuration (the portal's per-user keys).
using ProviderSecrets = std::map<std::string, ProviderConfig>;

// What a Retry-After value asks for: a wait in seconds, or a moment.
struct RetryAfter {
  double seconds = 60.0;        // the wait, when no moment was named
  std::optional<double> until;  // UNIX seconds of an HTTP date
};

// A provider's "too many requests" (HTTP 429): transient, with how long the
// provider asked to be left alone (its Retry-After; 60 s when it named
// none).
class RateLimited : public TransientError {
 public:
  RateLimited(const std::string& message, RetryAfter retry_after)
      : TransientError(message), retry_after_(retry_after) {}
  // The moment to wait for, given the current UNIX time.
  double until(double now) const { return retry_after_.until.value_or(now + retry_after_.seconds); }

 private:
  RetryAfter retry_after_;
};

// A Retry-After value: delta seconds, or an HTTP date ("Sun, 06 Nov 1994
// 08:49:37 GMT"); nothing for a value that is neither.
std::optional<RetryAfter> parse_retry_after(std::string_view value);

// How the caller bounds one call.
struct CallControl {
  // Raised by another thread to abandon the call; checked during the transfer.
  const std::atomic<bool>* cancel = nullptr;
  // Caps the adapter's own time-out when shorter.
  std::optional<std::chrono::milliseconds> time_limit;
};

// The fixed facts of one adapter type.
struct ProviderTraits {
  std::string name;                      // registry name, lower case ("groq")
  std::string type_name;                 // adapter type shown in logs ("GroqProvider")
  long long daily_token_limit = 0;       // copied into each new score; 0: none
  long long daily_request_limit = 0;     // copied into each new score; 0: none
  std::vector<std::string> key_aliases;  // key variables tried after the standard three
  bool has_key = true;                   // false: the key lookup yields nothing (Ollama)
};

// The traits of a provider of the provider table (name, type, the daily
// figures of its free tier, key aliases, whether it has a key). Throws
// NotFound for a name the table does not hold.
ProviderTraits traits_of(std::string_view name);

// ~/.kelvane/keys under the user's home folder (HOME; USERPROFILE on Windows).
std::filesystem::path key_directory();

// Builds a built-in model spec (all built-in models are free).
ModelSpec builtin_model(std::string provider, std::string id, std::string display_name, ModelTier tier,
                        int context_window, int max_output_tokens, bool vision, std::vector<TaskType> strong_at,
                        std::vector<std::string> tags);

class BaseProvider {
 public:
  // Resolves the API key once (first non-empty wins): `api_key`, the
  // configuration's "api_key" entry, then, only with host fallback on, the
  // variables KELVANE_<NAME>_KEY, <NAME>_API_KEY, <NAME>_KEY and the aliases
  // (empty variables count as unset), then the trimmed text of
  // key_directory()/<name>. Never fails for want of a key; throws Error when
  // the key file exists but cannot be read, and InvalidArgument naming the
  // provider, the field and its source (never the value) when the key holds
  // a control character such as a line break.
  BaseProvider(ProviderTraits traits, std::vector<ModelSpec> builtin_models, std::optional<std::string> api_key,
               ProviderConfig config, bool allow_host_fallback);
  virtual ~BaseProvider() = default;
  BaseProvider(const BaseProvider&) = delete;
  BaseProvider& operator=(const BaseProvider&) = delete;

  const std::string& name() const { return traits_.name; }
  const std::string& type_name() const { return traits_.type_name; }
  long long daily_token_limit() const { return traits_.daily_token_limit; }
  long long daily_request_limit() const { return traits_.daily_request_limit; }
  // The resolved key, or nothing. An empty key file gives an empty key.
  const std::optional<std::string>& api_key() const { return api_key_; }
  bool allow_host_fallback() const { return allow_host_fallback_; }

  // The adapter's built-in model list (the table's starting content).
  virtual std::vector<ModelSpec> models() const;
  // Whether the provider can take calls now. Default: true.
  virtual bool is_available() const { return true; }

  // Sends one conversation to one model and returns the answer with token
  // counts and measured latency. Throws Error on any failure; an exhausted
  // quota or rate limit gives a message beginning "quota_exceeded: ", a
  // transport failure an HttpTransportError. Never puts a key in a message.
  KelvaneResponse complete(const ModelSpec& model, const std::vector<Message>& messages, int max_tokens = 2048,
                           double temperature = 0.7, const CallControl& control = {}) const;

  // Model-table lookups (copies; safe alongside add_models).
  std::optional<ModelSpec> get_model(const std::string& model_id) const;
  std::vector<ModelSpec> list_models() const;
  // Appends each spec of this provider whose id is new; returns how many.
  std::size_t add_models(const std::vector<ModelSpec>& specs);

  // "<GroqProvider 'groq' [yes] models=4>"
  std::string describe() const;

 protected:
  // The wire exchange of one call, after the caller's bounds are merged
  // into `timeout` (the adapter's own, or the caller's shorter limit).
  virtual KelvaneResponse send(const ModelSpec& model, const std::vector<Message>& messages, int max_tokens,
                               double temperature, std::chrono::milliseconds timeout,
                               const std::atomic<bool>* cancel) const = 0;
  // The adapter's own time-out for one call.
  virtual std::chrono::milliseconds default_timeout() const = 0;

  // Optional-value lookup (first non-empty wins): the configuration entry
  // `value_name`, then, with host fallback on, KELVANE_<NAME>_<VALUE>,
  // <NAME>_<VALUE> and `extra_variables`, then the trimmed sidecar file
  // key_directory()/<name>.<value_name>. Throws Error when the sidecar file
  // exists but cannot be read, and InvalidArgument (naming provider, field
  // and source, never the value) for a value with a control character.
  std::optional<std::string> optional_value(const std::string& value_name,
                                            const std::vector<std::string>& extra_variables = {}) const;
  // optional_value without the configuration entry: this machine's own
  // setting (environment, sidecar file), nothing without host fallback.
  std::optional<std::string> machine_value(const std::string& value_name,
                                           const std::vector<std::string>& extra_variables = {}) const;
  // The API host: optional_value("api_base", extra_variables) with a
  // trailing "/" removed, else `public_default`. When the key is this
  // machine's own (environment or key file) a host from the configuration
  // is ignored: the machine's key goes only to the machine's host. A host
  // from the configuration that api_base_refusal refuses makes every later
  // complete() throw Error "Provider NAME: REASON" (nothing is sent).
  std::string api_base(std::string_view public_default, const std::vector<std::string>& extra_variables = {}) const;
  const ProviderConfig& config() const { return config_; }
  // The key when present and non-empty.
  bool has_api_key() const { return api_key_ && !api_key_->empty(); }

 private:
  void insert_model(const ModelSpec& spec) REQUIRES(table_mutex_);

  // Constant after construction.
  const ProviderTraits traits_;
  const ProviderConfig config_;
  const bool allow_host_fallback_;
  const std::vector<ModelSpec> builtin_models_;
  std::optional<std::string> api_key_;
  bool key_is_machine_level_ = false;  // the key came from the environment or a key file
  // Set while the adapter is built (api_base) when the user's keys name a
  // host that would get the key or prompts in the clear; complete() refuses.
  mutable std::optional<std::string> host_refusal_;

  mutable Mutex table_mutex_;
  std::vector<ModelSpec> table_ GUARDED_BY(table_mutex_);  // table order, ids unique
};

std::ostream& operator<<(std::ostream& out, const BaseProvider& provider);

}  // namespace kelvane::models::providers
