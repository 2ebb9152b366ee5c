/*
 * Forwards the one-call functions to one function-local session, so that successive calls share
 * its state; code() and research() differ from ask() only in the task type they pass.
 */
#include "models/facade.h"

namespace kelvane::models {

KelvaneSession& default_session() {
  static KelvaneSession session;
  return session;
}

std::string ask(const std::string& prompt, const std::string& task_type, const AskOptions& options) {
  return default_session().ask(prompt, task_type, options.max_tokens, options.temperature, options.remember);
}

std::string code(const std::string& prompt, const AskOptions& options) { return ask(prompt, "code", options); }

std::string research(const std::string& prompt, const AskOptions& options) { return ask(prompt, "research", options); }

}  // namespace kelvane::models
