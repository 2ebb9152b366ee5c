// WorkspaceTools: the only way the operator touches the workspace folder.
//
// It lists, summarises and searches the workspace, reads files and excerpts,
// writes artifacts below the artifact root, and edits text files in three
// steps: preview (new text and unified diff, nothing written), apply (write
// and hand back a rollback record) and rollback. Every path is confined to
// the workspace root ("Path escapes workspace root.") or, for artifacts, to
// the artifact root.
//
// Walks never follow a link to a directory, skip the artifact root and the
// IGNORED_DIRS names (tested on the components below the workspace root
// only, so a workspace inside a folder called `build` still works), skip
// entries whose names are not valid UTF-8 or hold a line break, and skip
// directories they cannot read. A link to a file counts as a file only when
// it resolves to a regular file inside the workspace.
//
// The object keeps nothing but its two roots; each call reads the disk
// afresh. Calls on one object or many may run on any threads at once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "common/json.h"
#include "contracts/operator_settings.h"
#include "tools/workspace_edits.h"
#include "tools/workspace_reads.h"
#include "tools/workspace_search.h"

namespace kelvane::tools {

inline constexpr std::array<std::string_view, 10> IGNORED_DIRS = {
    "dist",  "build", "__pycache__", "node_modules", ".git",
    ".idea", ".venv", ".mypy_cache", ".ruff_cache",  ".pytest_cache"};
inline constexpr std::array<std::string_view, 16> TEXT_EXTENSIONS = {".cs",   ".js",   ".md",   ".py",  ".ts",  ".css",
                                                                     ".jsx",  ".mjs",  ".sql",  ".tsx", ".txt", ".yml",
                                                                     ".html", ".json", ".toml", ".yaml"};
inline constexpr std::array<std::string_view, 35> STOP_WORDS = {
    "the",    "and",  "for",  "with", "from", "this",  "that",    "into",    "then",    "give",    "need",    "want",
    "show",   "read", "file", "path", "code", "repo",  "project", "analyze", "inspect", "explain", "summary", "save",
    "export", "حول",  "هذا",  "هذه",  "ملف",  "مشروع", "افحص",    "حلل",     "اشرح",    "احفظ",    "صدر"};
// The folders below the artifact root that hold KELVANE's own records
// (besides the state folder, whose name is a setting): never read or
// written as workspace files.
inline constexpr std::array<std::string_view, 1> RECORD_DIRS = {"missions"};
inline constexpr std::string_view RECORDS_REFUSED = "The mission records are not workspace files.";
inline constexpr std::size_t MAX_SCAN_FILE_BYTES = 300000;
inline constexpr std::array<std::string_view, 10> KEY_FILE_PATTERNS = {
    "README.md", "pyproject.toml", "package.json", "requirements.txt", "*.json", "*.sln", "*.csproj",
    "*.tsx",     "*.ts",           "*.py"};

struct WorkspaceSummary {
  std::string workspace_root;
  std::string artifact_root;
  long long file_count = 0;
  std::vector<std::string> tree;
  std::vector<std::string> key_files;
  std::vector<std::pair<std::string, long long>> file_types;  // most frequent first, ties in order first met

  Json to_json() const;
};

// Fault injection for tests: every workspace write of this process (edits,
// rollbacks, artifacts) passes its bytes through seam.write and reports its
// steps to seam.after_step. An empty seam restores the system's behaviour.
// Thread-safe; a write copies the seam when it starts.
void set_workspace_write_seam(FileWriteOptions seam);

class WorkspaceTools {
 public:
  // Resolves both roots and creates the artifact root with its parents.
  // Throws std::filesystem::filesystem_error when that fails.
  explicit WorkspaceTools(contracts::OperatorSettings settings);
  WorkspaceTools(const WorkspaceTools&) = delete;
  WorkspaceTools& operator=(const WorkspaceTools&) = delete;

  const contracts::OperatorSettings& settings() const { return settings_; }
  const std::filesystem::path& workspace_root() const { return workspace_root_; }
  const std::filesystem::path& artifact_root() const { return artifact_root_; }

  // Relative forms in walk order, directories with a trailing "/", at most
  // `max_depth` components, at most `limit` lines.
  std::vector<std::string> tree_snapshot(int max_depth = 3, int limit = 120) const;
  // Relative paths of files whose names match KEY_FILE_PATTERNS, at most 40.
  std::vector<std::string> key_files() const;
  WorkspaceSummary workspace_summary() const;

  // The file's text (undecodable bytes dropped, CRLF and CR read as LF),
  // cut to `max_chars` characters. Throws PermissionError outside the
  // workspace, NotFound (message: the path as given) when it is not a file.
  std::string read_text(const std::string& relative_path, std::size_t max_chars = 4000) const;
  std::string read_full_text(const std::string& relative_path, std::size_t max_chars = 120000) const;
  // Lines start..end (1-based, inclusive) joined by LF, cut to `max_chars`.
  ExcerptRecord read_excerpt(const std::string& relative_path, int start_line = 1, int end_line = 160,
                             std::size_t max_chars = 6000) const;

  // Hits for the query's tokens, best first (score descending, then path,
  // then line), at most `max_hits`. Files are read and scanned by up to
  // `threads` threads (0: one per hardware thread; 1: the calling thread
  // alone); a small workspace is scanned on the calling thread whatever the
  // count. The hits and their order do not depend on the thread count.
  std::vector<SearchHit> search_text(const std::string& query, std::size_t max_hits = 20, unsigned threads = 0) const;

  // Writes `content` below the artifact root (LF written as the platform's
  // line separator) and returns the absolute path. Throws PermissionError
  // ("Artifact target escapes the allowed artifact root.") and
  // AlreadyExists ("Artifact already exists: <absolute path>").
  std::string write_artifact(const std::string& relative_path, const std::string& content,
                             bool overwrite = false) const;

  // Computes the edit without writing. Throws PermissionError, IsADirectory
  // (message: the path as given), InvalidArgument when the existing file is
  // not valid UTF-8, and the rendering errors of the mode (InvalidArgument,
  // AlreadyExists for create on an existing file, NotFound for replace on a
  // missing one).
  EditPreview preview_text_edit(const std::string& relative_path, const std::string& mode,
                                const EditTexts& texts) const;
  // Writes the edit (even when nothing changes) as one atomic replace: the
  // file's folder is opened beneath the root without following links and
  // locked, the file read and the edit rendered again on that content, the
  // replaced file kept in the missions' blob folder, `on_intent` told, and
  // the new text renamed over the file (a link in the workspace stays a
  // link; its target is replaced). Throws what preview throws,
  // InvalidArgument for a file with more than one hard link,
  // PermissionError "Path escapes workspace root." when a folder on the way
  // turned into a link, Error "Cannot write FILE: REASON." for a system
  // error (the file then untouched), and whatever `on_intent` throws.
  // Writers of files in one folder, in any process, run one at a time.
  EditResult apply_text_edit(const std::string& relative_path, const std::string& mode, const EditTexts& texts,
                             const EditIntentCallback& on_intent = {}) const;
  // Restores the earlier content when the file existed before (from its
  // kept copy by a link and a rename, needing no free space; else from the
  // inline text), else deletes the file (reporting `deleted` also when it
  // was already gone). Holds the folder's writer lock. Throws Error when the
  // earlier content is neither inline nor kept any more.
  RollbackResult rollback_text_edit(const RollbackRecord& record) const;
  // The same, only while the file still holds the content whose SHA-256 is
  // `expected_sha256` (the edit's result), checked under the same lock;
  // otherwise nothing is touched and the result says `changed_since`.
  RollbackResult rollback_text_edit_if_unchanged(const RollbackRecord& record,
                                                 const std::string& expected_sha256) const;
  RollbackResult rollback_text_edit(const std::string& relative_path, bool existed_before,
                                    const std::string& previous_content) const;

  // Hex SHA-256 of the confined file's current content, or
  // ABSENT_CONTENT_HASH when there is no such file.
  std::string content_hash(const std::string& relative_path) const;

  // The folder that keeps replaced files under their content hash.
  std::filesystem::path blob_folder() const;
  // Deletes the kept copies whose last link change is older than `min_age`
  // (a copy just kept may not be recorded yet) and that `needed` does not
  // name; `needed` is asked only when some copy is old enough. Returns how
  // many were deleted.
  std::size_t prune_blobs(const std::function<std::vector<std::string>()>& needed, std::chrono::seconds min_age) const;

  // The confinement rule: absolute, `..` collapsed, links resolved as far as
  // the path exists. Throws PermissionError "Path escapes workspace root.".
  std::filesystem::path resolve_workspace_path(const std::string& relative_path) const;

  // Lower-cased query runs of [\w./\\-]+, backslashes as slashes, dots,
  // slashes and hyphens stripped at both ends, at least 3 characters, not
  // in STOP_WORDS, first occurrence kept.
  static std::vector<std::string> query_tokens(std::string_view query);

 private:
  struct Entry;
  template <typename Visit>
  void walk(Visit&& visit) const;
  // Fills `entry` (all but its kind) for the child `name` of a listed
  // directory; false when walks leave the child out (ignored and unusable
  // names, the artifact root).
  bool enter_child(const std::string& parent_absolute, const std::string& parent_relative, int parent_depth,
                   const std::string& name, Entry& entry) const;
  bool counts_as_file(const Entry& entry) const;
  std::string relative_form(const std::filesystem::path& resolved) const;
  // Whether a resolved path lies in one of the record folders.
  bool is_record_path(const std::filesystem::path& resolved) const;
  // resolve_workspace_path, refusing the record folders (reads and edits).
  std::filesystem::path readable_path(const std::string& relative_path) const;
  // readable_path, refusing anything inside a .git folder (edits).
  std::filesystem::path writable_path(const std::string& relative_path) const;

  contracts::OperatorSettings settings_;
  std::filesystem::path workspace_root_;
  std::filesystem::path artifact_root_;
  std::filesystem::path artifact_root_unresolved_;
  std::filesystem::path state_root_;      // the state store's folder, resolved
  std::string artifact_text_;             // artifact_root_ as walks compare it
  std::string artifact_unresolved_text_;  // artifact_root_unresolved_ likewise
};

}  // namespace kelvane::tools
