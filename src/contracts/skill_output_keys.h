// The keys of skill outputs that layers other than the writing skill read:
// the validator, the critic, the rollback and resume rules, the outward-send
// records, the composer's evidence. One spelling each, so a writer and its
// readers cannot drift apart. The stored and wire forms are these texts.
//
// Thread-safety: constants.
#pragma once

namespace kelvane::contracts::output_key {

// A file edit: the path it wrote, what undoes it, the content hashes.
inline constexpr const char* kEditedPath = "edited_path";
inline constexpr const char* kRollback = "rollback";
inline constexpr const char* kBeforeSha256 = "before_sha256";
inline constexpr const char* kAfterSha256 = "after_sha256";
// A command: what it printed and how it ended.
inline constexpr const char* kStdout = "stdout";
inline constexpr const char* kStderr = "stderr";
inline constexpr const char* kExitCode = "exit_code";
// A GitHub publish: the commit it made.
inline constexpr const char* kCommitSha = "commit_sha";
// A browser step: the page as text.
inline constexpr const char* kSnapshotText = "snapshot_text";
// An analysis skill's report.
inline constexpr const char* kAnalysisMarkdown = "analysis_markdown";

}  // namespace kelvane::contracts::output_key
