/*
 * Reads a free-form request and works out the command, pages, files, publish destinations, content
 * and edit mode it asks for, using patterns and term lists. RequestTargets::extract drives the
 * work: it makes the text valid UTF-8, picks out a shell command, and removes shell blocks and
 * spans to get the scanning text. Paths, URLs and destinations are read from that text, so names
 * inside a removed command are not taken for targets. Content and edit mode come from the full
 * request. Later steps use the results of earlier ones, so their order matters.
 */
#include "brain/request_targets.h"

#include <algorithm>
#include <unordered_set>

#include "common/regex.h"
#include "common/text.h"

namespace kelvane::brain {
namespace {

// ---- text shapes -------------------------------------------------------

const Regex& fenced_block_pattern() {
  // Group 1 is the optional language tag and group 2 the body. The lazy body stops at the next
  // closing fence, so two blocks stay two matches. As in the other pattern functions, the static
  // is built on the first call and reused.
  static const Regex re("FENCED_BLOCK_PATTERN", "```([\\w.+-]+)?\\n(.*?)```", Regex::kCaseless | Regex::kDotAll);
  return re;
}

const Regex& inline_code_pattern() {
  // The tests on both sides reject a backtick that touches another one, so a triple fence does not
  // open a span. A span cannot cross a line break.
  static const Regex re("INLINE_CODE_PATTERN", "(?<!`)`([^`\\n]+)`(?!`)");
  return re;
}

const Regex& url_pattern() {
  // The match runs up to white space, a backtick or a quote and may take in sentence punctuation,
  // which clean_url removes. Only the http and https schemes ignore case.
  static const Regex re("URL_PATTERN", "(?:(?i:https?)://|file://|data:text/html,)[^\\s`\"']+");
  return re;
}

const Regex& run_command_pattern() {
  // The capture reaches to the end of the request, later lines included. The opening words need no
  // boundary before them, so looks_like_shell_command has to confirm the capture before it is
  // used.
  static const Regex re("run_command", "(?:run|execute|command|shell)\\s*[: ]\\s*(.+)$",
                        Regex::kCaseless | Regex::kDotAll);
  return re;
}

const Regex& github_url_pattern() {
  // The groups are owner, repository, branch and path. A link ending in
  // acme/site/blob/main/docs/a.md gives acme, site, main and docs/a.md; a plain repository link
  // has no last two.
  static const Regex re(
      "github_url", "https://github\\.com/([^/\\s]+)/([^/\\s`\"']+)(?:/(?:blob|tree)/([^/\\s`\"']+)/([^\\s`\"']*))?",
      Regex::kCaseless);
  return re;
}

const Regex& repo_phrase_pattern() {
  // The closing word boundary gives back final punctuation: in "repo acme/site." the capture
  // backtracks to acme/site.
  static const Regex re("repo_phrase", "\\b(?:repo|repository)\\s+([A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+)\\b",
                        Regex::kCaseless);
  return re;
}

// The possessive quantifiers match exactly what greedy ones would here
// (the items after them cannot take the same characters) and keep long
// runs of white space from backtracking.
const Regex& slug_pattern() {
  static const Regex re("slug", "\\bslug\\s*+[:=]?+\\s*+([A-Za-z0-9_/-]+)", Regex::kCaseless);
  return re;
}

// The label part of the title rule; the value part is read by title_of.
const Regex& title_label_pattern() {
  static const Regex re("title", "\\btitle\\s*+[:=]", Regex::kCaseless);
  return re;
}

const Regex& resource_id_pattern() {
  // Matches "post 42", "page #7" and "id 12". The closing boundary rejects digits that run into
  // letters, as in "post 5th".
  static const Regex re("resource_id", "\\b(?:post|page|id)\\s*+#?\\s*+(\\d+)\\b", Regex::kCaseless);
  return re;
}

const Regex& content_pattern() {
  static const Regex re("content", "(?:content|text)\\s*+:\\s*(.*)", Regex::kCaseless | Regex::kDotAll);
  return re;
}

// ---- small helpers ---------------------------------------------------------

template <std::size_t N>
bool contains_any(std::string_view lowered, const std::string_view (&terms)[N]) {
  return std::any_of(std::begin(terms), std::end(terms),
                     [&](std::string_view t) { return lowered.find(t) != std::string_view::npos; });
}

template <std::size_t N>
bool in_list(std::string_view value, const std::string_view (&terms)[N]) {
  return std::find(std::begin(terms), std::end(terms), value) != std::end(terms);
}

template <std::size_t N>
bool ends_with_any(std::string_view lowered, const std::string_view (&suffixes)[N]) {
  return std::any_of(std::begin(suffixes), std::end(suffixes),
                     [&](std::string_view s) { return lowered.ends_with(s); });
}

// File hints and HTML suffixes are ASCII, and no other character lower-cases
// to one of their letters, so an ASCII lower-casing decides them exactly.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// browser_targets_of takes the paths that pass this test and file_target_of those that fail it, so
// one path cannot be both a page to open and a file to write.
bool is_html(std::string_view path) {
  const std::string lowered = ascii_lower(path);
  return lowered.ends_with(".html") || lowered.ends_with(".htm");
}

// The code point that ends just before byte `pos` (0 at the start).
char32_t previous_code_point(std::string_view s, std::size_t pos) {
  if (pos == 0) return 0;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte. At the end of "é",
  // stored as C3 A9, it moves from A9 to C3 and decodes there. This relies on valid UTF-8.
  std::size_t p = pos - 1;
  while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
  return text::decode_next(s, p);
}

char32_t code_point_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  return text::decode_next(s, pos);
}

// False at the start of the text, as word_at is at its end, so a term at either edge still counts
// as a whole word.
bool word_before(std::string_view s, std::size_t pos) {
  return pos > 0 && text::is_word_char(previous_code_point(s, pos));
}

bool word_at(std::string_view s, std::size_t pos) {
  return pos < s.size() && text::is_word_char(code_point_at(s, pos));
}

// Byte offset of the first whole-word occurrence of `term` at or after
// `from`, or npos. A term always starts and ends with a word character.
std::size_t find_whole_word(std::string_view s, std::string_view term, std::size_t from = 0) {
  // A hit inside a longer word is passed over and the search resumes one byte later: for "add" in
  // "address add", offset 0 is rejected and 8 is returned.
  for (std::size_t at = s.find(term, from); at != std::string_view::npos; at = s.find(term, at + 1)) {
    if (!word_before(s, at) && !word_at(s, at + term.size())) return at;
  }
  return std::string_view::npos;
}

// A term with a space or a hyphen is a substring test, any other a word test.
bool named_term_present(std::string_view lowered, std::string_view term) {
  if (term.find_first_of(" -") != std::string_view::npos) return lowered.find(term) != std::string_view::npos;
  return find_whole_word(lowered, term) != std::string_view::npos;
}

template <std::size_t N>
bool any_named_term(std::string_view lowered, const std::string_view (&terms)[N]) {
  return std::any_of(std::begin(terms), std::end(terms),
                     [&](std::string_view t) { return named_term_present(lowered, t); });
}

bool is_path_strip_char(char c) {
  switch (c) {
    case '`':
    case '"':
    case '\'':
    case ' ':
    case ',':
    case ':':
    case ';':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

// Paths step 1: strip quoting and punctuation at both ends, "\" → "/".
std::string clean_path(std::string_view raw) {
  while (!raw.empty() && is_path_strip_char(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_path_strip_char(raw.back())) raw.remove_suffix(1);
  std::string out(raw);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string clean_url(std::string_view raw) {
  std::string_view s = text::trim(raw);
  while (!s.empty() && std::string_view(".,;:!?)\"]}'").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return std::string(s);
}

bool starts_with_url_scheme(std::string_view s) {
  return s.starts_with("http://") || s.starts_with("https://") || s.starts_with("file://") ||
         s.starts_with("data:text/html,");
}

// A repeated value keeps its first place. Order counts later: the planner starts at the first
// browser target, and file_target_of falls back to the last candidate.
void push_unique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

void put(TargetMap& map, std::string key, std::string value) { map.emplace_back(std::move(key), std::move(value)); }

// The colon keeps a drive prefix in the run. It also lets a web address be collected together with
// its scheme, which is how paths_of recognises and drops it.
bool is_path_char(char32_t cp) {
  return cp == '.' || cp == '/' || cp == '\\' || cp == ':' || cp == '-' || text::is_word_char(cp);
}

bool is_repo_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

// ---- rules -------------------------------------------------------------

// A fenced block whose language tag names a shell or whose body reads as a
// command.
bool is_shell_block(const RegexMatch& m) {
  const std::string_view body = text::trim(m.str(2));
  if (body.empty()) return false;
  return in_list(text::to_lower(m.str(1)), SHELL_LANGS) || looks_like_shell_command(body);
}

// `request` with each of `fences` that `chosen` accepts replaced by a space.
template <typename Chosen>
std::string replace_blocks(std::string_view request, const std::vector<RegexMatch>& fences, Chosen&& chosen) {
  std::string out;
  out.reserve(request.size());
  // End of the last replaced block. The matches must be in text order and come from this same
  // request, because their offsets are used to cut it.
  std::size_t copied = 0;
  for (const auto& m : fences) {
    if (!chosen(m)) continue;
    out.append(request.substr(copied, m.byte_start() - copied));
    out += ' ';
    copied = m.byte_end();
  }
  out.append(request.substr(copied));
  return out;
}

// Sources are tried from the most explicit to the loosest: shell blocks, code spans outside
// fences, then a phrase such as "run ./build.sh". The first hit wins, and a block is returned with
// all its lines.
std::string shell_command_of(std::string_view request, const std::vector<RegexMatch>& fences) {
  for (const auto& m : fences) {
    if (is_shell_block(m)) return std::string(text::trim(m.str(2)));
  }
  // All fences go, shell or not, so that a code span inside a block's body is not read as a
  // command.
  const std::string without_fences = replace_blocks(request, fences, [](const RegexMatch&) { return true; });
  for (const auto& m : inline_code_pattern().find_all(without_fences)) {
    const std::string_view content = text::trim(m.str(1));
    if (looks_like_shell_command(content)) return std::string(content);
  }
  if (const auto m = run_command_pattern().search(request)) {
    const std::string_view command = text::trim(m->str(1));
    if (looks_like_shell_command(command)) return std::string(command);
  }
  return "";
}

// Shell blocks (each found place of one; a copy of the same text is a block
// found in its own place) and then shell spans become one space each.
std::string remove_shell_segments(std::string_view request, const std::vector<RegexMatch>& fences) {
  std::unordered_set<std::string_view> shell_blocks;
  for (const auto& m : fences) {
    if (is_shell_block(m)) shell_blocks.insert(m.str());
  }
  std::string without_blocks =
      replace_blocks(request, fences, [&](const RegexMatch& m) { return shell_blocks.contains(m.str()); });
  if (without_blocks.find('`') == std::string::npos) return without_blocks;
  // A span that is no command goes back unchanged, so a file name in backticks can still be found
  // as a path. A span holding ./deploy.sh becomes a space, and its file name goes with it.
  return inline_code_pattern().replace(without_blocks, [](const RegexMatch& m) {
    return looks_like_shell_command(text::trim(m.str(1))) ? std::string(" ") : std::string(m.str());
  });
}

std::vector<std::string> paths_of(std::string_view text) {
  std::vector<std::string> paths;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    if (!is_path_char(text::decode_next(text, next))) {
      i = next;
      continue;
    }
    const std::size_t start = i;
    i = next;
    while (i < text.size()) {
      std::size_t probe = i;
      if (!is_path_char(text::decode_next(text, probe))) break;
      i = probe;
    }
    std::string path = clean_path(text.substr(start, i - start));
    // The length test also rejects an empty result of clean_path, which path.front() below depends
    // on.
    if (text::length(path) < 3 || starts_with_url_scheme(path)) continue;
    // The second test admits a dot file such as .env without a known hint. A relative path such as
    // ./run contains a slash and still needs a hint.
    if (contains_any(ascii_lower(path), FILE_HINTS) || (path.front() == '.' && path.find('/') == std::string::npos)) {
      push_unique(paths, std::move(path));
    }
  }
  return paths;
}

std::vector<std::string> urls_of(std::string_view text) {
  std::vector<std::string> urls;
  if (text.find(':') == std::string_view::npos) return urls;
  for (const auto& m : url_pattern().find_all(text)) urls.push_back(clean_url(m.str()));
  return urls;
}

std::string first_url(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return "";
  const auto m = url_pattern().search(text);
  return m ? clean_url(m->str()) : std::string();
}

// The first run "name/name" of ASCII letters, digits, "_", "." and "-" that
// does not begin with "." and does not end like a file name.
std::string repo_like_run(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_repo_char(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && is_repo_char(text[i])) ++i;
    if (i + 1 >= text.size() || text[i] != '/' || !is_repo_char(text[i + 1])) continue;
    std::size_t end = i + 1;
    while (end < text.size() && is_repo_char(text[end])) ++end;
    const std::string_view run = text.substr(start, end - start);
    // Moves past the pair before judging it, so half of a rejected pair is not tried again. In
    // "./src/x" the pair ./src is dropped, and x has no slash after it, so nothing is returned.
    i = end;
    if (run.front() == '.' || ends_with_any(ascii_lower(run), FILE_HINTS)) continue;
    return std::string(run);
  }
  return "";
}

TargetMap github_target_of(std::string_view text, std::string_view lowered, bool publishing,
                           const std::vector<std::string>& paths) {
  TargetMap target;
  if (!publishing) return target;
  const std::string host_slash = std::string(kGitHubWebHost) + "/";
  if (!any_named_term(lowered, GITHUB_TERMS) && lowered.find(host_slash) == std::string_view::npos) return target;

  bool have_path = false;
  // The most exact form comes first: a GitHub link, then "repo owner/name", then a bare owner/name
  // run. Matching uses the original text instead of the lower-cased one, so names keep their
  // capitals.
  if (const auto m = github_url_pattern().search(text)) {
    put(target, "target_repo", clean_url(m->str(1)) + "/" + clean_url(m->str(2)));
    if (std::string branch = clean_url(m->str(3)); !branch.empty()) put(target, "branch", std::move(branch));
    if (std::string path = clean_url(m->str(4)); !path.empty()) {
      put(target, "repo_path", std::move(path));
      have_path = true;
    }
  } else if (const auto r = repo_phrase_pattern().search(text)) {
    put(target, "target_repo", std::string(r->str(1)));
  } else if (std::string run = repo_like_run(text); !run.empty()) {
    put(target, "target_repo", std::move(run));
  }
  if (!have_path) {
    static constexpr std::string_view kRepoFiles[] = {".md", ".txt", ".json", ".yml", ".yaml", ".toml"};
    // Searching backwards picks the last suitable path: with a.md and then b.txt, b.txt is chosen.
    // A path taken from the link itself has precedence.
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
      if (ends_with_any(ascii_lower(*it), kRepoFiles)) {
        put(target, "repo_path", *it);
        break;
      }
    }
  }
  return target;
}

// The title is what follows the first "title:" (or "title=") label whose
// value, after any white space (line breaks included), runs to the end of
// the text on its last line. So "title:\n`Launch day`" at the end counts,
// and a title on an earlier line does not. The last line is the one before
// a final line break. Checking each label's value start against the last
// line keeps this linear however many labels the text holds.
std::string title_of(std::string_view text) {
  std::size_t body_end = text.size();
  if (body_end > 0 && text[body_end - 1] == '\n') --body_end;
  const std::size_t last_break = body_end == 0 ? std::string_view::npos : text.rfind('\n', body_end - 1);
  const std::size_t last_line = last_break == std::string_view::npos ? 0 : last_break + 1;
  for (const auto& label : title_label_pattern().find_all(text)) {
    std::size_t value = label.byte_end();
    while (value < body_end) {
      std::size_t probe = value;
      if (!text::is_space(text::decode_next(text, probe))) break;
      value = probe;
    }
    // Take "title: A", a line break and "title: B". The last line starts at 9; the first value
    // starts at 7 and is passed over, the second starts at 16, and B is returned.
    if (value >= body_end || value < last_line) continue;
    std::string_view title = text::trim(text.substr(value, body_end - value));
    auto quote = [](char c) { return c == '`' || c == '"' || c == '\''; };
    while (!title.empty() && quote(title.front())) title.remove_prefix(1);
    while (!title.empty() && quote(title.back())) title.remove_suffix(1);
    return std::string(title);
  }
  return "";
}

TargetMap wordpress_target_of(std::string_view text, std::string_view lowered, bool publishing,
                              std::string_view publish_url) {
  TargetMap target;
  if (!publishing || !any_named_term(lowered, WORDPRESS_TERMS)) return target;
  const std::string host_slash = std::string(kGitHubWebHost) + "/";
  // The first URL is the site unless it points to GitHub, as it may when one request names both
  // services.
  if (!publish_url.empty() && text::to_lower(publish_url).find(host_slash) == std::string::npos) {
    put(target, "site_url", std::string(publish_url));
  }
  static constexpr std::string_view kPageTerms[] = {"wordpress page", "landing page", "update page", "site page"};
  // This key and status are set without further conditions, so a publishing request that names
  // WordPress never gives an empty map. extract then does not offer the URL as an external
  // destination.
  put(target, "resource_type", contains_any(lowered, kPageTerms) ? "pages" : "posts");
  put(target, "status", lowered.find("draft") != std::string_view::npos ? "draft" : "publish");
  if (const auto m = slug_pattern().search(text)) {
    // Outer slashes go and the rest is lower-cased: /My-Post/ becomes my-post. A value made of
    // slashes alone leaves the key out.
    std::string_view slug = text::trim(m->str(1));
    while (!slug.empty() && slug.front() == '/') slug.remove_prefix(1);
    while (!slug.empty() && slug.back() == '/') slug.remove_suffix(1);
    if (!slug.empty()) put(target, "slug", text::to_lower(slug));
  }
  if (std::string title = title_of(text); !title.empty()) put(target, "title", std::move(title));
  // A number is an existing post's id only when the request asks to change
  // one: "blog post 5 ways to …" is a new post about five ways.
  if (any_named_term(lowered, UPDATE_TERMS)) {
    if (const auto m = resource_id_pattern().search(text)) put(target, "resource_id", std::string(m->str(1)));
  }
  return target;
}

std::vector<std::string> browser_targets_of(std::string_view text, std::string_view lowered,
                                            const std::vector<std::string>& paths, bool allow_urls) {
  std::vector<std::string> targets;
  // allow_urls is false once a publish URL was found, since that address is a destination and not
  // a page to visit. HTML paths are added either way, after any URLs.
  if (allow_urls && contains_any(lowered, BROWSER_TERMS)) {
    for (auto& url : urls_of(text)) push_unique(targets, std::move(url));
  }
  for (const auto& path : paths) {
    if (is_html(path)) push_unique(targets, path);
  }
  return targets;
}

// The run after the first "<verb> … to " phrase: a save verb ending at a
// word boundary, then (after the shortest stretch) the whole word "to",
// white space and a run without white space, backticks or quotes. Every
// later verb sees a subset of the first one's "to" phrases, so the first
// verb decides.
std::string save_to_run(std::string_view lowered) {
  static constexpr std::string_view kVerbs[] = {"save",   "write",   "create",  "update", "edit",
                                                "append", "prepend", "replace", "export"};
  std::size_t verb_end = std::string_view::npos;
  std::size_t verb_start = std::string_view::npos;
  // Finds the earliest verb that ends at a word boundary, so "saved" does not count as "save".
  // Hits at or past the best one so far end the inner loop.
  for (auto verb : kVerbs) {
    for (std::size_t at = lowered.find(verb); at != std::string_view::npos && at < verb_start;
         at = lowered.find(verb, at + 1)) {
      if (!word_at(lowered, at + verb.size())) {
        verb_start = at;
        verb_end = at + verb.size();
        break;
      }
    }
  }
  if (verb_start == std::string_view::npos) return "";
  // "into" fails the word_before test, and "tomorrow" has no white space after its "to". In "save
  // it to notes.md" the run is notes.md.
  for (std::size_t at = lowered.find("to", verb_end); at != std::string_view::npos; at = lowered.find("to", at + 1)) {
    if (word_before(lowered, at)) continue;
    std::size_t i = at + 2;
    std::size_t spaces_end = i;
    while (spaces_end < lowered.size()) {
      std::size_t probe = spaces_end;
      if (!text::is_space(text::decode_next(lowered, probe))) break;
      spaces_end = probe;
    }
    if (spaces_end == i) continue;
    std::size_t run_end = spaces_end;
    while (run_end < lowered.size()) {
      std::size_t probe = run_end;
      const char32_t cp = text::decode_next(lowered, probe);
      if (text::is_space(cp) || cp == '`' || cp == '"' || cp == '\'') break;
      run_end = probe;
    }
    // A quote or backtick right after the white space leaves the run empty, so the next "to" is
    // tried.
    if (run_end == spaces_end) continue;
    return std::string(lowered.substr(spaces_end, run_end - spaces_end));
  }
  return "";
}

std::string file_target_of(std::string_view lowered, const std::vector<std::string>& paths) {
  std::vector<const std::string*> candidates;
  for (const auto& path : paths) {
    if (!is_html(path)) candidates.push_back(&path);
  }
  if (candidates.empty() || !contains_any(lowered, SAVE_TERMS)) return "";
  // A file named after "to" beats the order of mention: with paths out.txt and data.csv, "write to
  // out.txt from data.csv" gives out.txt, where the fallback would give data.csv. The comparison
  // ignores case, but the path is returned as it was collected.
  if (const std::string run = save_to_run(lowered); !run.empty()) {
    const std::string named = text::to_lower(clean_path(run));
    for (const auto* candidate : candidates) {
      if (text::to_lower(*candidate) == named) return *candidate;
    }
  }
  return *candidates.back();
}

std::string content_of(std::string_view request, const std::vector<RegexMatch>& fences) {
  // The last fenced block wins over a "content:" label, and when its body is blank the label is
  // still not consulted.
  if (!fences.empty()) return std::string(text::trim(fences.back().str(2)));
  if (const auto m = content_pattern().search(request)) return std::string(text::trim(m->str(1)));
  return "";
}

std::string edit_mode_of(std::string_view request, std::string_view lowered) {
  // The tests run in order, so a request holding both "append" and "create" gives append. When
  // none of the words occur, the mode is write.
  if (lowered.find("append") != std::string_view::npos) return "append";
  if (lowered.find("prepend") != std::string_view::npos) return "prepend";
  if (lowered.find("replace") != std::string_view::npos) return "replace";
  if (lowered.find("create") != std::string_view::npos || lowered.find("new file") != std::string_view::npos ||
      request.find("أنشئ") != std::string_view::npos) {
    return "create";
  }
  return "write";
}

Json map_json(const TargetMap& map) {
  Json j = Json::object();
  for (const auto& [key, value] : map) j[key] = value;
  return j;
}

}  // namespace

// Judges the text by the first word of its first line after trimming, so a script of several lines
// passes or fails on its opening command.
bool looks_like_shell_command(std::string_view text) {
  const std::string_view line = text::trim(text::first_line(text::trim(text)));
  if (line.empty()) return false;
  // First word as a command line splits it: white space separates words and
  // a quoted section stays inside its word with its quotes. Unbalanced
  // quotes anywhere on the line fall back to white space alone.
  std::string_view first;
  bool first_done = false;
  char quote = 0;
  std::size_t word_start = std::string_view::npos;
  std::size_t i = 0;
  // The loop goes on after the first word is complete, because an unclosed quote further along the
  // line changes how that word is cut.
  while (i < line.size()) {
    const std::size_t at = i;
    const char32_t cp = text::decode_next(line, i);
    if (quote != 0) {
      if (cp == static_cast<unsigned char>(quote)) quote = 0;
      continue;
    }
    if (text::is_space(cp)) {
      if (word_start != std::string_view::npos && !first_done) {
        first = line.substr(word_start, at - word_start);
        first_done = true;
      }
      word_start = std::string_view::npos;
      continue;
    }
    if (word_start == std::string_view::npos) word_start = at;
    if (cp == '"' || cp == '\'') quote = static_cast<char>(cp);
  }
  if (!first_done) first = line.substr(word_start);
  // In "don't run ./x" the apostrophe never closes, so the whole line was taken as one word;
  // cutting at the first white space gives "don't" instead.
  if (quote != 0) {
    std::size_t end = 0;
    while (end < line.size()) {
      std::size_t probe = end;
      if (text::is_space(text::decode_next(line, probe))) break;
      end = probe;
    }
    first = line.substr(0, end);
  }
  const std::string word = text::to_lower(text::trim(first));
  return in_list(word, SHELL_HINT_EXECUTABLES) || word.starts_with("./") || word.starts_with(".\\");
}

// Takes the smallest offset over the terms; npos is the largest value, so a missing term cannot
// win. The result is text::length of the text before the hit, not its byte offset.
std::size_t first_whole_word_position(std::string_view lowered, const std::string_view* terms, std::size_t count) {
  std::size_t best = std::string_view::npos;
  for (std::size_t t = 0; t < count; ++t) {
    const std::size_t at = find_whole_word(lowered, terms[t]);
    if (at < best) best = at;
  }
  return best == std::string_view::npos ? kAbsentPosition : text::length(lowered.substr(0, best));
}

RequestTargets RequestTargets::extract(std::string_view input) {
  // Declared outside the branch because input may be pointed at it, and the views below refer to
  // that text until the function returns.
  std::string repaired;
  if (!text::is_valid_utf8(input)) {
    repaired = text::repair_utf8(input);
    input = repaired;
  }
  const std::string_view request = input;
  std::vector<RegexMatch> fences;
  if (request.find("```") != std::string_view::npos) fences = fenced_block_pattern().find_all(request);

  RequestTargets t;
  t.shell_command = shell_command_of(request, fences);
  t.scanning_text = remove_shell_segments(request, fences);
  const std::string lowered = text::to_lower(t.scanning_text);
  t.paths = paths_of(t.scanning_text);
  const bool publishing = contains_any(lowered, PUBLISH_TERMS);
  if (publishing) t.publish_url = first_url(t.scanning_text);
  t.github_target = github_target_of(t.scanning_text, lowered, publishing, t.paths);
  t.wordpress_target = wordpress_target_of(t.scanning_text, lowered, publishing, t.publish_url);
  // The URL counts as an external endpoint only if neither GitHub nor WordPress claimed the
  // request, so both maps must be filled before this line.
  if (t.github_target.empty() && t.wordpress_target.empty()) t.external_publish_url = t.publish_url;
  t.browser_targets = browser_targets_of(t.scanning_text, lowered, t.paths, t.publish_url.empty());
  t.file_target = file_target_of(lowered, t.paths);
  t.content = content_of(request, fences);
  // Edit words are looked for in the full request, removed shell segments included. If nothing was
  // removed, the lower-cased scanning text already serves.
  t.edit_mode = edit_mode_of(request, t.scanning_text == request ? lowered : text::to_lower(request));
  return t;
}

// Writes each field even when it is empty, so a target that was not found shows as an empty value
// and not as a missing key.
Json RequestTargets::to_json() const {
  Json j = Json::object();
  j["shell_command"] = shell_command;
  j["scanning_text"] = scanning_text;
  j["paths"] = paths;
  j["publish_url"] = publish_url;
  j["github_target"] = map_json(github_target);
  j["wordpress_target"] = map_json(wordpress_target);
  j["external_publish_url"] = external_publish_url;
  j["browser_targets"] = browser_targets;
  j["file_target"] = file_target;
  j["content"] = content;
  j["edit_mode"] = edit_mode;
  return j;
}

}  // namespace kelvane::brain
