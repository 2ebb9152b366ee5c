// `kelvane workers [--workspace W]`: the council runtime's snapshot for a
// workspace (service status, local lanes, registered remote workers).
#include <memory>

#include "cli/cli_support.h"
#include "mission/council_runtime.h"
#include "runtime/state_store.h"

namespace kelvane::cli {

void add_workers_commands(CLI::App& app) {
  auto workspace = std::make_shared<std::string>();
  CLI::App* cmd = app.add_subcommand("workers", "Show the council services, their local lanes and remote workers");
  cmd->add_option("--workspace", *workspace, "Workspace folder (default: the current directory)");
  cmd->callback([workspace] {
    const auto settings = workspace_settings(*workspace);
    // The same runtime a mission in this workspace uses: its state database
    // (created when missing), the default lanes and the configured bound.
    auto store =
        std::make_shared<runtime::PersistentStateStore>(settings.state_db_path(), settings.approval_key_path());
    mission::DistributedCouncilRuntime council(store, mission::default_service_lanes(),
                                               settings.worker_max_queue_per_lane);
    print_json(council.snapshot());
  });
}

}  // namespace kelvane::cli
