// In-flight records of the steps that act outward: a publish, a webhook, a
// destructive shell command, a browser click or fill. Before such a step
// acts, the mission's journal gets an intent (what and where, and a
// fingerprint of what is sent); after, the outcome (the result, its post
// id, commit sha or status code), or a failure that left the peer
// untouched. An intent with no outcome is a send that may have landed: a
// crash during it, or a delivery the peer never confirmed. Whoever runs the
// step again must not act blindly: a person checks the target and approves
// one more send (keyed by that intent, so one approval runs it once), and a
// GitHub re-send first reads the file.
//
// Thread-safety: free functions over a MissionJournal, which serialises
// its own appends.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "contracts/brain_contracts.h"
#include "contracts/operator_settings.h"
#include "mission/mission_journal.h"

namespace kelvane::mission {

// One outward action of a step.
struct OutwardAction {
  std::string effect;       // "publish", "webhook", "shell", "browser"
  std::string key;          // the same for every run of this step's action
  std::string target;       // where it acts: an address, a command
  std::string fingerprint;  // of what is sent (16 hex digits)
};

// The action the step's current skill would take outward with `payload`, or
// nothing for a step that only reads or writes the workspace: a publisher;
// a shell command the approval policy classes as destructive; a browser
// run whose request or actions click or fill.
std::optional<OutwardAction> outward_action(const contracts::PlanStep& step, const std::string& skill,
                                            const Json& payload, std::string_view request,
                                            const contracts::OperatorSettings& settings);

// What the journal says of earlier runs of the action.
struct PriorSend {
  enum class State { kNone, kDelivered, kInFlight } state = State::kNone;
  Json output;                        // kDelivered: the step's recorded output
  std::uint64_t intent_sequence = 0;  // kInFlight: the intent left open
};
PriorSend prior_send(const MissionJournal& journal, const OutwardAction& action);

// Appends the intent (synced before it returns). Throws the journal's Error.
std::uint64_t record_send_intent(MissionJournal& journal, const std::string& step_id, const OutwardAction& action,
                                 std::size_t attempt);
// Appends the outcome of a finished send: status "delivered", the output,
// and its post id, commit sha or HTTP status where it has one.
void record_send_delivered(MissionJournal& journal, const std::string& step_id, const OutwardAction& action,
                           const Json& output);
// Appends the outcome of a send that failed without reaching the peer, or
// that the peer refused, when `error` says so (see leaves_delivery_unknown);
// otherwise leaves the intent open. Never throws.
void record_send_failure(MissionJournal& journal, const std::string& step_id, const OutwardAction& action,
                         const std::exception& error);

// Whether `error`, raised by an outward step, leaves open whether it acted:
// DeliveryUnknown, a cancel or time-out during the act, a transport failure
// after the request went out.
bool leaves_delivery_unknown(const std::exception& error);

// The approval fingerprint of one more send after the open intent.
std::string resend_fingerprint(const OutwardAction& action, std::uint64_t intent_sequence);

// The checkpoint text for a send whose delivery is unknown.
std::string delivery_unknown_text(const OutwardAction& action);

}  // namespace kelvane::mission
