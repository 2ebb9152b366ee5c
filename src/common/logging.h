// The named log channels of the system ("kelvane.router", "kelvane.quota",
// "kelvane.session", "kelvane.discovery"). Every channel writes to one
// shared sink: standard error, or the embedding program's hook
// (kelvane::set_log_sink, declared in kelvane/log.h and defined here), at
// level "warn" unless set otherwise. Never pass a secret (key, token,
// password) to a log call.
//
// Thread-safety: channel() and set_level() may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "kelvane/log.h"

namespace spdlog {
class logger;
}

namespace kelvane::logging {

// The channel named `name`, created on first use.
std::shared_ptr<spdlog::logger> channel(const std::string& name);

// Sets the level of every channel, present and future: "trace", "debug",
// "info", "warn", "error", "critical" or "off". Throws InvalidArgument for
// any other text.
void set_level(const std::string& level);

}  // namespace kelvane::logging
