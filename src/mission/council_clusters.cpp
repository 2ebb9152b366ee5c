/*
 * Maps each state database path to one live bundle of store, runtime and approval engine, built on
 * first request and rebuilt once its runtime has closed. The worker and approval calls all go
 * through `_ensure_cluster`, which holds the registry mutex only for lookup and construction, then
 * act on the returned share. Dropped bundles are moved into locals declared before the lock, so
 * teardown, which can wait on running jobs, happens after the mutex is free.
 */
#include "mission/council_clusters.h"

#include <system_error>
#include <utility>

#include "mission/approval_policy.h"
#include "mission/council_runtime.h"
#include "mission/worker_executor.h"
#include "runtime/state_store.h"

namespace kelvane::mission {

namespace {

// The map key for a database. `weakly_canonical` also accepts a file that does not exist yet, so
// `./state.db` and `state.db` give one key before and after the file is created. If resolving
// fails, the key is normalised by text alone and symlinks stay unresolved.
std::filesystem::path comparable_path(const std::filesystem::path& path) {
  std::error_code error;
  auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path), error);
  return error ? std::filesystem::absolute(path).lexically_normal() : resolved;
}

}  // namespace

CouncilCluster::~CouncilCluster() {
  // Queued jobs still write their results to the store while the runtime drains, so this comes
  // before anything is released.
  if (workers) workers->close();
  approvals.reset();
  // The runtime holds its own share of the store. Without this reset the count below would be at
  // least 2 and the store would not be closed here.
  workers.reset();
  // A store the cluster shares with a request's audit store stays open for
  // that request; the last holder's drop closes it.
  if (store && store.use_count() == 1) store->close();
}

CouncilClusters::~CouncilClusters() = default;

CouncilClusters& CouncilClusters::process() {
  // Destroyed at exit, closing the clusters no orchestrator holds any more.
  static CouncilClusters registry;
  return registry;
}

std::shared_ptr<CouncilCluster> CouncilClusters::_ensure_cluster(
    const runtime::PersistentStateStore* state_store, const contracts::OperatorSettings& settings,
    std::shared_ptr<runtime::PersistentStateStore> shared_store) {
  const std::filesystem::path database = state_store ? state_store->path() : settings.state_db_path();
  const std::filesystem::path key = state_store ? state_store->key_path() : settings.approval_key_path();
  const std::filesystem::path wanted = comparable_path(database);

  std::shared_ptr<CouncilCluster> replaced;  // closes after the lock is released, once nobody holds it
  MutexLock lock(mutex_);
  std::shared_ptr<CouncilCluster>& kept = clusters_[wanted];
  // A kept cluster is returned as it was built: different lane, queue or approval settings in this
  // call have no effect on it.
  if (kept && kept->workers && kept->approvals && !kept->workers->closed()) return kept;
  auto cluster = std::make_shared<CouncilCluster>();
  // One connection for the process where the caller's store may be shared:
  // opening the file again would read the key and check the schema twice.
  const bool same_file = shared_store && state_store == shared_store.get();
  cluster->store = same_file ? std::move(shared_store) : std::make_shared<runtime::PersistentStateStore>(database, key);
  // A null executor makes the runtime build its default one. The factory runs with `mutex_` held.
  cluster->workers = std::make_shared<DistributedCouncilRuntime>(
      cluster->store, default_service_lanes(settings.council_model_lanes), settings.worker_max_queue_per_lane,
      executor_factory_ ? executor_factory_() : nullptr);
  cluster->approvals = std::make_shared<ApprovalPolicyEngine>(*cluster->store, settings.approval_ttl_hours);
  // Reached only when every part was built; if a constructor throws, the entry keeps its former
  // value and the next call tries again.
  replaced = std::exchange(kept, cluster);
  return cluster;
}

void CouncilClusters::_reset_cluster() {
  std::map<std::filesystem::path, std::shared_ptr<CouncilCluster>> dropped;
  MutexLock lock(mutex_);
  dropped.swap(clusters_);
}

void CouncilClusters::set_executor_factory(CouncilExecutorFactory factory) {
  std::map<std::filesystem::path, std::shared_ptr<CouncilCluster>> dropped;
  MutexLock lock(mutex_);
  // Set under the same lock as the swap, so no cluster built with the former factory remains
  // registered.
  executor_factory_ = std::move(factory);
  dropped.swap(clusters_);
}

Json CouncilClusters::worker_snapshot(const contracts::OperatorSettings& settings) {
  // The temporary share lasts until the call returns, so a concurrent reset cannot close the
  // cluster midway.
  return _ensure_cluster(nullptr, settings)->workers->snapshot();
}
void CouncilClusters::register_worker(const contracts::OperatorSettings& settings,
                                      const WorkerRegistration& registration) {
  _ensure_cluster(nullptr, settings)->workers->register_remote_worker(registration);
}
void CouncilClusters::heartbeat_worker(const contracts::OperatorSettings& settings, const WorkerHeartbeat& heartbeat) {
  _ensure_cluster(nullptr, settings)->workers->heartbeat_worker(heartbeat);
}
Json CouncilClusters::approvals_snapshot(const contracts::OperatorSettings& settings) {
  return _ensure_cluster(nullptr, settings)->approvals->list_pending();
}
std::optional<Json> CouncilClusters::approval_status(const contracts::OperatorSettings& settings,
                                                     const std::string& approval_id) {
  return _ensure_cluster(nullptr, settings)->approvals->approval_status(approval_id);
}
std::optional<Json> CouncilClusters::approve(const contracts::OperatorSettings& settings,
                                             const std::string& approval_id, const std::string& notes) {
  return _ensure_cluster(nullptr, settings)->approvals->approve(approval_id, notes);
}
std::optional<Json> CouncilClusters::reject(const contracts::OperatorSettings& settings, const std::string& approval_id,
                                            const std::string& notes) {
  return _ensure_cluster(nullptr, settings)->approvals->reject(approval_id, notes);
}

}  // namespace kelvane::mission
