/*
 * Translates the common message list into Gemini's generateContent format and its reply back into
 * a KelvaneResponse. The constructor fixes the model table and API base; each call then goes
 * through send, which builds the URL with model id and key, takes the JSON from request_body and
 * hands the exchange to wire::perform. Calls leave the object unchanged.
 */
#include "models/providers/gemini_provider.h"

#include "common/text.h"
#include "models/providers/provider_wire.h"
#include "models/providers/provider_table.h"

namespace kelvane::models::providers {
namespace {

using T = TaskType;
using M = ModelTier;

std::vector<ModelSpec> gemini_models() {
  const std::string n = "gemini";
  return {
      builtin_model(n, "gemini-2.5-flash", "Gemini 2.5 Flash", M::ULTRA, 1048576, 8192, true,
                    {T::RESEARCH, T::CREATIVE, T::GENERAL}, {"large-context", "vision", "instruct", "fast"}),
      builtin_model(n, "gemini-2.0-flash", "Gemini 2.0 Flash", M::PRO, 1048576, 8192, true, {T::RESEARCH, T::GENERAL},
                    {"large-context", "vision", "instruct"}),
      builtin_model(n, "gemini-2.0-flash-lite", "Gemini 2.0 Flash Lite", M::FAST, 1048576, 8192, true,
                    {T::FAST, T::GENERAL}, {"fast", "large-context"}),
  };
}

}  // namespace

GeminiProvider::GeminiProvider(std::optional<std::string> api_key, ProviderConfig config, bool allow_host_fallback)
    : BaseProvider(traits_of("gemini"), gemini_models(), std::move(api_key), std::move(config), allow_host_fallback),
      api_base_(api_base(provider_entry("gemini").default_api_base)) {}

Json GeminiProvider::request_body(const std::vector<Message>& messages, int max_tokens, double temperature) const {
  Json contents = Json::array();
  std::string system_text;
  for (const auto& m : messages) {
    // System messages never enter contents. System "A", user "Hi" and assistant "Yo" give two
    // entries, "user" and "model", with "A" sent apart from them.
    if (m.role == "system") {
      system_text = m.text();  // only the last system message is sent
      continue;
    }
    // Any role other than "assistant" is sent as "user", and the order of the messages is kept.
    contents.push_back(
        Json{{"role", m.role == "assistant" ? "model" : "user"}, {"parts", Json::array({Json{{"text", m.text()}}})}});
  }
  Json body{{"contents", std::move(contents)},
            {"generationConfig", Json{{"maxOutputTokens", max_tokens}, {"temperature", temperature}}}};
  // An empty text leaves the field out. As the last system message wins, "A" followed by an empty
  // one sends no instruction at all.
  if (!system_text.empty()) {
    body["systemInstruction"] = Json{{"parts", Json::array({Json{{"text", system_text}}})}};
  }
  return body;
}

KelvaneResponse GeminiProvider::send(const ModelSpec& model, const std::vector<Message>& messages, int max_tokens,
                                     double temperature, std::chrono::milliseconds timeout,
                                     const std::atomic<bool>* cancel) const {
  wire::Exchange exchange;
  // The key is encoded because a character such as "&" or "+" would otherwise change the meaning
  // of the query string.
  exchange.url =
      api_base_ + "/v1beta/models/" + model.id + ":generateContent?key=" + url_encode(api_key().value_or(""));
  exchange.headers = {{"Content-Type", "application/json"}};
  exchange.body = request_body(messages, max_tokens, temperature);
  exchange.timeout = timeout;
  exchange.cancel = cancel;
  exchange.provider_label = "Gemini";
  exchange.status_error_label = "Gemini API error";
  exchange.quota_message = "quota_exceeded: Gemini rate limit hit";
  // Both spellings are listed, since text that repeats the URL holds the encoded key and other
  // text may hold the raw one. They differ only when the key has characters that need encoding.
  exchange.secrets = {api_key().value_or(""), url_encode(api_key().value_or(""))};

  const wire::Reply reply = wire::perform(exchange);
  const wire::ReplyReader read("Gemini");
  const Json& root = read.object(reply.json, "the reply");
  // Only the first part of the first candidate becomes the response text; later ones are ignored.
  const Json& candidate = read.first_element(root, "candidates");
  const Json& content = read.object_member(candidate, "content");
  const Json& part = read.first_element(content, "parts");

  KelvaneResponse response;
  response.content = read.text(part, "text");
  response.model_id = model.id;
  response.provider = name();
  response.latency_ms = reply.latency_ms;
  if (auto usage = root.find("usageMetadata"); usage != root.end()) {
    response.input_tokens = wire::token_count(*usage, "promptTokenCount");
    response.output_tokens = wire::token_count(*usage, "candidatesTokenCount");
  }
  // Lower case turns "STOP" into the "stop" that the other providers use. Other reasons keep
  // Gemini's wording, so "MAX_TOKENS" becomes "max_tokens", not "length".
  response.finish_reason = text::to_lower(read.text_or(candidate, "finishReason", "STOP"));
  return response;
}

}  // namespace kelvane::models::providers
