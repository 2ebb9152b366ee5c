/*
 * Converts the council's records and the operator settings to JSON objects and back, field by
 * field. Writers emit every field of a record, even empty ones, while readers start from a
 * default-constructed object and overwrite it with what the JSON holds. A key therefore has to be
 * spelled alike in both halves, and a field added to only one of them is lost on the way. The
 * fallbacks in the record readers repeat the initialisers in the header, so the two must change
 * together.
 */
#include "mission/worker_protocol.h"

#include <filesystem>
#include <system_error>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/json_reader.h"
#include "common/paths.h"

namespace kelvane::mission {
namespace fs = std::filesystem;

namespace {

// An absent key gives the fallback. No range is checked here, so code that needs a lower bound
// applies its own, as execute_skill does for the prompt-injection limit.
int int_field(const json::RecordReader& r, std::string_view key, int fallback) {
  return static_cast<int>(r.integer_or(key, fallback));
}

}  // namespace

std::string new_task_id() { return new_id("task-"); }

// 16 random bytes are 128 bits and print as 32 hex digits, so with the prefix the key has 37
// characters.
std::string new_idempotency_key() { return "idem-" + crypto::to_hex(crypto::random_bytes(16)); }

// --- WorkerTask ---

Json WorkerTask::to_json() const {
  // Keys are added in the declared order of the fields, which is the order promised for the wire;
  // a new field belongs at its declared place.
  Json j = Json::object();
  j["task_id"] = task_id;
  j["service_name"] = service_name;
  j["operation"] = operation;
  j["payload"] = payload;
  j["idempotency_key"] = idempotency_key;
  j["mission_id"] = mission_id;
  j["step_id"] = step_id;
  j["remote_allowed"] = remote_allowed;
  j["lease_ttl_seconds"] = lease_ttl_seconds;
  j["timeout_seconds"] = timeout_seconds;
  j["created_at"] = created_at;
  return j;
}

WorkerTask WorkerTask::from_json(const Json& value) {
  const json::RecordReader r(value, "WorkerTask");
  // The default construction already draws a fresh id, key and time, which the lines below replace
  // when the JSON has them. A task sent without an idempotency key thus gets a different one at
  // each decoding, and a repeat of it cannot be matched by that key.
  WorkerTask t;
  t.service_name = r.text("service_name");
  t.operation = r.text("operation");
  if (auto v = r.optional_text("task_id")) t.task_id = *v;
  t.payload = r.object_or_empty("payload");
  if (auto v = r.optional_text("idempotency_key")) t.idempotency_key = *v;
  t.mission_id = r.text_or("mission_id", "");
  t.step_id = r.text_or("step_id", "");
  // Silence means consent: a task has to carry an explicit false to be kept off remote workers.
  t.remote_allowed = r.boolean_or("remote_allowed", true);
  t.lease_ttl_seconds = int_field(r, "lease_ttl_seconds", 30);
  t.timeout_seconds = int_field(r, "timeout_seconds", 60);
  if (auto v = r.optional_text("created_at")) t.created_at = *v;
  return t;
}

// --- WorkerTaskResult ---

Json WorkerTaskResult::to_json() const {
  Json j = Json::object();
  j["task_id"] = task_id;
  j["service_name"] = service_name;
  j["operation"] = operation;
  j["status"] = status;
  j["output"] = output;
  j["error"] = error;
  j["worker_id"] = worker_id;
  j["ticket_id"] = ticket_id;
  j["cached"] = cached;
  j["metrics"] = metrics;
  j["created_at"] = created_at;
  return j;
}

WorkerTaskResult WorkerTaskResult::from_json(const Json& value) {
  const json::RecordReader r(value, "WorkerTaskResult");
  WorkerTaskResult t;
  t.task_id = r.text("task_id");
  t.service_name = r.text("service_name");
  t.operation = r.text("operation");
  t.status = r.text("status");
  // A missing output and an explicit null both end up as null, so the two cannot be told apart
  // afterwards.
  t.output = r.value_or("output", nullptr);
  t.error = r.text_or("error", "");
  t.worker_id = r.text_or("worker_id", "");
  t.ticket_id = r.text_or("ticket_id", "");
  t.cached = r.boolean_or("cached", false);
  t.metrics = r.object_or_empty("metrics");
  // Without this entry the result keeps the time of decoding, not the time the work was done.
  if (auto v = r.optional_text("created_at")) t.created_at = *v;
  return t;
}

// --- WorkerRegistration ---

Json WorkerRegistration::to_json() const {
  Json j = Json::object();
  j["worker_id"] = worker_id;
  j["endpoint_url"] = endpoint_url;
  j["services"] = services;
  j["capabilities"] = capabilities;
  j["process_mode"] = process_mode;
  j["lease_ttl_seconds"] = lease_ttl_seconds;
  j["metadata"] = metadata;
  return j;
}

WorkerRegistration WorkerRegistration::from_json(const Json& value) {
  const json::RecordReader r(value, "WorkerRegistration");
  WorkerRegistration w;
  w.worker_id = r.text("worker_id");
  w.endpoint_url = r.text("endpoint_url");
  // Presence is checked apart from the reading, so a registration that leaves the list out is
  // refused and not taken for a worker that serves nothing.
  r.require("services");
  w.services = r.text_list("services");
  w.capabilities = r.object_or_empty("capabilities");
  w.process_mode = r.text_or("process_mode", "process");
  w.lease_ttl_seconds = int_field(r, "lease_ttl_seconds", 30);
  w.metadata = r.object_or_empty("metadata");
  return w;
}

// --- WorkerHeartbeat ---

Json WorkerHeartbeat::to_json() const {
  Json j = Json::object();
  j["worker_id"] = worker_id;
  j["status"] = status;
  j["metrics"] = metrics;
  // The key is written even when no lease is set. Both branches are wrapped in Json because an int
  // and a nullptr have no common type for the conditional.
  j["lease_ttl_seconds"] = lease_ttl_seconds ? Json(*lease_ttl_seconds) : Json(nullptr);
  return j;
}

WorkerHeartbeat WorkerHeartbeat::from_json(const Json& value) {
  const json::RecordReader r(value, "WorkerHeartbeat");
  WorkerHeartbeat h;
  h.worker_id = r.text("worker_id");
  h.status = r.text("status");
  h.metrics = r.object_or_empty("metrics");
  // Looked up first because int_field alone would turn an absent lease into 30, and a value set
  // here replaces the registered one. A host registered with 90 seconds can so send heartbeats
  // without the key and keep its 90.
  if (r.find("lease_ttl_seconds") != nullptr) h.lease_ttl_seconds = int_field(r, "lease_ttl_seconds", 30);
  return h;
}

// --- settings ---

Json serialize_settings(const contracts::OperatorSettings& settings) {
  // Only these entries travel with a task. A setting that a skill needs on the worker must be
  // added here and in settings_from_json, otherwise the skill sees the default.
  Json j = Json::object();
  j["workspace_root"] = settings.workspace_root.string();
  j["enable_memory"] = settings.enable_memory;
  j["shell_timeout_seconds"] = settings.shell_timeout_seconds;
  j["shell_max_output_chars"] = settings.shell_max_output_chars;
  j["prompt_injection_max_chars"] = settings.prompt_injection_max_chars;
  j["browser_timeout_seconds"] = settings.browser_timeout_seconds;
  j["browser_snapshot_limit"] = settings.browser_snapshot_limit;
  j["browser_text_limit"] = settings.browser_text_limit;
  j["browser_headless"] = settings.browser_headless;
  j["artifact_dir_name"] = settings.artifact_dir_name;
  return j;
}

contracts::OperatorSettings settings_from_json(const Json& value) {
  const json::RecordReader r(value, "settings");
  contracts::OperatorSettings s;
  if (auto root = r.optional_text("workspace_root")) {
    // Resolved on the machine that reads the settings. It also gives different spellings one text,
    // which registry_for uses as its cache key: with no links involved, "/work/a/../b" and
    // "/work/b" both end as "/work/b".
    s.workspace_root = resolved_path(fs::path(*root));
  } else {
    s.workspace_root = contracts::OperatorSettings::resolved_current_directory();
  }
  // The fallbacks from here on are written out, so changing a default in OperatorSettings does not
  // alter what a task with a missing entry gets.
  s.enable_memory = r.boolean_or("enable_memory", false);
  s.shell_timeout_seconds = int_field(r, "shell_timeout_seconds", 30);
  s.shell_max_output_chars = int_field(r, "shell_max_output_chars", 12000);
  s.prompt_injection_max_chars = int_field(r, "prompt_injection_max_chars", 6000);
  s.browser_timeout_seconds = int_field(r, "browser_timeout_seconds", 20);
  s.browser_snapshot_limit = int_field(r, "browser_snapshot_limit", 18);
  s.browser_text_limit = int_field(r, "browser_text_limit", 24);
  s.browser_headless = r.boolean_or("browser_headless", true);
  s.artifact_dir_name = r.text_or("artifact_dir_name", ".kelvane_artifacts");
  return s;
}

contracts::AgentReview decode_agent_review(const Json& value) {
  // Checked before from_json so that a non-object fails with this fixed message. The null that
  // enrich_output writes for "no review" would fail here too.
  if (!value.is_object()) throw Error("Agent review payload must be a dict.");
  return contracts::AgentReview::from_json(value);
}

}  // namespace kelvane::mission
