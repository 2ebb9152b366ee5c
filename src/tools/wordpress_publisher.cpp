/*
 * Builds a WordPress post from markdown and sends it to the site's REST route with a POST. Control
 * runs from resolve, which settles the target and the sign-in, through split_wordpress_content and
 * the HTML conversion, to the request and then a result object read from the reply. resolve comes
 * first and throws on a bad setting, so nothing has been sent when it fails. check_settings and
 * request_url go through the same resolve, so they refuse what publish would refuse at that stage.
 * The settings are the one state the methods share.
 */
#include "tools/wordpress_publisher.h"

#include <algorithm>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/text.h"
#include "tools/credential_resolver.h"
#include "tools/markdown_html.h"
#include "tools/publisher_http.h"

namespace kelvane::tools {
namespace {

std::string trimmed(std::string_view value) { return std::string(text::trim(value)); }

// Returns a field as text whatever its JSON type: a string comes back without quotes, a number
// such as 42 as "42". A reply that is not an object, a missing key and a null all give an empty
// string, so callers need only test for empty.
std::string reply_text(const Json& reply, const char* key) {
  if (!reply.is_object()) return {};
  const auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

// A separator adds "-" only after a kept character, so runs collapse and none can lead. For
// "Hello, World!" the comma adds "-", the space adds nothing, and the "-" from "!" is popped,
// giving "hello-world". Bytes outside ASCII count as separators too. The result is never empty.
std::string wordpress_slug(std::string_view source) {
  const std::string lowered = text::to_lower(source);
  std::string slug;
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
    if (!text::trim(line).starts_with('#')) continue;
    std::string_view rest = line;
    while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
    const std::string_view title = text::trim(rest);
    // A line of nothing but "#" leaves no title, so the search goes on to the next line.
    if (!title.empty()) return std::string(title);
  }
  // The cut comes before the trim, so leading blanks use up part of the 120 characters.
  const std::string_view from_objective = text::trim(text::cut(objective, 120));
  return from_objective.empty() ? std::string("KELVANE Mission") : std::string(from_objective);
}

WordPressPost split_wordpress_content(std::string_view content, std::string_view objective,
                                      std::string_view given_title) {
  // These are views into `content`, so dropping a line copies no text; the title and body are
  // copied out before returning.
  std::vector<std::string_view> lines = text::split_lines(content);
  std::string title(text::trim(given_title));
  // Captures `lines` by reference and is called again after the label line may have been erased,
  // so the heading check sees the new first line of text.
  const auto first_filled = [&lines]() {
    std::size_t i = 0;
    while (i < lines.size() && text::trim(lines[i]).empty()) ++i;
    return i;
  };
  // A "title:" label counts only as the first line of text.
  if (std::size_t i = first_filled(); i < lines.size()) {
    const std::string_view line = text::trim(lines[i]);
    // With "Title: 'My Post'" the value becomes My Post. Quote characters are stripped from each
    // end separately, so they need not match.
    if (line.size() >= 6 && text::to_lower(line.substr(0, 6)) == "title:") {
      std::string_view value = text::trim(line.substr(6));
      auto quote = [](char c) { return c == '`' || c == '"' || c == '\''; };
      while (!value.empty() && quote(value.front())) value.remove_prefix(1);
      while (!value.empty() && quote(value.back())) value.remove_suffix(1);
      // A given title wins over the label, but the label line is erased either way.
      if (title.empty()) title = std::string(text::trim(value));
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  // A heading opening the text is the title: it leaves the body rather
  // than show twice (when a title was given, only a heading repeating it).
  if (std::size_t i = first_filled(); i < lines.size() && lines[i].starts_with('#')) {
    std::string_view heading = lines[i];
    while (!heading.empty() && heading.front() == '#') heading.remove_prefix(1);
    heading = text::trim(heading);
    // With the title "News", a first line "# news" is dropped while "# Intro" stays in the body. A
    // heading with no text after its "#" characters stays too.
    if (!heading.empty() && (title.empty() || text::to_lower(heading) == text::to_lower(title))) {
      if (title.empty()) title = std::string(heading);
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  std::string body;
  for (const std::string_view line : lines) {
    body += line;
    body += '\n';
  }
  body = std::string(text::trim(body));
  // Reached when neither the caller, a label nor an opening heading gave a title. A heading found
  // further down supplies the title and also stays in the body.
  if (title.empty()) title = infer_wordpress_title(body, objective);
  return {std::move(title), std::move(body)};
}

namespace {

const std::vector<std::string> kSiteNames = {"KELVANE_WORDPRESS_SITE_URL", "WORDPRESS_SITE_URL", "WP_SITE_URL"};
// Both lists go to resolve_setting and to source_of, so a site named in the options is compared
// against the same settings that a missing one is looked up in.
const std::vector<std::string> kSiteKeys = {"KELVANE_WORDPRESS_SITE_URL", "WORDPRESS_SITE_URL", "WP_SITE_URL",
                                            "WORDPRESS_URL"};

// Makes spellings that differ only in letter case, outer blanks or trailing slashes compare equal.
// It serves comparison only; the site actually used keeps its letter case.
std::string comparable_site(std::string_view site) { return text::to_lower(strip_trailing_slashes(text::trim(site))); }

}  // namespace

WordPressPublisher::WordPressPublisher(contracts::OperatorSettings settings) : settings_(std::move(settings)) {}

// Works out the whole target and the sign-in without sending anything. Blank options count as
// absent, since each is trimmed before its default applies. The site is resolved before the user
// name and password, which decides which missing setting is reported first.
WordPressPublisher::Resolved WordPressPublisher::resolve(std::string_view objective,
                                                         const WordPressOptions& options) const {
  CredentialResolver resolver(settings_);
  Resolved r;
  WordPressTarget& target = r.target;
  SettingSource site_source = SettingSource::kRequest;
  target.site_url = trimmed(options.site_url);
  if (target.site_url.empty()) {
    const ResolvedSetting site = resolver.resolve_setting("WordPress site URL", kSiteNames, kSiteKeys);
    target.site_url = site.value;
    site_source = site.source;
  } else {
    // Naming a site in the options does not settle its source: the one source_of returns is what
    // the sign-in check below relies on.
    site_source = resolver.source_of(target.site_url, kSiteNames, kSiteKeys, &comparable_site);
  }
  // post_url appends a path that starts with "/", so a slash left here would be doubled.
  target.site_url = strip_trailing_slashes(target.site_url);
  target.resource_type = trimmed(options.resource_type);
  if (target.resource_type.empty()) target.resource_type = "posts";
  target.status = trimmed(options.status);
  if (target.status.empty()) target.status = "publish";
  target.resource_id = trimmed(options.resource_id);
  target.slug = trimmed(options.slug);
  // An update keeps the post's own slug (its address) unless one is given.
  if (target.slug.empty() && target.resource_id.empty()) target.slug = wordpress_slug(objective);

  const ResolvedSetting username = resolver.resolve_setting(
      "WordPress username", {"KELVANE_WORDPRESS_USERNAME", "WORDPRESS_USERNAME", "WP_USERNAME"});
  const ResolvedSetting password = resolver.resolve_setting(
      "WordPress app password", {"KELVANE_WORDPRESS_APP_PASSWORD", "WORDPRESS_APP_PASSWORD", "WP_APP_PASSWORD"});
  // The sign-in goes only to a site configured where the sign-in is (or
  // somewhere more trusted): never to one a request or workspace file names.
  if (!may_receive(site_source, username.source) || !may_receive(site_source, password.source)) {
    throw InvalidArgument("No WordPress credentials are configured for " + target.site_url + ".");
  }
  r.username = username.value;
  r.password = password.value;
  return r;
}

void WordPressPublisher::check_settings(std::string_view objective, const WordPressOptions& options) const {
  // The result is dropped; only the exceptions matter.
  resolve(objective, options);
}

namespace {

// For type "posts" and id "42" the path ends in /wp-json/wp/v2/posts/42; without an id it ends at
// the type, which creates a new resource.
std::string post_url(const WordPressTarget& target) {
  // The type is encoded like the id, so "../users" cannot reach another route.
  std::string url = target.site_url + "/wp-json/wp/v2/" + url_encode(target.resource_type);
  if (!target.resource_id.empty()) url += "/" + url_encode(target.resource_id);
  return url;
}

}  // namespace

std::string WordPressPublisher::request_url(std::string_view objective, const WordPressOptions& options) const {
  return post_url(resolve(objective, options).target);
}

Json WordPressPublisher::publish(std::string_view objective, std::string_view content,
                                 const WordPressOptions& options) const {
  const Resolved resolved = resolve(objective, options);
  const WordPressTarget& target = resolved.target;
  const WordPressPost post = split_wordpress_content(content, objective, options.title);
  const std::string& title = post.title;

  // Base64 is reversible, so this string gives away the sign-in as much as the password does; both
  // are passed to send_publisher_request below.
  const std::string basic = crypto::base64_encode(resolved.username + ":" + resolved.password);
  Json body = Json::object();
  body["title"] = title;
  body["content"] = markdown_to_html(post.body_markdown);
  body["status"] = target.status;
  // Empty only for an update with no slug given, because wordpress_slug always returns some text.
  if (!target.slug.empty()) body["slug"] = target.slug;
  HttpRequest request;
  request.method = "POST";
  request.url = post_url(target);
  request.headers = {{"Authorization", "Basic " + basic},
                     {"Content-Type", "application/json; charset=utf-8"},
                     {"User-Agent", "KELVANE/1.1 wordpress-publisher"}};
  // Invalid UTF-8 is written as the replacement character; the default handler would throw here
  // instead.
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  // A setting of zero or less becomes one second.
  request.timeout = std::chrono::seconds(std::max(1, settings_.publish_timeout_seconds));
  const PublisherReply sent = send_publisher_request(request, {resolved.password, basic}, request.url);
  const Json reply = parse_reply_json(sent, "WordPress");

  const std::string id = reply_text(reply, "id");
  std::string status = reply_text(reply, "status");
  // The status in the reply wins over the one asked for, which only fills in when the reply has
  // none.
  if (status.empty()) status = target.status;
  // Drops the plural for the summary sentence, "pages" becoming "page"; the result's resource_type
  // keeps the full form.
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
  // Counts the markdown as passed in, title included, not the HTML or the JSON body sent.
  out["published_bytes"] = content.size();
  out["summary"] = "Published WordPress " + kind + " `" + title + "` with status `" + status + "`.";
  // A missing id reads "unknown" here, while resource_id above stays empty.
  out["evidence"] = Json::array({"site:" + target.site_url, "type:" + target.resource_type,
                                 "id:" + (id.empty() ? std::string("unknown") : id), "status:" + status});
  if (sent.truncated) out["reply_note"] = cut_reply_note(request.max_reply_bytes);
  return out;
}

}  // namespace kelvane::tools
