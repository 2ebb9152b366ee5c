/*
 * Splits a browser step with several start addresses into parallel child tasks and folds their
 * outputs back into one browser output. execute_browser_fanout reads the targets, submits one
 * payload copy per target, collects the results in target order and hands that array to
 * merge_fanout_outputs, which uses merge_browser_page_state for the element lists and
 * numbered_blocks for the text members. Position in the array is the target's position, so the
 * 1-based numbers in headings, action results and child step ids refer to the same target. Nothing
 * is kept between calls.
 */
#include "mission/browser_fanout.h"

#include <array>
#include <future>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/text.h"
#include "contracts/skill_output_keys.h"
#include "mission/council_runtime.h"
#include "skills/skill_runtime.h"

namespace kelvane::mission {
namespace {

// The order matters when merging: within one child an item found in two lists stays in the earlier
// one, so headings win over text.
constexpr std::array<std::string_view, 5> kPageStateLists = {"headings", "buttons", "inputs", "links", "text"};

// Strings as themselves, null as empty, anything else as compact JSON.
std::string text_of(const Json& value) {
  // Strings bypass the dump because JSON output would wrap them in quotes.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return json::dump_compact(value);
}

// The member `key` of a mapping as text; empty when missing or not a mapping.
std::string member_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  const auto it = object.find(std::string(key));
  return it == object.end() ? "" : text_of(*it);
}

// "## Source {n}\n{trimmed}" blocks of every child whose `key` is non-blank
// text, joined by blank lines, the whole trimmed.
std::string numbered_blocks(const Json& children, std::string_view key) {
  std::string joined;
  std::size_t index = 0;
  for (const Json& child : children) {
    // Counted before the checks, so a skipped child leaves a gap and the numbers still match the
    // targets: with a blank second child of three, the headings are "## Source 1" and "## Source
    // 3".
    ++index;
    if (!child.is_object()) continue;
    const auto it = child.find(std::string(key));
    if (it == child.end() || !it->is_string()) continue;
    const std::string_view body = text::trim(it->get_ref<const std::string&>());
    if (body.empty()) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += "## Source " + std::to_string(index) + "\n";
    joined += body;
  }
  return std::string(text::trim(joined));
}

}  // namespace

std::vector<std::string> fanout_targets(const Json& payload) {
  std::vector<std::string> targets;
  if (!payload.is_object()) return targets;
  const auto it = payload.find("fanout_targets");
  if (it == payload.end() || !it->is_array()) return targets;
  for (const Json& entry : *it) {
    // Non-text entries are converted, so 42 becomes "42", while null turns into empty text and is
    // dropped. Duplicates stay, and each one gets its own child.
    std::string target(text::trim(text_of(entry)));
    if (!target.empty()) targets.push_back(std::move(target));
  }
  return targets;
}

Json execute_browser_fanout(DistributedCouncilRuntime& workers, const skills::SkillRuntime& skill_runtime,
                            const contracts::SkillDefinition& skill, const Json& payload,
                            const skills::SkillExecutionContext& context, const std::string& step_id,
                            const FanoutTaskFactory& make_child_task) {
  const std::vector<std::string> targets = fanout_targets(payload);
  // The count is taken after blank entries are dropped, so a list of one address and one blank
  // runs directly. That result is the skill's own output, without the merged members such as
  // visited_urls.
  if (targets.size() <= 1) return skill_runtime.execute(skill, payload, context);

  // Every child is handed over before the first is awaited, so they run in
  // parallel on the action lanes (or remote workers).
  std::vector<std::future<Json>> pending;
  pending.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    Json child = payload;
    child["start_url"] = targets[i];
    // Without this member, a child payload that reached this function again would have no targets
    // and would run directly instead of fanning out once more.
    child.erase("fanout_targets");
    pending.push_back(workers.submit_task_future(make_child_task(child, step_id + ":fanout:" + std::to_string(i + 1))));
  }
  Json children = Json::array();
  // get() rethrows a child's exception, so a failure ends the call without a partial merge, and
  // the error reported is the first in target order, not the first in time.
  for (auto& future : pending) children.push_back(future.get());
  return merge_fanout_outputs(children);
}

Json merge_fanout_outputs(const Json& children) {
  const std::string count = std::to_string(children.size());

  Json visited = Json::array();
  Json action_results = Json::array();
  Json evidence = Json::array();
  std::set<std::string> seen_evidence;
  const auto add_evidence = [&](std::string line) {
    // The set receives a copy before the line is moved into the array. The set only answers
    // membership; the array keeps the order of first appearance.
    if (seen_evidence.insert(line).second) evidence.push_back(std::move(line));
  };

  std::size_t index = 0;
  for (const Json& child : children) {
    ++index;
    const std::string url = member_text(child, "current_url");
    const std::string_view trimmed_url = text::trim(url);
    // Addresses are not deduplicated and blank ones are left out, so this list can be shorter than
    // the children and its positions are not source numbers.
    if (!trimmed_url.empty()) visited.push_back(std::string(trimmed_url));
    if (!child.is_object()) continue;

    if (const auto it = child.find("action_results"); it != child.end() && it->is_array()) {
      for (const Json& item : *it) {
        if (!item.is_object()) continue;
        Json copy = item;
        // Values already on the item win, so results that carry their own source keep it.
        if (!copy.contains("source_index")) copy["source_index"] = index;
        if (!copy.contains("source_url")) copy["source_url"] = url;
        action_results.push_back(std::move(copy));
      }
    }
    if (const auto it = child.find("evidence"); it != child.end() && it->is_array()) {
      for (const Json& item : *it) {
        std::string line = text_of(item);
        if (!line.empty()) add_evidence(std::move(line));
      }
    }
  }
  // Added last, and counts every child handed in, even one that yielded nothing usable: three
  // children give "fanout_sources:3".
  add_evidence("fanout_sources:" + count);

  Json merged = Json::object();
  merged["status"] = "completed";
  merged["summary"] = "Browser fan-out completed across " + count + " source(s).";
  merged["title"] = "Browser fan-out across " + count + " source(s)";
  // Has to be read before the next line moves the list away.
  merged["current_url"] = visited.empty() ? Json("") : visited.front();
  merged["visited_urls"] = std::move(visited);
  merged["action_results"] = std::move(action_results);
  merged["fanout_results"] = children;
  merged["page_state"] = merge_browser_page_state(children);
  merged[contracts::output_key::kSnapshotText] = numbered_blocks(children, contracts::output_key::kSnapshotText);
  merged["action_trace"] = numbered_blocks(children, "action_trace");
  merged["source_count"] = children.size();
  merged["evidence"] = std::move(evidence);
  return merged;
}

Json merge_browser_page_state(const Json& results) {
  Json merged = Json::object();
  // Created up front so that all five lists exist, possibly empty, even when no child has a page
  // state.
  for (const std::string_view list : kPageStateLists) merged[std::string(list)] = Json::array();
  // One set for all five lists: an item repeated in another list or another
  // child is kept only where it first appeared.
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  if (!results.is_array()) return merged;
  for (const Json& child : results) {
    if (!child.is_object()) continue;
    const auto state = child.find("page_state");
    if (state == child.end() || !state->is_object()) continue;
    for (const std::string_view list : kPageStateLists) {
      const auto items = state->find(std::string(list));
      if (items == state->end() || !items->is_array()) continue;
      for (const Json& item : *items) {
        if (!item.is_object()) continue;
        // Role "Button" with name " Save " equals role "button" with name "Save", but name "save"
        // differs because only the role ignores case. Items lacking all three members share one
        // empty signature, so just the first of them survives.
        auto signature = std::make_tuple(text::to_lower(member_text(item, "role")),
                                         std::string(text::trim(member_text(item, "name"))),
                                         std::string(text::trim(member_text(item, "value"))));
        if (!seen.insert(std::move(signature)).second) continue;
        merged[std::string(list)].push_back(item);
      }
    }
  }
  return merged;
}

}  // namespace kelvane::mission
