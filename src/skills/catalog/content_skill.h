// What the three content skills share: reading and sanitising their inputs
// and asking the model session for markdown with one fixed prompt.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace kelvane::skills {
struct SkillExecutionContext;
}

namespace kelvane::skills::catalog {

struct ContentInputs {
  std::string objective;
  std::string request;  // through the firewall (source "user_request") when there is one
  std::string memory;   // through the firewall (source "memory_context") when there is one
};

// The payload's objective, request and memory context. Throws
// InvalidArgument "<skill> requires a request." or "<skill> requires an
// objective." when either is missing or blank.
ContentInputs read_content_inputs(std::string_view skill, const Json& payload, const SkillExecutionContext& context);

// Joins `lines` with LF and asks the context's session once with
// `task_type` and remembering off; returns the answer unchanged. Throws
// Error when the context has no session; the session's errors pass through.
std::string ask_for_content(std::string_view skill, const std::vector<std::string>& lines, const std::string& task_type,
                            const SkillExecutionContext& context);

}  // namespace kelvane::skills::catalog
