#include "agent/agent_runtime.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"
#include "contracts/operator_settings.h"
#include "memory/markdown_memory.h"
#include "mission/council_clusters.h"
#include "models/session.h"
#include "operator/operator.h"
#include "runtime/lane_queues.h"
#include "runtime/state_store.h"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace kelvane::agent {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Limits only the excerpt copied into the reply; the operator gets the whole context.
constexpr std::size_t kExcerptChars = 2200;

// 16 random bytes give 32 digits, two per byte.
std::string random_hex32() { return crypto::to_hex(crypto::random_bytes(16)); }

// An empty variable counts as unset, because it would otherwise turn the runtime folder into a
// path relative to the current directory.
fs::path home_folder() {
#ifdef _WIN32
  const char* home = std::getenv("USERPROFILE");
#else
  const char* home = std::getenv("HOME");
#endif
  if (home == nullptr || *home == '\0') throw Error("Agent runtime: the home folder is not known (HOME is unset)");
  return home;
}

// Reads key `key` of `object` into `out` when present (null keeps the
// default); throws InvalidArgument when it has another JSON type.
template <typename T>
void read_key(const Json& object, const char* key, T& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  // Stays false for a T without a branch below, so a field of a new type is rejected at run time
  // whenever it is present until its own check is added.
  bool fits = false;
  if constexpr (std::is_same_v<T, std::string>) {
    fits = it->is_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    fits = it->is_boolean();
  }
  if (!fits) throw InvalidArgument(std::string("Envelope field '") + key + "' has the wrong type.");
  out = it->get<T>();
}

// A message's reply callback, called at most once: by the worker that
// handled the message, or by whoever learns first that it never will be.
// A callback that throws never disturbs the runtime.
class ReplyOnce {
 public:
  explicit ReplyOnce(ReplyCallback callback) : callback_(std::move(callback)) {}
  void deliver(std::exception_ptr error, std::optional<AgentReply> reply) {
    // The exchange lets exactly one caller through, whichever thread it is on. After a handled
    // message the lane's completion calls deliver a second time and returns here.
    if (delivered_.exchange(true)) return;
    if (!callback_) return;
    try {
      callback_(std::move(error), std::move(reply));
    } catch (...) {
    }
    // Releases whatever the callback captured, such as a promise, without waiting for the last
    // holder of this object to go. Only the caller that won the exchange gets this far, so no lock
    // is needed.
    callback_ = nullptr;
  }

 private:
  std::atomic<bool> delivered_{false};
  ReplyCallback callback_;
};

// Whose memory a message belongs to: its sender, the local user when it
// names none.
std::string sender(const GatewayEnvelope& envelope) {
  return envelope.user_id.empty() ? std::string(memory::kLocalUser) : envelope.user_id;
}

// The runtime's default operator run: a fresh operator per message.
OperatorRunner default_operator_runner(contracts::OperatorSettings settings) {
  return [settings = std::move(settings)](const std::string& request, bool confirmed, bool dry_run,
                                          const std::string& context) {
    op::KelvaneOperator kelvane_operator(settings);
    OperatorRun run;
    op::HandleOptions options;
    options.confirmed = confirmed;
    options.dry_run = dry_run;
    options.memory_context_override = context;
    run.result = kelvane_operator.handle(request, options);
    run.answer = kelvane_operator.composer().compose(run.result);
    return run;
  };
}

// Builds a session just for this call and drops it afterwards. The call blocks, which is why the
// heartbeat task runs it on a pool worker.
Json default_discovery() {
  models::SessionOptions options;
  options.memory = false;
  models::KelvaneSession session(std::move(options));
  return session.discover_models();
}

}  // namespace

// ---------------------------------------------------------------- records

}  // namespace kelvane::agent

// The records are the library's public ones (kelvane/agent_records.h).
namespace kelvane {

using agent::random_hex32;
using agent::read_key;

GatewayEnvelope::GatewayEnvelope()
    : request_id(random_hex32()), session_id(random_hex32()), created_at(iso_utc_now()) {}

// Picks the first usable name. A lane of " a " gives "a"; a lane of blanks with session id "s1"
// gives "s1". Only the explicit lane is trimmed, so ids must match exactly to share a lane.
std::string GatewayEnvelope::normalized_lane() const {
  if (lane && !lane->empty()) {
    const std::string trimmed(text::trim(*lane));
    if (!trimmed.empty()) return trimmed;
  }
  if (!session_id.empty()) return session_id;
  if (!user_id.empty()) return user_id;
  return "default";
}

Json GatewayEnvelope::to_json() const {
  Json j = Json::object();
  j["type"] = type;
  j["request_id"] = request_id;
  j["session_id"] = session_id;
  j["user_id"] = user_id;
  j["channel"] = channel;
  // An unset lane is written as null, which from_json reads back as unset.
  j["lane"] = lane ? Json(*lane) : Json(nullptr);
  j["content"] = content;
  j["confirmed"] = confirmed;
  j["dry_run"] = dry_run;
  j["metadata"] = metadata;
  j["created_at"] = created_at;
  return j;
}

GatewayEnvelope GatewayEnvelope::from_json(const Json& value) {
  if (!value.is_object()) throw InvalidArgument("An envelope must be a JSON object.");
  // The constructor has already filled in fresh ids and the current time, so missing or null keys
  // keep those. An empty string in the JSON is a value and replaces the default.
  GatewayEnvelope envelope;
  read_key(value, "type", envelope.type);
  if (envelope.type != "message" && envelope.type != "ping") {
    throw InvalidArgument("Envelope type must be \"message\" or \"ping\".");
  }
  read_key(value, "request_id", envelope.request_id);
  read_key(value, "session_id", envelope.session_id);
  read_key(value, "user_id", envelope.user_id);
  read_key(value, "channel", envelope.channel);
  if (value.contains("lane") && !value["lane"].is_null()) {
    // read_key handles plain strings and booleans, not optionals, so the text goes through a local
    // variable first.
    std::string lane;
    read_key(value, "lane", lane);
    envelope.lane = std::move(lane);
  }
  read_key(value, "content", envelope.content);
  read_key(value, "confirmed", envelope.confirmed);
  read_key(value, "dry_run", envelope.dry_run);
  if (value.contains("metadata") && !value["metadata"].is_null()) {
    if (!value["metadata"].is_object()) throw InvalidArgument("Envelope field 'metadata' has the wrong type.");
    envelope.metadata = value["metadata"];
  }
  // Taken as plain text; its date format is not checked here.
  read_key(value, "created_at", envelope.created_at);
  return envelope;
}

Json AgentReply::to_json() const {
  Json j = Json::object();
  j["request_id"] = request_id;
  j["session_id"] = session_id;
  j["lane"] = lane;
  j["channel"] = channel;
  j["status"] = status;
  j["objective"] = objective;
  j["answer"] = answer;
  j["validation_status"] = validation_status;
  j["best_next_action"] = best_next_action;
  j["approach_taken"] = approach_taken;
  j["plan"] = plan;
  j["step_results"] = step_results;
  j["artifacts"] = artifacts;
  j["memory_sources"] = memory_sources;
  j["memory_excerpt"] = memory_excerpt;
  j["evidence_count"] = evidence_count;
  j["processing_ms"] = processing_ms;
  j["created_at"] = created_at;
  return j;
}

}  // namespace kelvane

namespace kelvane::agent {

// Both defaults are worked out even if the caller replaces them afterwards, so constructing the
// settings throws when the home folder is unknown.
AgentRuntimeSettings::AgentRuntimeSettings()
    : workspace_root(contracts::OperatorSettings::resolved_current_directory()),
      runtime_root(home_folder() / ".kelvane" / "runtime") {}

// ---------------------------------------------------------------- runtime

struct KelvaneAgentRuntime::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(AgentRuntimeSettings s)
      : settings(std::move(s)),
        clock(*settings.clock),
        work(asio::make_work_guard(loop)),
        // At least as many operator runs at once as the council has model
        // lanes, so conversations waiting on models never queue here.
        pool(settings.worker_threads > 0
                 ? settings.worker_threads
                 : std::max<std::size_t>(
                       {4, std::thread::hardware_concurrency(),
                        static_cast<std::size_t>(std::max(1, contracts::OperatorSettings{}.council_model_lanes))})),
        memory(settings.runtime_root, clock, {}, std::max<std::size_t>(1, settings.agent_memory_cache_mb) << 20),
        lanes(loop),
        idle_timer(loop),
        heartbeat(loop, settings.heartbeat_poll_seconds, clock) {
    operator_settings.workspace_root = fs::absolute(settings.workspace_root).lexically_normal();
    operator_settings.enable_memory = false;
    state_store = std::make_shared<runtime::PersistentStateStore>(operator_settings.state_db_path(),
                                                                  operator_settings.approval_key_path());
    run_operator = settings.run_operator ? settings.run_operator : default_operator_runner(operator_settings);
    run_discovery = settings.run_discovery ? settings.run_discovery : DiscoveryRunner(default_discovery);
    thread = std::thread([this] {
#ifdef __linux__
      pthread_setname_np(pthread_self(), "kelvane-agent");
#endif
      loop.run();
    });
  }

  // Constant after construction.
  const AgentRuntimeSettings settings;
  // Refers to the caller's clock, which must be non-null and outlive the runtime.
  const Clock& clock;
  contracts::OperatorSettings operator_settings;
  OperatorRunner run_operator;
  DiscoveryRunner run_discovery;

  mutable asio::io_context loop;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::thread_pool pool;
  std::thread thread;
  memory::MarkdownMemoryStore memory;
  runtime::LaneQueueManager lanes;
  asio::steady_timer idle_timer;  // loop thread only
  runtime::HeartbeatDaemon heartbeat;
  std::shared_ptr<runtime::PersistentStateStore> state_store;

  // Loop thread only.
  bool is_started = false;
  std::shared_ptr<mission::CouncilCluster> cluster;  // kept after stop: the cluster stays
  // A copy of is_started that other threads can read.
  std::atomic<bool> started_flag{false};

  bool on_loop() const { return loop.get_executor().running_in_this_thread(); }

  // Runs `work` on the loop and waits for it (directly when already there).
  template <typename F>
  auto on_loop_wait(F&& work_item) -> decltype(work_item()) {
    using R = decltype(work_item());
    // Posting and then waiting here would block the one thread able to run the task.
    if (on_loop()) return work_item();
    // The packaged task carries the result or the exception to the waiting thread, which is how
    // start rethrows a failure from start_here.
    std::packaged_task<R()> task(std::forward<F>(work_item));
    auto future = task.get_future();
    asio::post(loop, [&task] { task(); });
    return future.get();
  }

  // Loop thread.
  void start_here() {
    if (is_started) return;
    cluster = mission::CouncilClusters::process()._ensure_cluster(state_store.get(), operator_settings);
    if (settings.enable_heartbeat) {
      if (!heartbeat.has_tasks()) register_heartbeat_tasks();
      heartbeat.start();
    }
    is_started = true;
    started_flag = true;
    sweep_idle_lanes();
  }

  // Loop thread: lets go of conversations' idle lanes now and then while
  // started.
  void sweep_idle_lanes() {
    const auto idle = std::chrono::seconds(std::max<std::int64_t>(1, settings.idle_lane_seconds));
    idle_timer.expires_after(std::min<std::chrono::steady_clock::duration>(idle, std::chrono::minutes(1)));
    std::weak_ptr<Impl> weak = weak_from_this();
    idle_timer.async_wait([weak, idle](const boost::system::error_code& error) {
      auto self = weak.lock();
      if (error || !self || !self->is_started) return;
      self->lanes.close_idle(idle);
      self->sweep_idle_lanes();
    });
  }

  void register_heartbeat_tasks() {
    runtime::ScheduledTask discovery;
    discovery.name = "provider_discovery";
    discovery.interval_seconds = settings.discovery_interval_seconds;
    discovery.run_immediately = true;
    // This object owns the heartbeat, which owns the handlers. A shared pointer in a handler would
    // form a cycle and keep the runtime alive forever.
    std::weak_ptr<Impl> weak = weak_from_this();
    discovery.handler = [weak]() -> runtime::LaneValue {
      auto self = weak.lock();
      if (!self) throw Error("The agent runtime is gone.");
      // Deferring moves discovery to a worker and leaves the loop free for lanes in the meantime;
      // the task ends when done is called.
      return runtime::Deferred{[self](runtime::LaneCompletion done) {
        asio::post(self->pool, [self, done = std::move(done)] {
          try {
            const Json report = self->run_discovery();
            // Falls back when the report is no object or the key is missing or null. A report of
            // {"discovered": 7, "attached": null} gives 7, 0 and an empty providers object.
            auto field = [&](const char* key, Json fallback) {
              return report.is_object() && report.contains(key) && !report[key].is_null() ? report[key] : fallback;
            };
            Json result = Json::object();
            result["discovered"] = field("discovered", 0);
            result["attached"] = field("attached", 0);
            result["providers"] = field("providers", Json::object());
            done(nullptr, std::move(result));
          } catch (...) {
            done(std::current_exception(), nullptr);
          }
        });
      }};
    };
    heartbeat.register_task(std::move(discovery));

    runtime::ScheduledTask summary;
    summary.name = "memory_summary";
    summary.interval_seconds = settings.memory_summary_interval_seconds;
    summary.run_immediately = true;
    // Unlike discovery, the summary is written inside the handler call itself and its path
    // returned directly, without a worker.
    summary.handler = [weak]() -> runtime::LaneValue {
      auto self = weak.lock();
      if (!self) throw Error("The agent runtime is gone.");
      return Json{{"summary_path", self->memory.write_daily_summary().string()}};
    };
    heartbeat.register_task(std::move(summary));
  }

  // Loop thread; `done` on the loop thread.
  void stop_here(std::function<void()> done) {
    auto self = shared_from_this();
    heartbeat.stop([self, done = std::move(done)]() mutable {
      self->lanes.close([self, done = std::move(done)] {
        self->idle_timer.cancel();
        self->is_started = false;
        self->started_flag = false;
        if (done) done();
      });
    });
  }

  // The lane job of one message; runs on the loop thread. The whole
  // message (context, operator, recording) runs on one worker, which also
  // hands over the reply before it ends the lane's job: the next message of
  // the lane starts only after that, so replies of a lane stay in order and
  // never overlap, and the reply skips a hop through the loop.
  runtime::LaneValue handle_on_lane(const std::shared_ptr<GatewayEnvelope>& envelope, const std::string& lane,
                                    const std::shared_ptr<ReplyOnce>& reply_once) {
    // Taken when the lane reaches the message, so processing_ms leaves out the time queued behind
    // earlier messages but includes any wait for a free worker.
    const auto started = clock.monotonic();
    auto self = shared_from_this();
    return runtime::Deferred{[self, envelope, lane, reply_once, started](runtime::LaneCompletion done) {
      asio::post(self->pool, [self, envelope, lane, reply_once, started, done = std::move(done)] {
        std::exception_ptr error;
        AgentReply reply;
        try {
          self->run_message(*envelope, lane, started, reply);
        } catch (...) {
          error = std::current_exception();
        }
        if (error) {
          // The error is copied, not moved, because done needs it below.
          reply_once->deliver(error, std::nullopt);
        } else {
          reply_once->deliver(nullptr, std::move(reply));
        }
        done(error, nullptr);
      });
    }};
  }

  // Worker thread.
  void run_message(const GatewayEnvelope& envelope, const std::string& lane,
                   std::chrono::steady_clock::time_point started, AgentReply& reply) {
    const std::string user = sender(envelope);
    const memory::MemoryContextBundle context =
        memory.build_context(envelope.content, envelope.session_id, settings.recent_transcript_limit,
                             settings.relevant_note_limit, user, settings.agent_memory_scope);
    // The sender is the envelope's, whatever the gateway's own data says.
    Json metadata = envelope.metadata.is_object() ? envelope.metadata : Json::object();
    metadata["user_id"] = user;
    memory.append_event(envelope.session_id, envelope.request_id, "user", envelope.content, envelope.channel, lane,
                        metadata);
    OperatorRun run = run_operator(envelope.content, envelope.confirmed, envelope.dry_run, context.context_markdown);
    record_and_reply(envelope, lane, context, std::move(run), started, reply);
  }

  void record_and_reply(const GatewayEnvelope& envelope, const std::string& lane,
                        const memory::MemoryContextBundle& context, OperatorRun&& run,
                        std::chrono::steady_clock::time_point started, AgentReply& reply) {
    contracts::OperatorResult& result = run.result;
    Json payload = result.to_json();
    payload["answer"] = run.answer;
    std::int64_t evidence_count = 0;
    for (const auto& step : result.step_results) evidence_count += static_cast<std::int64_t>(step.evidence.size());
    payload["evidence_count"] = evidence_count;
    const std::string validation(to_string(result.validation_status));

    memory.append_event(envelope.session_id, envelope.request_id, "assistant", run.answer, envelope.channel, lane,
                        Json{{"objective", result.objective},
                             {"validation_status", validation},
                             {"best_next_action", result.best_next_action},
                             {"user_id", sender(envelope)}});
    // The episode is in place before the reply is handed over; its flush
    // to disk is batched by the memory's syncer.
    const fs::path episode =
        memory.store_episode(envelope.session_id, envelope.request_id, envelope.content, payload, sender(envelope));

    reply.request_id = envelope.request_id;
    reply.session_id = envelope.session_id;
    reply.lane = lane;
    reply.channel = envelope.channel;
    reply.status = validation == "failed" ? "failed" : "completed";
    // The exchange is recorded: the run's and the payload's parts move into
    // the reply.
    reply.objective = std::move(result.objective);
    reply.answer = std::move(run.answer);
    reply.validation_status = validation;
    reply.best_next_action = std::move(result.best_next_action);
    reply.approach_taken = std::move(result.approach_taken);
    reply.plan = std::move(payload["plan"]);
    reply.step_results = std::move(payload["step_results"]);
    reply.artifacts = result.artifacts.is_object() ? std::move(result.artifacts) : Json::object();
    reply.artifacts["runtime_episode"] = Json{{"episode_path", episode.string()}};
    reply.memory_sources = context.sources;
    reply.memory_excerpt = std::string(text::cut(context.context_markdown, kExcerptChars));
    reply.evidence_count = evidence_count;
    reply.processing_ms = round2(std::chrono::duration<double, std::milli>(clock.monotonic() - started).count());
    reply.created_at = iso_utc_now(clock);
  }

  void handle(GatewayEnvelope envelope, ReplyCallback done) {
    auto self = shared_from_this();
    // Shared because the lane job, the worker and the completion callback outlive this call and
    // each need the envelope or the reply object.
    auto shared_envelope = std::make_shared<GatewayEnvelope>(std::move(envelope));
    auto reply_once = std::make_shared<ReplyOnce>(std::move(done));
    // Runs at once when the caller is already on the loop and is queued otherwise, so envelopes
    // handed in one after another by one thread reach their lane in that order.
    asio::dispatch(loop, [self, shared_envelope, reply_once]() mutable {
      try {
        self->start_here();
      } catch (...) {
        // A failed start answers this message with the error and leaves the lanes untouched.
        reply_once->deliver(std::current_exception(), std::nullopt);
        return;
      }
      const std::string lane = shared_envelope->normalized_lane();
      // The first function is the job, the second its completion. After a handled message the
      // completion's delivery is ignored; for a job that never ran it passes on the lane's error,
      // or a general one if there is none.
      self->lanes.submit(
          lane,
          [self, shared_envelope, lane, reply_once] { return self->handle_on_lane(shared_envelope, lane, reply_once); },
          [reply_once](std::exception_ptr error, Json) {
            // Only a job that never reached its worker still owes its reply.
            reply_once->deliver(error ? error : std::make_exception_ptr(Error("The message was not handled.")),
                                std::nullopt);
          });
    });
  }

  // Must run on a thread outside the runtime, because it waits for the loop and the workers to
  // end. The lanes close first, while workers are still there to answer queued messages.
  void shut_down() {
    if (started_flag.load()) {
      std::promise<void> stopped;
      auto future = stopped.get_future();
      asio::dispatch(loop, [this, &stopped] { stop_here([&stopped] { stopped.set_value(); }); });
      future.wait();
    }
    // Waits for posted work to finish rather than dropping it. The guard is released only
    // afterwards, since workers may still post to the loop until then.
    pool.join();
    work.reset();
    // Continuations the pool posted last run before the loop ends.
    thread.join();
  }
};

// Impl must be owned by a shared_ptr, because its methods call shared_from_this and
// weak_from_this.
KelvaneAgentRuntime::KelvaneAgentRuntime(AgentRuntimeSettings settings)
    : impl_(std::make_shared<Impl>(std::move(settings))) {}

KelvaneAgentRuntime::~KelvaneAgentRuntime() {
  // An exception leaving a destructor would end the program.
  try {
    impl_->shut_down();
  } catch (...) {
  }
}

void KelvaneAgentRuntime::start() {
  impl_->on_loop_wait([impl = impl_.get()] { impl->start_here(); });
}

void KelvaneAgentRuntime::stop() {
  // On the loop thread the stop is only begun, because waiting there would block the thread that
  // has to complete it.
  if (impl_->on_loop()) {
    impl_->stop_here(nullptr);
  } else {
    std::promise<void> stopped;
    auto future = stopped.get_future();
    asio::dispatch(impl_->loop, [impl = impl_, &stopped] { impl->stop_here([&stopped] { stopped.set_value(); }); });
    future.get();
  }
  // Comes after the lanes have closed when called from another thread, so the episodes of the last
  // answered messages are included.
  impl_->memory.flush_episodes();
}

void KelvaneAgentRuntime::flush_memory() { impl_->memory.flush_episodes(); }

bool KelvaneAgentRuntime::started() const { return impl_->started_flag.load(); }

void KelvaneAgentRuntime::handle_envelope(GatewayEnvelope envelope, ReplyCallback done) {
  impl_->handle(std::move(envelope), std::move(done));
}

std::future<AgentReply> KelvaneAgentRuntime::handle_envelope(GatewayEnvelope envelope) {
  // A promise can only be moved, but a ReplyCallback must be copyable, so the promise is held
  // through a shared pointer.
  auto promise = std::make_shared<std::promise<AgentReply>>();
  auto future = promise->get_future();
  impl_->handle(std::move(envelope), [promise](std::exception_ptr error, std::optional<AgentReply> reply) {
    if (error) {
      promise->set_exception(std::move(error));
    } else {
      // A null error always comes with a reply, so the optional is filled here. ReplyOnce keeps
      // the promise from being set twice, which would throw.
      promise->set_value(std::move(*reply));
    }
  });
  return future;
}

std::vector<Json> KelvaneAgentRuntime::run_heartbeat_once() {
  // Waiting on the future below would block the loop that has to run the tick.
  if (impl_->on_loop()) throw Error("run_heartbeat_once must not be called on the agent runtime's loop.");
  auto promise = std::make_shared<std::promise<std::vector<Json>>>();
  auto future = promise->get_future();
  asio::dispatch(impl_->loop, [impl = impl_, promise] {
    try {
      impl->start_here();
    } catch (...) {
      // Passes a failed start to the waiting caller, who would otherwise block forever.
      promise->set_exception(std::current_exception());
      return;
    }
    impl->heartbeat.tick_once([promise](std::vector<HeartbeatReport> reports) {
      std::vector<Json> out;
      out.reserve(reports.size());
      for (const auto& report : reports) out.push_back(report.to_json());
      promise->set_value(std::move(out));
    });
  });
  return future.get();
}

Json KelvaneAgentRuntime::snapshot() const {
  Json out = Json::object();
  out["lanes"] = impl_->lanes.snapshot_json();
  // The cluster of this runtime's own state database.
  mission::CouncilClusters& clusters = mission::CouncilClusters::process();
  out["workers"] = clusters.worker_snapshot(impl_->operator_settings);
  out["approvals"] = clusters.approvals_snapshot(impl_->operator_settings);
  out["memory"] = impl_->memory.health();
  out["heartbeat"] = impl_->heartbeat.snapshot();
  return out;
}

// The reference is valid only as long as the runtime exists.
const AgentRuntimeSettings& KelvaneAgentRuntime::settings() const { return impl_->settings; }

}  // namespace kelvane::agent
