#include "mission/council_runtime.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <thread>
#include <tuple>

#include "common/errors.h"
#include "common/mutex.h"
#include "common/numbers.h"
#include "common/http_client.h"
#include "runtime/lane_queues.h"
#include "runtime/state_store.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <psapi.h>
#pragma comment(lib, "psapi.lib")
#else
#include <sys/resource.h>
#endif
#ifdef __linux__
#include <pthread.h>
#endif

namespace kelvane::mission {
namespace asio = boost::asio;
using runtime::LaneMetrics;
using runtime::PersistentStateStore;

namespace {

constexpr const char* kLocalWorkerId = "local-process";
constexpr auto kStartWait = std::chrono::seconds(10);
constexpr auto kCloseWait = std::chrono::seconds(10);
// Threads of the pool that carries remote requests (made by the first one).
constexpr int kRemoteThreads = 8;

// Epoch seconds as the shortest fixed-point text that reads back the same,
// always with a fraction ("1700000030.0", "1700000030.25").
std::string epoch_text(double seconds) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  std::string text = ec == std::errc() ? std::string(buffer, end) : std::to_string(seconds);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// A figure read from a metrics mapping: its number, 0 when missing or not a number.
double metric(const Json& metrics, const char* key) {
  if (!metrics.is_object()) return 0.0;
  auto it = metrics.find(key);
  return it != metrics.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Whole figures stay integers in the JSON forms.
Json figure(double value) {
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9e15) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

std::string text_member(const Json& object, const char* key, const std::string& fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool serves(const Json& worker, const std::string& service) {
  auto it = worker.find("services");
  if (it == worker.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(),
                     [&](const Json& s) { return s.is_string() && s.get<std::string>() == service; });
}

// A claimed lease that must be settled once. One dropped unsettled (its
// work was abandoned) is released so the key can be claimed again.
class Lease {
 public:
  Lease(std::shared_ptr<PersistentStateStore> store, std::string key, std::string ticket)
      : store_(std::move(store)), key_(std::move(key)), ticket_(std::move(ticket)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (!settled_) release(kRuntimeClosedMessage);
  }
  // Throws what the store throws.
  void complete(const Json& output) {
    settled_ = true;
    store_->complete_task(key_, ticket_, output);
  }
  // The result is stored elsewhere (with the next claim): nothing to do here.
  void hand_over() { settled_ = true; }
  // Never throws: a store failure here must not hide the task's own error.
  void release(const std::string& error) {
    settled_ = true;
    try {
      store_->fail_task(key_, ticket_, error, true);
    } catch (...) {
    }
  }

 private:
  std::shared_ptr<PersistentStateStore> store_;
  std::string key_;
  std::string ticket_;
  bool settled_ = false;
};

// The one answer of a submission, and the lease its task holds while it
// runs. A reply dropped unanswered (its work was abandoned because the loop
// stopped) releases its lease and then answers with the closed refusal, so
// no caller waits forever on a closed runtime.
class Reply {
 public:
  // The lease of the current claim; touched on the loop thread only.
  std::unique_ptr<Lease> lease;

  std::future<Json> future() { return promise_.get_future(); }
  void value(Json v) {
    if (!answered_.exchange(true)) promise_.set_value(std::move(v));
  }
  void error(std::exception_ptr e) {
    if (!answered_.exchange(true)) promise_.set_exception(std::move(e));
  }
  ~Reply() {
    lease.reset();  // released before the caller can look at the key again
    if (!answered_.load()) promise_.set_exception(std::make_exception_ptr(Error(kRuntimeClosedMessage)));
  }

  // Stores the output under the lease and answers with it; on a store
  // failure releases the lease and answers with that error.
  void complete(Json output) {
    try {
      if (lease) lease->complete(output);
    } catch (...) {
      fail(std::current_exception());
      return;
    }
    lease.reset();
    value(std::move(output));
  }
  // Releases the lease with the error's text and answers with the error.
  void fail(std::exception_ptr error) {
    release(error_message(error));
    this->error(std::move(error));
  }
  void release(const std::string& error_message) {
    if (lease) lease->release(error_message);
    lease.reset();
  }

 private:
  std::promise<Json> promise_;
  std::atomic<bool> answered_{false};
};
using ReplyPtr = std::shared_ptr<Reply>;

// Work handed to the pool. Members are destroyed in reverse order: the
// completion goes before the loop it posts to.
struct PoolJob {
  std::shared_ptr<asio::io_context> loop;
  runtime::LaneCompletion done;
  std::function<Json()> body;

  void operator()() {
    Json value;
    try {
      value = body();
    } catch (...) {
      done(std::current_exception(), nullptr);
      return;
    }
    done(nullptr, std::move(value));
  }
};

}  // namespace

ServiceLanes default_service_lanes(int model_lanes) {
  return {{kActionService, 2}, {kModelService, std::max(1, model_lanes)}, {kResearchService, 2}, {kCriticService, 1}};
}

std::vector<std::string> lane_ids_for(const std::string& service_name, int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < std::max(1, count); ++i) ids.push_back(service_name + ":" + std::to_string(i));
  return ids;
}

double process_memory_mb() {
  constexpr double kMb = 1048576.0;
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0.0;
  return round2(static_cast<double>(counters.WorkingSetSize) / kMb);
#else
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
#ifdef __APPLE__
  const double bytes = static_cast<double>(usage.ru_maxrss);
#else
  const double bytes = static_cast<double>(usage.ru_maxrss) * 1024.0;
#endif
  return round2(bytes / kMb);
#endif
}

// The result of the last local task a thread ran, stored with that
// thread's next claim (one transaction for both) or by settle_completions.
// A thread that ends with one left stores it on its way out.
struct PendingCompletion {
  std::weak_ptr<PersistentStateStore> store;
  const void* runtime = nullptr;  // the Impl that ran the task
  runtime::TaskCompletion completion;
};

struct PendingSlot {
  std::optional<PendingCompletion> pending;
  ~PendingSlot() {
    if (!pending) return;
    try {
      if (auto store = pending->store.lock()) {
        store->complete_task(pending->completion.idempotency_key, pending->completion.ticket_id,
                             pending->completion.result);
      }
    } catch (...) {
      // the lease is taken over once this process has ended
    }
  }
};

PendingSlot& pending_slot() {
  thread_local PendingSlot slot;
  return slot;
}

// Stores this thread's pending completion now; rethrows the store's error.
void settle_pending() {
  auto& slot = pending_slot();
  if (!slot.pending) return;
  PendingCompletion pending = std::move(*slot.pending);
  slot.pending.reset();
  if (auto store = pending.store.lock()) {
    store->complete_task(pending.completion.idempotency_key, pending.completion.ticket_id, pending.completion.result);
  }
}

struct DistributedCouncilRuntime::Impl : std::enable_shared_from_this<Impl> {
  // This thread's pending completion when `runtime` made it (one made by
  // another runtime is stored first, on its own).
  std::optional<runtime::TaskCompletion> take_pending(const Impl* runtime) {
    auto& slot = pending_slot();
    if (!slot.pending) return std::nullopt;
    if (slot.pending->runtime != runtime) {
      settle_pending();
      return std::nullopt;
    }
    runtime::TaskCompletion completion = std::move(slot.pending->completion);
    slot.pending.reset();
    return completion;
  }
  void keep_pending(runtime::TaskCompletion completion) {
    settle_pending();  // at most one is ever kept
    pending_slot().pending = PendingCompletion{store, this, std::move(completion)};
  }

  // Constant after construction.
  std::shared_ptr<PersistentStateStore> store;
  std::shared_ptr<WorkerTaskExecutor> executor;
  ServiceLanes service_lanes;
  std::map<std::string, std::vector<std::string>> lane_ids;  // by configured service
  int max_queue_per_lane = 4;
  std::shared_ptr<std::atomic<bool>> cancel_remote = std::make_shared<std::atomic<bool>>(false);

  // A submission checks and posts under it, so once close() has set
  // `closed` nothing new reaches the loop. close() lets go of loop and the
  // pools at its end (abandoned work then dies with them).
  mutable Mutex mutex;
  bool closed GUARDED_BY(mutex) = false;
  std::shared_ptr<asio::io_context> loop GUARDED_BY(mutex);
  // Task bodies run on their service's pool, one thread per lane of it,
  // made by the service's first body; remote requests on `remote_pool`, made
  // by the first request. A runtime starts only the threads of the services
  // it uses (a file edit does not start the sixteen model lanes' threads).
  std::map<std::string, std::shared_ptr<asio::thread_pool>> pools GUARDED_BY(mutex);
  std::shared_ptr<asio::thread_pool> remote_pool GUARDED_BY(mutex);
  std::map<std::string, std::size_t> pool_threads;  // by service; constant after construction

  // Serialises close() calls.
  Mutex close_mutex;
  bool close_done GUARDED_BY(close_mutex) = false;
  std::thread thread;
  std::shared_future<void> thread_ended;

  // Made with the loop; its lanes' state is guarded by its own lock, so a
  // caller's thread may take an idle lane (run_inline) and read figures.
  std::shared_ptr<runtime::LaneQueueManager> lanes;

  // --- hand-over from callers ---

  // Posts `work` to the loop unless the runtime is closed; false when closed.
  bool post(std::function<void()> work) {
    MutexLock lock(mutex);
    if (closed || !loop) return false;
    asio::post(*loop, std::move(work));
    return true;
  }

  // --- on the loop ---

  std::vector<std::string> lanes_of(const std::string& service) const {
    auto it = lane_ids.find(service);
    return it == lane_ids.end() ? std::vector<std::string>{service} : it->second;
  }

  // --- local tasks on the caller's thread ---

  // Runs a local task on the calling thread, with lease and cache, when no
  // live remote worker serves its service and the lane it would be given is
  // idle: no hand-off to the loop, no wake-up of a pool thread. nullopt,
  // with nothing claimed, when it must go through the loop. The lane counts
  // the job as if the loop had run it, and whatever is submitted to it
  // meanwhile waits behind it. With `defer_completion` the result is stored
  // with this thread's next claim (or settle_completions) instead of a
  // transaction of its own.
  std::optional<Json> run_inline(const WorkerTask& task, bool defer_completion) {
    std::shared_ptr<asio::io_context> loop;  // kept alive while the turn holds a lane
    {
      MutexLock lock(mutex);
      if (closed || !this->loop) throw Error(kRuntimeClosedMessage);
      loop = this->loop;
    }
    if (task.remote_allowed) {
      try {
        if (!available_workers(task.service_name).empty()) return std::nullopt;
      } catch (...) {
        // an unreadable worker list only means no remote try
      }
    }
    std::string lane;
    try {
      lane = choose_lane(task.service_name);
    } catch (const BackpressureError&) {
      return std::nullopt;  // the loop's path refuses it with the lease released
    }
    auto turn = lanes->take_if_idle(lane);
    if (!turn) return std::nullopt;

    std::optional<runtime::TaskCompletion> carried = take_pending(this);
    runtime::TaskClaim claim;
    try {
      // Claimed and marked running in one transaction, after the result of
      // this thread's task before.
      claim =
          store->claim_task(task.idempotency_key, kLocalWorkerId, task.service_name, task.operation, task.mission_id,
                            task.step_id, task.lease_ttl_seconds, true, carried ? &*carried : nullptr);
    } catch (...) {
      if (carried) keep_pending(std::move(*carried));  // not written: tried again with the next write
      throw;
    }
    if (claim.status == runtime::ClaimStatus::kCached) return claim.cached_result;
    if (claim.status != runtime::ClaimStatus::kClaimed) {
      throw Error("Task `" + task.idempotency_key + "` is already leased by `" + claim.worker_id + "` until " +
                  epoch_text(claim.lease_expires_at) + ".");
    }
    Lease lease(store, task.idempotency_key, claim.ticket_id);
    Json output;
    try {
      if (cancel_remote->load()) throw Error(kRuntimeClosedMessage);
      output = executor->execute(task, kLocalWorkerId).output;
    } catch (...) {
      const auto error = std::current_exception();
      turn->end(error);
      lease.release(error_message(error));
      throw;
    }
    turn->end();
    if (defer_completion) {
      lease.hand_over();
      keep_pending(runtime::TaskCompletion{task.idempotency_key, claim.ticket_id, output});
    } else {
      try {
        lease.complete(output);
      } catch (...) {
        lease.release(error_message(std::current_exception()));
        throw;
      }
    }
    return output;
  }

  // The local lane with the fewest jobs in hand (then fewer processed, then
  // lane id). Throws the backpressure refusal when even it holds more than
  // max_queue_per_lane.
  std::string choose_lane(const std::string& service) const {
    std::map<std::string, LaneMetrics> figures;
    for (auto& m : lanes->figures()) figures.emplace(m.lane_id, m);
    std::optional<std::tuple<std::int64_t, std::int64_t, std::string>> best;
    for (const auto& id : lanes_of(service)) {
      auto it = figures.find(id);
      const std::int64_t in_hand = it == figures.end() ? 0 : it->second.queued_jobs + it->second.active_jobs;
      const std::int64_t processed = it == figures.end() ? 0 : it->second.processed_jobs;
      auto candidate = std::make_tuple(in_hand, processed, id);
      if (!best || candidate < *best) best = candidate;
    }
    if (std::get<0>(*best) > max_queue_per_lane) {
      throw BackpressureError("Worker service `" + service +
                              "` is under backpressure; every local lane is above queue threshold.");
    }
    return std::get<2>(*best);
  }

  std::shared_ptr<asio::io_context> loop_ref() const {
    MutexLock lock(mutex);
    return loop;
  }
  // The task-body pool of `service`, made on first use (also while close()
  // drains the lanes); null once close() let go of the loop.
  std::shared_ptr<asio::thread_pool> pool_ref(const std::string& service) {
    MutexLock lock(mutex);
    if (!loop) return nullptr;
    auto& pool = pools[service];
    if (!pool) {
      const auto threads = pool_threads.find(service);
      pool = std::make_shared<asio::thread_pool>(threads == pool_threads.end() ? 1 : threads->second);
    }
    return pool;
  }
  // The remote-request pool, likewise.
  std::shared_ptr<asio::thread_pool> remote_pool_ref() {
    MutexLock lock(mutex);
    if (!remote_pool && loop) remote_pool = std::make_shared<asio::thread_pool>(kRemoteThreads);
    return remote_pool;
  }

  // Queues `body` on `lane` of `service`; it runs on the service's pool and `done` gets its outcome
  // on the loop. Lane entries hold the runtime weakly: nothing queued keeps
  // the loop alive, so work abandoned at close is destroyed (and answered)
  // with the loop.
  void run_on_lane(const std::string& service, const std::string& lane, std::function<Json()> body,
                   runtime::LaneCompletion done) {
    lanes->submit(
        lane,
        [weak = weak_from_this(), service, body = std::move(body)]() -> runtime::LaneValue {
          return runtime::Deferred{[weak, service, body](runtime::LaneCompletion completion) {
            auto self = weak.lock();
            auto loop = self ? self->loop_ref() : nullptr;
            auto pool = self ? self->pool_ref(service) : nullptr;
            if (!loop || !pool) {
              completion(std::make_exception_ptr(Error(kRuntimeClosedMessage)), nullptr);
              return;
            }
            asio::post(*pool, PoolJob{std::move(loop), std::move(completion), body});
          }};
        },
        std::move(done));
  }

  void start_plain(const std::string& service, std::function<Json()> handler, const ReplyPtr& reply) {
    try {
      run_on_lane(service, choose_lane(service), std::move(handler), [reply](std::exception_ptr error, Json value) {
        if (error) {
          reply->error(std::move(error));
        } else {
          reply->value(std::move(value));
        }
      });
    } catch (...) {
      reply->error(std::current_exception());
    }
  }

  // Live remote workers of the service, best first.
  std::vector<Json> available_workers(const std::string& service) const {
    std::vector<Json> out;
    const Json listed = store->list_workers();
    for (const auto& worker : listed) {
      if (worker.value("is_stale", false) || !serves(worker, service)) continue;
      out.push_back(worker);
    }
    auto rank = [](const Json& w) {
      const Json& m = w.contains("metrics") ? w["metrics"] : Json(nullptr);
      return std::make_tuple(metric(m, "queue_length"), metric(m, "active_jobs"), metric(m, "avg_processing_ms"),
                             text_member(w, "worker_id", ""));
    };
    std::stable_sort(out.begin(), out.end(), [&](const Json& a, const Json& b) { return rank(a) < rank(b); });
    return out;
  }

  void start_task(const WorkerTask& task, const ReplyPtr& reply) {
    auto workers = std::make_shared<std::vector<Json>>();
    if (task.remote_allowed) {
      try {
        *workers = available_workers(task.service_name);
      } catch (...) {
        workers->clear();  // an unreadable worker list only means no remote try
      }
    }
    try_remote(task, workers, 0, reply);
  }

  // Tries the workers from `index` on; the first that answers gives the
  // output; when none does, the task runs locally.
  void try_remote(const WorkerTask& task, const std::shared_ptr<std::vector<Json>>& workers, std::size_t index,
                  const ReplyPtr& reply) {
    for (; index < workers->size(); ++index) {
      const Json& worker = (*workers)[index];
      const std::string worker_id = text_member(worker, "worker_id", "");
      runtime::TaskClaim claim;
      try {
        // Claimed and marked running in one transaction.
        claim = store->claim_task(task.idempotency_key, worker_id, task.service_name, task.operation, task.mission_id,
                                  task.step_id, task.lease_ttl_seconds, true);
      } catch (...) {
        continue;
      }
      if (claim.status == runtime::ClaimStatus::kCached) {
        reply->value(claim.cached_result);
        return;
      }
      if (claim.status != runtime::ClaimStatus::kClaimed) continue;
      reply->lease = std::make_unique<Lease>(store, task.idempotency_key, claim.ticket_id);
      send_remote(task, worker, workers, index, reply);
      return;
    }
    run_local(task, reply);
  }

  // The request runs on the pool; its outcome comes back to the loop.
  void send_remote(const WorkerTask& task, const Json& worker, const std::shared_ptr<std::vector<Json>>& workers,
                   std::size_t index, const ReplyPtr& reply) {
    const std::string worker_id = text_member(worker, "worker_id", "");
    std::string url = text_member(worker, "endpoint_url", "");
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/api/worker/execute";
    const auto limit = std::chrono::seconds(std::max(5, task.timeout_seconds));
    std::weak_ptr<Impl> weak = weak_from_this();
    auto loop = loop_ref();
    auto pool = remote_pool_ref();
    if (!loop || !pool) return;  // closing: the lease and reply answer for themselves
    auto cancel = cancel_remote;
    auto continuation = [weak, task, workers, index, reply](std::optional<Json> output, std::string error) {
      auto self = weak.lock();
      if (!self) return;  // the reply releases its lease and answers when dropped
      if (output) {
        try {
          if (reply->lease) reply->lease->complete(*output);
          reply->lease.reset();
          reply->value(std::move(*output));
          return;
        } catch (const std::exception& e) {
          error = e.what();
        }
      }
      reply->release(error);
      self->try_remote(task, workers, index + 1, reply);
    };
    asio::post(*pool, [loop, cancel, url, limit, worker_id, body = json::dump_compact(task.to_json()),
                       continuation = std::move(continuation)]() mutable {
      std::optional<Json> output;
      std::string error;
      try {
        output = call_remote(url, body, limit, cancel.get(), worker_id);
      } catch (const std::exception& e) {
        error = e.what();
      }
      asio::post(*loop, [continuation = std::move(continuation), output = std::move(output),
                         error = std::move(error)]() mutable { continuation(std::move(output), std::move(error)); });
    });
  }

  // One POST to a worker; the output of its result. Throws on any failure.
  static Json call_remote(const std::string& url, const std::string& body, std::chrono::seconds limit,
                          const std::atomic<bool>* cancel, const std::string& worker_id) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = body;
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    request.cancel = cancel;
    const HttpResponse response = HttpClient().send(request);
    if (response.status >= 400) {
      std::string message;
      try {
        message = text_member(json::parse(response.body, "remote worker reply"), "error", "");
      } catch (const std::exception&) {
      }
      throw Error(message.empty() ? "Remote worker `" + worker_id + "` failed." : message);
    }
    return WorkerTaskResult::from_json(json::parse(response.body, "remote worker reply")).output;
  }

  void run_local(const WorkerTask& task, const ReplyPtr& reply) {
    runtime::TaskClaim claim;
    try {
      // Claimed and marked running in one transaction.
      claim = store->claim_task(task.idempotency_key, kLocalWorkerId, task.service_name, task.operation,
                                task.mission_id, task.step_id, task.lease_ttl_seconds, true);
    } catch (...) {
      reply->error(std::current_exception());
      return;
    }
    if (claim.status == runtime::ClaimStatus::kCached) {
      reply->value(claim.cached_result);
      return;
    }
    if (claim.status != runtime::ClaimStatus::kClaimed) {
      reply->error(
          std::make_exception_ptr(Error("Task `" + task.idempotency_key + "` is already leased by `" + claim.worker_id +
                                        "` until " + epoch_text(claim.lease_expires_at) + ".")));
      return;
    }
    reply->lease = std::make_unique<Lease>(store, task.idempotency_key, claim.ticket_id);
    try {
      if (cancel_remote->load()) throw Error(kRuntimeClosedMessage);
      auto body = [executor = executor, task]() { return executor->execute(task, kLocalWorkerId).output; };
      run_on_lane(task.service_name, choose_lane(task.service_name), std::move(body),
                  [reply](std::exception_ptr error, Json value) {
                    if (error) {
                      reply->fail(std::move(error));
                    } else {
                      reply->complete(std::move(value));
                    }
                  });
    } catch (...) {
      reply->fail(std::current_exception());
    }
  }

  // --- snapshot ---

  static Json local_view(const std::string& lane_id, const LaneMetrics* m, double mem_mb) {
    Json v = Json::object();
    v["worker_id"] = "local::" + lane_id;
    v["lane_id"] = lane_id;
    v["location"] = "local";
    v["process_mode"] = "in_process";
    std::string status = "idle";
    if (m != nullptr && !m->last_error.empty()) {
      status = "failed";
    } else if (m != nullptr && m->active_jobs > 0) {
      status = "busy";
    }
    v["status"] = status;
    v["queued_jobs"] = m ? m->queued_jobs : 0;
    v["active_jobs"] = m ? m->active_jobs : 0;
    v["queue_length"] = m ? m->queued_jobs + m->active_jobs : 0;
    v["processed_jobs"] = m ? m->processed_jobs : 0;
    v["avg_processing_ms"] = m ? m->avg_processing_ms : 0.0;
    v["last_duration_ms"] = m ? m->last_duration_ms : 0.0;
    v["mem_usage_mb"] = mem_mb;
    v["last_error"] = m ? m->last_error : std::string();
    return v;
  }

  static Json remote_view(const Json& w) {
    const Json metrics = w.contains("metrics") && w["metrics"].is_object() ? w["metrics"] : Json::object();
    const std::string worker_id = text_member(w, "worker_id", "");
    Json v = Json::object();
    v["worker_id"] = worker_id;
    v["lane_id"] = worker_id;
    v["location"] = text_member(w, "endpoint_url", "");
    v["process_mode"] = text_member(w, "process_mode", "process");
    v["status"] = text_member(w, "status", "idle");
    const double queued = metric(metrics, "queued_jobs");
    const double active = metric(metrics, "active_jobs");
    v["queued_jobs"] = figure(queued);
    v["active_jobs"] = figure(active);
    v["queue_length"] =
        figure(metrics.contains("queue_length") && metrics["queue_length"].is_number() ? metric(metrics, "queue_length")
                                                                                       : queued + active);
    v["processed_jobs"] = figure(metric(metrics, "processed_jobs"));
    v["avg_processing_ms"] = figure(metric(metrics, "avg_processing_ms"));
    v["last_duration_ms"] = figure(metric(metrics, "last_duration_ms"));
    v["mem_usage_mb"] = figure(metric(metrics, "mem_usage_mb"));
    v["last_error"] = text_member(metrics, "last_error", "");
    v["endpoint_url"] = text_member(w, "endpoint_url", "");
    v["lease_ttl_seconds"] = w.value("lease_ttl_seconds", Json(nullptr));
    v["last_seen_at"] = w.value("last_seen_at", Json(nullptr));
    return v;
  }

  Json build_snapshot(const std::vector<LaneMetrics>& figures) const {
    const Json listed = store->list_workers();
    const double mem_mb = process_memory_mb();
    std::map<std::string, const LaneMetrics*> by_lane;
    for (const auto& m : figures) by_lane.emplace(m.lane_id, &m);

    Json services = Json::array();
    for (const auto& [service, count] : service_lanes) {
      Json workers = Json::array();
      for (const auto& lane_id : lane_ids_for(service, count)) {
        auto it = by_lane.find(lane_id);
        workers.push_back(local_view(lane_id, it == by_lane.end() ? nullptr : it->second, mem_mb));
      }
      for (const auto& w : listed) {
        if (serves(w, service)) workers.push_back(remote_view(w));
      }
      double queued = 0, active = 0, length = 0, avg_sum = 0;
      int avg_count = 0;
      bool failed = false, overloaded = false, busy = false;
      for (const auto& w : workers) {
        queued += metric(w, "queued_jobs");
        active += metric(w, "active_jobs");
        length += metric(w, "queue_length");
        if (metric(w, "processed_jobs") > 0) {
          avg_sum += metric(w, "avg_processing_ms");
          ++avg_count;
        }
        if (!text_member(w, "last_error", "").empty() || text_member(w, "status", "") == "failed") failed = true;
        if (metric(w, "queue_length") > max_queue_per_lane) overloaded = true;
        if (metric(w, "active_jobs") > 0) busy = true;
      }
      Json entry = Json::object();
      entry["service"] = service;
      entry["status"] = failed ? "failed" : overloaded ? "overloaded" : busy ? "busy" : "idle";
      entry["queued_jobs"] = figure(queued);
      entry["active_jobs"] = figure(active);
      entry["queue_length"] = figure(length);
      entry["avg_processing_ms"] = avg_count > 0 ? round2(avg_sum / avg_count) : 0.0;
      entry["workers"] = std::move(workers);
      services.push_back(std::move(entry));
    }
    Json lanes_json = Json::array();
    for (const auto& m : figures) lanes_json.push_back(m.to_json());
    Json out = Json::object();
    out["services"] = std::move(services);
    out["lanes"] = std::move(lanes_json);
    out["registered_workers"] = listed;
    return out;
  }
};

DistributedCouncilRuntime::DistributedCouncilRuntime(std::shared_ptr<PersistentStateStore> store,
                                                     ServiceLanes service_lanes, int max_queue_per_lane,
                                                     std::shared_ptr<WorkerTaskExecutor> executor)
    : impl_(std::make_shared<Impl>()) {
  if (!store) throw InvalidArgument("DistributedCouncilRuntime needs a state store.");
  Impl& impl = *impl_;
  impl.store = std::move(store);
  impl.executor = executor ? std::move(executor) : std::make_shared<WorkerTaskExecutor>();
  impl.service_lanes = std::move(service_lanes);
  for (const auto& [service, count] : impl.service_lanes) {
    impl.lane_ids[service] = lane_ids_for(service, count);
    impl.pool_threads[service] = static_cast<std::size_t>(std::max(1, count));
  }
  impl.max_queue_per_lane = max_queue_per_lane;
  auto loop = std::make_shared<asio::io_context>();
  impl.loop = loop;
  impl.lanes = std::make_shared<runtime::LaneQueueManager>(*loop);

  auto started = std::make_shared<std::promise<void>>();
  auto started_future = started->get_future();
  auto ended = std::make_shared<std::promise<void>>();
  impl.thread_ended = ended->get_future().share();
  impl.thread = std::thread([self = impl_, loop, started, ended] {
#ifdef __linux__
    pthread_setname_np(pthread_self(), std::string(kCouncilThreadName).substr(0, 15).c_str());
#endif
    auto guard = asio::make_work_guard(*loop);
    started->set_value();
    loop->run();
    ended->set_value();
  });
  bool up = started_future.wait_for(kStartWait) == std::future_status::ready;
  if (up) {
    try {
      started_future.get();
    } catch (...) {
      up = false;
    }
  }
  if (!up) {
    close();
    throw Error("DistributedCouncilRuntime failed to start.");
  }
}

DistributedCouncilRuntime::~DistributedCouncilRuntime() { close(); }

std::future<Json> DistributedCouncilRuntime::submit_future(const std::string& service_name,
                                                           std::function<Json()> handler) {
  auto reply = std::make_shared<Reply>();
  auto future = reply->future();
  Impl* impl = impl_.get();
  const bool posted = impl->post([impl, service_name, handler = std::move(handler), reply]() mutable {
    impl->start_plain(service_name, std::move(handler), reply);
  });
  if (!posted) reply->error(std::make_exception_ptr(Error(kRuntimeClosedMessage)));
  return future;
}

Json DistributedCouncilRuntime::submit(const std::string& service_name, std::function<Json()> handler) {
  return submit_future(service_name, std::move(handler)).get();
}

std::future<Json> DistributedCouncilRuntime::submit_task_future(const WorkerTask& task) {
  settle_pending();  // the loop's claim carries no completion of this thread
  auto reply = std::make_shared<Reply>();
  auto future = reply->future();
  Impl* impl = impl_.get();
  const bool posted = impl->post([impl, task, reply] { impl->start_task(task, reply); });
  if (!posted) reply->error(std::make_exception_ptr(Error(kRuntimeClosedMessage)));
  return future;
}

Json DistributedCouncilRuntime::submit_task(const WorkerTask& task, CompletionWrite write) {
  if (auto output = impl_->run_inline(task, write == CompletionWrite::kWithNextClaim)) return std::move(*output);
  return submit_task_future(task).get();
}

void DistributedCouncilRuntime::settle_completions() { settle_pending(); }

void DistributedCouncilRuntime::register_remote_worker(const WorkerRegistration& r) {
  impl_->store->register_worker(r.worker_id, r.endpoint_url, r.services, r.capabilities, r.process_mode,
                                r.lease_ttl_seconds, r.metadata);
}

void DistributedCouncilRuntime::heartbeat_worker(const WorkerHeartbeat& h) {
  impl_->store->heartbeat_worker(h.worker_id, h.status, h.metrics, h.lease_ttl_seconds);
}

Json DistributedCouncilRuntime::snapshot() {
  auto reply = std::make_shared<Reply>();
  auto future = reply->future();
  Impl* impl = impl_.get();
  const bool posted = impl->post([impl, reply] {
    try {
      reply->value(impl->build_snapshot(impl->lanes->figures()));
    } catch (...) {
      reply->error(std::current_exception());
    }
  });
  // A closed runtime has no lanes left; its workers are still in the store.
  if (!posted) return impl->build_snapshot({});
  try {
    return future.get();
  } catch (const Error&) {
    if (!closed()) throw;
    return impl->build_snapshot({});  // closed while the request waited
  }
}

void DistributedCouncilRuntime::close() {
  Impl& impl = *impl_;
  MutexLock close_lock(impl.close_mutex);
  if (impl.close_done) return;
  impl.close_done = true;
  std::shared_ptr<asio::io_context> loop;
  {
    MutexLock lock(impl.mutex);
    impl.closed = true;
    loop = impl.loop;
  }
  impl.cancel_remote->store(true);
  if (!impl.thread.joinable()) return;  // never started

  // Lanes first: jobs already queued still run.
  auto lanes_closed = std::make_shared<std::promise<void>>();
  auto lanes_future = lanes_closed->get_future();
  Impl* raw = &impl;
  asio::post(*loop, [raw, lanes_closed] {
    if (raw->lanes) {
      raw->lanes->close([lanes_closed] { lanes_closed->set_value(); });
    } else {
      lanes_closed->set_value();
    }
  });
  // A loop thread that already ended (it failed to start) closes no lanes.
  const bool thread_gone = impl.thread_ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  const bool lanes_done = thread_gone || lanes_future.wait_for(kCloseWait) == std::future_status::ready;

  loop->stop();
  if (impl.thread_ended.wait_for(kCloseWait) == std::future_status::ready) {
    impl.thread.join();
  } else {
    impl.thread.detach();  // it holds its own share of the runtime's state
  }

  // Work left on the pool can no longer reach the loop: drop what has not
  // started, and wait (bounded) for what runs when the lanes drained in time.
  std::vector<std::shared_ptr<asio::thread_pool>> pools;
  {
    MutexLock lock(impl.mutex);
    for (const auto& entry : impl.pools) pools.push_back(entry.second);
    if (impl.remote_pool) pools.push_back(impl.remote_pool);  // null: never used
  }
  for (const auto& pool : pools) pool->stop();
  for (const auto& pool : pools) {
    auto pool_joined = std::make_shared<std::promise<void>>();
    auto pool_future = pool_joined->get_future();
    std::thread([pool, pool_joined] {
      pool->join();
      pool_joined->set_value();
    }).detach();
    if (lanes_done) pool_future.wait_for(kCloseWait);
  }

  // Release the loop: handlers still queued in it (abandoned work) are
  // destroyed with it, which answers their callers with the closed refusal
  // and releases their leases.
  MutexLock lock(impl.mutex);
  impl.loop.reset();
  impl.pools.clear();
  impl.remote_pool.reset();
}

bool DistributedCouncilRuntime::closed() const {
  MutexLock lock(impl_->mutex);
  return impl_->closed;
}

std::filesystem::path DistributedCouncilRuntime::database_path() const { return impl_->store->path(); }

WorkerTaskExecutor& DistributedCouncilRuntime::executor() { return *impl_->executor; }

}  // namespace kelvane::mission
