// File writes that a crash or a failing disk cannot leave half done: whole
// files replaced (or created) through a temporary file and a rename, and
// records appended to a log file as whole lines.
//
// A replace writes a temporary file in the target's own folder (unnamed
// through O_TMPFILE where the file system has it, else named
// ".NAME.kelvane-tmp-PID-RANDOM"), writes and flushes it, gives it the
// original's mode (and owner where permitted), names it, renames it over the
// target and flushes the folder. Whatever moment the process dies, the
// target holds either its old complete content or the new one; at worst a
// temporary whose name carries the dead writer's pid stays behind
// (temporary_writer_pid finds it).
//
// Every system error is reported as Error "Cannot write FILE: REASON." with
// the system's own wording of the cause; the target is then untouched and
// the temporary removed. All functions are safe on any thread; they hold no
// state of their own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// The system call that puts bytes into an open file: returns how many bytes
// it wrote, or -1 with errno set. Tests wrap it to inject short writes and
// failures.
using WriteCall = std::function<long(int fd, const char* data, std::size_t size)>;

// The steps of one replace or create, in order. A test seam is told after
// each one, so a test can stop the write (throw, or _exit in a child)
// between any two of them.
enum class WriteStep {
  kTemporaryOpened,  // the temporary file exists (maybe still unnamed)
  kContentWritten,   // all bytes written to it
  kContentSynced,    // mode and owner set, flushed to disk
  kTemporaryNamed,   // it has its temporary name in the folder
  kOriginalKept,     // the original is linked under its keep name
  kInPlace,          // renamed (or, for a create, linked) onto the target
  kFolderSynced,     // the folder's entries are on disk
};

struct FileWriteOptions {
  unsigned mode = 0644;  // permission bits of a new file (an existing one keeps its own)
  WriteCall write;       // empty: the system's write(2)
  // Called after each step; empty: nothing. May throw (the write stops
  // there and cleans up as for a failure) or end the process.
  std::function<void(WriteStep)> after_step;
  std::string shown_name;  // how errors name the file; empty: its path
  // Whether the content and the folder are flushed to disk as part of the
  // write. A caller that batches its flushes turns it off and flushes the
  // file and its folder itself; until then a power cut (not a crash) may
  // leave the new name empty.
  bool sync = true;
};

// Where a replace keeps the file it replaces: a hard link made in
// `folder_fd` under `name` before the rename, so the old content survives
// the replace without a copy. An existing entry of that name (an earlier
// copy of the same bytes, the names being content hashes) is replaced by
// the new link. When the two folders lie
// on different file systems, or the system refuses the link (a file of
// another owner), the old content is copied there instead.
struct KeepOriginal {
  int folder_fd = -1;
  std::string name;
};

// Replaces the file at `path` with `content` (see the header comment). The
// folder must exist. Throws Error naming the file when any step fails.
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           const FileWriteOptions& options = {});

// Creates `path` with `content` unless a file of that name exists: the
// content is written to a temporary file first and then linked into place,
// so `path` never exists half written and an existing file is never
// replaced (even when another process creates it at the same moment).
// Returns true when this call created the file, false when it existed.
// Throws Error as write_file_atomically does.
bool create_file_atomically(const std::filesystem::path& path, std::string_view content,
                            const FileWriteOptions& options = {});

#ifndef _WIN32
// The same two writes on the entry `name` of an open folder (opened for
// reading), so a caller that opened the folder without following links
// writes exactly there. `keep`, when given, keeps the replaced file (no
// effect when there was none).
void replace_file_at(int folder_fd, const std::string& name, std::string_view content, const FileWriteOptions& options,
                     const KeepOriginal* keep = nullptr);
bool create_file_at(int folder_fd, const std::string& name, std::string_view content, const FileWriteOptions& options);
// Puts the file `from_name` of `from_folder_fd` in place of `name` in
// `folder_fd` without copying it (a link under a temporary name, then a
// rename), so no free space is needed; `from_name` stays. Falls back to
// replace_file_at with the bytes where the link is refused (different file
// systems, another owner's file). Throws Error as the others do.
void restore_file_at(int folder_fd, const std::string& name, int from_folder_fd, const std::string& from_name,
                     const FileWriteOptions& options);
#endif

// The pid of the writer that named a temporary file, when `file_name` is
// one of ours; nullopt for any other name.
std::optional<long> temporary_writer_pid(std::string_view file_name);

// Removes from `folder` (not below) the temporaries writers that died left:
// those whose name carries the pid of a process that no longer runs, and the
// ".NAME.tmp-ID" temporaries of earlier versions (no pid) older than a
// minute, since a live writer renames its own within moments. Returns how
// many were removed; errors are skipped.
std::size_t remove_dead_temporaries(const std::filesystem::path& folder);

// The message every write failure carries: "Cannot write FILE: REASON.".
std::string write_failure_message(std::string_view file, int error_number);

// Appends `record` (one or more whole lines, ending in a line break) to the
// file at `path`, created with options.mode when missing. The file is opened
// with O_APPEND and locked (flock, exclusive) for the append, so records of
// several processes never interleave; a write that stops short is retried
// for the rest, and when the disk refuses the rest the file is cut back to
// its size before the append, so it never keeps half a record. Throws Error
// naming the file when the record could not be appended whole.
void append_record(const std::filesystem::path& path, std::string_view record, const FileWriteOptions& options = {});

}  // namespace kelvane
