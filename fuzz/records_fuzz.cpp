// The JSON readers of the records: plan, plan step, step result, intent,
// agent review, operator result, worker task, task result, registration,
// heartbeat, gateway envelope and serialised settings (the audit file has its own target).
// Property: text that is not JSON or a record that does not fit is refused
// with the system's own error (never a JSON library error or a crash), and
// a record that reads writes back to JSON that reads to itself.
#include <cstdint>
#include <exception>
#include <string>

#include "agent/agent_runtime.h"
#include "common/errors.h"
#include "common/json.h"
#include "contracts/brain_contracts.h"
#include "mission/worker_protocol.h"
#include "support/fuzz_support.h"

namespace {

using namespace kelvane;

// Reads `value` as T; when it reads, its JSON must read back to itself.
template <typename T>
void round_trip(const Json& value, const char* what) {
  Json written;
  try {
    written = T::from_json(value).to_json();
  } catch (const Error&) {
    return;
  }
  (void)json::dump_compact(written);
  const Json again = T::from_json(written).to_json();
  fuzz::require(again == written, what, json::dump_compact(written));
}

void run(std::string_view input) {
  Json value;
  try {
    value = json::parse(input, "fuzzed record");
  } catch (const InvalidArgument&) {
    return;
  }
  round_trip<contracts::TaskIntent>(value, "an intent does not read back");
  round_trip<contracts::PlanStep>(value, "a plan step does not read back");
  round_trip<contracts::ExecutionPlan>(value, "a plan does not read back");
  round_trip<contracts::StepExecutionResult>(value, "a step result does not read back");
  round_trip<contracts::AgentReview>(value, "an agent review does not read back");
  round_trip<contracts::OperatorResult>(value, "an operator result does not read back");
  round_trip<mission::WorkerTask>(value, "a worker task does not read back");
  round_trip<mission::WorkerTaskResult>(value, "a task result does not read back");
  round_trip<mission::WorkerRegistration>(value, "a worker registration does not read back");
  round_trip<mission::WorkerHeartbeat>(value, "a heartbeat does not read back");
  round_trip<agent::GatewayEnvelope>(value, "a gateway envelope does not read back");
  try {
    const std::string lane = agent::GatewayEnvelope::from_json(value).normalized_lane();
    fuzz::require(!lane.empty(), "a gateway envelope runs on a lane without a name");
  } catch (const Error&) {
  }
  try {
    (void)mission::serialize_settings(mission::settings_from_json(value));
  } catch (const Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    run(kelvane::fuzz::as_text(data, size));
  } catch (const std::exception& e) {
    kelvane::fuzz::property_failed("a record reader threw something other than the system's own error", e.what());
  }
  return 0;
}
