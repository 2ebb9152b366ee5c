/*
 * Computes, applies and undoes text edits on workspace files, and converts their records to JSON.
 * A preview reads the file, renders the new text in memory and diffs the two; applying runs that
 * same preview, then writes its `after` text. The `before` text moves into the rollback record,
 * whose fields are what `rollback_text_edit` needs to restore or delete the file. Size, encoding
 * and mode checks all sit in the preview, so a refused edit leaves the file untouched.
 */
#include <system_error>
#include <utility>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "tools/unified_diff.h"
#include "tools/workspace_io.h"
#include "tools/workspace_tools.h"

namespace kelvane::tools {

namespace fs = std::filesystem;

Json RollbackRecord::to_json() const {
  return Json{{"path", path}, {"existed_before", existed_before}, {"previous_content", previous_content}};
}

RollbackRecord RollbackRecord::from_json(const Json& value) {
  const json::RecordReader reader(value, "RollbackRecord");
  RollbackRecord record;
  record.path = reader.text("path");
  // `existed_before` has no default because it chooses between restoring and deleting the file on
  // rollback. The previous content may be missing and then reads as "".
  const Json& existed = reader.require("existed_before");
  if (!existed.is_boolean()) reader.fail("existed_before", "must be true or false");
  record.existed_before = existed.get<bool>();
  record.previous_content = reader.text_or("previous_content", "");
  return record;
}

Json EditPreview::to_json() const {
  return Json{
      {"path", path},     {"mode", mode},       {"created", created},           {"existed_before", existed_before},
      {"before", before}, {"changed", changed}, {"bytes_before", bytes_before}, {"bytes_after", bytes_after},
      {"diff", diff},     {"after", after}};
}

Json EditResult::to_json() const {
  return Json{{"path", path},
              {"mode", mode},
              {"created", created},
              {"changed", changed},
              {"bytes_before", bytes_before},
              {"bytes_after", bytes_after},
              {"bytes_written", bytes_written},
              {"diff", diff},
              {"rollback", rollback.to_json()}};
}

Json RollbackResult::to_json() const { return Json{{"path", path}, {"restored", restored}, {"deleted", deleted}}; }

namespace {

// Returns the whole new file text for one mode and touches no file. The mode is trimmed and
// lower-cased for matching, so " Append " works, while the error for an unknown mode quotes it as
// given.
std::string render_text_edit(const std::string& before, bool exists, const std::string& mode, const EditTexts& texts) {
  const std::string normalized = text::to_lower(text::trim(mode));
  auto needs_content = [&](const char* message) -> const std::string& {
    // Tests whether content was given, not its length, so an empty string is valid and "write" can
    // empty a file. The returned reference points into `texts`.
    if (!texts.content) throw InvalidArgument(message);
    return *texts.content;
  };
  auto ends_with_break = [](const std::string& s) { return !s.empty() && (s.back() == '\n' || s.back() == '\r'); };
  if (normalized == "create") {
    if (exists) throw AlreadyExists("Create mode refused to overwrite an existing file.");
    return needs_content("Create mode requires content.");
  }
  if (normalized == "write" || normalized == "overwrite") return needs_content("Write mode requires content.");
  if (normalized == "append") {
    const std::string& content = needs_content("Append mode requires content.");
    // A break goes in between only when the old text lacks one at its end: "a" plus "b" gives
    // "a\nb", and "a\n" plus "b" gives the same.
    const bool separate = !before.empty() && !ends_with_break(before);
    return before + (separate ? "\n" : "") + content;
  }
  if (normalized == "prepend") {
    const std::string& content = needs_content("Prepend mode requires content.");
    // Here the new content comes first, so its end decides about the break, not that of the old
    // text.
    const bool separate = !before.empty() && !ends_with_break(content);
    return content + (separate ? "\n" : "") + before;
  }
  if (normalized == "replace") {
    if (!exists) throw NotFound("Replace mode requires an existing file.");
    // An empty search text would match at position 0 and turn the replacement into an insertion.
    // An empty `replace_text` is accepted and deletes the match.
    if (!texts.find_text || texts.find_text->empty()) throw InvalidArgument("Replace mode requires find_text.");
    if (!texts.replace_text) throw InvalidArgument("Replace mode requires replace_text.");
    // Only the first match is replaced: in "a b a", replacing "a" with "c" gives "c b a".
    const std::size_t at = before.find(*texts.find_text);
    if (at == std::string::npos)
      throw InvalidArgument("The requested text to replace was not found in the target file.");
    std::string result = before;
    result.replace(at, texts.find_text->size(), *texts.replace_text);
    return result;
  }
  throw InvalidArgument("Unsupported edit mode: " + mode);
}

// Keeps a CRLF file in CRLF when the new text uses bare line feeds: with "x\r\ny" before, "p\nq"
// becomes "p\r\nq". Text that already holds a CRLF is returned as it is, since the loop would
// double its carriage returns.
std::string preserve_line_endings(const std::string& before, std::string rendered) {
  if (before.find("\r\n") == std::string::npos || rendered.find("\r\n") != std::string::npos) return rendered;
  std::string out;
  out.reserve(rendered.size() + rendered.size() / 16);
  for (char c : rendered) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

EditPreview WorkspaceTools::preview_text_edit(const std::string& relative_path, const std::string& mode,
                                              const EditTexts& texts) const {
  const fs::path target = writable_path(relative_path);
  std::error_code ec;
  const auto status = fs::status(target, ec);
  const bool exists = fs::exists(status);
  if (exists && !fs::is_regular_file(status)) throw IsADirectory(relative_path);
  const auto too_large = [&](std::uintmax_t bytes, const char* what) {
    return InvalidArgument("Cannot edit " + relative_path + ": " + what + " " + std::to_string(bytes) +
                           " bytes, more than the edit limit of " + std::to_string(settings_.edit_max_bytes) +
                           " bytes (setting edit_max_bytes).");
  };
  // The size is checked before reading, so an oversized file is not loaded into memory.
  if (exists) {
    const std::uintmax_t size = fs::file_size(target, ec);
    if (!ec && size > settings_.edit_max_bytes) throw too_large(size, "the file holds");
  }
  EditPreview preview;
  preview.path = relative_form(target);
  preview.mode = mode;
  preview.created = !exists;
  preview.existed_before = exists;
  if (exists) {
    read_bytes(target, preview.before);
    // Dropping undecodable bytes on write would lose data the user never saw.
    if (!text::is_valid_utf8(preview.before)) {
      throw InvalidArgument("Cannot edit " + relative_path + ": the file is not valid UTF-8 text.");
    }
  }
  // The limit is tested after the line endings are settled, because added carriage returns count
  // towards the size.
  preview.after = preserve_line_endings(preview.before, render_text_edit(preview.before, exists, mode, texts));
  if (preview.after.size() > settings_.edit_max_bytes) throw too_large(preview.after.size(), "the edited text holds");
  preview.changed = preview.before != preview.after;
  preview.bytes_before = static_cast<long long>(preview.before.size());
  preview.bytes_after = static_cast<long long>(preview.after.size());
  preview.diff = unified_diff(preview.before, preview.after, relative_path);
  return preview;
}

EditResult WorkspaceTools::apply_text_edit(const std::string& relative_path, const std::string& mode,
                                           const EditTexts& texts) const {
  // The edit is computed afresh from the file as it is now, so an earlier preview shown to the
  // user is not reused. Every check throws from here, before a folder is made or a byte written.
  EditPreview preview = preview_text_edit(relative_path, mode, texts);
  const fs::path target = writable_path(relative_path);
  fs::create_directories(target.parent_path());
  write_bytes(target, preview.after);
  EditResult result;
  result.path = preview.path;
  result.mode = preview.mode;
  result.created = preview.created;
  result.changed = preview.changed;
  result.bytes_before = preview.bytes_before;
  // Measured on disk after the write, unlike `bytes_before`, which is the length of the text read.
  result.bytes_after = static_cast<long long>(fs::file_size(target));
  result.bytes_written = result.bytes_after;
  result.diff = std::move(preview.diff);
  // `before` can be moved out because nothing below reads it; its size was already copied. This
  // record holds the full old text, so undoing needs no backup file.
  result.rollback = {preview.path, preview.existed_before, std::move(preview.before)};
  return result;
}

// Takes the fields of a `RollbackRecord`. A file that existed gets its old text back, even if it
// has since been deleted along with its folder; one that the edit created is removed, and
// `previous_content` is then ignored.
RollbackResult WorkspaceTools::rollback_text_edit(const std::string& relative_path, bool existed_before,
                                                  const std::string& previous_content) const {
  const fs::path target = writable_path(relative_path);
  RollbackResult result;
  result.path = relative_form(target);
  if (existed_before) {
    fs::create_directories(target.parent_path());
    write_bytes(target, previous_content);
    result.restored = true;
    return result;
  }
  std::error_code ec;
  // Looks at the entry itself rather than through a link, matching `fs::remove`, which deletes a
  // link and not what it points to.
  const auto status = fs::symlink_status(target, ec);
  if (fs::is_directory(status)) throw IsADirectory(relative_path);
  if (fs::exists(status)) fs::remove(target);
  // Describes the end state: a file that was already gone also reports `deleted` as true, so
  // repeating the rollback does no harm.
  result.deleted = true;
  return result;
}

}  // namespace kelvane::tools
