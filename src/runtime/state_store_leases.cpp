// PersistentStateStore: task leases, one claim per idempotency key.
#include "runtime/state_store.h"

#include <algorithm>
#include <cstddef>

#include "common/errors.h"
#include "common/process_owner.h"
#include "common/text.h"
#include "runtime/state_store_columns.h"

namespace kelvane::runtime {
namespace {

// Limit that fail_task hands to text::cut before it stores an error message in the lease row.
constexpr std::size_t kMaxLeaseErrorChars = 4000;

using detail::parse_column;

}  // namespace

Json TaskClaim::to_json() const {
  return Json{{"status", std::string(to_string(status))},
              {"ticket_id", ticket_id},
              {"cached_result", cached_result},
              {"worker_id", worker_id},
              {"lease_expires_at", lease_expires_at}};
}

// Tries to take the lease for an idempotency key and reports one of three results: claimed under a
// new ticket, cached when a finished result is stored, or busy when another holder's lease is
// still live. The lookup and the write that follows share one lock and one transaction, so two
// callers on this store cannot both find the key free.
TaskClaim PersistentStateStore::claim_task(const std::string& idempotency_key, const std::string& worker_id,
                                           const std::string& service_name, const std::string& operation,
                                           const std::string& mission_id, const std::string& step_id,
                                           double lease_ttl_seconds, bool start_running,
                                           const TaskCompletion* complete_first) {
  const std::string ticket_id = new_id("ticket-");
  // Serialised before the lock is taken, so a large result does not hold up other users of the
  // store.
  const std::string completed_json = complete_first ? json::dump_compact(complete_first->result) : std::string();
  TaskClaim claim;
  std::string cached_json;
  {
    RecursiveMutexLock lock(mutex_);
    // One clock reading serves the expiry, the row timestamps and the test for a live lease, so
    // they cannot disagree within a claim.
    const double now = clock_->now();
    const std::string now_iso = iso_utc(now);
    // A lease lasts at least one second: a ttl of 0 or -5 gives now + 1, a ttl of 30 gives now +
    // 30.
    const double expires = now + std::max(1.0, lease_ttl_seconds);
    const char* claimed_status = start_running ? "running" : "leased";
    sqlite::Transaction tx(db());
    if (complete_first) {
      store_completion(complete_first->idempotency_key, complete_first->ticket_id, completed_json, now);
    }
    // Holds a copy of the row, so the select statement can go out of scope before the same row is
    // written.
    struct Lease {
      std::string worker_id, ticket_id, status;
      double expires_at = 0;
      std::optional<std::string> result_json;
    };
    std::optional<Lease> lease;
    {
      auto row = db().prepare(
          "SELECT worker_id, ticket_id, status, lease_expires_at, result_json FROM task_leases "
          "WHERE idempotency_key = ?");
      row.bind(1, idempotency_key);
      if (row.step()) lease = Lease{row.text(0), row.text(1), row.text(2), row.real(3), row.optional_text(4)};
    }
    // The claim names this process as the lease's owner, in the same transaction.
    const auto own = [&]() REQUIRES(mutex_) {
      // The ticket is stored next to the owner because owner_gone matches on both. An owner row
      // left from an earlier ticket therefore says nothing about the current lease.
      db().prepare(
              "INSERT INTO lease_owners (idempotency_key, ticket_id, owner_json) VALUES (?1, ?2, ?3) "
              "ON CONFLICT(idempotency_key) DO UPDATE SET ticket_id = excluded.ticket_id, "
              "owner_json = excluded.owner_json")
          .bind(1, idempotency_key)
          .bind(2, ticket_id)
          .bind(3, json::dump_compact(process::current_owner()))
          .run();
    };
    // A live lease whose owner process has ended (a crash, a kill) holds nothing.
    const auto owner_gone = [&](const std::string& held_ticket) REQUIRES(mutex_) {
      // Doubt counts in the holder's favour: with no owner row for this ticket, or with owner JSON
      // that cannot be read, the answer is false and the lease stays held until it expires.
      auto row = db().prepare("SELECT owner_json FROM lease_owners WHERE idempotency_key = ?1 AND ticket_id = ?2");
      row.bind(1, idempotency_key).bind(2, held_ticket);
      if (!row.step()) return false;
      try {
        // Only an answer equal to false frees the lease early.
        return process::owner_alive(Json::parse(row.text(0))) == false;
      } catch (const std::exception&) {
        return false;
      }
    };
    if (!lease) {
      // First claim of this key. The numbered parameters let ?9 fill both created_at and
      // updated_at, and ?10 carries the status picked by start_running.
      db().prepare(
              "INSERT INTO task_leases (idempotency_key, service_name, operation, mission_id, step_id, worker_id, "
              "ticket_id, status, lease_expires_at, result_json, error, created_at, updated_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?10, ?8, NULL, '', ?9, ?9)")
          .bind(1, idempotency_key)
          .bind(2, service_name)
          .bind(3, operation)
          .bind(4, mission_id)
          .bind(5, step_id)
          .bind(6, worker_id)
          .bind(7, ticket_id)
          .bind(8, expires)
          .bind(9, now_iso)
          .bind(10, claimed_status)
          .run();
      own();
      tx.commit();
      return TaskClaim{ClaimStatus::kClaimed, ticket_id, nullptr, worker_id, expires};
    }
    // A completed row counts as cached only if it has result text. With a NULL or empty result it
    // falls through to the last branch and is claimed again.
    if (lease->status == "completed" && lease->result_json && !lease->result_json->empty()) {
      // The ticket and worker are those of the claim that finished the task, not the caller's. The
      // cached result is filled in after the lock is released.
      claim = TaskClaim{ClaimStatus::kCached, lease->ticket_id, nullptr, lease->worker_id, lease->expires_at};
      cached_json = *lease->result_json;
    } else if ((lease->status == "leased" || lease->status == "running") && lease->expires_at > now &&
               !owner_gone(lease->ticket_id)) {
      // Hands back the holder's ticket, worker and expiry, so the caller can see who has the task
      // and until when. The ticket generated above goes unused.
      return TaskClaim{ClaimStatus::kBusy, lease->ticket_id, nullptr, lease->worker_id, lease->expires_at};
    } else {
      // Takes over a row that failed, expired, lost its owner process or completed without a
      // result. The new ticket shuts out the former holder, whose later updates no longer match.
      // Service, operation, mission, step and created_at stay as the first claim wrote them.
      db().prepare(
              "UPDATE task_leases SET worker_id = ?1, ticket_id = ?2, status = ?6, lease_expires_at = ?3, "
              "updated_at = ?4, error = '' WHERE idempotency_key = ?5")
          .bind(1, worker_id)
          .bind(2, ticket_id)
          .bind(3, expires)
          .bind(4, now_iso)
          .bind(5, idempotency_key)
          .bind(6, claimed_status)
          .run();
      own();
      tx.commit();
      return TaskClaim{ClaimStatus::kClaimed, ticket_id, nullptr, worker_id, expires};
    }
  }
  // Only the cached case gets here, since the other branches return inside the block. Parsing
  // happens outside the lock, and bad JSON raises an error that names the column.
  claim.cached_result = parse_column(cached_json, "task_leases.result_json");
  return claim;
}

// Changes the status but not the expiry, so a task marked running still has only the time its
// claim was given. With a ticket that has been replaced, the update matches no row and nothing is
// reported.
void PersistentStateStore::mark_task_running(const std::string& idempotency_key, const std::string& ticket_id) {
  RecursiveMutexLock lock(mutex_);
  sqlite::Transaction tx(db());
  db().prepare(
          "UPDATE task_leases SET status = 'running', updated_at = ?1 WHERE idempotency_key = ?2 AND ticket_id = ?3")
      .bind(1, now_text())
      .bind(2, idempotency_key)
      .bind(3, ticket_id)
      .run();
  tx.commit();
}

void PersistentStateStore::complete_task(const std::string& idempotency_key, const std::string& ticket_id,
                                         const Json& result) {
  const std::string result_json = json::dump_compact(result);
  RecursiveMutexLock lock(mutex_);
  sqlite::Transaction tx(db());
  // The row is found by key and ticket, not by expiry: a holder that finishes late still stores
  // its result as long as nobody has claimed the key since.
  store_completion(idempotency_key, ticket_id, result_json, clock_->now());
  tx.commit();
}

// Shared by complete_task and claim_task. It takes no lock and opens no transaction itself, so the
// caller must hold both. Setting the expiry to now ends the lease at the moment of completion,
// while the ticket stays in the row for later cached answers.
void PersistentStateStore::store_completion(const std::string& idempotency_key, const std::string& ticket_id,
                                            const std::string& result_json, double now) {
  db().prepare(
          "UPDATE task_leases SET status = 'completed', result_json = ?1, error = '', updated_at = ?2, "
          "lease_expires_at = ?3 WHERE idempotency_key = ?4 AND ticket_id = ?5")
      .bind(1, result_json)
      .bind(2, iso_utc(now))
      .bind(3, now)
      .bind(4, idempotency_key)
      .bind(5, ticket_id)
      .run();
}

// Records an error in one of two ways. With release, the lease ends now and the next claim_task
// can take the key at once. Without it, the holder keeps the lease as running with its expiry
// unchanged, and only the error text is noted. Either way the ticket must still be the current
// one.
void PersistentStateStore::fail_task(const std::string& idempotency_key, const std::string& ticket_id,
                                     const std::string& error, bool release) {
  const std::string kept(text::cut(error, kMaxLeaseErrorChars));
  RecursiveMutexLock lock(mutex_);
  const double now = clock_->now();
  sqlite::Transaction tx(db());
  if (release) {
    db().prepare(
            "UPDATE task_leases SET status = 'failed', lease_expires_at = ?1, error = ?2, updated_at = ?3 "
            "WHERE idempotency_key = ?4 AND ticket_id = ?5")
        .bind(1, now)
        .bind(2, kept)
        .bind(3, iso_utc(now))
        .bind(4, idempotency_key)
        .bind(5, ticket_id)
        .run();
  } else {
    db().prepare(
            "UPDATE task_leases SET status = 'running', error = ?1, updated_at = ?2 "
            "WHERE idempotency_key = ?3 AND ticket_id = ?4")
        .bind(1, kept)
        .bind(2, iso_utc(now))
        .bind(3, idempotency_key)
        .bind(4, ticket_id)
        .run();
  }
  tx.commit();
}
}  // namespace kelvane::runtime
