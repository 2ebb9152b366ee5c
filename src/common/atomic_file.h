// File writes that a crash or a failing disk cannot leave half done: whole
// files replaced (or created) through a temporary file and a rename, and
// records appended to a log file as whole lines.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace kelvane {

// The system call that puts bytes into an open file: returns how many bytes
// it wrote, or -1 with errno set. Tests wrap it to inject short writes and
// failures.
using WriteCall = std::function<long(int fd, const char* data, std::size_t size)>;

struct FileWriteOptions {
  unsigned mode = 0644;  // permission bits of a new file (an existing one keeps its own)
  WriteCall write;       // empty: the system's write(2)
  // Whether the new content is flushed to disk before the rename. A caller
  // that batches its flushes turns it off and flushes the renamed file
  // itself; until then a power cut (not a crash) may leave it empty.
  bool sync = true;
};

// Replaces the file at `path` with `content`: writes a private temporary
// file in the same folder, flushes it to disk and renames it over `path`.
// Whatever moment the process dies, `path` holds either its old complete
// content or the new one. The folder must exist. Throws Error naming the
// file when any step fails (the temporary file is removed).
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

// Appends `record` (one or more whole lines, ending in a line break) to the
// file at `path`, created with options.mode when missing. The file is opened
// with O_APPEND and locked (flock, exclusive) for the append, so records of
// several processes never interleave; a write that stops short is retried
// for the rest, and when the disk refuses the rest the file is cut back to
// its size before the append, so it never keeps half a record. Throws Error
// naming the file when the record could not be appended whole.
void append_record(const std::filesystem::path& path, std::string_view record, const FileWriteOptions& options = {});

}  // namespace kelvane
