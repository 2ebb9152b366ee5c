/*
 * Answers publishers' requests from in-memory maps, so a test can check both what was sent and
 * what got stored. Each constructor installs its handle method on the server; handle checks the
 * credentials, then route, method and body, and changes the store only after these checks have
 * passed. The reply to a successful write then carries the delay set by hang_after_commit.
 * Test-side setters and readers lock the same mutex as handle, which holds it for the whole
 * request, so a reader sees a write entirely or not at all.
 */
#include "support/publish_standins.h"

#include <nlohmann/json.hpp>

#include "common/crypto.h"

namespace kelvane::testing {
namespace {

using nlohmann::json;

// Joins each "%XY" into one byte, so "%D8%A7" becomes the two UTF-8 bytes of one Arabic letter. A
// '%' with fewer than two characters after it is copied as it stands, and '+' stays a plus.
std::string percent_decode_path(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Git's object id of a file, as GitHub reports it in `sha`.
std::string blob_sha(const std::string& content) {
  // The header counts bytes and ends in a NUL: for "hello\n" the hash covers "blob 6", the NUL and
  // the six bytes. The NUL needs std::string(1, '\0'), as a plain "\0" literal would append
  // nothing.
  return crypto::sha1_hex("blob " + std::to_string(content.size()) + std::string(1, '\0') + content);
}

ScriptedReply message_reply(int status, const std::string& message) {
  return ScriptedReply::json(json{{"message", message}}.dump(), status);
}

}  // namespace

GitHubContentsStandIn::GitHubContentsStandIn() {
  server.set_handler([this](const RecordedRequest& request) { return handle(request); });
}

void GitHubContentsStandIn::expect_token(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

void GitHubContentsStandIn::seed_file(const std::string& repository, const std::string& branch, const std::string& path,
                                      const std::string& content) {
  std::lock_guard lock(mutex_);
  const std::string key = repository + "@" + branch + ":" + path;
  files_[key] = {content, blob_sha(content)};
}

std::optional<std::string> GitHubContentsStandIn::file(const std::string& repository, const std::string& branch,
                                                       const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = files_.find(repository + "@" + branch + ":" + path);
  if (it == files_.end()) return std::nullopt;
  return it->second.content;
}

std::string GitHubContentsStandIn::file_sha(const std::string& repository, const std::string& branch,
                                            const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = files_.find(repository + "@" + branch + ":" + path);
  return it == files_.end() ? std::string() : it->second.sha;
}

std::string GitHubContentsStandIn::last_commit() const {
  std::lock_guard lock(mutex_);
  return last_commit_;
}

void GitHubContentsStandIn::hang_after_commit(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  hang_ = delay;
}

std::optional<ScriptedReply> GitHubContentsStandIn::handle(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  // With no token expected any request passes; with one, a missing header compares unequal and is
  // refused too.
  if (token_ && request.header("Authorization") != "Bearer " + *token_) {
    return message_reply(401, "Bad credentials");
  }
  // /repos/{owner}/{repo}/contents/{path}
  const std::string prefix = "/repos/";
  if (request.path.rfind(prefix, 0) != 0) return message_reply(404, "Not Found");
  const std::string rest = request.path.substr(prefix.size());
  const std::size_t first = rest.find('/');
  // Carries a missing first slash over as npos, so one test covers both. In
  // "acme/site/contents/docs/a.md" first is 4 and second is 9, where the marker must begin.
  const std::size_t second = first == std::string::npos ? first : rest.find('/', first + 1);
  const std::string marker = "/contents/";
  if (second == std::string::npos || rest.compare(second, marker.size(), marker) != 0) {
    return message_reply(404, "Not Found");
  }
  const std::string repository = rest.substr(0, second);
  // Only the path is decoded, to match the plain text in keys made by seed_file; the repository
  // keeps its escapes.
  const std::string path = percent_decode_path(rest.substr(second + marker.size()));

  if (request.method == "GET") {
    const auto params = request.query_params();
    const std::string branch = params.count("ref") ? params.at("ref") : "main";
    const std::string key = repository + "@" + branch + ":" + path;
    if (const auto it = files_.find(key); it != files_.end()) {
      return ScriptedReply::json(json{{"type", "file"}, {"path", path}, {"sha", it->second.sha}}.dump());
    }
    json entries = json::array();
    // The closing slash keeps "docs" from matching "docs2/a.md". Deeper files are listed as well:
    // under "docs", "docs/x/b.md" appears as "x/b.md".
    const std::string folder = repository + "@" + branch + ":" + path + "/";
    for (const auto& [stored, file] : files_) {
      if (stored.rfind(folder, 0) == 0)
        entries.push_back({{"type", "file"}, {"path", stored.substr(folder.size())}, {"sha", file.sha}});
    }
    if (!entries.empty()) return ScriptedReply::json(entries.dump());
    return message_reply(404, "Not Found");
  }
  if (request.method != "PUT") return message_reply(405, "Method Not Allowed");

  json body;
  try {
    body = json::parse(request.body);
  } catch (const json::exception&) {
    return message_reply(400, "Problems parsing JSON");
  }
  const std::string branch = body.value("branch", "main");
  const std::string key = repository + "@" + branch + ":" + path;
  const auto existing = files_.find(key);
  const bool has_sha = body.contains("sha");
  if (existing != files_.end() && (!has_sha || body["sha"] != existing->second.sha)) {
    return message_reply(409, path + " does not match " + (has_sha ? body["sha"].get<std::string>() : "(no sha)"));
  }
  if (existing == files_.end() && has_sha) return message_reply(422, "sha given for a new file");
  if (!body.contains("content") || !body["content"].is_string() || !body.contains("message")) {
    return message_reply(422, "Invalid request.");
  }
  const std::string content = crypto::base64_decode(body["content"].get<std::string>());
  // Hashing the counter gives a new commit id even when the same text is written to the same key
  // again.
  ++commits_;
  last_commit_ = crypto::sha1_hex("commit:" + std::to_string(commits_) + key);
  const std::string file_sha = blob_sha(content);
  files_[key] = {content, file_sha};
  const std::string web = server.base_url() + "/" + repository + "/blob/" + branch + "/" + path;
  const json reply = {{"content",
                       {{"path", path},
                        {"sha", file_sha},
                        {"html_url", web},
                        {"download_url", server.base_url() + "/raw/" + repository + "/" + path}}},
                      {"commit", {{"sha", last_commit_}, {"message", body["message"]}}}};
  // Inserting into a std::map leaves its iterators valid, end() included, so `existing` still
  // tells whether the file was there before the write: 201 for a new one, 200 for a replaced one.
  ScriptedReply scripted = ScriptedReply::json(reply.dump(), existing == files_.end() ? 201 : 200);
  // The wait is left to the reply, not slept here under the lock, so a test can read the store
  // while the client still waits.
  scripted.delay = hang_;
  return scripted;
}

WordPressStandIn::WordPressStandIn(std::string username, std::string app_password)
    : expected_authorization_("Basic " + crypto::base64_encode(username + ":" + app_password)) {
  server.set_handler([this](const RecordedRequest& request) { return handle(request); });
}

void WordPressStandIn::omit_status_in_replies() {
  std::lock_guard lock(mutex_);
  omit_status_ = true;
}

void WordPressStandIn::hang_after_commit(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  hang_ = delay;
}

std::optional<std::string> WordPressStandIn::resource(const std::string& type_and_id) const {
  std::lock_guard lock(mutex_);
  const auto it = resources_.find(type_and_id);
  if (it == resources_.end()) return std::nullopt;
  return it->second;
}

void WordPressStandIn::seed_resource(const std::string& type, int id) {
  std::lock_guard lock(mutex_);
  // New ids count up from 100 without looking for taken ones, so seed a lower id to keep it from
  // being overwritten.
  resources_[type + "/" + std::to_string(id)] = "{}";
}

std::optional<ScriptedReply> WordPressStandIn::handle(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  if (request.header("Authorization") != expected_authorization_) {
    return ScriptedReply::json(
        json{{"code", "rest_not_logged_in"}, {"message", "You are not currently logged in."}}.dump(), 401);
  }
  const std::string prefix = "/wp-json/wp/v2/";
  if (request.method != "POST" || request.path.rfind(prefix, 0) != 0) {
    return ScriptedReply::json(json{{"code", "rest_no_route"}}.dump(), 404);
  }
  const std::string rest = request.path.substr(prefix.size());
  const std::size_t slash = rest.find('/');
  // With no slash, substr(0, npos) takes the whole rest, so "posts" and "posts/7" both give
  // "posts".
  const std::string type = rest.substr(0, slash);
  if (type != "posts" && type != "pages") return ScriptedReply::json(json{{"code", "rest_no_route"}}.dump(), 404);
  json body;
  try {
    body = json::parse(request.body);
  } catch (const json::exception&) {
    return ScriptedReply::json(json{{"code", "rest_invalid_json"}}.dump(), 400);
  }
  std::string id;
  int status = 201;
  if (slash == std::string::npos) {
    id = std::to_string(next_id_++);
  } else {
    id = rest.substr(slash + 1);
    // Stored ids all come from std::to_string, so an id that passes here is a number and std::stoi
    // below cannot throw on it.
    if (!resources_.count(type + "/" + id)) {
      return ScriptedReply::json(json{{"code", "rest_post_invalid_id"}, {"message", "Invalid post ID."}}.dump(), 404);
    }
    status = 200;
  }
  // Replaces the stored body whole: an update that sends just a title leaves just that title.
  resources_[type + "/" + id] = request.body;
  json reply = {{"id", std::stoi(id)}, {"link", server.base_url() + "/?p=" + id}};
  if (!omit_status_) reply["status"] = body.value("status", "publish");
  ScriptedReply scripted = ScriptedReply::json(reply.dump(), status);
  scripted.delay = hang_;
  return scripted;
}

}  // namespace kelvane::testing
