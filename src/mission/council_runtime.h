// DistributedCouncilRuntime: runs the agent work of missions. Council tasks
// go to a registered remote worker that serves their service when one is
// alive, else to one of the service's local lanes; either way the task first
// takes a lease on its idempotency key in the state store, so a key that
// completed before returns its stored output without running again and a
// key held by another worker is refused. Plain jobs run on a local lane
// without lease or cache.
//
// The runtime owns an event loop on its own thread, named
// "kelvane-council-runtime" (the OS thread name keeps the first 15
// characters), the lane manager on that loop, a pool of one worker thread
// per lane for task bodies and a pool for remote requests (each started by
// its first job), the executor, and a share of the store.
// A blocking submit_task of a local task whose lane is idle runs on the
// caller's thread: its claim, its body and its settlement, with the lane
// taken for it (the lanes' state has its own lock), so a mission's tasks
// cost no hand-off and wake-up. Every other task is handed to the loop,
// which claims and settles it; its body and remote HTTP requests run on
// the pools. Either way the lanes bound the concurrency and keep each
// lane's jobs in order.
//
// Closing: close() stops the lanes (jobs already queued still run; waits at
// most 10 s), stops the loop and waits at most 10 s for its thread; remote
// requests in flight are abandoned. After close every submit fails at once
// with Error "The council runtime is closed; submit the task to a running
// runtime." and so does any task that was still waiting when the loop
// stopped (its lease is released). A closed runtime's snapshot is computed
// on the caller's thread: no lanes, and the registered workers.
//
// Thread-safety: every public member may be called from any thread. Never
// call a blocking member (submit, submit_task, snapshot) from inside a job
// or task body.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "mission/worker_executor.h"
#include "mission/worker_protocol.h"

namespace kelvane::runtime {
class PersistentStateStore;
}

namespace kelvane::mission {

// The full name of the runtime's thread.
inline constexpr const char* kCouncilThreadName = "kelvane-council-runtime";
// The message of every submit refused because the runtime is closed.
inline constexpr const char* kRuntimeClosedMessage =
    "The council runtime is closed; submit the task to a running runtime.";

// Raised when every local lane of a service already holds more than
// `max_queue_per_lane` jobs; the task's lease has been released.
class BackpressureError : public Error {
 public:
  using Error::Error;
};

using ServiceLanes = std::vector<std::pair<std::string, int>>;  // service name -> lane count

// "council:action" 2, "council:model" `model_lanes`, "council:research" 2,
// "council:critic" 1.
ServiceLanes default_service_lanes(int model_lanes = 16);

// The lane ids of a service with `count` lanes (at least one): the service
// name, ":" and 0 .. count-1.
std::vector<std::string> lane_ids_for(const std::string& service_name, int count);

// The process's memory in MB (1 MB = 1048576 bytes), 2 decimals: the working
// set on Windows, the peak resident set size elsewhere; 0 when unknown.
double process_memory_mb();

class DistributedCouncilRuntime {
 public:
  // Starts the loop thread and waits at most 10 s for it; throws Error
  // "DistributedCouncilRuntime failed to start." when it did not come up.
  // `store` must not be null. `executor`: made (with its own session) when null.
  DistributedCouncilRuntime(std::shared_ptr<runtime::PersistentStateStore> store,
                            ServiceLanes service_lanes = default_service_lanes(), int max_queue_per_lane = 4,
                            std::shared_ptr<WorkerTaskExecutor> executor = nullptr);
  // close().
  ~DistributedCouncilRuntime();
  DistributedCouncilRuntime(const DistributedCouncilRuntime&) = delete;
  DistributedCouncilRuntime& operator=(const DistributedCouncilRuntime&) = delete;

  // Runs `handler` on a worker thread for a local lane of the service and
  // blocks until its value; rethrows its error. Throws Error with the
  // backpressure message when every lane of the service holds more than
  // max_queue_per_lane jobs, and the closed message after close.
  Json submit(const std::string& service_name, std::function<Json()> handler);
  // As submit, returning at once; the future carries the value or the error.
  std::future<Json> submit_future(const std::string& service_name, std::function<Json()> handler);

  // When a locally run task's result is written to its lease.
  enum class CompletionWrite {
    kAtOnce,         // before submit_task returns
    kWithNextClaim,  // in the transaction of this thread's next claim, or by settle_completions
  };

  // Runs a council task (remote workers first when allowed, then locally,
  // with lease and cache) and blocks until its output. Local errors reach
  // the caller: the already-leased and backpressure refusals (Error), the
  // closed refusal (Error) and whatever the executor throws, each after the
  // lease was released. Remote failures only move on to the next worker.
  // A local task whose lane is idle runs on the calling thread (the lane
  // still counts it and holds back what is submitted to it meanwhile);
  // otherwise it is handed to the loop and a lane's thread.
  Json submit_task(const WorkerTask& task, CompletionWrite write = CompletionWrite::kAtOnce);
  // Writes the result a kWithNextClaim task of this thread left for its
  // next claim. Call it before anything that must find the task completed
  // (a save of the progress that follows from it). Throws the store's error.
  // A thread that ends with one left writes it on its way out.
  void settle_completions();
  // As submit_task, returning at once.
  std::future<Json> submit_task_future(const WorkerTask& task);

  // register_worker / heartbeat_worker of the store with the record's fields.
  void register_remote_worker(const WorkerRegistration& registration);
  void heartbeat_worker(const WorkerHeartbeat& heartbeat);

  // {services: [per configured service: service, status, queued_jobs,
  // active_jobs, queue_length, avg_processing_ms, workers (local views, then
  // remote)], lanes: the lane figures, registered_workers: the store's
  // listed workers}. Computed on the loop; blocks until ready.
  Json snapshot();

  // Idempotent; see the header comment for what it waits for.
  void close();
  // Whether close() has been called.
  bool closed() const;

  // The store's database file.
  std::filesystem::path database_path() const;
  WorkerTaskExecutor& executor();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvane::mission
