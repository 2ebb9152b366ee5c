/*
 * Decides whether a step's action reaches beyond the workspace and keeps the journal entries that
 * tell whether it was carried out. outward_action builds the description the other functions
 * share, and its key ties an intent to its outcome and to later lookups. A caller asks prior_send
 * first, writes the intent before acting, and afterwards records either delivery or failure. No
 * state is held here: what is known of earlier tries comes from reading the journal.
 */
#include "mission/send_guard.h"

#include "common/crypto.h"
#include "common/errors.h"
#include "common/http_client.h"
#include "common/text.h"
#include "contracts/skill_output_keys.h"
#include "mission/approval_policy.h"
#include "skills/catalog/publisher_content.h"
#include "skills/catalog/publisher_settings.h"
#include "skills/catalog/shell-executor/executor.h"

namespace kelvane::mission {
namespace {

// Dumping with sorted keys makes equal values hash alike whatever order their keys were added in.
std::string short_hash(const Json& value) { return crypto::sha1_hex(json::dump_sorted(value)).substr(0, 16); }

// Either source is enough: a listed action of type click or fill, or request text where the verb
// is followed by white space and then a quote or backtick. `click "Save"` matches; `click the
// button` does not, because a letter follows the space.
bool clicks_or_fills(const Json& payload, std::string_view request) {
  if (const auto it = payload.find("browser_actions"); it != payload.end() && it->is_array()) {
    for (const Json& action : *it) {
      const std::string type = action.is_object() ? action.value("type", std::string()) : std::string();
      if (type == "click" || type == "fill") return true;
    }
  }
  const std::string lowered = text::to_lower(request);
  for (const std::string_view verb : {"click", "fill"}) {
    for (std::size_t at = lowered.find(verb); at != std::string::npos; at = lowered.find(verb, at + 1)) {
      std::size_t next = at + verb.size();
      while (next < lowered.size() && (lowered[next] == ' ' || lowered[next] == '\t' || lowered[next] == '\n')) ++next;
      if (next > at + verb.size() && next < lowered.size() && (lowered[next] == '"' || lowered[next] == '`')) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

std::optional<OutwardAction> outward_action(const contracts::PlanStep& step, const std::string& skill,
                                            const Json& payload, std::string_view request,
                                            const contracts::OperatorSettings& settings) {
  OutwardAction action;
  Json sent = Json::object();
  sent["skill"] = skill;
  if (skills::catalog::is_publisher_skill(skill)) {
    action.effect = skill == "external-publisher" ? "webhook" : "publish";
    action.target = skills::catalog::publisher_target(skill, payload, settings);
    sent["content"] = skills::catalog::publish_content(payload);
    sent["method"] = skills::catalog::trimmed_payload_text(payload, "method");
  } else if (skill == "shell-executor") {
    const auto approval_class = _approval_class_for_step(step, payload, request);
    // Commands of other approval classes are not treated as outward, so they get no intent and no
    // delivery check.
    if (approval_class != "destructive_shell" && approval_class != "network_post") return std::nullopt;
    action.effect = "shell";
    try {
      action.target = "the command `" + skills::catalog::shell_command_from_payload(payload) + "`";
    } catch (const Error&) {
      return std::nullopt;  // no command: the step fails before anything runs
    }
  } else if (skill == "browser-executor") {
    if (!clicks_or_fills(payload, request)) return std::nullopt;
    action.effect = "browser";
    action.target = skills::catalog::trimmed_payload_text(payload, "start_url");
    if (action.target.empty()) action.target = "the page the request names";
    sent["actions"] = payload.value("browser_actions", Json(nullptr));
  } else {
    return std::nullopt;
  }
  // For a shell step the target holds the command itself, so hashing it makes the fingerprint
  // depend on the command.
  sent["target"] = action.target;
  action.fingerprint = short_hash(sent);
  // The key names no attempt, so a retry or a resumed run with the same step, skill and action
  // fingerprint finds the earlier entries.
  action.key = step.id + ":" + skill + ":" + action_fingerprint(step, payload);
  return action;
}

// The loop does not stop at a match: each later one overwrites the state, so the last decides. A
// failed try followed by an open intent gives kInFlight. Read `output` and `intent_sequence` only
// in the state they belong to.
PriorSend prior_send(const MissionJournal& journal, const OutwardAction& action) {
  PriorSend prior;
  for (const SideEffect& effect : side_effects(read_journal(journal.path()))) {
    if (effect.key != action.key) continue;
    if (!effect.outcome) {
      prior.state = PriorSend::State::kInFlight;
      prior.intent_sequence = effect.intent_sequence;
    } else if (effect.outcome->value("status", std::string()) == "delivered") {
      prior.state = PriorSend::State::kDelivered;
      prior.output = effect.outcome->value("output", Json(nullptr));
    } else {
      prior.state = PriorSend::State::kNone;  // failed without reaching the peer: free to try
    }
  }
  return prior;
}

std::uint64_t record_send_intent(MissionJournal& journal, const std::string& step_id, const OutwardAction& action,
                                 std::size_t attempt) {
  Json fields = Json::object();
  fields["target"] = action.target;
  fields["payload_sha"] = action.fingerprint;
  fields["attempt"] = attempt;
  // The returned sequence number identifies this intent; resend_fingerprint builds the approval
  // for one more send from it.
  return journal.record_intent(step_id, action.effect, action.key, fields);
}

void record_send_delivered(MissionJournal& journal, const std::string& step_id, const OutwardAction& action,
                           const Json& output) {
  Json fields = Json::object();
  fields["status"] = "delivered";
  if (output.is_object()) {
    // Renames the identifying fields for the journal entry; those absent or null are left out.
    for (const auto& [from, to] :
         {std::pair{"resource_id", "post_id"}, std::pair{contracts::output_key::kCommitSha, "sha"},
          std::pair{"response_status", "status_code"}, std::pair{contracts::output_key::kExitCode, "exit_code"}}) {
      if (const auto it = output.find(from); it != output.end() && !it->is_null()) fields[to] = *it;
    }
  }
  // The whole output is kept because prior_send hands it back as the step's result when the action
  // was already delivered.
  fields["output"] = output;
  journal.record_outcome(step_id, action.effect, action.key, fields);
}

void record_send_failure(MissionJournal& journal, const std::string& step_id, const OutwardAction& action,
                         const std::exception& error) {
  // Without an outcome the intent stays open, and the next prior_send reports it as in flight.
  if (leaves_delivery_unknown(error)) return;
  // The caller is already handling `error`; an exception leaving this function would take its
  // place.
  try {
    Json fields = Json::object();
    fields["status"] = "failed";
    fields["error"] = error.what();
    journal.record_outcome(step_id, action.effect, action.key, fields);
  } catch (const std::exception&) {
    // An open intent asks a person before the next try: safe, if slower.
  }
}

// Any type not named here counts as a known failure and closes the intent, which frees the action
// to be tried again. A new error type that leaves the result open must therefore be added here.
bool leaves_delivery_unknown(const std::exception& error) {
  if (dynamic_cast<const DeliveryUnknown*>(&error) != nullptr) return true;
  if (dynamic_cast<const Cancelled*>(&error) != nullptr) return true;
  if (dynamic_cast<const TimeoutError*>(&error) != nullptr) return true;
  if (const auto* transport = dynamic_cast<const HttpTransportError*>(&error)) return transport->request_sent();
  return false;
}

// The intent's number is part of the text, so key K with intent 7 gives "resend:K:7", and an
// approval of that does not match a later intent with another number.
std::string resend_fingerprint(const OutwardAction& action, std::uint64_t intent_sequence) {
  return "resend:" + action.key + ":" + std::to_string(intent_sequence);
}

std::string delivery_unknown_text(const OutwardAction& action) {
  return DeliveryUnknown::delivery_unknown_message(action.target);
}

}  // namespace kelvane::mission
