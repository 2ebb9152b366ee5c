/*
 * Converts the routing records to JSON, reads model descriptions back, and holds the arithmetic
 * behind a model's live score. The record methods fold each call's outcome into running values,
 * and composite_score() combines these with the remaining quota into the number the router ranks
 * by. Nothing here locks, so a score shared between threads must be used under its owner's lock.
 */
#include "models/model_records.h"

#include <algorithm>

#include "common/json_reader.h"

namespace kelvane::models {
namespace {

// Weight of the newest sample in the running averages: a latency of 1500 ms followed by a 500 ms
// call becomes 0.85 * 1500 + 0.15 * 500 = 1350.
constexpr double kAlpha = 0.15;

Json enum_list(const std::vector<TaskType>& values) {
  Json out = Json::array();
  for (TaskType t : values) out.push_back(std::string(to_string(t)));
  return out;
}

}  // namespace

Json ModelSpec::to_json() const {
  Json tag_list = Json::array();
  for (const auto& tag : tags) tag_list.push_back(tag);
  return Json{{"id", id},
              {"provider", provider},
              {"display_name", display_name},
              {"tier", std::string(to_string(tier))},
              {"context_window", context_window},
              {"max_output_tokens", max_output_tokens},
              {"free", free},
              {"supports_vision", supports_vision},
              {"supports_tools", supports_tools},
              {"strong_at", enum_list(strong_at)},
              {"tags", tag_list}};
}

// The fallback values repeat the member defaults in the header, so a change to one needs the same
// change to the other.
ModelSpec ModelSpec::from_json(const Json& value) {
  const json::RecordReader r(value, "ModelSpec");
  ModelSpec spec;
  spec.id = r.text("id");
  spec.provider = r.text("provider");
  spec.display_name = r.text("display_name");
  spec.tier = r.enumeration_or<ModelTier>("tier", ModelTier::BASE);
  spec.context_window = static_cast<int>(r.integer_or("context_window", 8192));
  spec.max_output_tokens = static_cast<int>(r.integer_or("max_output_tokens", 4096));
  spec.free = r.boolean_or("free", true);
  spec.supports_vision = r.boolean_or("supports_vision", false);
  spec.supports_tools = r.boolean_or("supports_tools", true);
  spec.strong_at = r.enumeration_list<TaskType>("strong_at");
  spec.tags = r.text_list("tags");
  return spec;
}

double ModelScore::quota_fraction() const {
  // Zero stands for no limit and must be handled before the division.
  if (tokens_limit_daily == 0) return 1.0;
  // Usage can pass the limit, since tokens are counted after a call: 1200 used of 1000 would give
  // -0.2 and is raised to 0.0.
  return std::max(0.0, 1.0 - static_cast<double>(tokens_used_today) / static_cast<double>(tokens_limit_daily));
}

double ModelScore::composite_score() const {
  if (status == ProviderStatus::QUOTA || status == ProviderStatus::OFFLINE) return 0.0;
  // The lower bound of 50 ms avoids a division by zero, and everything up to 500 ms counts as full
  // speed. A new score (quality 0.75, 1500 ms, no limit) gets 0.3 + 0.3 + 0.067 + 0.1, about
  // 0.767.
  const double speed = std::min(1.0, 500.0 / std::max(latency_ms, 50.0));
  return quality_score * 0.4 + quota_fraction() * 0.3 + speed * 0.2 + success_rate * 0.1;
}

void ModelScore::record_success(double measured_latency_ms, long long tokens_used, const Clock& clock) {
  latency_ms = (1.0 - kAlpha) * latency_ms + kAlpha * measured_latency_ms;
  success_rate = (1.0 - kAlpha) * success_rate + kAlpha * 1.0;
  tokens_used_today += tokens_used;
  requests_used_today += 1;
  total_calls += 1;
  last_used_at = clock.now();
}

void ModelScore::record_failure(const std::string& error) {
  // The sample is 0, so only the old share remains: two failures in a row take 1.0 to 0.85 and
  // then 0.7225. Latency and token counts are left as they were.
  success_rate = (1.0 - kAlpha) * success_rate;
  total_failures += 1;
  total_calls += 1;
  last_error = error;
}

Json ModelScore::to_json() const {
  return Json{{"model_id", model_id},
              {"provider", provider},
              {"status", std::string(to_string(status))},
              {"latency_ms", latency_ms},
              {"success_rate", success_rate},
              {"quality_score", quality_score},
              {"tokens_per_sec", tokens_per_sec},
              {"tokens_used_today", tokens_used_today},
              {"tokens_limit_daily", tokens_limit_daily},
              {"requests_used_today", requests_used_today},
              {"requests_limit_daily", requests_limit_daily},
              {"quota_reset_at", quota_reset_at},
              {"total_calls", total_calls},
              {"total_failures", total_failures},
              {"last_used_at", last_used_at},
              {"last_error", last_error}};
}

Json Message::to_json() const {
  Json out{{"role", role}, {"content", content}};
  if (name) out["name"] = *name;
  return out;
}

std::string Message::text() const {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_null()) return {};
  // Any other JSON value, such as an object or a number, is rendered as JSON.
  if (!content.is_array()) return json::dump_compact(content);
  std::string out;
  bool first = true;
  for (const auto& part : content) {
    // The separator goes before each part but the first, so the parts "a" and {"text": "b"} give
    // two lines with no trailing break.
    if (!first) out += '\n';
    first = false;
    if (part.is_string()) {
      out += part.get<std::string>();
    } else if (part.is_object() && part.contains("text") && part["text"].is_string()) {
      out += part["text"].get<std::string>();
    } else {
      out += json::dump_compact(part);
    }
  }
  return out;
}

// The total is computed while writing, not stored, so it always agrees with the two token counts.
Json KelvaneResponse::to_json() const {
  return Json{{"content", content},
              {"model_id", model_id},
              {"provider", provider},
              {"latency_ms", latency_ms},
              {"input_tokens", input_tokens},
              {"output_tokens", output_tokens},
              {"finish_reason", finish_reason},
              {"score_used", score_used},
              {"total_tokens", total_tokens()}};
}

}  // namespace kelvane::models
