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
//
// A caller may also take an idle lane for one job it runs on its own thread
// (take_if_idle): the job counts in the lane's figures like any other, and
// what is submitted to the lane meanwhile waits behind it. The lanes' state
// is guarded by one lock for that; the loop still runs every queued job.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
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
  struct Impl;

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
  // thread it reads directly, elsewhere it waits for the loop to answer (so
  // it shows the jobs handed to the loop before it as started or queued).
  std::vector<LaneMetrics> snapshot() const;
  // The figures as they stand, read under the lanes' lock without waiting
  // for the loop. Thread-safe.
  std::vector<LaneMetrics> figures() const;

  // A lane taken by the calling thread for one job that runs there.
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    // Gives the lane back without counting a job (nothing ran).
    ~Turn();
    // Counts the job in the lane's figures (its run time since the lane was
    // taken; `error` its failure, null for a success) and gives the lane
    // back; jobs queued behind it start on the loop.
    void end(std::exception_ptr error = nullptr);

   private:
    friend class LaneQueueManager;
    Turn(std::shared_ptr<Impl> impl, std::shared_ptr<void> lane, std::chrono::steady_clock::time_point started);
    std::shared_ptr<Impl> impl_;  // null once given back
    std::shared_ptr<void> lane_;
    std::chrono::steady_clock::time_point started_;
  };
  // Takes lane `lane_id` (made when missing) for a job of the calling
  // thread when it is idle: nothing running, nothing queued, no close under
  // way. nullopt otherwise; the caller then submits. Thread-safe.
  std::optional<Turn> take_if_idle(const std::string& lane_id);

  // Every lane's figures as to_json mappings, in creation order.
  Json snapshot_json() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvane::runtime
