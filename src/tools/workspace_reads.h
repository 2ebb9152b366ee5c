// The record a workspace excerpt read hands back (the reads themselves are
// members of WorkspaceTools).
#pragma once

#include <string>

#include "common/json.h"

namespace kelvane::tools {

struct ExcerptRecord {
  std::string path;  // relative form of the resolved file
  int start_line = 1;
  int end_line = 1;
  std::string content;

  Json to_json() const;
};

}  // namespace kelvane::tools
