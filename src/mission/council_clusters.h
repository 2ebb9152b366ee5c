// CouncilClusters keeps the council clusters of a process, one per state
// database: a cluster is one council runtime and one approval engine made
// together over that database (their own store object on it). An
// orchestrator is given the registry and takes a share of the cluster of
// its audit store's database at construction; the desktop, the agent
// runtime and the command-line tools read the cluster of the database a
// request works in, never "the latest one". A cluster the registry drops
// (reset, a new executor factory) stays open until the last orchestrator
// holding it is gone, then closes, so a mission never waits on a closed
// runtime.
//
// Each cluster has its own service lanes and queue limits: the lane limits
// hold per database, so a process serving several workspaces runs up to
// that many lanes of each service.
//
// Thread-safety: every member may be called from any thread; creation and
// dropping are serialised by one mutex of the registry, and a cluster's
// runtime and engine take concurrent calls.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/mutex.h"
#include "contracts/operator_settings.h"
#include "mission/worker_protocol.h"

namespace kelvane::runtime {
class PersistentStateStore;
}

namespace kelvane::mission {

class DistributedCouncilRuntime;
class ApprovalPolicyEngine;
class WorkerTaskExecutor;

// Makes the task executor of every council runtime a registry creates from
// then on (an embedding program's or a test's catalog); null: the default.
using CouncilExecutorFactory = std::function<std::shared_ptr<WorkerTaskExecutor>()>;

// The council runtime and approval engine over one state database.
struct CouncilCluster {
  std::shared_ptr<runtime::PersistentStateStore> store;  // the cluster's own store object
  std::shared_ptr<DistributedCouncilRuntime> workers;
  std::shared_ptr<ApprovalPolicyEngine> approvals;

  // Closes the runtime (bounded waits) and then the store.
  ~CouncilCluster();
};

class CouncilClusters {
 public:
  CouncilClusters() = default;
  ~CouncilClusters();
  CouncilClusters(const CouncilClusters&) = delete;
  CouncilClusters& operator=(const CouncilClusters&) = delete;

  // The registry the programs of this process share (the desktop server,
  // its operators, the agent runtime, the command-line tools).
  static CouncilClusters& process();

  // The cluster over the database file of `state_store` (or, without one,
  // a store at the settings' state_db_path), made when there is none or
  // the one kept was closed (with the lanes, queue limit and approval lifetime of
  // the settings). A new cluster takes `shared_store` (a store object on
  // that same file that may outlive its maker) instead of opening one more.
  // Throws what making the cluster throws (state store errors, the
  // runtime's start-up failure).
  std::shared_ptr<CouncilCluster> _ensure_cluster(const runtime::PersistentStateStore* state_store,
                                                  const contracts::OperatorSettings& settings,
                                                  std::shared_ptr<runtime::PersistentStateStore> shared_store = nullptr)
      EXCLUDES(mutex_);
  // Drops every cluster from the registry (each closes once no
  // orchestrator holds it); the next use makes new ones.
  void _reset_cluster() EXCLUDES(mutex_);
  // The executor factory for runtimes made from now on; drops every cluster
  // so the next use makes runtimes with it.
  void set_executor_factory(CouncilExecutorFactory factory) EXCLUDES(mutex_);

  // --- operations on the cluster of the settings' state database (made
  // when there is none yet) ---
  Json worker_snapshot(const contracts::OperatorSettings& settings);
  void register_worker(const contracts::OperatorSettings& settings, const WorkerRegistration& registration);
  void heartbeat_worker(const contracts::OperatorSettings& settings, const WorkerHeartbeat& heartbeat);
  Json approvals_snapshot(const contracts::OperatorSettings& settings);
  std::optional<Json> approval_status(const contracts::OperatorSettings& settings, const std::string& approval_id);
  std::optional<Json> approve(const contracts::OperatorSettings& settings, const std::string& approval_id,
                              const std::string& notes = "");
  std::optional<Json> reject(const contracts::OperatorSettings& settings, const std::string& approval_id,
                             const std::string& notes = "");

 private:
  Mutex mutex_;
  // Keyed by the database file's resolved path.
  std::map<std::filesystem::path, std::shared_ptr<CouncilCluster>> clusters_ GUARDED_BY(mutex_);
  CouncilExecutorFactory executor_factory_ GUARDED_BY(mutex_);
};

}  // namespace kelvane::mission
