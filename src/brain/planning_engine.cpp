/*
 * Builds an execution plan by fixed rules, trying three routes in turn and taking the first that
 * applies. RequestTargets::extract reads the request, and target_specs turns what it found into
 * sorted, unnumbered step specs. If there are specs, build cuts them to the step limit, asks
 * content_source_skill whether a content step has to come first, then numbers and links them.
 * Without specs it makes steps from the selected skills, and without those a single reasoning
 * step. Ids and dependencies are derived from the growing plan.steps list, so a step is linked
 * before it is appended.
 */
#include "brain/planning_engine.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "brain/request_targets.h"
#include "common/text.h"

namespace kelvane::brain {
namespace {

using contracts::ExecutionPlan;
using contracts::PlanStep;

// One target step before numbering.
struct StepSpec {
  std::size_t order_key;
  std::string skill;
  Json input_spec = Json::object();
  std::string_view expected_output{};
  std::string_view validation{};
  bool stop_on_failure = true;
  bool rollback_on_failure = false;
};

void put_map(Json& spec, const TargetMap& map) {
  for (const auto& [key, value] : map) spec[key] = value;
}

// The returned view points into the map and is usable only while the map lives. An absent key and
// an empty value look the same, and target_specs then searches for the service name instead.
std::string_view value_of(const TargetMap& map, std::string_view key) {
  for (const auto& [k, v] : map) {
    if (k == key) return v;
  }
  return {};
}

// A kind of target gives at most one spec. Except for browsing, the key is the smallest of the
// target's position, the position of an action word and a fixed cap. With a file at 350 and a save
// word at 360 the key is 200; with a command at 250 and a shell word at 240 it is 240, so the file
// step comes first. The caps take over for unmentioned targets as long as kAbsentPosition is above
// them.
std::vector<StepSpec> target_specs(const RequestTargets& targets) {
  const std::string scanning = text::to_lower(targets.scanning_text);
  auto position = [&](std::string_view needle) {
    const std::size_t at = text::find(scanning, text::to_lower(needle));
    return at == text::npos ? kAbsentPosition : at;
  };
  const std::size_t save_word = first_whole_word_position(scanning, SAVE_TERMS);
  const std::size_t shell_word = first_whole_word_position(scanning, SHELL_TERMS);
  const std::size_t publish_word = first_whole_word_position(scanning, PUBLISH_TERMS);
  // Leaves the key out when there is no content. content_source_skill tests for the missing key,
  // so storing an empty string here would keep a content step from being planned.
  auto with_content = [&](Json& spec) {
    if (!targets.content.empty()) spec["content"] = targets.content;
  };

  std::vector<StepSpec> specs;
  if (!targets.browser_targets.empty()) {
    // Key 0 is the lowest possible, and browser-executor also sorts first by name among these
    // skills, so browsing stays first even when a save word opens the request at position 0.
    StepSpec s{0, "browser-executor"};
    s.input_spec["start_url"] = targets.browser_targets.front();
    if (targets.browser_targets.size() > 1) s.input_spec["fanout_targets"] = targets.browser_targets;
    s.expected_output = "A semantic browser snapshot, current URL, and action trace.";
    s.validation = "Confirm navigation happened and semantic page state is populated.";
    s.stop_on_failure = false;
    specs.push_back(std::move(s));
  }
  if (!targets.file_target.empty()) {
    StepSpec s{std::min({position(targets.file_target), save_word, std::size_t{200}}), "file-editor"};
    s.input_spec["target_path"] = targets.file_target;
    s.input_spec["edit_mode"] = targets.edit_mode;
    with_content(s.input_spec);
    s.expected_output = "A validated file mutation with diff and rollback metadata.";
    s.validation = "Confirm the target file changed as intended and a diff is available.";
    s.rollback_on_failure = true;
    specs.push_back(std::move(s));
  }
  if (!targets.shell_command.empty()) {
    // A command from a fenced block or code span has been cut out of the scanning text, so its own
    // position can be absent; the shell word or the cap then decides.
    StepSpec s{std::min({position(targets.shell_command), shell_word, std::size_t{400}}), "shell-executor"};
    s.input_spec["command"] = targets.shell_command;
    s.expected_output = "Captured command output with exit code 0.";
    s.validation = "Confirm stdout/stderr were captured and exit code is zero.";
    specs.push_back(std::move(s));
  }
  if (!targets.github_target.empty()) {
    const std::string_view repo = value_of(targets.github_target, "target_repo");
    // The publish kinds share the publish word and the cap. A publish word at 30 before targets at
    // 60 and 90 gives both the key 30, and the skill name settles the order.
    StepSpec s{std::min({repo.empty() ? position("github") : position(repo), publish_word, std::size_t{500}}),
               "github-publisher"};
    put_map(s.input_spec, targets.github_target);
    with_content(s.input_spec);
    s.expected_output = "A confirmed GitHub publish result with commit evidence.";
    s.validation = "Confirm the repository, path, response status, and commit reference are present.";
    specs.push_back(std::move(s));
  }
  if (!targets.wordpress_target.empty()) {
    const std::string_view site = value_of(targets.wordpress_target, "site_url");
    StepSpec s{std::min({site.empty() ? position("wordpress") : position(site), publish_word, std::size_t{500}}),
               "wordpress-publisher"};
    put_map(s.input_spec, targets.wordpress_target);
    with_content(s.input_spec);
    s.expected_output = "A confirmed WordPress publish result with resource evidence.";
    s.validation = "Confirm the site URL, response status, and published resource metadata are present.";
    specs.push_back(std::move(s));
  }
  if (!targets.external_publish_url.empty()) {
    StepSpec s{std::min({position(targets.external_publish_url), publish_word, std::size_t{500}}),
               "external-publisher"};
    s.input_spec["target_url"] = targets.external_publish_url;
    s.input_spec["method"] = "POST";
    with_content(s.input_spec);
    s.expected_output = "A confirmed external publish result with HTTP evidence.";
    s.validation = "Confirm the external endpoint responded successfully and the request body was sent intentionally.";
    specs.push_back(std::move(s));
  }
  // std::sort does not keep the order of equal elements, so the name is needed for a repeatable
  // plan. No two specs share a skill, hence no ties remain.
  std::sort(specs.begin(), specs.end(), [](const StepSpec& a, const StepSpec& b) {
    return a.order_key != b.order_key ? a.order_key < b.order_key : a.skill < b.skill;
  });
  return specs;
}

bool is_publish_skill(std::string_view skill) {
  return skill == "github-publisher" || skill == "wordpress-publisher" || skill == "external-publisher";
}

bool mentions_any(std::string_view lowered, std::initializer_list<std::string_view> terms) {
  return std::any_of(terms.begin(), terms.end(),
                     [&](std::string_view term) { return lowered.find(term) != std::string_view::npos; });
}

// The skill that gives content-less publish steps their content, or nothing
// when every publish step has content of its own. What the request asks
// for decides first: a file it names is read; an article, an offer's
// scorecard or a brief is written; only then the first content skill the
// router selected.
std::optional<std::string> content_source_skill(const std::vector<StepSpec>& specs,
                                                const contracts::RoutingDecision& routing,
                                                const RequestTargets& targets) {
  const bool needs_content = std::any_of(specs.begin(), specs.end(), [](const StepSpec& spec) {
    return is_publish_skill(spec.skill) && !spec.input_spec.contains("content");
  });
  if (!needs_content) return std::nullopt;
  // A page is browsed and the file this mission writes does not exist yet:
  // neither is a file to read.
  const bool names_file = std::any_of(targets.paths.begin(), targets.paths.end(), [&](const std::string& path) {
    const std::string lowered = text::to_lower(path);
    return !lowered.ends_with(".html") && !lowered.ends_with(".htm") && path != targets.file_target;
  });
  // A named file beats the word tests below: with notes.txt among the paths, "publish notes.txt as
  // an article" reads the file and does not ask for a new article.
  if (names_file) return "file-reader";
  const std::string lowered = text::to_lower(targets.scanning_text);
  if (mentions_any(lowered, {"article", "seo", "blog post", "مقال"})) return "seo-article-writer";
  if (mentions_any(lowered, {"offer", "affiliate", "commission", "عرض", "عمولة", "بالعمولة"})) {
    return "affiliate-offer-analyzer";
  }
  if (mentions_any(lowered, {"brief", "research", "summary", "ملخص", "بحث"})) return "research-brief";
  // The router's order decides, not the order of CONTENT_SOURCE_SKILLS: if file-reader was
  // selected before research-brief, file-reader is returned.
  for (const std::string& name : routing.selected_skills) {
    if (std::find(std::begin(CONTENT_SOURCE_SKILLS), std::end(CONTENT_SOURCE_SKILLS), name) !=
        std::end(CONTENT_SOURCE_SKILLS)) {
      return name;
    }
  }
  return std::nullopt;
}

// The id is fixed at step_1 and no dependency is set, so the result belongs in an empty plan.
// build appends it before it links the first target step.
PlanStep source_step(const std::string& skill, const contracts::TaskIntent& intent, const std::string& risk_note) {
  PlanStep step;
  step.id = "step_1";
  step.action = "Execute skill `" + skill + "` to advance the objective.";
  step.skill = skill;
  step.tool = skill;
  step.expected_output = "Validated output for " + std::string(to_string(intent.primary_intent)) + ".";
  step.validation = "Check schema, completeness, and alignment with the user objective.";
  step.risk_note = risk_note;
  step.retry_limit = 2;
  step.stop_on_failure = true;
  step.rollback_on_failure = false;
  return step;
}

}  // namespace

ExecutionPlan PlanningEngine::build(const contracts::TaskIntent& intent, const contracts::RoutingDecision& routing,
                                    const safety::SafetyDecision& safety, std::optional<std::string_view> request,
                                    int max_steps) const {
  const std::string_view source = request && !request->empty() ? *request : std::string_view(intent.raw_request);
  // Zero and negative values become 0 before the cast; casting -1 directly would give a huge
  // unsigned limit.
  const std::size_t limit = max_steps > 0 ? static_cast<std::size_t>(max_steps) : 0;
  const std::string risk_note = safety.use_dry_run ? std::string(kDryRunRiskNote) : std::string();

  ExecutionPlan plan;
  plan.objective = intent.objective;
  plan.task_type = intent.task_type;
  plan.risk_level = safety.risk_level;
  plan.fallbacks = routing.fallback_skills;
  plan.completion_criteria.assign(std::begin(COMPLETION_CRITERIA), std::end(COMPLETION_CRITERIA));

  // Must run before the step is appended, while the last element is still its predecessor. With
  // two steps in the plan, the next becomes step_3 and depends on step_2.
  auto link = [&](PlanStep& step) {
    step.id = "step_" + std::to_string(plan.steps.size() + 1);
    if (!plan.steps.empty()) step.depends_on = {plan.steps.back().id};
  };

  const RequestTargets targets = RequestTargets::extract(source);
  std::vector<StepSpec> specs = target_specs(targets);
  if (!specs.empty()) {
    // Cutting after the sort drops the steps that come last. It also precedes the content check,
    // so a publish step that was cut off does not call for a content step.
    if (specs.size() > limit) specs.resize(limit);
    // A publish step with nothing to publish would fail; when the router chose
    // a skill that produces content, that skill runs first and the publish
    // steps depend on it. One source step suffices: publishers take the
    // earliest grounded result, so a second source would never be read.
    std::optional<std::string> source_id;
    // The size test keeps a place for the extra step: with a limit of 5, four specs leave room and
    // five do not. The check has to precede the loop, which moves input_spec out of the specs.
    if (const auto source_skill = content_source_skill(specs, routing, targets); source_skill && specs.size() < limit) {
      plan.steps.push_back(source_step(*source_skill, intent, risk_note));
      source_id = plan.steps.back().id;
    }
    for (auto& spec : specs) {
      PlanStep step;
      link(step);
      // link already ties the first step after the source to it, hence the search for a duplicate.
      // With source step_1 and file step_2, publish step_3 gets step_1 and step_2; a publish
      // step_2 keeps its single step_1.
      if (source_id && is_publish_skill(spec.skill) &&
          std::find(step.depends_on.begin(), step.depends_on.end(), *source_id) == step.depends_on.end()) {
        step.depends_on.insert(step.depends_on.begin(), *source_id);
      }
      step.action = "Dispatch `" + spec.skill + "` for sub-task " + std::to_string(plan.steps.size() + 1) + ".";
      step.skill = spec.skill;
      step.tool = spec.skill;
      step.input_spec = std::move(spec.input_spec);
      step.expected_output = spec.expected_output;
      step.validation = spec.validation;
      step.risk_note = risk_note;
      step.retry_limit = 2;
      step.stop_on_failure = spec.stop_on_failure;
      step.rollback_on_failure = spec.rollback_on_failure;
      plan.steps.push_back(std::move(step));
    }
    return plan;
  }

  if (!routing.selected_skills.empty()) {
    const std::string expected = "Validated output for " + std::string(to_string(intent.primary_intent)) + ".";
    for (std::size_t i = 0; i < routing.selected_skills.size() && i < limit; ++i) {
      const std::string& name = routing.selected_skills[i];
      PlanStep step;
      link(step);
      step.action = "Execute skill `" + name + "` to advance the objective.";
      step.skill = name;
      step.tool = name;
      step.expected_output = expected;
      step.validation = "Check schema, completeness, and alignment with the user objective.";
      step.risk_note = risk_note;
      // Fallbacks pair with selected skills by index, and a skill past the end of the fallback
      // list gets none. Steps built from targets carry no fallback of their own.
      if (i < routing.fallback_skills.size()) step.fallback_skill = routing.fallback_skills[i];
      step.retry_limit = 2;
      step.stop_on_failure = true;
      step.rollback_on_failure = name == "file-editor";
      plan.steps.push_back(std::move(step));
    }
    return plan;
  }

  if (limit == 0) return plan;
  // This step names no skill or tool, gets no risk note even in dry-run mode, and has a retry
  // limit of one instead of two.
  PlanStep step;
  step.id = "step_1";
  step.action = "Use reasoning-only path to answer without external skill execution.";
  step.expected_output = "Direct, validated answer with explicit limitations.";
  step.validation = "Ensure the answer addresses the objective and contains no fabricated execution claims.";
  step.retry_limit = 1;
  step.stop_on_failure = true;
  step.rollback_on_failure = false;
  plan.steps.push_back(std::move(step));
  return plan;
}

}  // namespace kelvane::brain
