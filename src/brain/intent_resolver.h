// IntentResolver: turns one request, English or Arabic, into a TaskIntent
// from fixed keyword tables, without asking a model. Stateless; one
// instance serves any number of requests from any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "contracts/brain_contracts.h"

namespace kelvane::brain {

// Text after which callers append runtime context the resolver ignores.
inline constexpr std::string_view kRuntimeContextMarker = "[KELVANE runtime context]";

class IntentResolver {
 public:
  // Resolves `request`. `memory_context` is accepted and does not change the
  // result. Text that is not valid UTF-8 is read with each undecodable byte
  // replaced by U+FFFD.
  contracts::TaskIntent resolve(std::string_view request, std::string_view memory_context = {}) const;

  // The request with fenced blocks (``` … ```) and inline spans (`…`) each
  // replaced by one space.
  static std::string remove_embedded_code(std::string_view text);

  // The normalised token set of a text, with the Arabic prefix variants, in
  // first-seen order without repeats.
  static std::vector<std::string> tokens(std::string_view text);
};

}  // namespace kelvane::brain
