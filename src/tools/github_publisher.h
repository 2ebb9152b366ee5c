// GitHubPublisher: creates or updates one file in a GitHub repository
// through the REST contents API (one optional read of the file's current
// `sha`, then one write that makes a commit on the branch). Targets and the
// token come from the caller first, then from CredentialResolver.
//
// The token is sent only as the Authorization header; it never appears in
// the result, in an error message or in a log line. Without a token only a
// loopback API address (http://127.0.0.1…, http://localhost…) is spoken to.
//
// Thread-safety: stateless apart from the settings; build one per publish.
#pragma once

#include <string>

#include "common/json.h"
#include "contracts/operator_settings.h"
#include "tools/credential_resolver.h"

namespace kelvane::tools {

inline constexpr const char* kDefaultGitHubApiBase = "https://api.github.com";
inline constexpr const char* kGitHubWebPrefix = "https://github.com/";

struct GitHubTarget {
  std::string owner;
  std::string repo;
  std::string path;  // inside the repository, no leading or trailing "/"
  std::string branch;
  std::string api_base;                                     // no trailing "/"
  SettingSource api_base_source = SettingSource::kRequest;  // where api_base came from
};

// The contents API address of the target's file (what a write goes to).
std::string github_contents_url(const GitHubTarget& target);

// Git's object id of a file holding `content`: the SHA-1 of "blob <size>\0"
// followed by the bytes (what GitHub reports as a file's `sha`).
std::string git_blob_sha(std::string_view content);

// Owner and repository of `value` ("owner/repo", "owner/repo.git" or a
// GitHub web address). Throws InvalidArgument "GitHub repository must be
// `owner/repo` or a GitHub URL." when it is neither.
std::pair<std::string, std::string> parse_github_repository(std::string_view value);

// "missions/" + the slug of the objective's first 48 characters (letters
// and digits of any script kept, lower-cased) + ".md"; an empty slug is
// "kelvane-mission".
std::string default_github_path(std::string_view objective);

class GitHubPublisher {
 public:
  explicit GitHubPublisher(contracts::OperatorSettings settings);

  // The target the overrides and the configured settings give. Throws
  // InvalidArgument for a missing or unparsable repository.
  GitHubTarget resolve_target(std::string_view objective, std::string_view target_repo = {},
                              std::string_view repo_path = {}, std::string_view branch = {},
                              std::string_view api_base = {}) const;

  // Publishes `content` (UTF-8) and returns the publish result: status,
  // provider "github", repository, repo_path, branch, commit_sha,
  // content_url, response_status, published_bytes, created (no file was
  // there), previous_sha (the replaced file's, "" when created), summary,
  // evidence. With `resend` (an earlier send may have landed) a file that
  // already holds exactly `content` is left alone: the result says
  // `already_published` and nothing is written.
  //
  // Throws InvalidArgument before any request: no repository, a bad
  // repository, no token for a non-loopback API, "No GitHub token is
  // configured for BASE." when the API base comes from a less trusted
  // source than the token (a workspace SOUL.md or a caller naming its own
  // base), and a token bound for plain http anywhere but a loopback base
  // the environment set. HttpError for a GitHub error status (a 404 on the
  // lookup only means a new file); HttpTransportError for failures before
  // a request was written; DeliveryUnknown when the write broke off after
  // it was sent. Each request may take publish_timeout_seconds.
  Json publish(std::string_view objective, std::string_view content, std::string_view target_repo = {},
               std::string_view repo_path = {}, std::string_view branch = {}, std::string_view commit_message = {},
               std::string_view api_base = {}, bool resend = false) const;

  // Every check publish makes before sending, without sending.
  void check_settings(std::string_view objective, std::string_view target_repo = {}, std::string_view repo_path = {},
                      std::string_view branch = {}, std::string_view api_base = {}) const;

 private:
  // The token for the target ("" for a loopback base without one), after
  // the binding checks above.
  std::string resolve_token(const GitHubTarget& target) const;

  contracts::OperatorSettings settings_;
};

}  // namespace kelvane::tools
