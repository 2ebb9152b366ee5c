// PersistentStateStore: the remote workers and their live lease counts.
#include "runtime/state_store.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "common/errors.h"
#include "runtime/state_store_columns.h"

namespace kelvane::runtime {
namespace {

using detail::list_json;
using detail::parse_column;

// A JSON number with an integral value stays an integer.
Json number_json(double value) {
  // The bound 9e15 lies just under 2^53, about 9.007e15, below which a double holds every integer
  // exactly and the cast fits a long long. So 3.0 becomes 3 and 2.5 stays 2.5, while NaN and
  // infinity never reach the cast.
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9e15) {
    return Json(static_cast<long long>(value));
  }
  return Json(value);
}

// Reads one figure a worker reported. A missing key or a value that is not a number, such as the
// string "5", gives the fallback, so odd metrics do not raise an error.
double metric(const Json& metrics, const char* key, double fallback) {
  const auto it = metrics.find(key);
  return it != metrics.end() && it->is_number() ? it->get<double>() : fallback;
}

}  // namespace

// Adds a worker or refreshes a known one. Registering again replaces its description, sets the
// status back to idle and renews last_seen_at, but keeps created_at and the last reported metrics,
// which the conflict clause does not touch.
void PersistentStateStore::register_worker(const std::string& worker_id, const std::string& endpoint_url,
                                           const std::vector<std::string>& services, const Json& capabilities,
                                           const std::string& process_mode, int lease_ttl_seconds,
                                           const std::optional<Json>& metadata) {
  const std::string services_json = list_json(services);
  const std::string capabilities_json = json::dump_compact(capabilities);
  // Leaving metadata out stores {}, and on a repeat registration that replaces the metadata stored
  // before.
  const std::string metadata_json = json::dump_compact(metadata.value_or(Json::object()));
  RecursiveMutexLock lock(mutex_);
  const double now = clock_->now();
  sqlite::Transaction tx(db());
  db().prepare(
          "INSERT INTO workers (worker_id, endpoint_url, services_json, capabilities_json, process_mode, "
          "lease_ttl_seconds, last_seen_at, metrics_json, status, metadata_json, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, '{}', 'idle', ?8, ?9, ?9) "
          "ON CONFLICT(worker_id) DO UPDATE SET endpoint_url = excluded.endpoint_url, "
          "services_json = excluded.services_json, capabilities_json = excluded.capabilities_json, "
          "process_mode = excluded.process_mode, lease_ttl_seconds = excluded.lease_ttl_seconds, "
          "last_seen_at = excluded.last_seen_at, status = 'idle', metadata_json = excluded.metadata_json, "
          "updated_at = excluded.updated_at")
      .bind(1, worker_id)
      .bind(2, endpoint_url)
      .bind(3, services_json)
      .bind(4, capabilities_json)
      .bind(5, process_mode)
      .bind(6, lease_ttl_seconds)
      .bind(7, now)
      .bind(8, metadata_json)
      .bind(9, iso_utc(now))
      .run();
  tx.commit();
}

// Updates a registered worker only: for an unknown id the UPDATE matches no row, and no row is
// created or error raised. The metrics replace the earlier ones as a whole, so a figure left out
// of this heartbeat is gone.
void PersistentStateStore::heartbeat_worker(const std::string& worker_id, const std::string& status,
                                            const Json& metrics, const std::optional<int>& lease_ttl_seconds) {
  const std::string metrics_json = json::dump_compact(metrics);
  RecursiveMutexLock lock(mutex_);
  const double now = clock_->now();
  sqlite::Transaction tx(db());
  // A NULL in ?4 makes COALESCE keep the stored ttl, so a heartbeat without a ttl does not reset
  // the registered one.
  auto stmt = db().prepare(
      "UPDATE workers SET status = ?1, metrics_json = ?2, last_seen_at = ?3, "
      "lease_ttl_seconds = COALESCE(?4, lease_ttl_seconds), updated_at = ?5 WHERE worker_id = ?6");
  stmt.bind(1, status).bind(2, metrics_json).bind(3, now);
  if (lease_ttl_seconds) {
    stmt.bind(4, *lease_ttl_seconds);
  } else {
    stmt.bind_null(4);
  }
  stmt.bind(5, iso_utc(now)).bind(6, worker_id).run();
  tx.commit();
}

// Reads workers and lease counts under the lock, then parses the JSON and combines the figures
// outside it. The corrected metrics and the stale status exist only in the returned list; nothing
// is written back.
Json PersistentStateStore::list_workers() const {
  struct Row {
    std::string worker_id, endpoint_url, services, capabilities, process_mode;
    long long lease_ttl = 0;
    double last_seen = 0;
    std::string metrics, status, metadata, updated_at;
  };
  std::vector<Row> rows;
  std::map<std::string, long long> live_leases;
  double now = 0;
  {
    RecursiveMutexLock lock(mutex_);
    now = clock_->now();
    // One read transaction covers both queries, so the lease counts belong to the same state of
    // the database as the worker rows.
    sqlite::Transaction tx(db(), sqlite::Transaction::Mode::kRead);
    auto stmt = db().prepare(
        "SELECT worker_id, endpoint_url, services_json, capabilities_json, process_mode, lease_ttl_seconds, "
        "last_seen_at, metrics_json, status, metadata_json, updated_at FROM workers ORDER BY created_at, rowid");
    while (stmt.step()) {
      rows.push_back(Row{stmt.text(0), stmt.text(1), stmt.text(2), stmt.text(3), stmt.text(4), stmt.integer(5),
                         stmt.real(6), stmt.text(7), stmt.text(8), stmt.text(9), stmt.text(10)});
    }
    // Live leases only adjust listed workers' figures; with none listed the
    // scan of the lease table (every council task asks) is skipped.
    if (!rows.empty()) {
      // Counts with the same status and expiry conditions that claim_task uses for a live lease,
      // though without its check on the owner process. Expired leases drop out even if nobody has
      // closed them.
      auto leases = db().prepare(
          "SELECT worker_id, COUNT(*) FROM task_leases WHERE status IN ('leased', 'running') "
          "AND lease_expires_at > ? GROUP BY worker_id");
      leases.bind(1, now);
      while (leases.step()) live_leases[leases.text(0)] = leases.integer(1);
    }
    tx.commit();
  }
  Json workers = Json::array();
  for (const auto& row : rows) {
    Json metrics = parse_column(row.metrics, "workers.metrics_json");
    // Metrics that are valid JSON but not an object, such as a list, are replaced by an empty
    // object so that the keys below can be set.
    if (!metrics.is_object()) metrics = Json::object();
    const auto live_it = live_leases.find(row.worker_id);
    // A worker without live leases has no entry in the grouped counts and gets 0.
    const double live = live_it == live_leases.end() ? 0.0 : static_cast<double>(live_it->second);
    const double queued = metric(metrics, "queued_jobs", 0.0);
    // The larger figure wins, since a heartbeat may be older than the latest claims: 1 reported
    // against 3 live leases gives 3.
    const double active = std::max(metric(metrics, "active_jobs", 0.0), live);
    // Must be read before queue_length is overwritten below. A worker that reports none gets
    // queued plus active, so 2 queued and 3 active give 5.
    const double reported_queue = metric(metrics, "queue_length", queued + active);
    metrics["active_jobs"] = number_json(active);
    // The queue length covers waiting and active jobs and never falls below live leases plus
    // queued jobs. With 3 live and 2 queued, a reported 4 is raised to 5, while a reported 9 stays
    // 9.
    metrics["queue_length"] = number_json(std::max(reported_queue, live + queued));
    // With a ttl of 30, a worker last seen 30 seconds ago is still fresh and one seen 31 seconds
    // ago is stale. A ttl of 0 or less turns the check off.
    const bool stale = row.lease_ttl > 0 && now - row.last_seen > static_cast<double>(row.lease_ttl);
    // A stale worker is shown as failed whatever status it last sent, and an empty status reads as
    // idle. The next heartbeat renews last_seen_at, so its own status shows again.
    workers.push_back(Json{{"worker_id", row.worker_id},
                           {"endpoint_url", row.endpoint_url},
                           {"services", parse_column(row.services, "workers.services_json")},
                           {"capabilities", parse_column(row.capabilities, "workers.capabilities_json")},
                           {"process_mode", row.process_mode},
                           {"lease_ttl_seconds", row.lease_ttl},
                           {"last_seen_at", row.last_seen},
                           {"status", stale ? "failed" : (row.status.empty() ? "idle" : row.status)},
                           {"metrics", std::move(metrics)},
                           {"metadata", parse_column(row.metadata, "workers.metadata_json")},
                           {"is_stale", stale},
                           {"updated_at", row.updated_at}});
  }
  return workers;
}
}  // namespace kelvane::runtime
