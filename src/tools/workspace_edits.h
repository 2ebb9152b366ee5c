// The records of a workspace text edit: the texts it works with, its
// preview, its result and the rollback record that undoes it (the edits
// themselves are members of WorkspaceTools).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace kelvane::tools {

// Earlier contents up to this size travel inline in the rollback record;
// larger ones only by their kept copy.
inline constexpr std::size_t INLINE_PREVIOUS_CONTENT_BYTES = 64 * 1024;

// The content hash of a file that does not exist.
inline constexpr std::string_view ABSENT_CONTENT_HASH = "absent";

// What apply hands back so the edit can be undone.
struct RollbackRecord {
  std::string path;  // relative form
  bool existed_before = false;
  std::string previous_content;  // the text before, when it travels inline
  // Hex SHA-256 of the text before, the name of its kept copy in the
  // missions' blob folder; absent for a created file and in older records.
  std::optional<std::string> previous_content_blob = std::nullopt;
  bool previous_content_inline = true;  // false: only the kept copy holds it

  // {path, existed_before, previous_content (when inline),
  //  previous_content_blob (when kept)}.
  Json to_json() const;
  // Throws InvalidArgument when a field is missing or of the wrong type.
  static RollbackRecord from_json(const Json& value);
};

// What an edit is about to do: told under the file's lock after the new
// content is rendered and before the file is replaced, so a record of the
// intent can be made durable first. The same edit gives the same values
// whichever step runs it.
struct EditIntent {
  std::string path;           // the resolved absolute path of the file
  std::string relative_path;  // its relative form
  std::string before_sha256;  // hex SHA-256 of the content before, or ABSENT_CONTENT_HASH
  std::string after_sha256;   // hex SHA-256 of the content to be written
  RollbackRecord rollback;    // what undoes the edit
};

// Throwing from the callback stops the edit before anything is written.
using EditIntentCallback = std::function<void(const EditIntent&)>;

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
  std::string before_sha256;  // as in EditIntent
  std::string after_sha256;

  Json to_json() const;
};

struct RollbackResult {
  std::string path;
  bool restored = false;
  bool deleted = false;
  // A conditional rollback found content other than the edit's result in
  // the file (or no file) and left it alone.
  bool changed_since = false;

  Json to_json() const;
};

// The texts an edit works with; which are needed depends on the mode.
struct EditTexts {
  std::optional<std::string> content = std::nullopt;
  std::optional<std::string> find_text = std::nullopt;
  std::optional<std::string> replace_text = std::nullopt;
};

}  // namespace kelvane::tools
