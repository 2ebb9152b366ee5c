// `kelvane missions …`: list and show the missions recorded in a workspace,
// resume one (the only way a user continues an earlier mission), watch one
// as it runs, cancel one that runs, here or in another process, and roll
// back the file edits of one that ended.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>

#include "cli/cli_support.h"
#include "common/errors.h"
#include "common/text.h"
#include "contracts/operator_settings.h"
#include "desktop/desktop_runtime.h"
#include "mission/journal_follower.h"
#include "mission/mission_audit.h"
#include "mission/council_clusters.h"
#include "mission/mission_undo.h"
#include "mission/run_events.h"
#include "operator/operator.h"
#include "runtime/state_store.h"

namespace kelvane::cli {
namespace {

namespace fs = std::filesystem;

// Characters of a mission's objective shown by `missions list`.
constexpr std::size_t kObjectiveExcerptChars = 120;

// Shared by the four missions sub-commands. The catalog options, `confirm` and `dry_run` are bound
// by resume alone and keep their defaults elsewhere.
struct MissionsOptions : CatalogOptions {
  std::string workspace;
  std::string mission_id;
  bool confirm = false;
  bool dry_run = false;
};

// Settings over --workspace (the desktop's workspace rules and messages),
// else the current directory. Memory stays off, as in the desktop's runs.
contracts::OperatorSettings workspace_settings(const std::string& workspace) {
  // Within this unnamed namespace the function hides the one with the same name and parameter in
  // cli_support.h, which leaves memory as it is and checks the folder itself. Code moved out of
  // the unnamed namespace would find both, and the call would be ambiguous.
  contracts::OperatorSettings settings;
  settings.enable_memory = false;
  if (!workspace.empty()) settings.workspace_root = desktop::normalize_workspace(workspace);
  return settings;
}

// The workspace's store, or nullptr when it has no state database yet
// (looking at missions never creates one).
std::unique_ptr<runtime::PersistentStateStore> open_store(const contracts::OperatorSettings& settings) {
  if (!fs::exists(settings.state_db_path())) return nullptr;
  return std::make_unique<runtime::PersistentStateStore>(settings.state_db_path(), settings.approval_key_path());
}

// Accepts ASCII letters, digits, "-" and "_" only, because the id becomes part of a file name.
// "run-7_a" passes; "../x" fails on its first dot, and an empty id fails too.
bool plain_mission_id(const std::string& id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The mission's audit record: its state row or its audit log file merged
// with the mission's journal, whichever was saved later. Reads only.
Json find_mission(const contracts::OperatorSettings& settings, const std::string& id) {
  const auto store = open_store(settings);
  const std::optional<fs::path> folder =
      plain_mission_id(id) ? std::optional<fs::path>(settings.artifact_root() / "missions") : std::nullopt;
  if (auto stored = mission::read_mission_record(store.get(), folder, id)) return std::move(stored->record);
  throw NotFound("No mission with id " + id + ".");
}

void add_workspace_option(CLI::App* cmd, const std::shared_ptr<MissionsOptions>& options) {
  cmd->add_option("--workspace", options->workspace, "Workspace folder (default: the current directory)");
}

void add_list(CLI::App& missions) {
  auto options = std::make_shared<MissionsOptions>();
  CLI::App* cmd = missions.add_subcommand("list", "List the workspace's missions, newest first");
  add_workspace_option(cmd, options);
  cmd->callback([options] {
    const contracts::OperatorSettings settings = workspace_settings(options->workspace);
    // A lost index is rebuilt from the audit files (with a warning) before it is listed.
    mission::rebuild_lost_mission_index(settings);
    const auto store = open_store(settings);
    Json rows = Json::array();
    if (store) {
      for (const Json& mission : store->list_missions()) {
        const std::string objective = mission["objective"].get<std::string>();
        std::string excerpt(text::cut(objective, kObjectiveExcerptChars));
        if (excerpt.size() < objective.size()) excerpt += "…";
        rows.push_back(Json{{"mission_id", mission["mission_id"]},
                            {"status", mission::listed_status(*store, settings.artifact_root() / "missions", mission)},
                            {"objective", excerpt},
                            {"updated_at", mission["updated_at"]}});
      }
    }
    print_json(rows);
  });
}

void add_show(CLI::App& missions) {
  auto options = std::make_shared<MissionsOptions>();
  CLI::App* cmd = missions.add_subcommand("show", "Show one mission's audit record");
  add_workspace_option(cmd, options);
  cmd->add_option("id", options->mission_id, "The mission id")->required();
  cmd->callback([options] { print_json(find_mission(workspace_settings(options->workspace), options->mission_id)); });
}

void add_resume(CLI::App& missions) {
  auto options = std::make_shared<MissionsOptions>();
  CLI::App* cmd =
      missions.add_subcommand("resume", "Run a mission's stored request again, skipping the steps it already finished");
  add_workspace_option(cmd, options);
  cmd->add_option("id", options->mission_id, "The mission id")->required();
  cmd->add_flag("--confirm", options->confirm, "Allow real execution for high-risk or mutable steps");
  cmd->add_flag("--dry-run", options->dry_run, "Force dry-run mode");
  add_catalog_options(*cmd, *options);
  cmd->callback([options] {
    apply_catalog_options(*options);
    contracts::OperatorSettings settings = workspace_settings(options->workspace);
    const Json record = find_mission(settings, options->mission_id);
    const auto request = record.find("request");
    if (request == record.end() || !request->is_string() || text::trim(request->get<std::string>()).empty()) {
      throw InvalidArgument("Mission " + options->mission_id + " has no stored request to run again.");
    }
    std::string answer;
    {
      op::KelvaneOperator runner(std::move(settings));
      answer =
          runner.handle_as_text(request->get<std::string>(), options->confirm, options->dry_run, options->mission_id);
    }
    // The run is over: close the process's council clusters now, while
    // the libraries its threads use are still set up.
    mission::CouncilClusters::process()._reset_cluster();
    std::cout << answer << '\n';
  });
}

// How long a watch waits for a record before it checks that the mission's
// process still lives (one that died writes no end).
constexpr std::chrono::seconds kWatchLivenessCheck{5};

// One line for a run event, as a person following in a terminal reads it.
std::string event_line(const mission::JournalRecord& event) {
  const Json& data = event.data;
  const auto text = [&](const char* key) { return data.value(key, std::string()); };
  if (event.kind == mission::kEventPlan) {
    std::string line = "Plan: " + text("objective");
    for (const Json& step : data.value("steps", Json::array())) {
      line += "\n  " + step.value("id", std::string()) + "  " + step.value("action", std::string());
    }
    return line;
  }
  if (event.kind == mission::kEventStepStarted) {
    const auto attempt = data.value("attempt", 1);
    return event.step + ": running" + (attempt > 1 ? " (attempt " + std::to_string(attempt) + ")" : std::string());
  }
  if (event.kind == mission::kEventStepFinished) {
    std::string line = event.step + ": " + text("state") + " (" + text("status") + ")";
    if (data.value("earlier", false)) line += ", done in an earlier run";
    if (!text("error").empty()) line += ": " + text("error");
    for (const Json& tail : data.value("output_tail", Json::array())) {
      if (tail.is_string()) line += "\n  | " + tail.get<std::string>();
    }
    return line;
  }
  if (event.kind == mission::kEventApproval) {
    std::string line = event.step + ": waiting for approval";
    if (data.contains("approval_id") && data["approval_id"].is_string()) {
      line += " " + data["approval_id"].get<std::string>();
    }
    return line;
  }
  std::string line = "End: " + text("status");
  if (data.value("cancelled", false)) line += " (cancelled)";
  const Json skipped = data.value("skipped", Json::array());
  if (!skipped.empty()) {
    line += "; skipped:";
    for (const Json& id : skipped) line += " " + (id.is_string() ? id.get<std::string>() : std::string());
  }
  return line;
}

void add_watch(CLI::App& missions) {
  auto options = std::make_shared<MissionsOptions>();
  CLI::App* cmd = missions.add_subcommand(
      "watch", "Follow a mission as it runs (from any program): its plan, steps and end, until it ends");
  add_workspace_option(cmd, options);
  cmd->add_option("id", options->mission_id, "The mission id")->required();
  cmd->callback([options] {
    const contracts::OperatorSettings settings = workspace_settings(options->workspace);
    find_mission(settings, options->mission_id);  // an unknown mission is an error, not a wait
    const fs::path folder = settings.artifact_root() / "missions";
    const auto running = [&] {
      const std::string status = mission::display_status(find_mission(settings, options->mission_id));
      return status == "running" || status == "resuming";
    };
    std::uint64_t after = 0;
    for (;;) {
      const mission::RunEventsPage page =
          mission::next_run_events(folder, options->mission_id, after, kWatchLivenessCheck, nullptr, running);
      for (const auto& event : page.events) std::cout << event_line(event) << '\n';
      std::cout.flush();
      after = page.last_sequence;
      if (page.ended) break;
    }
    const std::string status = mission::display_status(find_mission(settings, options->mission_id));
    std::cout << "Mission " << options->mission_id << " is " << status << ".\n";
  });
}

void add_cancel(CLI::App& missions) {
  auto options = std::make_shared<MissionsOptions>();
  CLI::App* cmd = missions.add_subcommand(
      "cancel", "Cancel a running mission (it stops within a second, fails and undoes its edits)");
  add_workspace_option(cmd, options);
  cmd->add_option("id", options->mission_id, "The mission id")->required();
  cmd->callback([options] {
    const auto store = open_store(workspace_settings(options->workspace));
    using Outcome = runtime::PersistentStateStore::CancelOutcome;
    // Without a database no mission can be known, so that case takes the same NotFound path as an
    // unknown id.
    const Outcome outcome = store ? store->request_mission_cancel(options->mission_id) : Outcome::kUnknown;
    if (outcome == Outcome::kUnknown) throw NotFound("No mission with id " + options->mission_id + ".");
    if (outcome == Outcome::kNotRunning) throw Error("Mission " + options->mission_id + " is not running.");
    // Says "cancelling", not cancelled: the request has been accepted, but the run itself stops
    // later.
    print_json(Json{{"mission_id", options->mission_id}, {"status", "cancelling"}});
  });
}

void add_rollback(CLI::App& missions) {
  auto options = std::make_shared<MissionsOptions>();
  CLI::App* cmd = missions.add_subcommand(
      "rollback", "Undo a mission's file edits (only files still holding what the mission wrote are restored)");
  add_workspace_option(cmd, options);
  cmd->add_option("id", options->mission_id, "The mission id")->required();
  cmd->callback([options] {
    const contracts::OperatorSettings settings = workspace_settings(options->workspace);
    if (!open_store(settings)) throw NotFound("No mission with id " + options->mission_id + ".");
    mission::MissionAuditStore store(settings);
    const mission::UndoOutcome outcome = mission::undo_mission(store, options->mission_id);
    print_json(outcome.to_json());
    // Files left alone are a failure of the command, named on both streams.
    if (!outcome.skipped.empty()) throw Error(outcome.summary);
  });
}

}  // namespace

void add_missions_commands(CLI::App& app) {
  CLI::App* missions =
      app.add_subcommand("missions", "List, show, resume, watch, cancel and roll back the missions of a workspace");
  missions->require_subcommand(1);
  add_list(*missions);
  add_show(*missions);
  add_resume(*missions);
  add_watch(*missions);
  add_cancel(*missions);
  add_rollback(*missions);
}

}  // namespace kelvane::cli
