// The one-call functions: ask, code and research over a process-wide
// default session (memory on, ~/.kelvane/memory.db, the host's keys), and
// operate for one whole mission in the current folder.
//
// ask, code and research return the answer text and throw kelvane::Error
// when no model answers; operate returns the operator's numbered answer and
// throws what the operator throws. All may be called from several threads;
// the default session is built by the first call that needs it.
#pragma once

#include <optional>
#include <string>

#include "kelvane/session.h"
#include "kelvane/types.h"

namespace kelvane {

std::string ask(const std::string& prompt, TaskType task_type = TaskType::GENERAL, const AskOptions& options = {});
// A text that names no task type routes as "general", with a warning
// through the log sink.
std::string ask(const std::string& prompt, const std::string& task_type, const AskOptions& options = {});
// ask with TaskType::CODE.
std::string code(const std::string& prompt, const AskOptions& options = {});
// ask with TaskType::RESEARCH.
std::string research(const std::string& prompt, const AskOptions& options = {});

// Options of one mission.
struct MissionOptions {
  bool confirmed = false;                        // the user's go-ahead for high-risk or mutating steps
  bool dry_run = false;                          // preview every step, change nothing
  std::optional<std::string> resume_mission_id;  // continue an earlier mission
  // Replaces the memory recall when present (even empty).
  std::optional<std::string> memory_context;
};

// One mission with a new operator over the current folder; its numbered
// answer (objective, approach, result, validation status, ...).
std::string operate(const std::string& prompt, const MissionOptions& options = {});

}  // namespace kelvane
