#include "skills/catalog/browser-executor/executor.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/errors.h"
#include "common/regex.h"
#include "common/text.h"
#include "contracts/skill_output_keys.h"
#include "safety/injection_firewall.h"
#include "skills/skill_execution_context.h"
#include "tools/chromium_browser.h"
#include "tools/path_text.h"

namespace kelvane::skills::catalog {
namespace {

constexpr const char* kNoTarget = "browser-executor requires a URL or local HTML file target.";

// Matched as substrings of the lower-cased request, so entries must be lower case, and "visit"
// also matches "visiting".
constexpr std::string_view kSnapshotWords[] = {
    "snapshot", "semantic", "inspect the page", "page state", "browser state", "browse", "visit"};
// Searched in the request as written, without lower-casing, because Arabic script has no letter
// case.
constexpr std::string_view kArabicSnapshotWords[] = {"افتح", "صفحة", "موقع"};

// Reads a member without throwing: a payload that is not an object, a missing key and null all
// give an empty string. Other non-string values come back as compact JSON, so the number 42 gives
// "42".
std::string member_string(const Json& payload, const char* key) {
  if (!payload.is_object()) return "";
  const auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : json::dump_compact(*it);
}

// Only a match at the very start counts. A local path that merely contains an address further on
// must still be tried as a file.
bool begins_with_address(std::string_view target) {
  static const Regex address("browser address start", std::string("^") + tools::URL_PATTERN, Regex::kCaseless);
  return address.contains(target);
}

// A host without a scheme: a loopback address (with or without a port), or
// a host name with a dot or a port, then an optional path. A bare file name
// ("page.html") is not one.
bool looks_like_web_address(std::string_view target) {
  static const Regex host("web address without scheme",
                          R"(^(?:(?:localhost|127(?:\.\d{1,3}){3}|\[::1\])(?::\d{1,5})?)"
                          R"(|[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:(?:\.[A-Za-z0-9-]+)+(?::\d{1,5})?|:\d{1,5}))"
                          R"()(?:[/?#]\S*)?$)",
                          Regex::kCaseless);
  static const Regex file_name("bare page file name", R"(^[^/?#]*\.html?$)", Regex::kCaseless);
  return host.contains(target) && !file_name.contains(target);
}

// The path a target names, relative ones taken from the workspace root.
std::filesystem::path local_path(std::string_view target, const contracts::OperatorSettings& settings) {
  std::filesystem::path path = tools::path_from_text(target);
  if (path.is_relative()) path = settings.workspace_root / path;
  return path;
}

// The error_code overload keeps an unreadable or malformed path from throwing; such a path counts
// as not existing.
bool exists_on_disk(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The first run of path characters that ends in .html/.htm and exists.
std::string first_local_html(std::string_view request, const contracts::OperatorSettings& settings) {
  // A run ends at a space, quote or comma, so a path containing spaces is not found whole. The
  // colon is allowed so that a drive prefix such as C: stays attached to its path.
  static const Regex runs("local html file", R"([\w./\\:-]+)");
  for (const RegexMatch& match : runs.find_all(request)) {
    std::string_view candidate = match.str();
    while (!candidate.empty() && candidate.front() == ':') candidate.remove_prefix(1);
    while (!candidate.empty() && candidate.back() == ':') candidate.remove_suffix(1);
    // Lower-cased for the suffix test alone, so "Index.HTML" qualifies, while the path looked up
    // on disk keeps its own case.
    const std::string lowered = text::to_lower(candidate);
    if (!text::ends_with(lowered, ".html") && !text::ends_with(lowered, ".htm")) continue;
    const std::filesystem::path path = local_path(candidate, settings);
    // A candidate that does not exist is passed over, not reported, and the search goes on to the
    // next run.
    if (exists_on_disk(path)) return tools::build_file_url(path);
  }
  return "";
}

Json action(const char* type) { return Json::object({{"type", type}}); }

// Every match of the double-quoted, then the back-quoted form of one
// instruction, in text order within each form.
void add_instructions(Json& actions, std::string_view request, const char* type, const Regex& quoted,
                      const Regex& backquoted, bool with_value) {
  for (const Regex* pattern : {&quoted, &backquoted}) {
    for (const RegexMatch& match : pattern->find_all(request)) {
      Json item = action(type);
      item["target"] = Json::object({{"text", std::string(text::trim(match.str("target")))}});
      if (with_value) item["value"] = std::string(text::trim(match.str("value")));
      actions.push_back(std::move(item));
    }
  }
}

// Decides whether the list ends in a snapshot. Without an extract step the run would collect
// nothing explicitly, so the answer is yes. With one, a snapshot word is needed: extract "Price"
// alone gives no, while browse the shop and extract "Price" gives yes.
bool wants_final_snapshot(std::string_view request, bool has_extract) {
  if (!has_extract) return true;
  const std::string lowered = text::to_lower(request);
  for (const std::string_view word : kSnapshotWords) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  for (const std::string_view word : kArabicSnapshotWords) {
    if (request.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string browser_start_target(const Json& payload, const contracts::OperatorSettings& settings) {
  static const Regex address("browser address", tools::URL_PATTERN, Regex::kCaseless);
  const std::string request = member_string(payload, "request");
  std::string target(text::trim(member_string(payload, "start_url")));
  if (target.empty()) {
    if (const auto match = address.search(request)) target = std::string(match->str());
  }
  if (target.empty()) target = first_local_html(request, settings);
  target = std::string(text::trim(target));
  if (target.empty()) throw InvalidArgument(kNoTarget);
  if (!begins_with_address(target)) {
    const std::filesystem::path path = local_path(target, settings);
    if (exists_on_disk(path)) return tools::build_file_url(path);
    if (looks_like_web_address(target)) return "http://" + target;
    throw InvalidArgument("Not a web address: " + target + ".");
  }
  return target;
}

Json browser_actions_from_payload(const Json& payload, const contracts::OperatorSettings& settings) {
  if (payload.is_object()) {
    // A ready list wins outright: the request is not parsed, no start target is needed and nothing
    // is thrown for lack of one. An empty list or a value that is not an array falls through to
    // the text parsing below.
    if (const auto it = payload.find("browser_actions"); it != payload.end() && it->is_array() && !it->empty()) {
      return *it;  // a copy of every entry
    }
  }
  // Dot-all lets a quoted value run over several lines, and the lazy groups stop at the first mark
  // that completes the instruction, so two instructions in one sentence stay separate.
  static const unsigned kFlags = Regex::kCaseless | Regex::kDotAll;
  static const Regex fill_quoted("fill instruction", R"re(fill\s+"(?P<target>.+?)"\s+with\s+"(?P<value>.+?)")re",
                                 kFlags);
  static const Regex fill_backquoted("fill instruction `", R"re(fill\s+`(?P<target>.+?)`\s+with\s+`(?P<value>.+?)`)re",
                                     kFlags);
  static const Regex click_quoted("click instruction", R"re(click\s+"(?P<target>.+?)")re", kFlags);
  static const Regex click_backquoted("click instruction `", R"re(click\s+`(?P<target>.+?)`)re", kFlags);
  static const Regex extract_quoted("extract instruction", R"re(extract\s+"(?P<target>.+?)")re", kFlags);
  static const Regex extract_backquoted("extract instruction `", R"re(extract\s+`(?P<target>.+?)`)re", kFlags);

  const std::string request = member_string(payload, "request");
  Json actions = Json::array();
  Json navigate = action("navigate");
  navigate["url"] = browser_start_target(payload, settings);
  actions.push_back(std::move(navigate));
  add_instructions(actions, request, "fill", fill_quoted, fill_backquoted, true);
  add_instructions(actions, request, "click", click_quoted, click_backquoted, false);
  // Comparing sizes shows whether any extract was added. After navigate and one click the size is
  // 2, and one extract makes it 3, which counts as having an extract.
  const std::size_t before_extract = actions.size();
  add_instructions(actions, request, "extract", extract_quoted, extract_backquoted, false);
  if (wants_final_snapshot(request, actions.size() > before_extract)) actions.push_back(action("snapshot"));
  return actions;
}

Json BrowserExecutorSkill::execute(const Json& payload, const SkillExecutionContext& context) const {
  const Json actions = browser_actions_from_payload(payload, context.settings);

  if (context.dry_run) {
    const std::string first_url = actions.front().is_object() ? member_string(actions.front(), "url") : std::string();
    Json state = Json::object();
    for (const char* list : {"headings", "buttons", "inputs", "links", "text"}) state[list] = Json::array();
    Json out = Json::object();
    out["status"] = "dry_run";
    out["summary"] = "Previewed browser mission with " + std::to_string(actions.size()) + " action(s).";
    out["current_url"] = first_url.empty() ? "about:blank" : first_url;
    out["title"] = "";
    out["action_results"] = actions;
    out["page_state"] = std::move(state);
    out[contracts::output_key::kSnapshotText] = "Dry-run only. No browser session was launched.";
    out["session_isolated"] = true;
    out["evidence"] = Json::array({"planned_actions:" + std::to_string(actions.size())});
    return out;
  }

  tools::ChromiumSemanticBrowser browser(context.settings);
  Json result = browser.run_actions(actions);
  if (const safety::PromptInjectionFirewall* firewall = context.sanitizer) {
    // Page content is untrusted: everything the page wrote is filtered
    // before a later step or a model reads it.
    result[contracts::output_key::kSnapshotText] =
        firewall->sanitize_text(member_string(result, contracts::output_key::kSnapshotText), "browser.snapshot");
    result["page_state"] = firewall->sanitize_value(result["page_state"], "browser.page_state");
    result["action_results"] = firewall->sanitize_value(result["action_results"], "browser.actions");
    // The trace repeats what the actions extracted, and later steps read it.
    result["action_trace"] = firewall->sanitize_text(member_string(result, "action_trace"), "browser.action_trace");
    result["title"] = firewall->sanitize_text(member_string(result, "title"), "browser.title");
    result["evidence"] = firewall->sanitize_value(result["evidence"], "browser.evidence");
  }
  return result;
}

std::shared_ptr<const skills::SkillExecutor> make_browser_executor_executor() {
  return std::make_shared<const BrowserExecutorSkill>();
}

}  // namespace kelvane::skills::catalog
