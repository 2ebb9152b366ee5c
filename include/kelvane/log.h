// Where KELVANE's log lines go. Every component logs on a named channel
// ("kelvane.router", "kelvane.session", "kelvane.quota", ...); by default
// the lines go to standard error at level warn and above. An embedding
// program hands them to its own logging with set_log_sink.
//
// Thread-safety: both functions may be called from any thread at any time.
// The sink is called from whichever thread logs, one line at a time (never
// twice at once), and must not call back into KELVANE. A sink that throws
// loses that line only.
#pragma once

#include <functional>
#include <string>

namespace kelvane {

enum class LogLevel { TRACE, DEBUG, INFO, WARN, ERROR, CRITICAL };

// One log line. Never holds a secret (key, token, password).
struct LogRecord {
  LogLevel level = LogLevel::INFO;
  std::string channel;  // "kelvane.router", ...
  std::string message;
};

using LogSink = std::function<void(const LogRecord& record)>;

// Sends every line at or above the log level to `sink` instead of standard
// error; an empty sink restores standard error.
void set_log_sink(LogSink sink);

// The lowest level logged (default WARN), for every channel.
void set_log_level(LogLevel level);

}  // namespace kelvane
