// The small value types the library's calls take and return.
#pragma once

#include <map>
#include <string>

namespace kelvane {

// What a model call is for; the router fits its model choice to it. Its
// text names are "general", "code", "math", "research", "creative",
// "reasoning", "vision" and "fast".
enum class TaskType { GENERAL, CODE, MATH, RESEARCH, CREATIVE, REASONING, VISION, FAST };

// How a mission (or one of its steps) ended. Text names: "finished",
// "partially_finished", "failed", "needs_retry", "needs_human_confirmation".
enum class CompletionState {
  FINISHED,
  PARTIALLY_FINISHED,
  FAILED,
  NEEDS_RETRY,
  NEEDS_HUMAN_CONFIRMATION,
};

// One user's provider keys: provider name ("groq", "gemini", ...) -> field
// name ("api_key", and for some providers an account id) -> value. Keys are
// secrets: KELVANE never logs or stores them in the clear.
using ProviderSecrets = std::map<std::string, std::map<std::string, std::string>>;

}  // namespace kelvane
