// The records of a workspace text edit: the texts it works with, its
// preview, its result and the rollback record that undoes it (the edits
// themselves are members of WorkspaceTools).
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace kelvane::tools {

// What apply hands back so the edit can be undone.
struct RollbackRecord {
  std::string path;  // relative form
  bool existed_before = false;
  std::string previous_content;

  Json to_json() const;
  // Throws InvalidArgument when a field is missing or of the wrong type.
  static RollbackRecord from_json(const Json& value);
};

struct EditPreview {
  std::string path;  // relative form of the resolved target
  std::string mode;  // as the caller passed it
  bool created = false;
  bool existed_before = false;
  std::string before;
  bool changed = false;
  long long bytes_before = 0;
  long long bytes_after = 0;
  std::string diff;
  std::string after;

  Json to_json() const;
};

struct EditResult {
  std::string path;
  std::string mode;
  bool created = false;
  bool changed = false;
  long long bytes_before = 0;
  long long bytes_after = 0;    // size on disk after writing
  long long bytes_written = 0;  // the same
  std::string diff;
  RollbackRecord rollback;

  Json to_json() const;
};

struct RollbackResult {
  std::string path;
  bool restored = false;
  bool deleted = false;

  Json to_json() const;
};

// The texts an edit works with; which are needed depends on the mode.
struct EditTexts {
  std::optional<std::string> content = std::nullopt;
  std::optional<std::string> find_text = std::nullopt;
  std::optional<std::string> replace_text = std::nullopt;
};

}  // namespace kelvane::tools
