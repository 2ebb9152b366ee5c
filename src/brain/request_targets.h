// Request target extraction: the concrete targets the planner finds in the
// request text itself (a shell command, file paths, the file to write, the
// pages to browse, a URL to publish to, a GitHub or WordPress destination,
// the content and the edit mode), from fixed term lists and text shapes,
// without asking a model. Pure functions of text; safe from any thread.
// Positions and lengths count code points. Text that is not valid UTF-8 is
// read with undecodable bytes replaced.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace kelvane::brain {

inline constexpr std::string_view FILE_HINTS[] = {".py",  ".ts",   ".tsx",  ".js",  ".jsx", ".json", ".md",
                                                  ".txt", ".toml", ".yaml", ".yml", ".sql", ".html", ".htm"};
inline constexpr std::string_view SAVE_TERMS[] = {"save",    "write",   "create", "update", "edit", "append",
                                                  "prepend", "replace", "patch",  "export", "اكتب", "احفظ",
                                                  "أنشئ",    "حدث",     "حرر",    "بدل",    "أضف"};
inline constexpr std::string_view SHELL_TERMS[] = {"run",  "execute", "command", "shell", "terminal", "compile",
                                                   "test", "نفذ",     "شغل",     "أمر",   "ترمنال"};
inline constexpr std::string_view BROWSER_TERMS[] = {
    "browse", "visit", "website", "web",  "page", "browser", "navigate", "click", "fill",  "extract",
    "site",   "open",  "افتح",    "تصفح", "موقع", "صفحة",    "اضغط",     "املأ",  "استخرج"};
inline constexpr std::string_view PUBLISH_TERMS[] = {"publish", "post",      "upload", "webhook", "send", "submit",
                                                     "deploy",  "push live", "انشر",   "ارسل",    "ارفع", "نشر"};
inline constexpr std::string_view GITHUB_TERMS[] = {"github", "repository", "repo", "commit", "push"};
inline constexpr std::string_view WORDPRESS_TERMS[] = {"wordpress", "hostinger",    "wp-json",
                                                       "blog post", "landing page", "wp admin"};
// Words that ask to change an existing WordPress post or page (whole words).
inline constexpr std::string_view UPDATE_TERMS[] = {"update", "edit", "حدث", "حدّث", "عدل", "عدّل", "حرر"};
inline constexpr std::string_view SHELL_LANGS[] = {"sh", "cmd", "ps1", "bash", "pwsh", "shell", "powershell"};
inline constexpr std::string_view SHELL_HINT_EXECUTABLES[] = {"py",   "rg",   "sh",   "uv",     "cmd",    "git",
                                                              "npm",  "bash", "curl", "make",   "node",   "pnpm",
                                                              "pwsh", "wget", "yarn", "pytest", "python", "powershell"};

// GitHub's web host, as recognised in repository URLs.
inline constexpr std::string_view kGitHubWebHost = "github.com";

// The position used for a text that does not occur.
inline constexpr std::size_t kAbsentPosition = 999;

// Text keys and values in insertion order.
using TargetMap = std::vector<std::pair<std::string, std::string>>;

// Every target of one request; empty text, list or map where it is absent.
struct RequestTargets {
  std::string shell_command;                 // from a shell code block, span or "run …"
  std::string scanning_text;                 // the request without its shell segments
  std::vector<std::string> paths;            // file-like paths of the scanning text
  std::string publish_url;                   // first URL when a publish term is present
  TargetMap github_target;                   // target_repo, branch, repo_path (a blob/tree path ends at white space)
  TargetMap wordpress_target;                // site_url, resource_type, status, slug, title, resource_id
                                             // (an id only with an update word: "update post 4", "edit page #7")
  std::string external_publish_url;          // publish_url when neither GitHub nor WordPress is targeted
  std::vector<std::string> browser_targets;  // URLs (when no publish URL) and local HTML pages
  std::string file_target;                   // the file to write
  std::string content;                       // content to write or publish, from the full request
  std::string edit_mode;                     // "append", "prepend", "replace", "create" or "write"

  // Every target of `request` in the planner's order: shell command and
  // shell-segment removal on the full request, paths … file target on the
  // scanning text, content and edit mode on the full request. Never throws.
  static RequestTargets extract(std::string_view request);

  // The fields as a JSON object in declaration order (maps as objects).
  Json to_json() const;
};

// Whether the first line of `text` starts with a known executable or with
// "./" or ".\" (a first word written in quotes is not a command).
bool looks_like_shell_command(std::string_view text);

// Smallest code point index in `lowered` of a whole-word occurrence (word
// characters on neither side) of any of `terms`, or kAbsentPosition.
std::size_t first_whole_word_position(std::string_view lowered, const std::string_view* terms, std::size_t count);

template <std::size_t N>
std::size_t first_whole_word_position(std::string_view lowered, const std::string_view (&terms)[N]) {
  return first_whole_word_position(lowered, terms, N);
}

}  // namespace kelvane::brain
