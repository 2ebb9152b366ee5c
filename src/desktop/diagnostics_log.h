// The desktop diagnostics log: kelvane-desktop.log in the system temporary
// folder, append-only lines "[YYYY-MM-DD HH:MM:SS UTC] message". Each write
// opens the file in append mode and takes no lock; safe from any thread. A
// failing write is dropped: logging never stops the program.
#pragma once

#include <exception>
#include <filesystem>
#include <string_view>

namespace kelvane::desktop {

// The log file's path (TMPDIR honoured).
std::filesystem::path diagnostics_log_path();

// Appends one event line.
void log_event(std::string_view message);

// Appends "prefix: error text", then a diagnostic trace (the error's type
// and the call stack at the logging point) and one more newline.
void log_exception(std::string_view prefix, const std::exception& error);

}  // namespace kelvane::desktop
