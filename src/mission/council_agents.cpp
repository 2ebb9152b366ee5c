/*
 * Annotates, scores and grades step results with text matching and fixed numbers. For a browser
 * step on a research request, enrich_output builds a summary through summarise and writes its
 * confidence and verification into a copy of the output. review_step reads those same two members,
 * so enrichment has to come first for its checks to see these scores. It starts from the
 * validation status and can only lower a finished verdict, and review_mission reduces the step
 * statuses to one verdict for the whole mission. No function here changes its inputs.
 */
#include "mission/council_agents.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/text.h"
#include "contracts/skill_output_keys.h"

namespace kelvane::mission {
namespace {

using contracts::AgentReview;
using contracts::CompletionState;
using contracts::PlanStep;

// A step without a skill matches no name.
bool step_skill_is(const PlanStep& step, std::string_view name) { return step.skill && *step.skill == name; }

// Keeps both decimals, so 0.8 reads "0.80" in the summary, the evidence and the notes alike.
std::string fixed2(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

// A value as text: texts as themselves, null as nothing, the rest as JSON.
std::string as_text(const Json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : json::dump_compact(v);
}

std::string member_text(const Json& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? "" : as_text(*it);
}

// Missing, null or empty text.
bool empty_member(const Json& map, std::string_view key) {
  // Zero and false count as present; only empty texts, lists and mappings are treated like a
  // missing member.
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return true;
  if (it->is_string()) return it->get_ref<const std::string&>().empty();
  return (it->is_array() || it->is_object()) && it->empty();
}

// The first of name, value, description, label that is not blank.
std::string entry_text(const Json& item) {
  // The order is a preference: an item with a blank name and the value "Docs" yields "Docs".
  for (std::string_view key : {"name", "value", "description", "label"}) {
    const std::string value(text::trim(member_text(item, key)));
    if (!value.empty()) return value;
  }
  return "";
}

std::vector<std::string> entry_texts(const Json& page_state, std::string_view list_key) {
  std::vector<std::string> out;
  auto it = page_state.find(list_key);
  if (it == page_state.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (!item.is_object()) continue;
    std::string value = entry_text(item);
    if (!value.empty()) out.push_back(std::move(value));
  }
  return out;
}

std::string join_first(const std::vector<std::string>& items, std::size_t count, std::string_view separator) {
  std::string out;
  // A count beyond the size is fine and joins everything; summarise uses that to join its finished
  // lines.
  for (std::size_t i = 0; i < items.size() && i < count; ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// What summarise derives from one browser output. The confidence is already rounded to hundredths,
// and `overlap` holds every shared term in sorted order, while the markdown shows at most 8 of
// them and the verification at most 10.
struct BrowserSummary {
  std::string markdown;
  double confidence = 0.0;
  Json verification;
  std::vector<std::string> overlap;
};

BrowserSummary summarise(std::string_view request, const Json& output) {
  const Json empty = Json::object();
  // A named object, so that the page_state reference below has something to bind to for the whole
  // function when the output has no usable page state.
  auto ps = output.find("page_state");
  const Json& page_state = (ps != output.end() && ps->is_object()) ? *ps : empty;
  const std::vector<std::string> headings = entry_texts(page_state, "headings");
  const std::vector<std::string> links = entry_texts(page_state, "links");
  const std::vector<std::string> texts = entry_texts(page_state, "text");

  std::string page_words;
  for (const auto* group : {&headings, &texts, &links}) {
    for (const auto& entry : *group) {
      // The space keeps the last word of one entry from fusing with the first of the next. The
      // order of the groups has no effect, since the words end up in a set.
      if (!page_words.empty()) page_words += ' ';
      page_words += entry;
    }
  }
  const std::set<std::string> request_terms = term_set(request);
  const std::set<std::string> page_terms = term_set(page_words);
  BrowserSummary summary;
  // Needs both ranges sorted, which std::set guarantees. The result is therefore alphabetical, and
  // the cuts further down keep the alphabetically first terms, not the most relevant ones.
  std::set_intersection(request_terms.begin(), request_terms.end(), page_terms.begin(), page_terms.end(),
                        std::back_inserter(summary.overlap));

  std::size_t semantic_nodes = 0;
  // Counts the items of every list in the page state, so buttons and inputs add to the score
  // although their words are not compared with the request.
  for (const auto& member : page_state) {
    if (member.is_array()) semantic_nodes += member.size();
  }
  const std::string url = member_text(output, "current_url");
  const bool has_snapshot = !text::trim(member_text(output, contracts::output_key::kSnapshotText)).empty();

  // An address (0.15), five nodes (0.2), three shared terms (0.12) and a snapshot (0.1) give 0.92.
  // The term bonus reaches its cap at five terms; with everything else present the sum would be
  // 1.0 and is cut to 0.95. The base alone keeps the score above the lower bound.
  double confidence = 0.35;
  if (!url.empty()) confidence += 0.15;
  if (semantic_nodes >= 4) {
    confidence += 0.2;
  } else if (semantic_nodes >= 1) {
    confidence += 0.1;
  }
  if (!summary.overlap.empty()) confidence += std::min(0.2, 0.04 * static_cast<double>(summary.overlap.size()));
  if (has_snapshot) confidence += 0.1;
  confidence = std::clamp(confidence, 0.15, 0.95);
  // Every step above is a whole hundredth; rounding removes the binary noise
  // of the sum (0.35 + 0.15 + 0.2 + 0.1 reads 0.8, not 0.7999...).
  summary.confidence = std::round(confidence * 100.0) / 100.0;
  // Independent of the score and the overlap: an address plus a single node is enough, which
  // scores only 0.6 when nothing else is found.
  const bool verified = !url.empty() && semantic_nodes > 0;

  std::vector<std::string> lines = {
      "# Browser Research Summary",
      "- Source URL: " + (url.empty() ? std::string("unknown") : url),
      "- Confidence: " + fixed2(summary.confidence),
      std::string("- Verified: ") + (verified ? "yes" : "no"),
  };
  if (!headings.empty()) lines.push_back("- Headings: " + join_first(headings, 4, ", "));
  if (!texts.empty()) lines.push_back("- Key text: " + join_first(texts, 4, ", "));
  if (!links.empty()) lines.push_back("- Links: " + join_first(links, 4, ", "));
  if (!summary.overlap.empty()) lines.push_back("- Request overlap: " + join_first(summary.overlap, 8, ", "));
  summary.markdown = join_first(lines, lines.size(), "\n");

  Json overlap_terms = Json::array();
  for (std::size_t i = 0; i < summary.overlap.size() && i < 10; ++i) overlap_terms.push_back(summary.overlap[i]);
  summary.verification = Json::object();
  summary.verification["verified"] = verified;
  summary.verification["source_url"] = url;
  summary.verification["semantic_nodes"] = semantic_nodes;
  summary.verification["request_overlap_terms"] = std::move(overlap_terms);
  return summary;
}

// Only an explicit boolean false counts. A missing member or another type does not, so an output
// that never reports "changed" is not taken for an unchanged file.
bool is_false_member(const Json& map, std::string_view key) {
  auto it = map.find(key);
  return it != map.end() && it->is_boolean() && !it->get<bool>();
}

bool any_status(const std::vector<contracts::StepExecutionResult>& results, CompletionState status) {
  return std::any_of(results.begin(), results.end(), [&](const auto& r) { return r.status == status; });
}

}  // namespace

bool is_research_request(std::string_view request) {
  // Plain substring search, so a term also matches inside a longer word. Since the request is
  // lower-cased first, entries of RESEARCH_TERMS must be lower case to match.
  const std::string lowered = text::to_lower(request);
  return std::any_of(RESEARCH_TERMS.begin(), RESEARCH_TERMS.end(),
                     [&](std::string_view term) { return lowered.find(term) != std::string::npos; });
}

std::set<std::string> term_set(std::string_view input) {
  const std::string lowered = text::to_lower(input);
  std::set<std::string> terms;
  auto term_char = [](unsigned char c) {
    // Tests ASCII only. The bytes of other UTF-8 characters act as separators, so "café"
    // contributes "caf".
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  std::size_t i = 0;
  while (i < lowered.size()) {
    if (!term_char(static_cast<unsigned char>(lowered[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < lowered.size() && term_char(static_cast<unsigned char>(lowered[j]))) ++j;
    // Terms shorter than three characters are dropped, while hyphens and underscores hold a term
    // together: "AI-tools by price" gives "ai-tools" and "price", unless STOPWORDS lists them.
    if (j - i >= 3) {
      std::string term = lowered.substr(i, j - i);
      if (std::find(STOPWORDS.begin(), STOPWORDS.end(), term) == STOPWORDS.end()) terms.insert(std::move(term));
    }
    // j is past i here, because the character at i was a term character, so the loop makes
    // progress.
    i = j;
  }
  return terms;
}

std::vector<std::string> ActionAgent::dispatch_notes(const PlanStep& step) const {
  // The tool is named first, then the skill; "reasoning" stands in when the step has neither.
  const std::string tool = step.tool ? *step.tool : step.skill ? *step.skill : "reasoning";
  return {"Action agent executing `" + tool + "`."};
}

std::vector<std::string> ResearchAgent::prepare_step(std::string_view request, const PlanStep& step,
                                                     const Json& payload) const {
  std::vector<std::string> notes;
  if (step_skill_is(step, "browser-executor") && is_research_request(request)) {
    notes.push_back("Research agent marked this browser step as evidence-first.");
  }
  // A payload that is not a mapping counts as having no content, so the note is added then too.
  if (step_skill_is(step, "file-editor") && !(payload.is_object() && payload.contains("content"))) {
    notes.push_back("Research agent expects file content to be grounded in prior evidence.");
  }
  return notes;
}

std::pair<Json, std::optional<AgentReview>> ResearchAgent::enrich_output(std::string_view request, const PlanStep& step,
                                                                         const Json& output) const {
  // Everything else passes through unchanged and without a review, so callers must expect the
  // second member to be empty.
  if (!step_skill_is(step, "browser-executor") || !output.is_object() || !is_research_request(request)) {
    return {output, std::nullopt};
  }
  const BrowserSummary summary = summarise(request, output);
  Json enriched = output;
  // These assignments replace members of the same name that the skill itself may have returned.
  enriched["research_summary_markdown"] = summary.markdown;
  enriched["confidence"] = summary.confidence;
  enriched["verification"] = summary.verification;

  std::vector<std::string> evidence;
  auto add = [&](std::string line) {
    // A linear search instead of a set, because the lines must stay in their original order.
    if (std::find(evidence.begin(), evidence.end(), line) == evidence.end()) evidence.push_back(std::move(line));
  };
  // The skill's own evidence comes first. A single value that is not a list becomes one line and a
  // null member adds none, but a null inside a list becomes an empty line.
  if (auto it = output.find("evidence"); it != output.end()) {
    if (it->is_array()) {
      for (const auto& line : *it) add(as_text(line));
    } else if (!it->is_null()) {
      add(as_text(*it));
    }
  }
  add("confidence:" + fixed2(summary.confidence));
  if (!summary.overlap.empty()) add("overlap:" + join_first(summary.overlap, 6, ", "));
  enriched["evidence"] = evidence;

  const bool verified = summary.verification["verified"].get<bool>();
  AgentReview review;
  review.agent = "research";
  review.status = verified ? CompletionState::FINISHED : CompletionState::PARTIALLY_FINISHED;
  review.notes = {"Research chain completed: navigate -> snapshot -> summarize -> verify.",
                  "Confidence score: " + fixed2(summary.confidence) + "."};
  review.confidence = summary.confidence;
  return {std::move(enriched), std::move(review)};
}

AgentReview CriticAgent::review_step(std::string_view /*request*/, const PlanStep& step, const Json& output,
                                     CompletionState validation_status) const {
  AgentReview review;
  review.agent = "critic";
  review.status = validation_status;
  // Touches only a finished verdict, so a step that failed, needs a retry or waits for
  // confirmation is never softened to partially finished.
  auto lower = [&] {
    if (review.status == CompletionState::FINISHED) review.status = CompletionState::PARTIALLY_FINISHED;
  };
  if (output.is_object()) {
    if (auto it = output.find("confidence"); it != output.end() && it->is_number()) {
      review.confidence = it->get<double>();
      // The limit itself passes. One node and a snapshot without an address score 0.35 + 0.1 +
      // 0.1, which summarise rounds to 0.55, so this check lets them through and the verification
      // check below lowers the verdict instead. The note appears only when the status really drops
      // here.
      if (*review.confidence < 0.55 && review.status == CompletionState::FINISHED) {
        lower();
        review.notes.push_back("Critic downgraded this result because confidence is too low.");
      }
    }
    if (auto it = output.find("verification"); it != output.end() && it->is_object()) {
      auto flag = it->find("verified");
      // A verification mapping without the flag counts as verified. Unlike the confidence check, a
      // false flag adds its note whatever the status already is.
      const bool verified = flag == it->end() || json::truthy(*flag);
      if (!verified) {
        lower();
        review.notes.push_back("Critic could not fully verify the browser-derived output.");
      }
    }
    if (step_skill_is(step, "file-editor") && is_false_member(output, "changed")) {
      lower();
      review.notes.push_back("Critic detected that the file edit produced no change.");
    }
    if (step_skill_is(step, "shell-executor")) {
      auto code = output.find(contracts::output_key::kExitCode);
      // Read as a number of either kind, so 0 and 0.0 are equal; a missing or textual code is not
      // taken as success. This branch adds a note and leaves the verdict alone.
      const bool zero = code != output.end() && code->is_number() && code->get<double>() == 0.0;
      if (zero && empty_member(output, contracts::output_key::kStdout) &&
          empty_member(output, contracts::output_key::kStderr)) {
        review.notes.push_back("Critic accepted the shell step but flagged minimal observable output.");
      }
    }
  }
  // Used only when no check above had something to say, so every review carries at least one note.
  if (review.notes.empty()) {
    // The note says what the verdict is: only a finished step is accepted.
    switch (review.status) {
      case CompletionState::FINISHED:
        review.notes.push_back("Critic accepted the step output.");
        break;
      case CompletionState::PARTIALLY_FINISHED:
        review.notes.push_back("Critic accepted the step output only in part: validation found it incomplete.");
        break;
      case CompletionState::NEEDS_RETRY:
        review.notes.push_back("Critic held the step output back: validation asks for another attempt.");
        break;
      case CompletionState::NEEDS_HUMAN_CONFIRMATION:
        review.notes.push_back("Critic held the step output back until a person confirms it.");
        break;
      case CompletionState::FAILED:
        review.notes.push_back("Critic rejected the step output: validation failed.");
        break;
    }
  }
  return review;
}

AgentReview CriticAgent::review_mission(const contracts::ExecutionPlan& plan,
                                        const std::vector<contracts::StepExecutionResult>& step_results) const {
  auto make = [](CompletionState status, std::string note, double confidence) {
    AgentReview review;
    review.agent = "critic";
    review.status = status;
    review.notes = {std::move(note)};
    review.confidence = confidence;
    return review;
  };
  // The order of the tests from here on is the precedence of the verdicts. A mission with one
  // failed step and one waiting for approval is reported as waiting, because that test comes
  // first.
  if (step_results.empty()) return make(CompletionState::FAILED, "Mission produced no step results.", 0.0);
  if (any_status(step_results, CompletionState::NEEDS_HUMAN_CONFIRMATION)) {
    return make(CompletionState::NEEDS_HUMAN_CONFIRMATION,
                "Mission is waiting for approval before a step with side effects can run.", 0.3);
  }
  if (any_status(step_results, CompletionState::FAILED)) {
    // One finished and one failed step make the mission partially finished. One partial and one
    // failed step make it failed, since partial work does not count as finished here.
    return make(any_status(step_results, CompletionState::FINISHED) ? CompletionState::PARTIALLY_FINISHED
                                                                    : CompletionState::FAILED,
                "Mission ended with at least one failed step.", 0.45);
  }
  // Tested before the retry case, so a mission with both a partial step and one needing a retry is
  // reported as partial.
  if (any_status(step_results, CompletionState::PARTIALLY_FINISHED)) {
    return make(CompletionState::PARTIALLY_FINISHED, "Mission completed, but one or more steps remain partial.", 0.65);
  }
  if (any_status(step_results, CompletionState::NEEDS_RETRY)) {
    return make(CompletionState::NEEDS_RETRY, "Mission has a step that needs another attempt.", 0.4);
  }
  // Reached only when no result has any of the statuses tested above. Three results for a plan of
  // five steps end here, although every step that ran was fine.
  if (step_results.size() < plan.steps.size()) {
    return make(CompletionState::PARTIALLY_FINISHED, "Mission stopped before every planned step executed.", 0.55);
  }
  return make(CompletionState::FINISHED, "Mission passed the final critic review.", 0.85);
}

// Produces remarks only and leaves the status to the caller, while CriticAgent::review_step may
// lower it for the same unchanged file.
std::vector<std::string> critique_step(const PlanStep& step, const Json& output, CompletionState status) {
  std::vector<std::string> notes;
  if (step_skill_is(step, "browser-executor") && status == CompletionState::FINISHED) {
    // Stays zero when the output has no list of action results, so a finished browser step gets
    // its note in any case.
    std::size_t actions = 0;
    if (output.is_object()) {
      if (auto it = output.find("action_results"); it != output.end() && it->is_array()) actions = it->size();
    }
    notes.push_back("Action trace captured for " + std::to_string(actions) + " browser action(s).");
  }
  if (step_skill_is(step, "file-editor") && output.is_object() && is_false_member(output, "changed")) {
    notes.push_back("File editor reported no textual change.");
  }
  // The exit code is not consulted, so a command that failed silently gets this note as well,
  // whereas review_step flags silence only after exit code zero.
  if (step_skill_is(step, "shell-executor") && output.is_object() &&
      empty_member(output, contracts::output_key::kStdout) && empty_member(output, contracts::output_key::kStderr)) {
    notes.push_back("Shell command produced minimal output.");
  }
  return notes;
}

}  // namespace kelvane::mission
