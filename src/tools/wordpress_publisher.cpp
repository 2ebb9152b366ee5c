/*
 * Creates or updates a WordPress resource over the REST API and turns the reply into a JSON
 * record. `publish` fills each blank option from a fallback: the resolver for the site, fixed
 * defaults for type and status, and the helpers here for slug and title. The credentials are
 * resolved next, and one authenticated POST follows. The reply supplies the id, link and final
 * status, so the record can differ from what was asked for.
 */
#include "tools/wordpress_publisher.h"

#include "common/crypto.h"
#include "common/errors.h"
#include "common/text.h"
#include "tools/credential_resolver.h"
#include "tools/publisher_http.h"

namespace kelvane::tools {
namespace {

std::string trimmed(std::string_view value) { return std::string(text::trim(value)); }

// Reads a reply field as text whatever its JSON type: the number 42 gives "42" and a string comes
// back without quotes. A reply that is no object, a missing key and null all give "", which
// callers take as "not reported".
std::string reply_text(const Json& reply, const char* key) {
  if (!reply.is_object()) return {};
  const auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

std::string wordpress_slug(std::string_view source) {
  const std::string lowered = text::to_lower(source);
  std::string slug;
  // The dash is added just after a kept character, which merges runs and prevents a leading dash.
  // "Hello, World!" turns the comma into "-", skips the space, and ends as "hello-world-" until
  // the loop below drops the last dash. Bytes of non-ASCII characters count as separators too.
  for (const char c : lowered) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      slug += c;
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.size() > 72) slug.resize(72);  // ASCII only: bytes are characters here
  return slug.empty() ? std::string("kelvane-mission") : slug;
}

std::string infer_wordpress_title(std::string_view content, std::string_view objective) {
  for (const std::string_view line : text::split_lines(content)) {
    // A line of nothing but "#" characters passes this test but leaves an empty title, so the
    // search goes on to the next line. "## Plan" gives "Plan".
    if (!text::trim(line).starts_with('#')) continue;
    std::string_view rest = line;
    while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
    const std::string_view title = text::trim(rest);
    if (!title.empty()) return std::string(title);
  }
  const std::string_view from_objective = text::trim(text::cut(objective, 120));
  return from_objective.empty() ? std::string("KELVANE Mission") : std::string(from_objective);
}

WordPressPublisher::WordPressPublisher(contracts::OperatorSettings settings) : settings_(std::move(settings)) {}

Json WordPressPublisher::publish(std::string_view objective, std::string_view content,
                                 const WordPressOptions& options) const {
  CredentialResolver resolver(settings_);
  WordPressTarget target;
  target.site_url = trimmed(options.site_url);
  if (target.site_url.empty()) {
    target.site_url =
        resolver.resolve("WordPress site URL", {"KELVANE_WORDPRESS_SITE_URL", "WORDPRESS_SITE_URL", "WP_SITE_URL"},
                         {"KELVANE_WORDPRESS_SITE_URL", "WORDPRESS_SITE_URL", "WP_SITE_URL", "WORDPRESS_URL"});
  }
  // The route below starts with "/", so a slash left here would double it.
  target.site_url = strip_trailing_slashes(target.site_url);
  target.resource_type = trimmed(options.resource_type);
  if (target.resource_type.empty()) target.resource_type = "posts";
  target.status = trimmed(options.status);
  if (target.status.empty()) target.status = "publish";
  target.slug = trimmed(options.slug);
  if (target.slug.empty()) target.slug = wordpress_slug(objective);
  target.resource_id = trimmed(options.resource_id);

  // Both credentials are resolved before the request is built, so a missing one throws before
  // anything is sent.
  const std::string username =
      resolver.resolve("WordPress username", {"KELVANE_WORDPRESS_USERNAME", "WORDPRESS_USERNAME", "WP_USERNAME"});
  const std::string password = resolver.resolve(
      "WordPress app password", {"KELVANE_WORDPRESS_APP_PASSWORD", "WORDPRESS_APP_PASSWORD", "WP_APP_PASSWORD"});
  std::string title = trimmed(options.title);
  if (title.empty()) title = infer_wordpress_title(content, objective);

  // HTTP Basic wants the base64 form of "user:password"; "a:b" becomes "YTpi".
  const std::string basic = crypto::base64_encode(username + ":" + password);
  Json body = Json::object();
  body["title"] = title;
  body["content"] = content;
  body["status"] = target.status;
  body["slug"] = target.slug;
  HttpRequest request;
  request.method = "POST";
  // The type is encoded like the id, so "../users" cannot reach another route.
  request.url = target.site_url + "/wp-json/wp/v2/" + url_encode(target.resource_type);
  // The id decides between the two operations: type "posts" alone creates at /wp-json/wp/v2/posts,
  // and with id "42" the POST goes to /wp-json/wp/v2/posts/42 and updates that entry.
  if (!target.resource_id.empty()) request.url += "/" + url_encode(target.resource_id);
  request.headers = {{"Authorization", "Basic " + basic},
                     {"Content-Type", "application/json; charset=utf-8"},
                     {"User-Agent", "KELVANE/1.1 wordpress-publisher"}};
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  request.timeout = std::chrono::seconds(30);
  // The encoded form goes along with the password because base64 turns straight back into it, so
  // both count as secret.
  const Json reply = parse_reply_json(send_publisher_request(request, {password, basic}), "WordPress");

  const std::string id = reply_text(reply, "id");
  // WordPress may settle on another status than the requested one, so the reply's value wins and
  // the request's is the fallback.
  std::string status = reply_text(reply, "status");
  if (status.empty()) status = target.status;
  std::string kind = target.resource_type;
  while (!kind.empty() && kind.back() == 's') kind.pop_back();

  Json out = Json::object();
  out["status"] = "completed";
  out["provider"] = "wordpress";
  out["site_url"] = target.site_url;
  out["resource_type"] = target.resource_type;
  out["resource_id"] = id;
  out["resource_status"] = status;
  out["resource_link"] = reply_text(reply, "link");
  out["response_status"] = 200;
  // Counts the bytes of the content alone, not of the JSON body sent around it.
  out["published_bytes"] = content.size();
  out["summary"] = "Published WordPress " + kind + " `" + title + "` with status `" + status + "`.";
  out["evidence"] = Json::array({"site:" + target.site_url, "type:" + target.resource_type,
                                 "id:" + (id.empty() ? std::string("unknown") : id), "status:" + status});
  return out;
}

}  // namespace kelvane::tools
