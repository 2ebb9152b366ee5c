// `kelvane approvals …`: list, show and decide the approval requests kept in
// a workspace's state database. Payloads are never printed.
#include <filesystem>
#include <memory>
#include <optional>

#include "cli/cli_support.h"
#include "common/errors.h"
#include "contracts/operator_settings.h"
#include "mission/approval_policy.h"
#include "runtime/state_store.h"

namespace kelvane::cli {
namespace {

namespace fs = std::filesystem;

// One record type serves every approvals sub-command; each binds just the fields it needs, and a
// string left empty means the option was not given.
struct ApprovalsOptions {
  std::string workspace;
  std::string status;
  std::string approval_id;
  std::string notes;
};

// The workspace's store, or nullptr when the workspace has no state database
// yet (looking at approvals never creates one).
std::unique_ptr<runtime::PersistentStateStore> open_store(const std::string& workspace) {
  // A missing workspace folder throws InvalidArgument here, so a nullptr result means the folder
  // was accepted but its state database does not exist.
  const auto settings = workspace_settings(workspace);
  if (!fs::exists(settings.state_db_path())) return nullptr;
  return std::make_unique<runtime::PersistentStateStore>(settings.state_db_path(), settings.approval_key_path());
}

// Works as the guard after a null check: because it never returns, the code below `if (!store)` or
// `if (!record)` can dereference the pointer or the optional.
[[noreturn]] void no_such_approval(const std::string& id) { throw NotFound("No approval with id " + id + "."); }

void add_workspace_option(CLI::App* cmd, const std::shared_ptr<ApprovalsOptions>& options) {
  cmd->add_option("--workspace", options->workspace, "Workspace folder (default: the current directory)");
}

void add_list(CLI::App& approvals) {
  // CLI11 keeps references to these fields and fills them while parsing, after this function has
  // returned. The callback's copy of the shared_ptr keeps the record alive until then.
  auto options = std::make_shared<ApprovalsOptions>();
  CLI::App* cmd = approvals.add_subcommand("list", "List approval requests, newest first");
  add_workspace_option(cmd, options);
  cmd->add_option("--status", options->status, "Only records with this status")
      ->check(CLI::IsMember({"pending", "approved", "rejected", "superseded"}));
  cmd->callback([options] {
    const auto store = open_store(options->workspace);
    // A workspace without a database gives an empty list here, not an error; show, approve and
    // reject raise NotFound in the same situation.
    if (!store) {
      print_json(Json::array());
      return;
    }
    // An empty status becomes nullopt, meaning no filter; `--status pending` passes "pending" on.
    print_json(
        store->list_approvals(options->status.empty() ? std::nullopt : std::optional<std::string>(options->status)));
  });
}

void add_show(CLI::App& approvals) {
  auto options = std::make_shared<ApprovalsOptions>();
  CLI::App* cmd = approvals.add_subcommand("show", "Show one approval request (never its payload)");
  add_workspace_option(cmd, options);
  cmd->add_option("id", options->approval_id, "The approval id")->required();
  cmd->callback([options] {
    const auto store = open_store(options->workspace);
    if (!store) no_such_approval(options->approval_id);
    const auto record = mission::ApprovalPolicyEngine(*store).approval_status(options->approval_id);
    if (!record) no_such_approval(options->approval_id);
    print_json(*record);
  });
}

// approve and reject share this code and differ in the `approve` flag, which is fixed at
// registration and copied into the callback.
void add_decision(CLI::App& approvals, const char* name, const char* help, bool approve) {
  auto options = std::make_shared<ApprovalsOptions>();
  CLI::App* cmd = approvals.add_subcommand(name, help);
  add_workspace_option(cmd, options);
  cmd->add_option("id", options->approval_id, "The approval id")->required();
  cmd->add_option("--notes", options->notes, "Decision notes kept with the record");
  cmd->callback([options, approve] {
    const auto store = open_store(options->workspace);
    if (!store) no_such_approval(options->approval_id);
    // open_store keeps its settings to itself, so they are resolved again here to give the engine
    // the workspace's approval_ttl_hours.
    mission::ApprovalPolicyEngine engine(*store, workspace_settings(options->workspace).approval_ttl_hours);
    const auto record = approve ? engine.approve(options->approval_id, options->notes)
                                : engine.reject(options->approval_id, options->notes);
    // An id the engine does not find ends like a missing database: NotFound naming the id.
    if (!record) no_such_approval(options->approval_id);
    print_json(*record);
  });
}

}  // namespace

void add_approvals_commands(CLI::App& app) {
  CLI::App* approvals = app.add_subcommand("approvals", "List and decide the approval requests of a workspace");
  approvals->require_subcommand(1);
  add_list(*approvals);
  add_show(*approvals);
  add_decision(*approvals, "approve",
               "Approve a request; `kelvane missions resume MISSION` then runs exactly that step for real", true);
  add_decision(*approvals, "reject", "Reject a request", false);
}

}  // namespace kelvane::cli
