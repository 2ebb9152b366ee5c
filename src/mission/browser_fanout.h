// Browser fan-out: a browser step that names several start addresses runs one
// child skill execution per address in parallel on the council runtime and
// merges the children's outputs into one browser output, so the rest of the
// step (enrichment, validation, critique) sees a single result.
//
// The orchestrator builds the children's council tasks (their idempotency
// keys are its business) and hands them over through `make_child_task`.
// Pure functions apart from the council and skill calls; thread-safe.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "contracts/skill_records.h"
#include "mission/worker_protocol.h"
#include "skills/skill_execution_context.h"

namespace kelvane::skills {
class SkillRuntime;
}

namespace kelvane::mission {

class DistributedCouncilRuntime;

// The skill-execution task of one child: its payload and its step id
// ("{step_id}:fanout:{index}").
using FanoutTaskFactory = std::function<WorkerTask(const Json& child_payload, const std::string& child_step_id)>;

// The entries of the payload's `fanout_targets` as text, trimmed, empty ones
// left out; empty when the member is missing or not a list.
std::vector<std::string> fanout_targets(const Json& payload);

// Runs the fan-out. With one target or none left, `skill` runs at once on the
// calling thread through `skill_runtime` with the payload unchanged and
// `context`. Otherwise every child (a copy of the payload with `start_url`
// set to its target and `fanout_targets` removed) is submitted first, then
// the outputs are awaited in target order and merged. Throws the first
// child error met in that order, or whatever the direct run throws.
Json execute_browser_fanout(DistributedCouncilRuntime& workers, const skills::SkillRuntime& skill_runtime,
                            const contracts::SkillDefinition& skill, const Json& payload,
                            const skills::SkillExecutionContext& context, const std::string& step_id,
                            const FanoutTaskFactory& make_child_task);

// The merged browser output of the children's outputs (a list, in target
// order): status, summary, title, current_url, visited_urls,
// action_results, fanout_results, page_state, snapshot_text, action_trace,
// source_count, evidence.
Json merge_fanout_outputs(const Json& children);

// The five lists headings, buttons, inputs, links and text over the
// children's page states, each item kept at the first occurrence of its
// signature (role lower-cased, name trimmed, value trimmed) across all lists
// and children. Children without a mapping `page_state` are skipped.
Json merge_browser_page_state(const Json& results);

}  // namespace kelvane::mission
