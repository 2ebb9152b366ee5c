// LaneQueueManager: named lanes of jobs on one event loop. Jobs of one lane
// run one after another in submission order; jobs of different lanes run
// concurrently. A lane is a consumer on the loop (not a thread of its own),
// created on first use and kept until the manager is closed or, when its
// owner asks, until it has been idle for a while.
//
// A handler runs on the loop thread. It either returns its value at once or
// returns a Deferred: asynchronous work that reports its value later through
// a completion, from any thread. A handler that blocks instead blocks every
// lane; wrap blocking work so it runs on a worker thread and hand back a
// Deferred.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"

namespace boost::asio {
class io_context;
}

namespace kelvane::runtime {

// The figures of one lane.
struct LaneMetrics {
  std::string lane_id;
  std::int64_t queued_jobs = 0;     // waiting, not yet started (a pending stop counts)
  std::int64_t active_jobs = 0;     // running: 0 or 1
  std::int64_t processed_jobs = 0;  // ended so far, successful or not
  double last_duration_ms = 0.0;    // run time of the last ended job, 2 decimals
  double avg_processing_ms = 0.0;   // mean run time of ended jobs, 2 decimals; 0 before the first
  std::string last_error;           // message of the last job's error; cleared by a success

  // lane_id, queued_jobs, active_jobs, processed_jobs, last_duration_ms,
  // avg_processing_ms, queue_length (queued + active), last_error.
  Json to_json() const;
};

// Delivers a job's outcome: a null error and the value, or the error.
// Only the first call counts; later calls are ignored.
using LaneCompletion = std::function<void(std::exception_ptr error, Json value)>;

// Asynchronous work handed back by a handler. `start` runs on the loop
// thread and must arrange for the completion to be called once, from any
// thread. Work that drops the completion without calling it ends the job
// with the error "Lane job ended without a result.".
struct Deferred {
  std::function<void(LaneCompletion)> start;
};

// What a handler returns: the value itself, or asynchronous work.
using LaneValue = std::variant<Json, Deferred>;
using LaneHandler = std::function<LaneValue()>;

class LaneQueueManager {
 public:
  // Lanes run on `loop`, which the owner runs on one thread and keeps alive
  // (and running) as long as jobs are pending.
  explicit LaneQueueManager(boost::asio::io_context& loop);
  ~LaneQueueManager();
  LaneQueueManager(const LaneQueueManager&) = delete;
  LaneQueueManager& operator=(const LaneQueueManager&) = delete;

  // Queues `handler` on lane `lane_id` (created when missing). `done` is
  // called on the loop thread with the handler's value or its error; an
  // error never stops the lane. Thread-safe.
  void submit(const std::string& lane_id, LaneHandler handler, LaneCompletion done);

  // As above; the future holds the value or rethrows the handler's error.
  // Thread-safe; never wait on the future on the loop thread.
  std::future<Json> submit(const std::string& lane_id, LaneHandler handler);

  // Takes every lane out of the manager and stops them one after another in
  // creation order; jobs queued before the stop still run. `done` is called
  // on the loop thread once every lane has stopped. Submits and closes that
  // arrive while a close runs wait until it completes, so a job submitted
  // after close never overtakes the jobs its lane still held; it then runs
  // on a fresh lane. Thread-safe.
  void close(std::function<void()> done);
  // As above; never wait on the future on the loop thread.
  std::future<void> close();

  // Lets go of every lane that has run nothing and held nothing for at
  // least `idle` (its figures go with it; a later submit makes it afresh).
  // Thread-safe; does nothing while a close runs.
  void close_idle(std::chrono::steady_clock::duration idle);

  // The figures of every lane, in creation order. Thread-safe: on the loop
  // thread it reads directly, elsewhere it waits for the loop to answer.
  std::vector<LaneMetrics> snapshot() const;

  // Every lane's figures as to_json mappings, in creation order.
  Json snapshot_json() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvane::runtime
