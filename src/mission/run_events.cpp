/*
 * Turns a run's progress into journal records that keep step with its saves. Two counters, one
 * raised by save_started and one by after_save, tell whether a save is in flight; a start asked
 * for meanwhile is queued with the count it must wait for. after_save then writes the plan, the
 * new outcomes, the queued starts and the end, in that order and under one lock. Records reach the
 * journal through write_locked, so a failed append is counted there and goes no further.
 */
#include "mission/run_events.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

namespace kelvane::mission {

using contracts::CompletionState;
using contracts::ExecutionPlan;
using contracts::StepExecutionResult;

// A kind added to the header's constants has to be added here too, or it is not recognised as a
// run event.
bool is_run_event(std::string_view kind) {
  return kind == kEventPlan || kind == kEventStepStarted || kind == kEventStepFinished || kind == kEventApproval ||
         kind == kEventEnd;
}

namespace {

// The end of `line` within `limit` bytes, starting at a character boundary.
std::string tail_of_line(const std::string& line, std::size_t limit) {
  if (line.size() <= limit) return line;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves past them and the
  // result may be shorter than `limit`. With limit 3, the bytes 'a' C3 A9 'b' 'c' are first cut at
  // A9, which is skipped, leaving "bc".
  std::size_t from = line.size() - limit;
  while (from < line.size() && (static_cast<unsigned char>(line[from]) & 0xC0) == 0x80) ++from;
  return line.substr(from);
}

// The text a person reads of `output`.
std::string output_text(const Json& output) {
  if (output.is_null()) return {};
  if (output.is_string()) return output.get<std::string>();
  if (output.is_object()) {
    const auto text = [&](const char* key) {
      const auto it = output.find(key);
      return it != output.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Either key marks a command's output, and this wins over a summary. A stream that is missing
    // or not a string counts as empty, so two empty streams give an empty text, not the JSON.
    if (output.contains("stdout") || output.contains("stderr")) {
      std::string out = text("stdout");
      const std::string err = text("stderr");
      if (!out.empty() && !err.empty() && out.back() != '\n') out += '\n';
      return out + err;
    }
    // A skill's own summary says what a person needs; the whole map does not.
    if (const std::string summary = text("summary"); !summary.empty()) return summary;
  }
  return json::dump_compact(output);
}

}  // namespace

std::vector<std::string> output_tail(const Json& output) {
  const std::string text = output_text(output);
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  // Lines are taken from the end until the budget is spent.
  while (end > 0 && lines.size() < kTailLines && bytes < kTailBytes) {
    // `end` is one past the line's last character. For "a\n\nb" the passes give "b", "" and "a",
    // which the final reverse puts in reading order.
    const std::size_t newline = text.rfind('\n', end - 1);
    const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The loop condition keeps `bytes` below kTailBytes, so this subtraction cannot wrap around.
    line = tail_of_line(line, kTailBytes - bytes);
    // The extra one stands for the line break. An ASCII line of 5000 bytes keeps its last 4096 and
    // brings the count to 4097, which ends the loop.
    bytes += line.size() + 1;
    lines.push_back(std::move(line));
    // This was the first line of the text; going on would set `end` to npos.
    if (newline == std::string::npos) break;
    end = newline;
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

std::string_view step_state(const StepExecutionResult& result) {
  switch (result.status) {
    case CompletionState::FINISHED:
    case CompletionState::PARTIALLY_FINISHED:
      return "done";
    case CompletionState::NEEDS_HUMAN_CONFIRMATION:
      return "waiting";
    case CompletionState::FAILED:
    case CompletionState::NEEDS_RETRY:
      break;
  }
  return "failed";
}

// enabled_ is declared before journal_ and so is initialised first, while the path has not yet
// been moved away.
RunEvents::RunEvents(std::filesystem::path journal_path)
    : enabled_(!journal_path.empty()), journal_(std::move(journal_path)) {}

void RunEvents::save_started() {
  MutexLock lock(mutex_);
  ++saves_handed_;
}

void RunEvents::step_started(const std::string& step_id, std::size_t attempt) {
  Json data = Json::object();
  data["attempt"] = attempt;
  MutexLock lock(mutex_);
  if (saves_ended_ < saves_handed_) {
    // With three saves handed over and two ended, the record gets number 3 and is written by the
    // after_save call that raises saves_ended_ to 3.
    waiting_.push_back({saves_handed_, std::string(kEventStepStarted), step_id, std::move(data)});
    return;
  }
  write_locked(kEventStepStarted, step_id, data);
}

void RunEvents::after_save(bool written, const ExecutionPlan& plan, const std::string& status,
                           const std::vector<StepExecutionResult>& results, const Json& pending_approvals,
                           bool cancelled) {
  MutexLock lock(mutex_);
  // A failed save counts as ended too; otherwise the starts behind it would wait for good.
  ++saves_ended_;
  if (written && !ended_) {
    // Taken before plan_written_ changes: results already present at the first written save are
    // the ones marked as earlier, and they raise no approval record.
    const bool earlier = !plan_written_;
    if (!plan_written_) {
      Json steps = Json::array();
      for (const auto& step : plan.steps) {
        steps.push_back(
            Json{{"id", step.id}, {"action", step.action}, {"skill", step.skill ? Json(*step.skill) : Json(nullptr)}});
      }
      write_locked(kEventPlan, "", Json{{"objective", plan.objective}, {"steps", std::move(steps)}});
      plan_written_ = true;
    }
    // The index carries over between calls, so `results` may only grow at its end. With 2 shown
    // and 3 given, one record is written.
    for (; results_shown_ < results.size(); ++results_shown_) {
      const StepExecutionResult& result = results[results_shown_];
      Json tail = Json::array();
      for (std::string& line : output_tail(result.output)) tail.push_back(std::move(line));
      Json data = Json::object();
      data["state"] = step_state(result);
      data["status"] = std::string(to_string(result.status));
      data["attempts"] = result.attempts;
      data["error"] = result.error;
      data["output_tail"] = std::move(tail);
      if (earlier) data["earlier"] = true;
      write_locked(kEventStepFinished, result.step_id, data);
      if (result.status == CompletionState::NEEDS_HUMAN_CONFIRMATION && !earlier) {
        Json approval = Json::object();
        approval["approval_id"] = nullptr;
        if (pending_approvals.is_object()) {
          if (const auto it = pending_approvals.find(result.step_id);
              it != pending_approvals.end() && it->is_object()) {
            approval["approval_id"] = it->value("approval_id", Json(nullptr));
          }
        }
        approval["notes"] = result.validation_notes;
        write_locked(kEventApproval, result.step_id, approval);
      }
    }
  }
  // Records asked for after this save was handed over follow its own.
  std::size_t flushed = 0;
  // Numbers in waiting_ never decrease, since saves_handed_ only rises, so the loop can stop at
  // the first record that must wait longer.
  for (; flushed < waiting_.size() && waiting_[flushed].after_save <= saves_ended_; ++flushed) {
    write_locked(waiting_[flushed].kind, waiting_[flushed].step, waiting_[flushed].data);
  }
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(flushed));
  if (written && !ended_ && status != "running" && status != "resuming") {
    // A step counts as skipped when it has no result at all: for plan a, b, c with results for a
    // and b, the list is [c].
    std::set<std::string> ran;
    for (const auto& result : results) ran.insert(result.step_id);
    Json skipped = Json::array();
    for (const auto& step : plan.steps) {
      if (!ran.contains(step.id)) skipped.push_back(step.id);
    }
    write_locked(kEventEnd, "", Json{{"status", status}, {"cancelled", cancelled}, {"skipped", std::move(skipped)}});
    ended_ = true;
  }
}

std::size_t RunEvents::dropped() const {
  MutexLock lock(mutex_);
  return dropped_;
}

void RunEvents::write_locked(std::string_view kind, const std::string& step, const Json& data) {
  if (!enabled_) return;
  try {
    journal_.append(kind, step, data, JournalSync::kLater);
  } catch (const std::exception&) {
    // Followers miss this record; the mission and its saves go on.
    ++dropped_;
  }
}

}  // namespace kelvane::mission
