// The browser-executor skill: turns a step payload (or the request text)
// into a list of page actions and runs them in a fresh, isolated Chromium,
// or lists them in a dry run.
#pragma once

#include <memory>
#include <string>

#include "common/json.h"
#include "contracts/operator_settings.h"
#include "contracts/skill_records.h"
#include "skills/skill_executor.h"

namespace kelvane::skills::catalog {

// The start target of a payload: `start_url`, else the first address in
// `request`, else the first existing local HTML file it names (as a file
// URL); a target that is not an address but names an existing path becomes
// its file URL. Relative paths are taken from the workspace root. Throws
// InvalidArgument "browser-executor requires a URL or local HTML file
// target." when there is none.
std::string browser_start_target(const Json& payload, const contracts::OperatorSettings& settings);

// The action list of a payload: copies of a non-empty `browser_actions`
// list; else navigate to the start target, then every fill, every click and
// every extract instruction of the request (each kind in text order, the
// double-quoted form before the back-quoted one), then a final snapshot
// when the request asks to look at the page or has no extract. Throws as
// browser_start_target does.
Json browser_actions_from_payload(const Json& payload, const contracts::OperatorSettings& settings);

// Stateless; safe to call from several threads at once (each call runs its
// own browser).
class BrowserExecutorSkill final : public skills::SkillExecutor {
 public:
  // Dry run: the planned actions with status "dry_run"; no browser starts.
  // Otherwise runs them and returns the browser's run result, its page
  // text, titles and values passed through the context's firewall when it
  // has one. Browser errors pass through unchanged.
  Json execute(const Json& payload, const SkillExecutionContext& context) const override;
};

std::shared_ptr<const skills::SkillExecutor> make_browser_executor_executor();

}  // namespace kelvane::skills::catalog
