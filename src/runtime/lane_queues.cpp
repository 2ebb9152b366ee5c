#include "runtime/lane_queues.h"

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <deque>
#include <unordered_map>

#include "common/errors.h"
#include "common/mutex.h"
#include "common/numbers.h"

namespace kelvane::runtime {
namespace asio = boost::asio;

namespace {

// Calls a submitter's completion; its own failures stay here so they never
// stop a lane.
void deliver(const LaneCompletion& done, std::exception_ptr error, Json value) {
  // Without a completion, the job's outcome shows only in the lane's metrics.
  if (!done) return;
  try {
    done(std::move(error), std::move(value));
  } catch (...) {
  }
}

}  // namespace

Json LaneMetrics::to_json() const {
  Json j = Json::object();
  j["lane_id"] = lane_id;
  j["queued_jobs"] = queued_jobs;
  j["active_jobs"] = active_jobs;
  j["processed_jobs"] = processed_jobs;
  j["last_duration_ms"] = last_duration_ms;
  j["avg_processing_ms"] = avg_processing_ms;
  // The running job counts too: 3 waiting and 1 running give 4.
  j["queue_length"] = queued_jobs + active_jobs;
  j["last_error"] = last_error;
  return j;
}

// Handlers, Deferred starts and completions run on the loop thread; the
// lanes' state is under `mutex`, so a caller's thread can take an idle lane
// for a job of its own (take_if_idle) and read the figures.
struct LaneQueueManager::Impl : std::enable_shared_from_this<Impl> {
  struct Entry {
    LaneHandler handler;
    LaneCompletion done;
    std::function<void()> on_stop;  // set only on the stop marker
    bool stop = false;
  };

  struct Lane {
    std::string id;
    std::deque<Entry> queue;
    bool busy = false;  // a job is running (its Deferred has not completed yet)
    std::int64_t active = 0;
    std::int64_t processed = 0;
    double last_ms = 0.0;
    double total_ms = 0.0;
    std::string last_error;
    std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();
  };

  // The settlement of one Deferred job. `fired` is the only member touched
  // off the loop thread.
  struct Slot {
    std::shared_ptr<Impl> impl;
    std::shared_ptr<Lane> lane;
    LaneCompletion done;
    std::chrono::steady_clock::time_point started;
    std::atomic<bool> fired{false};

    void fire(std::exception_ptr error, Json value, const std::shared_ptr<Slot>& self) {
      // Later calls of the completion end here, as only the first one finds `fired` false.
      if (fired.exchange(true)) return;
      asio::post(impl->loop, [self, error = std::move(error), value = std::move(value)]() mutable {
        // finish has to come before pump: it clears `busy`, and with that still set pump would
        // return at once and the lane would stand still.
        self->impl->finish(*self->lane, self->started, self->done, std::move(error), std::move(value));
        self->impl->pump(self->lane);
      });
    }
  };

  // Owned by the completion handed to a Deferred; ends the job with an error
  // when the last copy of that completion goes away uncalled.
  struct Guard {
    std::shared_ptr<Slot> slot;
    // Can run on any thread, which is why it goes through fire, whose posted call touches the lane
    // on the loop.
    ~Guard() {
      if (!slot->fired.load()) {
        slot->fire(std::make_exception_ptr(Error("Lane job ended without a result.")), nullptr, slot);
      }
    }
  };

  explicit Impl(asio::io_context& l) : loop(l) {}

  asio::io_context& loop;
  // Also guards every Lane's members (which the annotations cannot name).
  // Never held while a handler, a Deferred start, a completion or a held
  // operation runs.
  mutable Mutex mutex;
  std::vector<std::shared_ptr<Lane>> lanes GUARDED_BY(mutex);  // creation order
  std::unordered_map<std::string, std::shared_ptr<Lane>> by_id GUARDED_BY(mutex);
  // While a close runs, later submits and closes wait here in arrival order,
  // so a job submitted after close never overtakes the jobs the closing
  // lanes still hold.
  bool closing GUARDED_BY(mutex) = false;
  std::deque<std::function<void()>> held GUARDED_BY(mutex);

  // Takes the lanes at once, on the caller's thread, so a job submitted
  // after close() returns is held for the reopened lanes instead of joining
  // the closing ones; a close asked while another runs waits its turn.
  // Stopping the taken lanes runs on the loop.
  void begin_close(std::function<void()> done) EXCLUDES(mutex) {
    std::shared_ptr<std::vector<std::shared_ptr<Lane>>> taken;
    {
      MutexLock lock(mutex);
      if (closing) {
        held.push_back(
            [self = shared_from_this(), done = std::move(done)]() mutable { self->begin_close(std::move(done)); });
        return;
      }
      closing = true;
      taken = std::make_shared<std::vector<std::shared_ptr<Lane>>>(std::move(lanes));
      lanes.clear();
      by_id.clear();
    }
    asio::dispatch(loop, [self = shared_from_this(), taken = std::move(taken), done = std::move(done)]() mutable {
      self->finish_close(std::move(taken), std::move(done));
    });
  }

  void finish_close(std::shared_ptr<std::vector<std::shared_ptr<Lane>>> taken, std::function<void()> done)
      EXCLUDES(mutex) {
    stop_next(std::move(taken), 0, [self = shared_from_this(), done = std::move(done)] {
      {
        MutexLock lock(self->mutex);
        self->closing = false;
      }
      if (done) done();
      for (;;) {
        std::function<void()> operation;
        {
          MutexLock lock(self->mutex);
          if (self->closing || self->held.empty()) break;
          operation = std::move(self->held.front());
          self->held.pop_front();
        }
        operation();
      }
    });
  }

  bool on_loop() const { return loop.get_executor().running_in_this_thread(); }

  // The lane named `lane_id`, made when missing.
  std::shared_ptr<Lane> lane_locked(const std::string& lane_id) REQUIRES(mutex) {
    auto it = by_id.find(lane_id);
    if (it == by_id.end()) {
      auto lane = std::make_shared<Lane>();
      lane->id = lane_id;
      lanes.push_back(lane);
      it = by_id.emplace(lane_id, std::move(lane)).first;
    }
    return it->second;
  }

  void enqueue(const std::string& lane_id, Entry entry) EXCLUDES(mutex) {
    std::shared_ptr<Lane> lane;
    {
      MutexLock lock(mutex);
      lane = lane_locked(lane_id);
      lane->queue.push_back(std::move(entry));
    }
    pump(lane);
  }

  // The lane's consumer: runs entries until the queue is empty, a Deferred
  // job is in flight, or the stop marker is taken.
  void pump(const std::shared_ptr<Lane>& lane) EXCLUDES(mutex) {
    for (;;) {
      Entry entry;
      std::chrono::steady_clock::time_point started;
      {
        MutexLock lock(mutex);
        if (lane->busy || lane->queue.empty()) return;
        entry = std::move(lane->queue.front());
        lane->queue.pop_front();
        if (!entry.stop) {
          started = std::chrono::steady_clock::now();
          lane->active += 1;
          lane->busy = true;
        }
      }
      if (entry.stop) {
        if (entry.on_stop) entry.on_stop();
        return;
      }
      LaneValue value;
      try {
        value = entry.handler();
      } catch (...) {
        finish(*lane, started, entry.done, std::current_exception(), nullptr);
        continue;
      }
      if (auto* ready = std::get_if<Json>(&value)) {
        finish(*lane, started, entry.done, nullptr, std::move(*ready));
        continue;
      }
      auto& deferred = std::get<Deferred>(value);
      auto slot = std::make_shared<Slot>();
      slot->impl = shared_from_this();
      slot->lane = lane;
      slot->done = std::move(entry.done);
      slot->started = started;
      if (!deferred.start) {
        slot->fired = true;
        finish(*lane, started, slot->done, std::make_exception_ptr(Error("Lane job ended without a result.")), nullptr);
        continue;
      }
      auto guard = std::make_shared<Guard>();
      guard->slot = slot;
      LaneCompletion completion = [guard](std::exception_ptr error, Json result) {
        guard->slot->fire(std::move(error), std::move(result), guard->slot);
      };
      guard.reset();
      try {
        deferred.start(std::move(completion));
      } catch (...) {
        if (!slot->fired.exchange(true)) {
          finish(*lane, started, slot->done, std::current_exception(), nullptr);
          continue;
        }
      }
      return;  // the completion resumes this lane
    }
  }

  void finish(Lane& lane, std::chrono::steady_clock::time_point started, const LaneCompletion& done,
              std::exception_ptr error, Json value) EXCLUDES(mutex) {
    count(lane, started, error);
    deliver(done, std::move(error), std::move(value));
  }

  // Counts an ended job in the lane's figures and frees the lane.
  void count(Lane& lane, std::chrono::steady_clock::time_point started, const std::exception_ptr& error)
      EXCLUDES(mutex) {
    const auto now = std::chrono::steady_clock::now();
    const double elapsed_ms = std::chrono::duration<double, std::milli>(now - started).count();
    std::string message = error ? error_message(error) : std::string();
    MutexLock lock(mutex);
    lane.active = lane.active > 0 ? lane.active - 1 : 0;
    lane.processed += 1;
    lane.last_ms = elapsed_ms;
    lane.total_ms += elapsed_ms;
    lane.busy = false;
    lane.idle_since = now;
    lane.last_error = std::move(message);
  }

  // Frees a lane a caller's thread had taken; what was queued behind it
  // meanwhile starts on the loop.
  void give_back(const std::shared_ptr<Lane>& lane, bool counted, std::chrono::steady_clock::time_point started,
                 const std::exception_ptr& error) EXCLUDES(mutex) {
    bool queued = false;
    if (counted) {
      count(*lane, started, error);
      MutexLock lock(mutex);
      queued = !lane->queue.empty();
    } else {
      MutexLock lock(mutex);
      lane->active = lane->active > 0 ? lane->active - 1 : 0;
      lane->busy = false;
      lane->idle_since = std::chrono::steady_clock::now();
      queued = !lane->queue.empty();
    }
    if (queued) asio::post(loop, [self = shared_from_this(), lane] { self->pump(lane); });
  }

  // Stops the lanes one after another, then calls `done`.
  void stop_next(std::shared_ptr<std::vector<std::shared_ptr<Lane>>> taken, std::size_t index,
                 std::function<void()> done) EXCLUDES(mutex) {
    if (index >= taken->size()) {
      if (done) done();
      return;
    }
    std::shared_ptr<Lane> lane = (*taken)[index];
    Entry marker;
    marker.stop = true;
    marker.on_stop = [self = shared_from_this(), taken, index, done = std::move(done)]() mutable {
      // Continue from the loop rather than inside the consumer's frame.
      asio::post(self->loop, [self, taken, index, done = std::move(done)]() mutable {
        self->stop_next(taken, index + 1, std::move(done));
      });
    };
    {
      MutexLock lock(mutex);
      lane->queue.push_back(std::move(marker));
    }
    pump(lane);
  }

  void close_idle(std::chrono::steady_clock::duration idle) EXCLUDES(mutex) {
    const auto now = std::chrono::steady_clock::now();
    MutexLock lock(mutex);
    if (closing) return;
    // A lane holds nothing but its figures between jobs, so an idle one is
    // simply let go; a later submit makes it afresh.
    std::erase_if(lanes, [&](const std::shared_ptr<Lane>& lane) REQUIRES(mutex) {
      if (lane->busy || !lane->queue.empty() || now - lane->idle_since < idle) return false;
      by_id.erase(lane->id);
      return true;
    });
  }

  std::vector<LaneMetrics> metrics() const EXCLUDES(mutex) {
    MutexLock lock(mutex);
    std::vector<LaneMetrics> out;
    out.reserve(lanes.size());
    for (const auto& lane : lanes) {
      LaneMetrics m;
      m.lane_id = lane->id;
      m.queued_jobs = static_cast<std::int64_t>(lane->queue.size());
      m.active_jobs = lane->active;
      m.processed_jobs = lane->processed;
      m.last_duration_ms = round2(lane->last_ms);
      m.avg_processing_ms = lane->processed > 0 ? round2(lane->total_ms / static_cast<double>(lane->processed)) : 0.0;
      m.last_error = lane->last_error;
      out.push_back(std::move(m));
    }
    return out;
  }
};

LaneQueueManager::LaneQueueManager(asio::io_context& loop) : impl_(std::make_shared<Impl>(loop)) {}

LaneQueueManager::~LaneQueueManager() = default;

void LaneQueueManager::submit(const std::string& lane_id, LaneHandler handler, LaneCompletion done) {
  Impl::Entry entry;
  entry.handler = std::move(handler);
  entry.done = std::move(done);
  std::shared_ptr<Impl::Lane> lane;
  {
    // Queued here, so the figures count it at once and jobs of one
    // submitter keep their order; the loop runs it.
    MutexLock lock(impl_->mutex);
    if (impl_->closing) {
      auto shared_entry = std::make_shared<Impl::Entry>(std::move(entry));
      impl_->held.push_back(
          [impl = impl_, lane_id, shared_entry] { impl->enqueue(lane_id, std::move(*shared_entry)); });
      return;
    }
    lane = impl_->lane_locked(lane_id);
    lane->queue.push_back(std::move(entry));
  }
  asio::dispatch(impl_->loop, [impl = impl_, lane] { impl->pump(lane); });
}

std::future<Json> LaneQueueManager::submit(const std::string& lane_id, LaneHandler handler) {
  auto promise = std::make_shared<std::promise<Json>>();
  std::future<Json> future = promise->get_future();
  // A failed job's exception is rethrown by get(). Waiting on the loop thread for an unsettled job
  // would block the thread that has to settle it.
  submit(lane_id, std::move(handler), [promise](std::exception_ptr error, Json value) {
    if (error) {
      promise->set_exception(std::move(error));
    } else {
      promise->set_value(std::move(value));
    }
  });
  return future;
}

void LaneQueueManager::close(std::function<void()> done) { impl_->begin_close(std::move(done)); }

std::future<void> LaneQueueManager::close() {
  auto promise = std::make_shared<std::promise<void>>();
  std::future<void> future = promise->get_future();
  close([promise] { promise->set_value(); });
  return future;
}

void LaneQueueManager::close_idle(std::chrono::steady_clock::duration idle) { impl_->close_idle(idle); }

std::vector<LaneMetrics> LaneQueueManager::snapshot() const {
  // Posting and waiting here would block the loop thread on a call only it can run, so the metrics
  // are read directly.
  if (impl_->on_loop()) return impl_->metrics();
  std::promise<std::vector<LaneMetrics>> promise;
  std::future<std::vector<LaneMetrics>> future = promise.get_future();
  // `promise` can be captured by reference because get() holds this frame until the value is set;
  // the loop must be running for that to happen.
  asio::post(impl_->loop, [impl = impl_, &promise] { promise.set_value(impl->metrics()); });
  return future.get();
}

std::vector<LaneMetrics> LaneQueueManager::figures() const { return impl_->metrics(); }

LaneQueueManager::Turn::Turn(std::shared_ptr<Impl> impl, std::shared_ptr<void> lane,
                             std::chrono::steady_clock::time_point started)
    : impl_(std::move(impl)), lane_(std::move(lane)), started_(started) {}

LaneQueueManager::Turn::Turn(Turn&& other) noexcept
    : impl_(std::move(other.impl_)), lane_(std::move(other.lane_)), started_(other.started_) {}

LaneQueueManager::Turn::~Turn() {
  if (impl_) impl_->give_back(std::static_pointer_cast<Impl::Lane>(lane_), false, started_, nullptr);
}

void LaneQueueManager::Turn::end(std::exception_ptr error) {
  if (!impl_) return;
  auto impl = std::move(impl_);
  impl->give_back(std::static_pointer_cast<Impl::Lane>(lane_), true, started_, error);
}

std::optional<LaneQueueManager::Turn> LaneQueueManager::take_if_idle(const std::string& lane_id) {
  MutexLock lock(impl_->mutex);
  if (impl_->closing) return std::nullopt;
  auto lane = impl_->lane_locked(lane_id);
  if (lane->busy || !lane->queue.empty()) return std::nullopt;
  lane->busy = true;
  lane->active += 1;
  return Turn(impl_, lane, std::chrono::steady_clock::now());
}

Json LaneQueueManager::snapshot_json() const {
  Json out = Json::array();
  for (const auto& m : snapshot()) out.push_back(m.to_json());
  return out;
}

}  // namespace kelvane::runtime
