// Which process owns a record that is being written (a running mission), and
// whether that process still runs. The owner is the process id and a mark of
// the process's start time, so a later process that reuses the id is not
// taken for the owner.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace kelvane::process {

// {"pid": N, "started": text, "boot": text} of the calling process.
// `started` is the kernel's start-time mark of the process (empty where the
// system offers none); `boot` the id of the running boot (left out where
// the system has none). Thread-safe.
Json current_owner();

// Whether the process an owner record names is still running: it is of
// this boot (when the record names one), its id is in use and, when the
// record has a start mark, by a process with the same mark. nullopt when the record is not an owner record (absent, not
// an object, no positive pid). Thread-safe; never throws.
std::optional<bool> owner_alive(const Json& owner);

}  // namespace kelvane::process
