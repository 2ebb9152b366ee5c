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

// What a post is made of: the title and the body still in markdown.
struct WordPressPost {
  std::string title;
  std::string body_markdown;
};

// Splits `content` into title and body. A first line of text reading
// "title: …" gives the title and leaves the body (a "title:" line further
// down stays). Then a heading on the first line of text ("#" at the very
// start) becomes the title and leaves the body too; when a title is given
// (`given_title`, or the "title:" line) the heading leaves only when it
// repeats that title. Without either, the title is infer_wordpress_title of
// the body. The body is trimmed.
WordPressPost split_wordpress_content(std::string_view content, std::string_view objective,
                                      std::string_view given_title);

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
  // response_status, published_bytes, summary, evidence, and `reply_note`
  // when the reply was too large to read whole. The markdown is sent as
  // HTML without its title (split_wordpress_content, markdown_to_html). An
  // update (a resource id) sends no slug unless one is given, so the post
  // keeps its address.
  //
  // Throws InvalidArgument for a missing site, user name or password (in
  // that order, before anything is sent), and "No WordPress credentials are
  // configured for SITE." when the site comes from a less trusted source
  // than the sign-in (a request or the workspace's SOUL.md naming a site
  // the environment's credentials are not for); HttpError for an error
  // status; HttpTransportError for failures before the request was written;
  // DeliveryUnknown when the exchange broke off after it (the time limit is
  // publish_timeout_seconds).
  Json publish(std::string_view objective, std::string_view content, const WordPressOptions& options = {}) const;

  // Every check publish makes before sending, without sending: throws what
  // publish would throw for the settings.
  void check_settings(std::string_view objective, const WordPressOptions& options = {}) const;

  // The address publish would POST to (what a DeliveryUnknown names);
  // throws what check_settings throws.
  std::string request_url(std::string_view objective, const WordPressOptions& options = {}) const;

 private:
  struct Resolved {
    WordPressTarget target;
    std::string username;
    std::string password;
  };
  Resolved resolve(std::string_view objective, const WordPressOptions& options) const;

  contracts::OperatorSettings settings_;
};

}  // namespace kelvane::tools
