/*
 * Hands out named spdlog loggers that share one sink, which passes each line to the embedding
 * program's hook or formats it for standard error. A single registry holds the sink and the
 * current level. Its mutex keeps creating a channel and changing the level apart, so a new logger
 * cannot miss a change; the lines themselves are serialised by the sink's own mutex.
 */
#include "common/logging.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <mutex>
#include <utility>

#include "common/errors.h"
#include "common/mutex.h"

namespace kelvane::logging {

namespace {

LogLevel public_level(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return LogLevel::TRACE;
    case spdlog::level::debug:
      return LogLevel::DEBUG;
    case spdlog::level::info:
      return LogLevel::INFO;
    case spdlog::level::warn:
      return LogLevel::WARN;
    case spdlog::level::err:
      return LogLevel::ERROR;
    // Takes critical, and also off, which has no case of its own.
    default:
      return LogLevel::CRITICAL;
  }
}

spdlog::level::level_enum spdlog_level(LogLevel level) {
  switch (level) {
    case LogLevel::TRACE:
      return spdlog::level::trace;
    case LogLevel::DEBUG:
      return spdlog::level::debug;
    case LogLevel::INFO:
      return spdlog::level::info;
    case LogLevel::WARN:
      return spdlog::level::warn;
    case LogLevel::ERROR:
      return spdlog::level::err;
    case LogLevel::CRITICAL:
      return spdlog::level::critical;
  }
  return spdlog::level::warn;
}

// The one sink of every channel: the embedding program's hook when it set
// one, else standard error. base_sink's mutex serialises the lines and the
// hook's replacement.
class HookSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void set_hook(LogSink hook) {
    // base_sink holds this same mutex around sink_it_, so a hook is never replaced while it runs.
    // It is not recursive: a hook must not log a line through a channel or set the hook itself.
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (hook_) {
      // The hook gets the bare message without the pattern's prefix, copied into strings because
      // log_msg holds only views.
      LogRecord record;
      record.level = public_level(msg.level);
      record.channel.assign(msg.logger_name.data(), msg.logger_name.size());
      record.message.assign(msg.payload.data(), msg.payload.size());
      try {
        hook_(record);
      } catch (...) {
        // A failing sink loses its line, never the caller's work.
      }
      return;
    }
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::fwrite(formatted.data(), 1, formatted.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }

 private:
  LogSink hook_;  // guarded by mutex_
};

struct Registry {
  Mutex mutex;
  // The pointer never changes after construction, so set_log_sink reads it without taking the
  // registry's mutex.
  const std::shared_ptr<HookSink> sink = std::make_shared<HookSink>();
  spdlog::level::level_enum level GUARDED_BY(mutex) = spdlog::level::warn;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

void apply_level(spdlog::level::level_enum level) {
  Registry& reg = registry();
  MutexLock lock(reg.mutex);
  // Kept for channels created later; the call below reaches those already registered with spdlog.
  reg.level = level;
  spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& logger) { logger->set_level(level); });
}

}  // namespace

std::shared_ptr<spdlog::logger> channel(const std::string& name) {
  Registry& reg = registry();
  MutexLock lock(reg.mutex);
  // Lookup and registration stay under one lock: otherwise two threads could both find nothing,
  // and the second register_logger would throw on the duplicate name.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, reg.sink);
  logger->set_level(reg.level);
  logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v");
  spdlog::register_logger(logger);
  return logger;
}

void set_level(const std::string& level) {
  const auto parsed = spdlog::level::from_str(level);
  // from_str answers off for text it does not know, so off is accepted only when the text really
  // is "off".
  if (parsed == spdlog::level::off && level != "off") {
    throw InvalidArgument("Unknown log level '" + level + "'");
  }
  apply_level(parsed);
}

}  // namespace kelvane::logging

namespace kelvane {

void set_log_sink(LogSink sink) { logging::registry().sink->set_hook(std::move(sink)); }

void set_log_level(LogLevel level) { logging::apply_level(logging::spdlog_level(level)); }

}  // namespace kelvane
