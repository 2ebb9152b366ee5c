/*
 * Runs registered tasks one after another on an asio loop, on request or from a background loop
 * that polls. Tick requests enter a queue; next_tick picks the tasks for the front request,
 * run_from walks through them, run_task calls each handler and finish turns the outcome into a
 * report and continues the walk. When the walk ends, the request's callback gets the reports and
 * the next request is taken up. Public methods hand their work to the loop thread, which alone
 * touches the queue and loop state, while the task list is shared under a mutex.
 */
#include "runtime/heartbeat.h"

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>

#include "common/errors.h"
#include "common/mutex.h"
#include "common/numbers.h"

namespace kelvane {

Json HeartbeatReport::to_json() const {
  Json j = Json::object();
  j["task_name"] = task_name;
  j["status"] = status;
  j["duration_ms"] = duration_ms;
  j["details"] = details;
  j["started_at"] = started_at;
  return j;
}

}  // namespace kelvane

namespace kelvane::runtime {
namespace asio = boost::asio;

bool ScheduledTask::due(double now) const {
  if (last_started_at == 0.0) return run_immediately;
  // With an interval of 60 and a start at 100, the task is due from 160 on: 159 - 100 = 59 is too
  // early, 160 - 100 = 60 is enough. The time runs from the last start, not from the last
  // completion.
  return now - last_started_at >= static_cast<double>(interval_seconds);
}

// Shared ownership lets queued loop handlers and timer waits keep this object alive through their
// own pointer, even after the HeartbeatDaemon is gone.
struct HeartbeatDaemon::Impl : std::enable_shared_from_this<Impl> {
  using Reports = std::vector<HeartbeatReport>;
  using TickDone = std::function<void(Reports)>;

  Impl(asio::io_context& l, double poll, const Clock& c) : loop(l), poll_seconds(poll), clock(c), timer(l) {}

  asio::io_context& loop;
  const double poll_seconds;
  const Clock& clock;

  // Guards the task list and every task's fields (snapshots read them from
  // other threads); never held while a handler runs.
  mutable Mutex mutex;
  std::vector<std::shared_ptr<ScheduledTask>> tasks GUARDED_BY(mutex);

  // Loop thread only.
  asio::steady_timer timer;
  bool ticking = false;
  std::deque<TickDone> pending_ticks;
  bool running = false;  // the background loop is on
  bool shutdown = false;
  bool loop_tick_active = false;  // the background loop's tick is running
  std::uint64_t generation = 0;   // bumped by every start; stale callbacks bail out
  std::vector<std::function<void()>> stop_waiters;
  std::atomic<bool> running_flag{false};  // `running` for other threads

  // Seconds on the monotonic clock, used for intervals; they are not calendar times.
  double monotonic_seconds() const {
    return std::chrono::duration<double>(clock.monotonic().time_since_epoch()).count();
  }

  // --- ticks ---

  void request_tick(TickDone done) {
    // Requests are queued, not merged: each gets a tick and reports of its own, and ticks do not
    // overlap.
    pending_ticks.push_back(std::move(done));
    if (!ticking) next_tick();
  }

  void next_tick() {
    if (pending_ticks.empty()) {
      ticking = false;
      return;
    }
    ticking = true;
    TickDone done = std::move(pending_ticks.front());
    pending_ticks.pop_front();
    std::vector<std::shared_ptr<ScheduledTask>> chosen;
    // Due times are judged when the tick begins, not when it was requested, so a queued tick sees
    // the starts made by the tick before it.
    const double now = monotonic_seconds();
    {
      MutexLock lock(mutex);
      for (const auto& task : tasks) {
        if (task->last_started_at == 0.0 || task->due(now)) chosen.push_back(task);
      }
    }
    auto reports = std::make_shared<Reports>();
    run_from(std::make_shared<std::vector<std::shared_ptr<ScheduledTask>>>(std::move(chosen)), 0, reports,
             std::move(done));
  }

  // Goes through the tasks by index, starting one only after the one before has settled, so the
  // reports are in the order of the task list. A handler that answers at once makes this recurse
  // through run_task and finish.
  void run_from(std::shared_ptr<std::vector<std::shared_ptr<ScheduledTask>>> chosen, std::size_t index,
                std::shared_ptr<Reports> reports, TickDone done) {
    if (index >= chosen->size()) {
      // An exception from the callback is swallowed so that the queue goes on; otherwise ticking
      // would stay true and later requests would wait forever.
      if (done) {
        try {
          done(std::move(*reports));
        } catch (...) {
        }
      }
      // Continue from the loop rather than inside this frame.
      asio::post(loop, [self = shared_from_this()] { self->next_tick(); });
      return;
    }
    std::shared_ptr<ScheduledTask> task = (*chosen)[index];
    run_task(task, [self = shared_from_this(), chosen, index, reports,
                    done = std::move(done)](HeartbeatReport report) mutable {
      reports->push_back(std::move(report));
      self->run_from(chosen, index + 1, reports, std::move(done));
    });
  }

  // The settlement of one task run; `fired` is the only member touched off
  // the loop thread.
  struct Run {
    std::shared_ptr<Impl> impl;
    std::shared_ptr<ScheduledTask> task;
    std::chrono::steady_clock::time_point started;
    std::function<void(HeartbeatReport)> next;
    std::atomic<bool> fired{false};

    void fire(std::exception_ptr error, Json value, const std::shared_ptr<Run>& self) {
      // The first caller wins and later ones return, so a task settles only once even if its
      // completion is called twice.
      if (fired.exchange(true)) return;
      // finish touches loop state and starts the next task, so it must run on the loop thread
      // whichever thread the completion came from.
      asio::post(impl->loop, [self, error = std::move(error), value = std::move(value)]() mutable {
        self->impl->finish(*self, std::move(error), std::move(value));
      });
    }
  };

  // Held by the completion handed to a Deferred: a completion dropped
  // uncalled ends the run as failed.
  struct Guard {
    std::shared_ptr<Run> run;
    // Runs when the last copy of the completion is destroyed. Without it, a dropped completion
    // would leave the tick waiting and block every queued request.
    ~Guard() {
      if (!run->fired.load()) {
        run->fire(std::make_exception_ptr(Error("Heartbeat task ended without a result.")), nullptr, run);
      }
    }
  };

  void run_task(const std::shared_ptr<ScheduledTask>& task, std::function<void(HeartbeatReport)> next) {
    auto run = std::make_shared<Run>();
    run->impl = shared_from_this();
    run->task = task;
    run->next = std::move(next);
    run->started = clock.monotonic();
    HeartbeatHandler handler;
    {
      // The handler is copied under the lock and called without it, so it may itself call
      // register_task or snapshot. last_started_at is set before the call, so a failing task also
      // waits for its interval.
      MutexLock lock(mutex);
      task->last_started_at = monotonic_seconds();
      handler = task->handler;
    }
    LaneValue value;
    try {
      if (!handler) throw Error("Heartbeat task has no handler.");
      value = handler();
    } catch (...) {
      // Results known at once skip fire() and its post, as this code is already on the loop
      // thread; setting fired keeps the run marked as settled.
      run->fired = true;
      finish(*run, std::current_exception(), nullptr);
      return;
    }
    if (auto* ready = std::get_if<Json>(&value)) {
      run->fired = true;
      finish(*run, nullptr, std::move(*ready));
      return;
    }
    auto& deferred = std::get<Deferred>(value);
    if (!deferred.start) {
      run->fired = true;
      finish(*run, std::make_exception_ptr(Error("Heartbeat task ended without a result.")), nullptr);
      return;
    }
    auto guard = std::make_shared<Guard>();
    guard->run = run;
    LaneCompletion completion = [guard](std::exception_ptr error, Json result) {
      guard->run->fire(std::move(error), std::move(result), guard->run);
    };
    // From here only the completion holds the guard. A reference kept in this frame would delay
    // the guard's destructor until the function returns.
    guard.reset();
    try {
      deferred.start(std::move(completion));
    } catch (...) {
      // The exchange settles the run here only if no completion has done so already.
      if (!run->fired.exchange(true)) finish(*run, std::current_exception(), nullptr);
    }
  }

  // Records the outcome on the task under the lock, then reports it. The lock must be released
  // before next is called, because next may start another task, which locks the mutex again.
  void finish(Run& run, std::exception_ptr error, Json value) {
    HeartbeatReport report;
    report.task_name = run.task->name;
    {
      MutexLock lock(mutex);
      ScheduledTask& task = *run.task;
      if (error) {
        task.last_status = "failed";
        task.last_error = error_message(error);
        task.last_report = Json::object();
        report.status = "failed";
        report.details = Json{{"error", task.last_error}};
      } else {
        // A handler that returns nothing (null) reports an empty mapping.
        Json mapping = value.is_null() ? Json::object() : std::move(value);
        task.last_status = "completed";
        task.last_error.clear();
        // Copied here before the move into the report on the following line; the order cannot be
        // swapped.
        task.last_report = mapping;
        report.details = std::move(mapping);
      }
      // Monotonic seconds, and set for failed runs as well as completed ones.
      task.last_completed_at = monotonic_seconds();
    }
    // Measured from just before the handler call to this point, so for a deferred task it includes
    // the whole wait for its result.
    report.duration_ms = round2(std::chrono::duration<double, std::milli>(clock.monotonic() - run.started).count());
    report.started_at = iso_utc_now(clock);
    auto next = std::move(run.next);
    if (next) next(std::move(report));
  }

  // --- background loop ---

  void start_loop() {
    if (running) return;
    running = true;
    running_flag = true;
    shutdown = false;
    // A new generation makes a timer callback left over from an earlier start return at once, even
    // though shutdown is false again.
    const std::uint64_t my_generation = ++generation;
    loop_tick(my_generation);
  }

  void loop_tick(std::uint64_t my_generation) {
    if (my_generation != generation || shutdown) return;
    // Set before the request because a tick with no tasks or with immediate results finishes
    // inside request_tick; set afterwards, it would overwrite the false from the callback.
    loop_tick_active = true;
    request_tick([self = shared_from_this(), my_generation](Reports) {
      self->loop_tick_active = false;
      if (self->shutdown || my_generation != self->generation) {
        self->loop_ended();
        return;
      }
      // The pause starts when the tick has ended, so a 3-second tick with a 10-second poll starts
      // about every 13 seconds.
      self->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(self->poll_seconds)));
      // The error code is ignored: a cancelled wait also calls loop_tick, which returns on
      // shutdown or an outdated generation.
      self->timer.async_wait(
          [self, my_generation](const boost::system::error_code&) { self->loop_tick(my_generation); });
    });
  }

  void stop_loop(std::function<void()> done) {
    if (!running) {
      if (done) done();
      return;
    }
    stop_waiters.push_back(std::move(done));
    shutdown = true;
    timer.cancel();
    // With a tick under way the tick's callback calls loop_ended, so done runs only after the
    // current tasks have finished; between ticks the loop ends here.
    if (!loop_tick_active) loop_ended();
  }

  void loop_ended() {
    if (!running) return;
    running = false;
    running_flag = false;
    // The list is moved out first, so a waiter that calls stop again does not change the vector
    // being walked.
    auto waiters = std::move(stop_waiters);
    stop_waiters.clear();
    for (auto& waiter : waiters) {
      if (waiter) waiter();
    }
  }
};

HeartbeatDaemon::HeartbeatDaemon(asio::io_context& loop, double poll_interval_seconds, const Clock& clock)
    : impl_(std::make_shared<Impl>(loop, poll_interval_seconds, clock)) {}

HeartbeatDaemon::~HeartbeatDaemon() = default;

// A task with a known name replaces the entry in place and keeps its position. A run already under
// way holds the old entry and records its outcome there, so the new entry starts with its own
// state.
void HeartbeatDaemon::register_task(ScheduledTask task) {
  auto entry = std::make_shared<ScheduledTask>(std::move(task));
  MutexLock lock(impl_->mutex);
  for (auto& existing : impl_->tasks) {
    if (existing->name == entry->name) {
      existing = std::move(entry);
      return;
    }
  }
  impl_->tasks.push_back(std::move(entry));
}

bool HeartbeatDaemon::has_tasks() const {
  MutexLock lock(impl_->mutex);
  return !impl_->tasks.empty();
}

void HeartbeatDaemon::start() {
  // dispatch runs the function at once when called on the loop thread and queues it otherwise.
  asio::dispatch(impl_->loop, [impl = impl_] { impl->start_loop(); });
}

void HeartbeatDaemon::stop(std::function<void()> done) {
  asio::dispatch(impl_->loop, [impl = impl_, done = std::move(done)]() mutable { impl->stop_loop(std::move(done)); });
}

// Do not wait for this future on the loop thread: while a tick is running, that same thread has to
// finish it before the promise is set.
std::future<void> HeartbeatDaemon::stop() {
  auto promise = std::make_shared<std::promise<void>>();
  auto future = promise->get_future();
  stop([promise] { promise->set_value(); });
  return future;
}

bool HeartbeatDaemon::running() const { return impl_->running_flag.load(); }

void HeartbeatDaemon::tick_once(std::function<void(std::vector<HeartbeatReport>)> done) {
  asio::dispatch(impl_->loop,
                 [impl = impl_, done = std::move(done)]() mutable { impl->request_tick(std::move(done)); });
}

// The future is fulfilled from the loop, so waiting for it on the loop thread can block the tick
// it waits for.
std::future<std::vector<HeartbeatReport>> HeartbeatDaemon::tick_once() {
  auto promise = std::make_shared<std::promise<std::vector<HeartbeatReport>>>();
  auto future = promise->get_future();
  tick_once([promise](std::vector<HeartbeatReport> reports) { promise->set_value(std::move(reports)); });
  return future;
}

Json HeartbeatDaemon::snapshot() const {
  // Held for the whole walk, so each entry shows one consistent outcome and not a status from one
  // run with the report of another.
  MutexLock lock(impl_->mutex);
  Json out = Json::object();
  for (const auto& task : impl_->tasks) {
    Json entry = Json::object();
    entry["interval_seconds"] = task->interval_seconds;
    entry["last_status"] = task->last_status;
    entry["last_error"] = task->last_error;
    entry["last_completed_at"] = task->last_completed_at;
    entry["last_report"] = task->last_report;
    out[task->name] = std::move(entry);
  }
  return out;
}

}  // namespace kelvane::runtime
