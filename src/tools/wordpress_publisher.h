// WordPressPublisher: creates or updates one WordPress post or page through
// the WordPress REST API, signing in with a user name and an application
// password (HTTP Basic). The site, user name and password come from the
// caller or from CredentialResolver.
//
// The application password travels only in the Authorization header; it
// never appears in the result, an error message or a log line.
//
// Thread-safety: stateless apart from the settings; build one per publish.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "contracts/operator_settings.h"

namespace kelvane::tools {

struct WordPressTarget {
  std::string site_url;       // no trailing "/"
  std::string resource_type;  // "posts" or "pages" (any text is passed through)
  std::string status;         // WordPress post status: "publish", "draft", ...
  std::string slug;
  std::string resource_id;  // empty for a new resource
};

// Lower-cased, every run of characters other than ASCII letters and digits
// made one "-", "-" stripped at both ends, cut to 72 characters; an empty
// result is "kelvane-mission".
std::string wordpress_slug(std::string_view text);

// The first line whose trimmed form starts with "#" and still has text once
// the "#" characters at the very start of the line are removed; else the
// objective's first 120 characters trimmed; else "KELVANE Mission".
std::string infer_wordpress_title(std::string_view content, std::string_view objective);

struct WordPressOptions {
  std::string site_url;
  std::string title;
  std::string slug;
  std::string status;
  std::string resource_type;
  std::string resource_id;
};

class WordPressPublisher {
 public:
  explicit WordPressPublisher(contracts::OperatorSettings settings);

  // Publishes `content` (POST /wp-json/wp/v2/<type>, or …/<type>/<id> to
  // update) and returns the result: status, provider "wordpress", site_url,
  // resource_type, resource_id, resource_status, resource_link,
  // response_status, published_bytes, summary, evidence. Throws
  // InvalidArgument for a missing site, user name or password (in that
  // order, before anything is sent), HttpError for an error status,
  // HttpTransportError for network failures and time-outs (30 s).
  Json publish(std::string_view objective, std::string_view content, const WordPressOptions& options = {}) const;

 private:
  contracts::OperatorSettings settings_;
};

}  // namespace kelvane::tools
