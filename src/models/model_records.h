// The shared vocabulary of model routing: task types, model tiers, model
// states, the static description of a model, the live score the router
// keeps per model, a chat message and the record every model call returns.
// Plain values with no knowledge of providers or of the network; none of
// them is synchronised (the router guards its scores with its own lock).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock_ids.h"
#include "common/enums.h"
#include "common/json.h"
#include "kelvane/types.h"

namespace kelvane::models {

// The library's public enumeration (kelvane/types.h).
using kelvane::TaskType;

enum class ModelTier { ULTRA, PRO, BASE, FAST };

enum class ProviderStatus { ONLINE, SLOW, QUOTA, OFFLINE };

// The static description of one model offered by one provider.
struct ModelSpec {
  std::string id{};                   // the provider's own model id, sent verbatim
  std::string provider{};             // provider (or discovery source) name
  std::string display_name{};         // human-readable name
  ModelTier tier = ModelTier::BASE;   // strength class
  int context_window = 8192;          // tokens; descriptive
  int max_output_tokens = 4096;       // cap on every request's output tokens
  bool free = true;                   // descriptive
  bool supports_vision = false;       // required when a call asks for vision
  bool supports_tools = true;         // descriptive
  std::vector<TaskType> strong_at{};  // descriptive
  std::vector<std::string> tags{};    // matched against a task's preferred tags

  Json to_json() const;
  // Throws InvalidArgument on a missing required field or unknown enum text.
  static ModelSpec from_json(const Json& value);
  bool operator==(const ModelSpec&) const = default;
};

// The mutable live score of one (provider, model) pair.
struct ModelScore {
  std::string model_id{};
  std::string provider{};
  ProviderStatus status = ProviderStatus::ONLINE;
  double latency_ms = 1500.0;          // smoothed
  double success_rate = 1.0;           // smoothed, 0..1
  double quality_score = 0.75;         // 0..1, set from the tier at registration
  double tokens_per_sec = 50.0;        // kept, not updated
  long long tokens_used_today = 0;     // since the last quota reset
  long long tokens_limit_daily = 0;    // 0: no limit
  long long requests_used_today = 0;   // since the last quota reset
  long long requests_limit_daily = 0;  // 0: no limit; not used in scoring
  double quota_reset_at = 0.0;         // UNIX seconds a quota-exhausted model may return; 0: none
  long long total_calls = 0;           // successes plus failures
  long long total_failures = 0;
  double last_used_at = 0.0;  // UNIX seconds of the last success
  std::string last_error{};   // text of the last failure

  // Share of the daily token quota left: 1.0 full (or no limit), 0.0 empty.
  double quota_fraction() const;
  // The ranking number, 0..1: quality 40 %, quota 30 %, speed 20 %,
  // reliability 10 %; 0.0 while QUOTA or OFFLINE.
  double composite_score() const;
  // Smooths latency and success rate (alpha 0.15), counts the tokens and the
  // call, and stamps last_used_at with the clock's UNIX time.
  void record_success(double measured_latency_ms, long long tokens_used, const Clock& clock = SystemClock::instance());
  // Smooths the success rate toward 0, counts the failure, keeps the error.
  void record_failure(const std::string& error);

  Json to_json() const;
  bool operator==(const ModelScore&) const = default;
};

// One chat message. `content` is text (a JSON string) in all of the
// program's own calls, or a list of content parts passed through unchanged
// by the chat-completions adapters.
struct Message {
  std::string role{};                 // "system", "user" or "assistant"
  Json content = "";                  // text, or a list of content parts
  std::optional<std::string> name{};  // sent only when present

  // The chat-completions wire form: role, content, and name only when set.
  Json to_json() const;
  // The content as plain text: the text itself, or a content list rendered
  // as the texts of its parts joined by line breaks (other parts as JSON).
  std::string text() const;
  bool operator==(const Message&) const = default;
};

// What every provider call returns and what the router hands back.
struct KelvaneResponse {
  std::string content{};  // answer text (empty when none given)
  std::string model_id{};
  std::string provider{};
  double latency_ms = 0.0;  // measured around the HTTP exchange
  long long input_tokens = 0;
  long long output_tokens = 0;
  std::string finish_reason = "stop";
  double score_used = 0.0;  // filled in by the router

  long long total_tokens() const { return input_tokens + output_tokens; }
  Json to_json() const;
  bool operator==(const KelvaneResponse&) const = default;
};

}  // namespace kelvane::models

namespace kelvane {

template <>
struct EnumNames<models::TaskType> {
  using K = models::TaskType;
  static constexpr std::array<std::pair<K, std::string_view>, 8> entries{{
      {K::GENERAL, "general"},
      {K::CODE, "code"},
      {K::MATH, "math"},
      {K::RESEARCH, "research"},
      {K::CREATIVE, "creative"},
      {K::REASONING, "reasoning"},
      {K::VISION, "vision"},
      {K::FAST, "fast"},
  }};
};

template <>
struct EnumNames<models::ModelTier> {
  using K = models::ModelTier;
  static constexpr std::array<std::pair<K, std::string_view>, 4> entries{{
      {K::ULTRA, "ultra"},
      {K::PRO, "pro"},
      {K::BASE, "base"},
      {K::FAST, "fast"},
  }};
};

template <>
struct EnumNames<models::ProviderStatus> {
  using K = models::ProviderStatus;
  static constexpr std::array<std::pair<K, std::string_view>, 4> entries{{
      {K::ONLINE, "online"},
      {K::SLOW, "slow"},
      {K::QUOTA, "quota_exhausted"},
      {K::OFFLINE, "offline"},
  }};
};

}  // namespace kelvane
