/*
 * Creates named spdlog loggers on demand, all sharing one stderr sink, and keeps the level that
 * later ones start with. One mutex covers both creation and level changes, so a new channel can't
 * miss a change.
 */
#include "common/logging.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "common/errors.h"

namespace kelvane::logging {

namespace {

struct Registry {
  std::mutex mutex;
  spdlog::sink_ptr sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  spdlog::level::level_enum level = spdlog::level::warn;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

std::shared_ptr<spdlog::logger> channel(const std::string& name) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  // Lookup and registration share the lock: two threads both finding nothing would register the
  // same name twice, which spdlog rejects by throwing.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, reg.sink);
  logger->set_level(reg.level);
  logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v");
  spdlog::register_logger(logger);
  return logger;
}

void set_level(const std::string& level) {
  const auto parsed = spdlog::level::from_str(level);
  // from_str returns off for text it doesn't know, so "verbose" would silence logging without this
  // check.
  if (parsed == spdlog::level::off && level != "off") {
    throw InvalidArgument("Unknown log level '" + level + "'");
  }
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.level = parsed;
  spdlog::apply_all([parsed](const std::shared_ptr<spdlog::logger>& logger) { logger->set_level(parsed); });
}

}  // namespace kelvane::logging
