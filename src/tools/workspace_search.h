// The record a workspace search hands back (the search itself is a member
// of WorkspaceTools).
#pragma once

#include <string>

#include "common/json.h"

namespace kelvane::tools {

struct SearchHit {
  std::string path;  // relative form
  int line = 1;      // 1-based
  std::string text;  // trimmed, inner white space collapsed, at most 220 characters
  int score = 0;

  Json to_json() const;
};

}  // namespace kelvane::tools
