// Loopback stand-ins for the publishing peers, each on its own
// LoopbackServer (every request recorded there):
//
// - GitHubContentsStandIn: the REST contents API for files in memory.
//   GET /repos/{owner}/{repo}/contents/{path}?ref={branch} answers a file
//   (with its sha), a folder (a list of entries) or 404; PUT writes the
//   Base64 content when the `sha` matches (a new file must come without
//   one, an existing file with its current one; else 409 or 422) and
//   answers 201 with `content` (html_url, download_url, sha) and `commit`
//   (sha). A file's sha is git's blob id of its content, as on GitHub.
//   When a token is expected every request without "Bearer <token>" gets
//   401.
// - WordPressStandIn: POST /wp-json/wp/v2/{posts|pages} creates a
//   resource (201, {id, link, status}); POST …/{type}/{id} updates one
//   (200, 404 when unknown); any other route is 404. Every request must
//   carry the Basic credentials it was built with, else 401.
//
// Thread-safety: the stores are guarded by a mutex; the handlers run on the
// server's thread while tests read from theirs.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "support/loopback_server.h"

namespace kelvane::testing {

class GitHubContentsStandIn {
 public:
  GitHubContentsStandIn();

  // Requests without "Authorization: Bearer <token>" are refused with 401.
  void expect_token(std::string token);
  // Puts a file (UTF-8 text) in place before the test publishes.
  void seed_file(const std::string& repository, const std::string& branch, const std::string& path,
                 const std::string& content);
  // The stored text of a file, or nothing.
  std::optional<std::string> file(const std::string& repository, const std::string& branch,
                                  const std::string& path) const;
  // The sha the stand-in gave the current version of a file ("" when none).
  std::string file_sha(const std::string& repository, const std::string& branch, const std::string& path) const;
  // The commit id the last successful PUT answered with ("" before any).
  std::string last_commit() const;
  // From now on a PUT is committed at once and its reply held back for
  // `delay` (cut short when the server stops).
  void hang_after_commit(std::chrono::milliseconds delay);
  // The address publishers take as their API base.
  std::string api_base() const { return server.base_url(); }

 private:
  struct Stored {
    std::string content;
    std::string sha;
  };
  std::optional<ScriptedReply> handle(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::optional<std::string> token_;
  std::map<std::string, Stored> files_;  // "owner/repo@branch:path"
  int commits_ = 0;
  std::string last_commit_;
  std::chrono::milliseconds hang_{0};

 public:
  LoopbackServer server;  // last: stops before the store it serves goes away
};

class WordPressStandIn {
 public:
  WordPressStandIn(std::string username, std::string app_password);

  // Replies leave out `status` from now on (the publisher then reports the
  // status it asked for).
  void omit_status_in_replies();
  // From now on a write is stored at once and its reply held back for
  // `delay` (cut short when the server stops): a site that commits a post
  // and then hangs.
  void hang_after_commit(std::chrono::milliseconds delay);
  // The JSON body stored for a resource ("posts/7"), or nothing.
  std::optional<std::string> resource(const std::string& type_and_id) const;
  // A resource that exists before the test ("posts/42").
  void seed_resource(const std::string& type, int id);
  std::string site_url() const { return server.base_url(); }

 private:
  std::optional<ScriptedReply> handle(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::string expected_authorization_;
  bool omit_status_ = false;
  std::chrono::milliseconds hang_{0};
  int next_id_ = 100;
  std::map<std::string, std::string> resources_;  // "posts/7" -> body

 public:
  LoopbackServer server;  // last: stops before the store it serves goes away
};

}  // namespace kelvane::testing
