/*
 * Publishes text as one file in a GitHub repository through the contents API. `resolve_target`
 * settles repository, path, branch and API base from the arguments, the configuration and
 * defaults; `resolve_token` then decides whether the configured token may go to that base, so it
 * must run second. `publish` looks the file up on the branch and writes it with the sha it found,
 * while `check_settings` runs the two resolving steps and sends nothing. The source recorded with
 * the API base links the steps: the token check depends on it.
 */
#include "tools/github_publisher.h"

#include <algorithm>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/text.h"
#include "contracts/skill_output_keys.h"
#include "tools/credential_resolver.h"
#include "tools/publisher_http.h"

namespace kelvane::tools {
namespace {

constexpr const char* kBadRepository = "GitHub repository must be `owner/repo` or a GitHub URL.";
constexpr const char* kNoToken = "GitHub token is not configured. Set KELVANE_GITHUB_TOKEN, GITHUB_TOKEN, or GH_TOKEN.";

std::string trimmed(std::string_view value) { return std::string(text::trim(value)); }

// Leaves a path without slashes at its ends, as `github_contents_url` puts its own slash before
// it: `/docs/a.md/` becomes `docs/a.md`.
std::string strip_slashes(std::string_view value) {
  value = text::trim(value);
  while (!value.empty() && value.front() == '/') value.remove_prefix(1);
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  return std::string(value);
}

// http://127.0.0.1 or http://localhost, with any port and path: the host
// must end there ("http://127.0.0.1.example.net" is someone else's).
bool is_loopback_api(std::string_view api_base) {
  for (const std::string_view host : {std::string_view("http://127.0.0.1"), std::string_view("http://localhost")}) {
    if (!api_base.starts_with(host)) continue;
    const std::string_view rest = api_base.substr(host.size());
    if (rest.empty() || rest.front() == ':' || rest.front() == '/') return true;
  }
  return false;
}

// One list serves both the lookup and the source check in `resolve_target`. If the two used
// different names, a base passed by a caller could be configured and still count as a mere
// request.
const std::vector<std::string> kApiBaseNames = {"KELVANE_GITHUB_API_BASE", "GITHUB_API_BASE"};

// Lets a base passed with a slash at its end match the same base configured without one.
std::string comparable_base(std::string_view base) { return strip_trailing_slashes(text::trim(base)); }

HttpHeaders github_headers(const std::string& token) {
  HttpHeaders headers = {{"Accept", "application/vnd.github+json"},
                         {"Content-Type", "application/json; charset=utf-8"},
                         {"User-Agent", "KELVANE/1.1 github-publisher"}};
  // Without a token the request goes out anonymously; an empty bearer value would be a malformed
  // credential. `resolve_token` returns an empty token only for a loopback API base.
  if (!token.empty()) {
    headers.emplace_back("Authorization", "Bearer " + token);
    headers.emplace_back("X-GitHub-Api-Version", "2022-11-28");
  }
  return headers;
}

// A null value, a missing member and a member that is not a string all give an empty string, so
// callers can pass parts of a reply without checking them first.
std::string text_member(const Json& map, const char* key) {
  if (!map.is_object()) return {};
  const auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

namespace {

// "." and ".." would climb out of /repos/ once the address is normalised.
std::pair<std::string, std::string> checked(std::string owner, std::string name) {
  for (const std::string* part : {&owner, &name}) {
    if (*part == "." || *part == "..") throw InvalidArgument(kBadRepository);
  }
  return {std::move(owner), std::move(name)};
}

}  // namespace

// Accepts `owner/repo` or an address that starts with the GitHub web prefix, and throws
// `InvalidArgument` for anything else. Further segments of an address are ignored, so one that
// ends in `acme/site/tree/main` gives `acme` and `site`.
std::pair<std::string, std::string> parse_github_repository(std::string_view value) {
  std::string repo = trimmed(value);
  // A clone address names the repository with ".git" at its end.
  if (repo.ends_with(".git")) repo.resize(repo.size() - 4);
  repo = strip_trailing_slashes(repo);
  const std::string lowered = text::to_lower(repo);
  // The prefix is compared in lower case but cut from the original text, so owner and name keep
  // their capitals.
  if (lowered.starts_with(kGitHubWebPrefix)) {
    const std::string rest = repo.substr(std::string_view(kGitHubWebPrefix).size());
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= rest.size()) {
      const std::size_t slash = rest.find('/', start);
      const std::string segment = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      // Dropping empty segments means a doubled slash does not shift the owner and the name out of
      // their places.
      if (!segment.empty()) segments.push_back(segment);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (segments.size() >= 2) {
      std::string name = segments[1];
      // An address ending in `site.git/` still has its suffix here, because the slash hid it from
      // the first check.
      if (name.ends_with(".git")) name.resize(name.size() - 4);
      if (!name.empty()) return checked(segments[0], name);
    }
  } else if (const std::size_t slash = repo.find('/'); slash != std::string::npos) {
    std::string owner = trimmed(std::string_view(repo).substr(0, slash));
    std::string name = trimmed(std::string_view(repo).substr(slash + 1));
    if (!owner.empty() && !name.empty()) return checked(owner, name);
  }
  throw InvalidArgument(kBadRepository);
}

// Turns the start of the objective into a file name: `Fix login_page: v2!` gives
// `missions/fix-login-page-v2.md`. Long objectives that begin alike can share a path, and then the
// later publish replaces the earlier file.
std::string default_github_path(std::string_view objective) {
  const std::string lowered = text::to_lower(text::cut(objective, 48));
  std::string slug;
  std::size_t pos = 0;
  while (pos < lowered.size()) {
    const char32_t cp = text::decode_next(lowered, pos);
    if (cp != U'_' && text::is_word_char(cp)) {
      // A run of other characters adds one hyphen, and none at the start; the colon and the blank
      // in `page: v2` give a single one.
      text::append_utf8(slug, cp);
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // An empty objective, or one of punctuation only, leaves no slug and would otherwise name the
  // file `.md`.
  if (slug.empty()) slug = "kelvane-mission";
  return "missions/" + slug + ".md";
}

GitHubPublisher::GitHubPublisher(contracts::OperatorSettings settings) : settings_(std::move(settings)) {}

GitHubTarget GitHubPublisher::resolve_target(std::string_view objective, std::string_view target_repo,
                                             std::string_view repo_path, std::string_view branch,
                                             std::string_view api_base) const {
  CredentialResolver resolver(settings_);
  GitHubTarget target;
  std::string repository = trimmed(target_repo);
  // A blank argument counts as not given. The repository is the one part without a default, so
  // this lookup throws when nothing is configured. `GITHUB_REPO` is accepted in SOUL.md but not as
  // an environment variable.
  if (repository.empty()) {
    repository = resolver.resolve("GitHub repository", {"KELVANE_GITHUB_REPOSITORY", "GITHUB_REPOSITORY", "GH_REPO"},
                                  {"KELVANE_GITHUB_REPOSITORY", "GITHUB_REPOSITORY", "GH_REPO", "GITHUB_REPO"});
  }
  std::tie(target.owner, target.repo) = parse_github_repository(repository);
  target.path = strip_slashes(repo_path);
  if (target.path.empty()) target.path = default_github_path(objective);
  target.branch = trimmed(branch);
  if (target.branch.empty()) {
    target.branch =
        resolver.resolve("GitHub branch", {"KELVANE_GITHUB_BRANCH", "GITHUB_BRANCH", "GH_BRANCH"}, {}, false);
  }
  if (target.branch.empty()) target.branch = "main";
  target.api_base = trimmed(api_base);
  if (target.api_base.empty()) {
    const ResolvedSetting base = resolver.resolve_setting("GitHub API base", kApiBaseNames, {}, false);
    target.api_base = base.value;
    target.api_base_source = base.source;
  } else {
    // A base passed by the caller earns the trust of a place that configures the same base, and
    // otherwise ranks as `kRequest`. With the token in the environment (3), an unknown base (0)
    // fails `may_receive`, while one also set in the environment (3) passes.
    target.api_base_source = resolver.source_of(target.api_base, kApiBaseNames, {}, &comparable_base);
  }
  if (target.api_base.empty()) {
    target.api_base = kDefaultGitHubApiBase;
    target.api_base_source = SettingSource::kEnvironment;  // built in: as trusted as it gets
  }
  // `github_contents_url` appends `/repos/`, so a slash left here would be doubled.
  target.api_base = strip_trailing_slashes(target.api_base);
  return target;
}

std::string github_contents_url(const GitHubTarget& target) {
  // Owner and repository are encoded as well: a name holding "?", "#" or
  // "%" must not turn the authorised request into another API call.
  return target.api_base + "/repos/" + url_encode(target.owner) + "/" + url_encode(target.repo) + "/contents/" +
         encode_path(target.path);
}

// Git names a file's content by the SHA-1 of a header and the bytes; for `hello` the header is
// `blob 5` and a NUL. The NUL is added as a one-character string because the literal "\0" would
// append nothing.
std::string git_blob_sha(std::string_view content) {
  return crypto::sha1_hex("blob " + std::to_string(content.size()) + std::string(1, '\0') + std::string(content));
}

std::string GitHubPublisher::resolve_token(const GitHubTarget& target) const {
  CredentialResolver resolver(settings_);
  const ResolvedSetting token =
      resolver.resolve_setting("GitHub token", {"KELVANE_GITHUB_TOKEN", "GITHUB_TOKEN", "GH_TOKEN"}, {}, false);
  if (token.value.empty()) {
    // A loopback API may be used without a token; for other bases the missing token is reported
    // here, before a request is made.
    if (!is_loopback_api(target.api_base)) throw InvalidArgument(kNoToken);
    return {};
  }
  // The token goes only to an API base configured where the token is (or
  // somewhere more trusted), and over plain http only to this machine at
  // an address the environment set.
  if (!may_receive(target.api_base_source, token.source)) {
    throw InvalidArgument("No GitHub token is configured for " + target.api_base + ".");
  }
  // This comes on top of the source check: with token and base both in the runtime SOUL.md, 2 >= 2
  // passes above, yet an http loopback base is refused here because its source is not the
  // environment.
  if (!text::to_lower(target.api_base).starts_with("https://") &&
      !(is_loopback_api(target.api_base) && target.api_base_source == SettingSource::kEnvironment)) {
    throw InvalidArgument(
        "A GitHub token is sent over http only to a loopback API base set in the environment, not to " +
        target.api_base + ".");
  }
  return token.value;
}

void GitHubPublisher::check_settings(std::string_view objective, std::string_view target_repo,
                                     std::string_view repo_path, std::string_view branch,
                                     std::string_view api_base) const {
  // The token is dropped on purpose; what counts is whether either step throws.
  resolve_token(resolve_target(objective, target_repo, repo_path, branch, api_base));
}

Json GitHubPublisher::publish(std::string_view objective, std::string_view content, std::string_view target_repo,
                              std::string_view repo_path, std::string_view branch, std::string_view commit_message,
                              std::string_view api_base, bool resend) const {
  const GitHubTarget target = resolve_target(objective, target_repo, repo_path, branch, api_base);
  std::string message = trimmed(commit_message);
  // Trimmed once more because an empty objective leaves a blank after the colon.
  if (message.empty()) message = trimmed("KELVANE publish: " + std::string(text::cut(objective, 72)));

  const std::string token = resolve_token(target);
  const std::vector<std::string> secrets{token};
  // A timeout of zero or less from the settings becomes one second.
  const auto limit = std::chrono::seconds(std::max(1, settings_.publish_timeout_seconds));
  const std::string repository = target.owner + "/" + target.repo;

  const std::string contents_url = github_contents_url(target);
  HttpRequest lookup;
  lookup.method = "GET";
  // The lookup names the branch that will be written; without `ref` GitHub answers for the default
  // branch, and the sha could belong to a different version of the file.
  lookup.url = contents_url + "?ref=" + encode_path(target.branch);
  lookup.headers = github_headers(token);
  lookup.timeout = limit;
  std::string existing_sha;
  try {
    const Json found = parse_reply_json(send_publisher_request(lookup, secrets), "GitHub");
    // A list means the path is a folder: there is no file to replace.
    if (found.is_object()) existing_sha = trimmed(text_member(found, "sha"));
  } catch (const HttpError& error) {
    // 404 is the normal answer for a new file, so `existing_sha` stays empty and the write creates
    // it. Any other status ends the publish before something is written.
    if (error.status() != 404) throw;
  }
  // A send whose first try may have landed: when the file already holds
  // exactly this content, that try did land, and a second commit is not made.
  // The result's fields in their order, for a write and for a re-send
  // that found its content there already.
  const auto result = [&](const std::string& commit_sha, const std::string& content_url) {
    Json out = Json::object();
    out["status"] = "completed";
    out["provider"] = "github";
    out["repository"] = repository;
    out["repo_path"] = target.path;
    out["branch"] = target.branch;
    out[contracts::output_key::kCommitSha] = commit_sha;
    out["content_url"] = content_url;
    out["response_status"] = 200;
    out["published_bytes"] = content.size();
    // Taken from the lookup and not from the write's reply, so `existing_sha` must be settled
    // before `result` is called.
    out["created"] = existing_sha.empty();
    out["previous_sha"] = existing_sha;
    return out;
  };
  // Equal blob hashes mean equal content, so nothing has to be downloaded to compare. Without
  // `resend`, identical content still goes on to the write.
  if (resend && !existing_sha.empty() && existing_sha == git_blob_sha(content)) {
    // The lookup returns the file's sha and not the commit that wrote it, so the commit field
    // stays empty.
    Json out = result("", "");
    out["already_published"] = true;
    out["summary"] = "`" + target.path + "` in GitHub repo `" + repository + "` on branch `" + target.branch +
                     "` is already published with this content; nothing was sent again.";
    out["evidence"] = Json::array(
        {"repo:" + repository, "path:" + target.path, "branch:" + target.branch, "already_published:" + existing_sha});
    return out;
  }

  Json body = Json::object();
  body["message"] = message;
  // The contents API takes the file as base64, which also carries bytes that are not valid UTF-8
  // unchanged through JSON.
  body["content"] = crypto::base64_encode(content);
  body["branch"] = target.branch;
  // GitHub needs the sha of the file being replaced and refuses the write if the file has changed
  // since the lookup, so another person's edit is not overwritten. For a new file it is left out.
  if (!existing_sha.empty()) body["sha"] = existing_sha;
  HttpRequest write;
  write.method = "PUT";
  write.url = contents_url;
  write.headers = github_headers(token);
  // Invalid UTF-8 in the message or branch is replaced; the default handler would make `dump`
  // throw.
  write.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  write.timeout = limit;
  const PublisherReply reply = send_publisher_request(write, secrets, contents_url);
  const Json written = parse_reply_json(reply, "GitHub");

  // `written` is const, and indexing a const object with a missing key is undefined in this JSON
  // library, so `contains` is asked first. The null used instead ends as empty strings through
  // `text_member`.
  const Json commit = written.is_object() && written.contains("commit") ? written["commit"] : Json(nullptr);
  const Json file = written.is_object() && written.contains("content") ? written["content"] : Json(nullptr);
  const std::string commit_sha = text_member(commit, "sha");
  std::string content_url = text_member(file, "html_url");
  if (content_url.empty()) content_url = text_member(file, "download_url");

  Json out = result(commit_sha, content_url);
  out["summary"] =
      "Published `" + target.path + "` to GitHub repo `" + repository + "` on branch `" + target.branch + "`.";
  // The write has already succeeded here, so a reply that names no commit is recorded as
  // `commit:unknown` and not treated as a failure.
  out["evidence"] =
      Json::array({"repo:" + repository, "path:" + target.path, "branch:" + target.branch,
                   commit_sha.empty() ? std::string("commit:unknown") : "commit:" + commit_sha,
                   existing_sha.empty() ? std::string("created:new file") : "updated:previous sha " + existing_sha});
  if (reply.truncated) out["reply_note"] = cut_reply_note(write.max_reply_bytes);
  return out;
}

}  // namespace kelvane::tools
