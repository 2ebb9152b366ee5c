/*
 * Translates a conversation into a Messages API request, has the wire layer perform it and turns
 * the JSON reply into a KelvaneResponse. Calls arrive through BaseProvider::complete, which
 * settles the time limit and then calls send; send takes its payload from request_body. The key
 * and host are settled during construction, so send only reads them and works on local objects.
 */
#include "models/providers/anthropic_provider.h"

#include <algorithm>

#include "models/providers/provider_wire.h"
#include "models/providers/provider_table.h"

namespace kelvane::models::providers {
namespace {

using T = TaskType;
using M = ModelTier;

// The order here becomes the model table's order. Ids have to differ, because BaseProvider's
// constructor lets a later duplicate replace the earlier entry.
std::vector<ModelSpec> anthropic_models() {
  const std::string n = "anthropic";
  return {
      builtin_model(n, "claude-haiku-4-5", "Claude Haiku 4.5", M::FAST, 200000, 8192, false, {T::FAST, T::GENERAL},
                    {"fast", "instruct", "multilingual"}),
      builtin_model(n, "claude-sonnet-4-6", "Claude Sonnet 4.6", M::ULTRA, 200000, 8192, false,
                    {T::CODE, T::RESEARCH, T::GENERAL}, {"coding", "large-context", "instruct", "multilingual"}),
      builtin_model(n, "claude-opus-4-6", "Claude Opus 4.6", M::ULTRA, 200000, 8192, false,
                    {T::REASONING, T::RESEARCH, T::CREATIVE},
                    {"reasoning", "large-context", "creative", "multilingual"}),
  };
}

}  // namespace

// The host is looked up after the base constructor has run, because api_base depends on where that
// constructor found the key.
AnthropicProvider::AnthropicProvider(std::optional<std::string> api_key, ProviderConfig config,
                                     bool allow_host_fallback)
    : BaseProvider(traits_of("anthropic"), anthropic_models(), std::move(api_key), std::move(config),
                   allow_host_fallback),
      api_base_(api_base(provider_entry("anthropic").default_api_base)) {}

Json AnthropicProvider::request_body(const ModelSpec& model, const std::vector<Message>& messages, int max_tokens,
                                     double temperature) const {
  Json converted = Json::array();
  std::vector<std::string> system_texts;
  for (const auto& m : messages) {
    if (m.role == "system") {
      system_texts.push_back(m.text());
      continue;
    }
    // Any role other than system and assistant goes out as "user", so a "tool" message does too.
    converted.push_back(Json{{"role", m.role == "assistant" ? "assistant" : "user"}, {"content", m.text()}});
  }
  // The caller's budget is capped by the model: with a limit of 8192, a request for 10000 becomes
  // 8192 and one for 2048 stays.
  Json body{{"model", model.id},
            {"max_tokens", std::min(max_tokens, model.max_output_tokens)},
            {"messages", std::move(converted)},
            {"temperature", temperature}};
  // Without system messages the field is left out altogether.
  if (!system_texts.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < system_texts.size(); ++i) joined += (i == 0 ? "" : "\n\n") + system_texts[i];
    body["system"] = joined;
  }
  return body;
}

KelvaneResponse AnthropicProvider::send(const ModelSpec& model, const std::vector<Message>& messages, int max_tokens,
                                        double temperature, std::chrono::milliseconds timeout,
                                        const std::atomic<bool>* cancel) const {
  wire::Exchange exchange;
  exchange.url = api_base_ + "/v1/messages";
  exchange.headers = {
      {"x-api-key", api_key().value_or("")}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
  exchange.body = request_body(model, messages, max_tokens, temperature);
  exchange.timeout = timeout;
  exchange.cancel = cancel;
  exchange.provider_label = "Anthropic";
  exchange.status_error_label = "Anthropic API error";
  // The "quota_exceeded: " prefix is part of what complete() promises its callers, so keep it when
  // rewording.
  exchange.quota_message = "quota_exceeded: Anthropic rate limit hit";
  exchange.secrets = {api_key().value_or("")};

  const wire::Reply reply = wire::perform(exchange);
  const wire::ReplyReader read("Anthropic");
  const Json& root = read.object(reply.json, "the reply");

  KelvaneResponse response;
  // Missing or null content gives an empty answer; any other non-list is an error.
  if (auto blocks = root.find("content"); blocks != root.end() && !blocks->is_null()) {
    if (!blocks->is_array()) read.fail("`content` is not a list");
    for (const auto& block : *blocks) {
      // Text blocks are joined without a separator, "Hel" and "lo" giving "Hello"; other block
      // types are skipped.
      if (block.is_object() && block.value("type", "") == "text") response.content += read.text(block, "text");
    }
  }
  // This is the id that was asked for, not one read from the reply.
  response.model_id = model.id;
  response.provider = name();
  response.latency_ms = reply.latency_ms;
  if (auto usage = root.find("usage"); usage != root.end()) {
    response.input_tokens = wire::token_count(*usage, "input_tokens");
    response.output_tokens = wire::token_count(*usage, "output_tokens");
  }
  response.finish_reason = read.text_or(root, "stop_reason", "end_turn");
  return response;
}

}  // namespace kelvane::models::providers
