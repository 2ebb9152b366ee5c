// The public one-call functions over the model layer's default session and
// the operator.
#include "kelvane/facade.h"

#include "models/facade.h"
#include "operator/operator.h"

namespace kelvane {

namespace {

// Serves the overload that takes the task type as text. The enum overload passes the same three
// fields one by one, so a new option has to be added in both places.
models::AskOptions ask_options(const AskOptions& options) {
  models::AskOptions out;
  out.max_tokens = options.max_tokens;
  out.temperature = options.temperature;
  out.remember = options.remember;
  return out;
}

}  // namespace

// Goes straight to the default session and keeps only the text of the response.
std::string ask(const std::string& prompt, TaskType task_type, const AskOptions& options) {
  return models::default_session()
      .ask_response(prompt, task_type, options.max_tokens, options.temperature, options.remember)
      .content;
}

std::string ask(const std::string& prompt, const std::string& task_type, const AskOptions& options) {
  return models::ask(prompt, task_type, ask_options(options));
}

// Passing the enum selects the TaskType overload, so no task name has to be parsed.
std::string code(const std::string& prompt, const AskOptions& options) { return ask(prompt, TaskType::CODE, options); }

std::string research(const std::string& prompt, const AskOptions& options) {
  return ask(prompt, TaskType::RESEARCH, options);
}

std::string operate(const std::string& prompt, const MissionOptions& options) {
  return op::operate(prompt, options.confirmed, options.dry_run, options.resume_mission_id, options.memory_context);
}

}  // namespace kelvane
