#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "common/atomic_file.h"
#include "common/crypto.h"

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "contracts/skill_output_keys.h"
#include "tools/unified_diff.h"
#include "tools/path_text.h"
#include "tools/workspace_folder.h"
#include "tools/workspace_tools.h"

namespace kelvane::tools {

namespace fs = std::filesystem;

Json RollbackRecord::to_json() const {
  Json out{{"path", path}, {"existed_before", existed_before}};
  if (previous_content_inline) out["previous_content"] = previous_content;
  if (previous_content_blob) out["previous_content_blob"] = *previous_content_blob;
  return out;
}

RollbackRecord RollbackRecord::from_json(const Json& value) {
  const json::RecordReader reader(value, "RollbackRecord");
  RollbackRecord record;
  record.path = reader.text("path");
  const Json& existed = reader.require("existed_before");
  if (!existed.is_boolean()) reader.fail("existed_before", "must be true or false");
  record.existed_before = existed.get<bool>();
  record.previous_content = reader.text_or("previous_content", "");
  if (value.contains("previous_content_blob") && !value["previous_content_blob"].is_null()) {
    record.previous_content_blob = reader.text("previous_content_blob");
  }
  record.previous_content_inline = value.contains("previous_content") || !record.previous_content_blob;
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
              {contracts::output_key::kRollback, rollback.to_json()},
              {contracts::output_key::kBeforeSha256, before_sha256},
              {contracts::output_key::kAfterSha256, after_sha256}};
}

Json RollbackResult::to_json() const {
  Json out{{"path", path}, {"restored", restored}, {"deleted", deleted}};
  if (changed_since) out["changed_since"] = true;
  return out;
}

namespace {

// The new text of the edit. An append grows `before` itself into the new
// text (it is left empty) and sets `grown`, so a large file is held once;
// other modes leave `before` as it is.
std::string render_text_edit(std::string& before, bool exists, const std::string& mode, const EditTexts& texts,
                             bool& grown) {
  const std::string normalized = text::to_lower(text::trim(mode));
  auto needs_content = [&](const char* message) -> const std::string& {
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
    const bool separate = !before.empty() && !ends_with_break(before);
    before.append(separate ? "\n" : "").append(content);
    grown = true;
    return std::move(before);
  }
  if (normalized == "prepend") {
    const std::string& content = needs_content("Prepend mode requires content.");
    const bool separate = !before.empty() && !ends_with_break(content);
    std::string result;
    result.reserve(before.size() + 1 + content.size());
    return result.append(content).append(separate ? "\n" : "").append(before);
  }
  if (normalized == "replace") {
    if (!exists) throw NotFound("Replace mode requires an existing file.");
    if (!texts.find_text || texts.find_text->empty()) throw InvalidArgument("Replace mode requires find_text.");
    if (!texts.replace_text) throw InvalidArgument("Replace mode requires replace_text.");
    const std::size_t at = before.find(*texts.find_text);
    if (at == std::string::npos)
      throw InvalidArgument("The requested text to replace was not found in the target file.");
    std::string result = before;
    result.replace(at, texts.find_text->size(), *texts.replace_text);
    return result;
  }
  throw InvalidArgument("Unsupported edit mode: " + mode);
}

std::string preserve_line_endings(const std::string& before, std::string rendered) {
  if (before.find("\r\n") == std::string::npos || rendered.find("\r\n") != std::string::npos) return rendered;
  return text::crlf_line_breaks(rendered);
}

// The folder (relative to the root, free of links) and name of a resolved
// target.
struct Place {
  fs::path folder;
  std::string name;
};

Place place_of(const fs::path& resolved, const fs::path& root) {
  const fs::path relative = resolved.lexically_relative(root);
  return {relative.parent_path(), relative.filename().string()};
}

// What an edit found in its target.
struct Found {
  bool exists = false;
  std::string before;
};

InvalidArgument too_large(const std::string& relative_path, const char* what, std::uintmax_t bytes,
                          std::size_t max_bytes) {
  return InvalidArgument("Cannot edit " + relative_path + ": " + what + " " + std::to_string(bytes) +
                         " bytes, more than the edit limit of " + std::to_string(max_bytes) +
                         " bytes (setting edit_max_bytes).");
}

}  // namespace

namespace {

// Whether `status` is the file kept under `hash` in the blob folder: the
// second link of a file whose replace was cut short after keeping it.
bool is_kept_copy(const WorkspaceFolder& blobs, const struct stat& status, const std::string& hash) {
  const auto kept = blobs.entry(hash);
  return status.st_nlink == 2 && kept && kept->st_ino == status.st_ino && kept->st_dev == status.st_dev;
}

// Whether the regular file `name` in `folder` holds the content whose
// SHA-256 is `hash`.
bool holds_content(const WorkspaceFolder& folder, const std::string& name, const std::string& hash) {
  const auto entry = folder.entry(name);
  if (!entry || !S_ISREG(entry->st_mode)) return false;
  struct stat status {};
  return crypto::sha256_hex(folder.read(name, status)) == hash;
}

// Reads the edit's target through its folder and checks that it may be
// edited.
Found read_target(const WorkspaceFolder& folder, const WorkspaceFolder* blobs, const std::string& name,
                  const std::string& relative_path, std::size_t max_bytes, std::size_t spare = 0) {
  Found found;
  if (!folder.present()) return found;
  const auto entry = folder.entry(name);
  if (!entry) return found;
  // The confinement followed every link, so a link here arrived since.
  if (S_ISLNK(entry->st_mode)) throw PermissionError("Path escapes workspace root.");
  if (!S_ISREG(entry->st_mode)) throw IsADirectory(relative_path);
  if (static_cast<std::uintmax_t>(entry->st_size) > max_bytes) {
    throw too_large(relative_path, "the file holds", static_cast<std::uintmax_t>(entry->st_size), max_bytes);
  }
  struct stat status {};
  found.exists = true;
  found.before = folder.read(name, status, spare);
  if (status.st_nlink > 1) {
    if (blobs == nullptr || !is_kept_copy(*blobs, status, crypto::sha256_hex(found.before))) {
      // A replace would part this name from the others; a write in place
      // would change them too, maybe outside the workspace.
      throw InvalidArgument("Cannot edit " + relative_path + ": the file has " + std::to_string(status.st_nlink) +
                            " hard links (other names of the same file, maybe outside the workspace); edit a "
                            "copy or remove the other links first.");
    }
  }
  // Dropping undecodable bytes on write would lose data the user never saw.
  if (!text::is_valid_utf8(found.before)) {
    throw InvalidArgument("Cannot edit " + relative_path + ": the file is not valid UTF-8 text.");
  }
  return found;
}

// An edit rendered on what it found: the new text and the text before,
// the latter a view of the new text's start when an append grew it there.
struct Rendered {
  bool exists = false;
  std::string after;
  std::string kept_before;  // the text before, unless it is the start of `after`
  std::size_t before_size = 0;
  bool grown = false;

  std::string_view before() const {
    return grown ? std::string_view(after).substr(0, before_size) : std::string_view(kept_before);
  }
};

Rendered render(const std::string& relative_path, const std::string& mode, const EditTexts& texts, Found& found,
                std::size_t max_bytes) {
  Rendered rendered;
  rendered.exists = found.exists;
  rendered.before_size = found.before.size();
  std::string after = render_text_edit(found.before, found.exists, mode, texts, rendered.grown);
  if (rendered.grown) {
    // The text before is the start of the new one, so the line-ending rule
    // never changes an append.
    rendered.after = std::move(after);
  } else {
    rendered.after = preserve_line_endings(found.before, std::move(after));
    rendered.kept_before = std::move(found.before);
  }
  if (rendered.after.size() > max_bytes) {
    throw too_large(relative_path, "the edited text holds", rendered.after.size(), max_bytes);
  }
  return rendered;
}

EditPreview make_preview(std::string relative_form, const std::string& relative_path, const std::string& mode,
                         const EditTexts& texts, Found& found, std::size_t max_bytes) {
  Rendered rendered = render(relative_path, mode, texts, found, max_bytes);
  EditPreview preview;
  preview.path = std::move(relative_form);
  preview.mode = mode;
  preview.created = !rendered.exists;
  preview.existed_before = rendered.exists;
  preview.before = std::string(rendered.before());
  preview.changed = rendered.before() != rendered.after;
  preview.bytes_before = static_cast<long long>(rendered.before_size);
  preview.bytes_after = static_cast<long long>(rendered.after.size());
  preview.diff = unified_diff(rendered.before(), rendered.after, relative_path);
  preview.after = std::move(rendered.after);
  return preview;
}

}  // namespace

fs::path WorkspaceTools::blob_folder() const { return artifact_root_ / "missions" / "blobs"; }

EditPreview WorkspaceTools::preview_text_edit(const std::string& relative_path, const std::string& mode,
                                              const EditTexts& texts) const {
  const fs::path target = writable_path(relative_path);
  const Place place = place_of(target, workspace_root_);
  const WorkspaceFolder folder(workspace_root_, place.folder, relative_path, {});
  const WorkspaceFolder blobs(blob_folder(), "", relative_path, {});
  Found found = read_target(folder, &blobs, place.name, relative_path, settings_.edit_max_bytes);
  return make_preview(relative_form(target), relative_path, mode, texts, found, settings_.edit_max_bytes);
}

EditResult WorkspaceTools::apply_text_edit(const std::string& relative_path, const std::string& mode,
                                           const EditTexts& texts, const EditIntentCallback& on_intent) const {
  const fs::path target = writable_path(relative_path);
  const Place place = place_of(target, workspace_root_);
  const std::string shown = relative_form(target);
  // Held from the read to the rename: every other writer of a file in this
  // folder waits, so the edit renders on the content it replaces.
  const WorkspaceFolder folder(workspace_root_, place.folder, shown, {.create_missing = true, .lock = true});
  // KELVANE's own folder (the artifact root may be a link), opened by its path.
  fs::create_directories(blob_folder());
  const WorkspaceFolder blobs(blob_folder(), "", shown, {});
  // Room for an append to grow the text in place.
  const std::size_t spare = texts.content ? texts.content->size() + 1 : 0;
  Found found = read_target(folder, &blobs, place.name, relative_path, settings_.edit_max_bytes, spare);
  const bool existed = found.exists;
  crypto::Sha256Stream hash;
  hash.add(found.before);
  std::string before_hash = existed ? hash.hex_so_far() : std::string(ABSENT_CONTENT_HASH);
  const Rendered rendered = render(relative_path, mode, texts, found, settings_.edit_max_bytes);
  const std::string_view before = rendered.before();
  const std::string_view after = rendered.after;

  EditResult result;
  result.path = shown;
  result.mode = mode;
  result.created = !existed;
  result.changed = before != after;
  result.bytes_before = static_cast<long long>(before.size());
  result.bytes_after = static_cast<long long>(after.size());
  result.bytes_written = result.bytes_after;
  result.diff = unified_diff(before, after, relative_path);
  result.rollback.path = shown;
  result.rollback.existed_before = existed;
  if (existed) {
    result.rollback.previous_content_blob = before_hash;
    result.rollback.previous_content_inline = before.size() <= INLINE_PREVIOUS_CONTENT_BYTES;
    if (result.rollback.previous_content_inline) result.rollback.previous_content = std::string(before);
  }
  // An append continues the hash of the text before instead of starting over.
  if (rendered.grown || after.starts_with(before)) {
    hash.add(after.substr(before.size()));
    result.after_sha256 = hash.hex_so_far();
  } else {
    result.after_sha256 = crypto::sha256_hex(after);
  }
  result.before_sha256 = std::move(before_hash);
  if (on_intent) {
    on_intent(EditIntent{path_text(target), result.path, result.before_sha256, result.after_sha256, result.rollback});
  }

  const FileWriteOptions options = workspace_write_options(shown);
  if (existed) {
    // The replaced file stays, under its content hash, until no unfinished
    // mission needs it: undoing the edit is then a rename.
    const KeepOriginal keep{blobs.fd(), result.before_sha256};
    replace_file_at(folder.fd(), place.name, after, options, &keep);
  } else if (!create_file_at(folder.fd(), place.name, after, options)) {
    // Only a writer that does not take the folder's lock (another program)
    // can have made the file since it was found missing; it stays as it is.
    if (text::to_lower(text::trim(mode)) == "create") {
      throw AlreadyExists("Create mode refused to overwrite an existing file.");
    }
    throw Error(write_failure_message(shown, EEXIST));
  }
  return result;
}

RollbackResult WorkspaceTools::rollback_text_edit(const RollbackRecord& record) const {
  return rollback_text_edit_if_unchanged(record, "");
}

RollbackResult WorkspaceTools::rollback_text_edit_if_unchanged(const RollbackRecord& record,
                                                               const std::string& expected_sha256) const {
  const fs::path target = writable_path(record.path);
  const Place place = place_of(target, workspace_root_);
  RollbackResult result;
  result.path = relative_form(target);
  const WorkspaceFolder folder(workspace_root_, place.folder, result.path,
                               {.create_missing = record.existed_before && expected_sha256.empty(), .lock = true});
  if (!expected_sha256.empty() && !(folder.present() && holds_content(folder, place.name, expected_sha256))) {
    result.changed_since = true;
    return result;
  }
  if (!record.existed_before) {
    const auto entry = folder.entry(place.name);
    if (entry && S_ISDIR(entry->st_mode)) throw IsADirectory(record.path);
    folder.remove(place.name);
    result.deleted = true;
    return result;
  }
  const FileWriteOptions options = workspace_write_options(result.path);
  const WorkspaceFolder blobs(blob_folder(), "", result.path, {});
  if (record.previous_content_blob && blobs.entry(*record.previous_content_blob)) {
    restore_file_at(folder.fd(), place.name, blobs.fd(), *record.previous_content_blob, options);
    // The restored file is the user's alone from here on: a kept name beside
    // it would see every write in place by another program and make the next
    // edit meet a second link.
    blobs.remove(*record.previous_content_blob);
  } else if (record.previous_content_blob && holds_content(folder, place.name, *record.previous_content_blob)) {
    // A rollback cut short after its restore: the file is back already.
  } else if (record.previous_content_inline) {
    replace_file_at(folder.fd(), place.name, record.previous_content, options);
  } else {
    throw Error("Cannot restore " + result.path + ": its earlier content was kept only in the mission records (" +
                *record.previous_content_blob + "), and that copy is gone.");
  }
  result.restored = true;
  return result;
}

RollbackResult WorkspaceTools::rollback_text_edit(const std::string& relative_path, bool existed_before,
                                                  const std::string& previous_content) const {
  RollbackRecord record;
  record.path = relative_path;
  record.existed_before = existed_before;
  record.previous_content = previous_content;
  return rollback_text_edit(record);
}

std::string WorkspaceTools::content_hash(const std::string& relative_path) const {
  const fs::path target = readable_path(relative_path);
  const Place place = place_of(target, workspace_root_);
  const WorkspaceFolder folder(workspace_root_, place.folder, relative_path, {});
  const auto entry = folder.present() ? folder.entry(place.name) : std::nullopt;
  if (!entry) return std::string(ABSENT_CONTENT_HASH);
  if (S_ISLNK(entry->st_mode)) throw PermissionError("Path escapes workspace root.");
  if (!S_ISREG(entry->st_mode)) throw IsADirectory(relative_path);
  struct stat status {};
  return crypto::sha256_hex(folder.read(place.name, status));
}

std::size_t WorkspaceTools::prune_blobs(const std::function<std::vector<std::string>()>& needed,
                                        std::chrono::seconds min_age) const {
  const WorkspaceFolder blobs(blob_folder(), "", "blobs", {});
  if (!blobs.present()) return 0;
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> old_enough;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(blob_folder(), ec)) {
    const std::string name = item.path().filename().string();
    const auto entry = blobs.entry(name);
    if (name.size() != 64 || !entry || !S_ISREG(entry->st_mode)) continue;
    const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(entry->st_ctim.tv_sec));
    if (now - changed >= min_age) old_enough.push_back(name);
  }
  if (old_enough.empty()) return 0;
  const std::vector<std::string> keep = needed();
  std::size_t removed = 0;
  for (const auto& name : old_enough) {
    if (std::find(keep.begin(), keep.end(), name) == keep.end() && blobs.remove(name)) ++removed;
  }
  return removed;
}

}  // namespace kelvane::tools
