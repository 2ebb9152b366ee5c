// The public KelvaneSession over the model layer's session.
#include "kelvane/session.h"

#include <utility>

#include "common/enums.h"
#include "common/errors.h"
#include "models/session.h"

namespace kelvane {

struct KelvaneSession::Impl {
  explicit Impl(models::SessionOptions options) : session(std::move(options)) {}
  models::KelvaneSession session;
};

namespace {

// Takes the options by value so that the prompt and the secrets can be moved on instead of copied;
// the constructor moves its own copy in.
models::SessionOptions session_options(SessionOptions options) {
  models::SessionOptions out;
  out.system_prompt = std::move(options.system_prompt);
  out.memory = options.memory;
  // An unset path, here and for the quota below, leaves the model layer's default in place.
  if (options.db_path) out.db_path = std::filesystem::path(*options.db_path);
  out.provider_secrets = std::move(options.provider_secrets);
  out.allow_host_fallback = options.allow_host_fallback;
  if (options.quota_path) out.quota_path = std::filesystem::path(*options.quota_path);
  out.shared_quota = options.shared_quota;
  out.route_timeout = options.route_timeout;
  return out;
}

nlohmann::ordered_json rows_json(const std::vector<models::LeaderboardRow>& rows) {
  // Starts as an explicit array so that no rows gives [] and not null; the rows keep the order
  // they came in.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : rows) out.push_back(row.to_json());
  return out;
}

}  // namespace

KelvaneSession::KelvaneSession(SessionOptions options)
    : impl_(std::make_unique<Impl>(session_options(std::move(options)))) {}

// Defaulted in this file because deleting Impl needs its full definition.
KelvaneSession::~KelvaneSession() = default;

// The enum form gets a whole response and keeps its text; the overload below hands the task name
// on as text and gets a string back.
std::string KelvaneSession::ask(const std::string& prompt, TaskType task_type, const AskOptions& options) {
  return impl_->session.ask_response(prompt, task_type, options.max_tokens, options.temperature, options.remember)
      .content;
}

std::string KelvaneSession::ask(const std::string& prompt, const std::string& task_type, const AskOptions& options) {
  return impl_->session.ask(prompt, task_type, options.max_tokens, options.temperature, options.remember);
}

void KelvaneSession::reset() { impl_->session.reset(); }

// Asks the router directly, since the task type is already an enum. The text overload goes through
// the session instead, and both end in rows_json for the same shape.
nlohmann::ordered_json KelvaneSession::leaderboard(TaskType task_type) {
  return rows_json(impl_->session.router().leaderboard(task_type));
}

nlohmann::ordered_json KelvaneSession::leaderboard(const std::string& task_type) {
  return rows_json(impl_->session.leaderboard(task_type));
}

nlohmann::ordered_json KelvaneSession::quota_health() const { return impl_->session.quota_health(); }

nlohmann::ordered_json KelvaneSession::memory_stats() const { return impl_->session.memory_stats(); }

nlohmann::ordered_json KelvaneSession::discover_models() { return impl_->session.discover_models(); }

}  // namespace kelvane
