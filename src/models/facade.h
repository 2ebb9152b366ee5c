// The package facade: one-call ask, code and research over a process-wide
// default session, and the version text.
//
// Thread-safety: the functions may be called from several threads; the
// default session is created once (the first caller builds it) and is itself
// safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "models/session.h"

namespace kelvane::models {

inline constexpr std::string_view kVersion = KELVANE_VERSION;

// Options of the one-call functions.
struct AskOptions {
  int max_tokens = 2048;
  double temperature = 0.7;
  bool remember = true;
};

// The default session: memory on (default database), host fallback on, the
// default system text. Created on first use and kept for the process's life.
// Throws Error when it cannot be built (a later call tries again).
KelvaneSession& default_session();

// The default session's ask with `task_type` ("general" unless given).
std::string ask(const std::string& prompt, const std::string& task_type = "general", const AskOptions& options = {});
// ask with task type "code".
std::string code(const std::string& prompt, const AskOptions& options = {});
// ask with task type "research".
std::string research(const std::string& prompt, const AskOptions& options = {});

}  // namespace kelvane::models
