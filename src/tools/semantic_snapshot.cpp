/*
 * Turns a page's accessibility tree into a bounded record of headings, buttons, inputs, links and
 * text, and runs browser actions on page elements. Building a snapshot also fills a map from refs
 * such as "ax-3" to backend node ids; SemanticPage keeps it in _snapshot_refs, where a later
 * action looks up the ref of its target. Without a usable ref, a search script run in the page
 * picks the element. Click, fill and extract then call an in-page function on the remote object
 * found. Snapshots and action results can also be rendered as Markdown text.
 */
#include "tools/semantic_snapshot.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <tuple>

#include "common/errors.h"
#include "common/text.h"

namespace kelvane::tools {
namespace {

// Compares exactly, so the role tables are searched with the lower-cased role. The array size is
// deduced from the argument.
template <std::size_t N>
bool in_table(const std::string_view (&table)[N], std::string_view value) {
  return std::find(std::begin(table), std::end(table), value) != std::end(table);
}

std::string trimmed(std::string_view value) { return std::string(text::trim(value)); }

// Strings as themselves, null as empty, anything else as compact JSON.
std::string text_of(const Json& value) {
  // Taken directly because dumping a string would wrap it in quotes and escape it.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return json::dump_compact(value);
}

// The `value` field of an accessibility property such as `role` or `name`
// as text; empty when missing.
std::string property_text(const Json& node, const char* key) {
  // Two levels are read: {"role": {"value": "button"}} gives "button", while {"role": "button"}
  // gives "" because the property itself is not an object.
  const auto it = node.find(key);
  if (it == node.end() || !it->is_object()) return "";
  const auto value = it->find("value");
  return value == it->end() ? "" : text_of(*value);
}

// Missing, null and non-object input all give "", so callers test for emptiness and cannot tell
// these cases apart. Other values become text: 42 gives "42" and true gives "true".
std::string member_text(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto it = object.find(key);
  return it == object.end() ? "" : text_of(*it);
}

// Brings a parsed JSON node into the same form the streaming reader delivers, so both kinds of
// input share one snapshot builder. Only a literal true marks a node as ignored.
AxNode ax_node_of(const Json& node) {
  AxNode out;
  const auto ignored = node.find("ignored");
  out.ignored = ignored != node.end() && ignored->is_boolean() && ignored->get<bool>();
  out.role = property_text(node, "role");
  out.name = property_text(node, "name");
  out.value = property_text(node, "value");
  out.description = property_text(node, "description");
  // Any other kind of id leaves backend_node_id unset, and such a node gets no entry in the ref
  // map.
  if (const auto id = node.find("backendDOMNodeId"); id != node.end() && id->is_number_integer()) {
    out.backend_node_id = id->get<std::int64_t>();
  }
  return out;
}

// The values index kListNames as well as the lists and caps of SnapshotBuilder, so the names must
// stay in this order and kListCount must stay last.
enum List { kHeadings, kButtons, kInputs, kLinks, kText, kListCount };
constexpr const char* kListNames[kListCount] = {"headings", "buttons", "inputs", "links", "text"};

// The five lists of a page state, each cut to its limit as it fills.
class SnapshotBuilder {
 public:
  explicit SnapshotBuilder(const SnapshotLimits& limits) {
    for (int list = 0; list < kListCount; ++list) {
      lists_[list] = Json::array();
      // Negative limits are raised to 0 before the cast; -1 would otherwise become a huge size_t
      // and lift the cap altogether. The text list has its own limit, the other four share
      // snapshot_limit.
      caps_[list] = static_cast<std::size_t>(std::max(list == kText ? limits.text_limit : limits.snapshot_limit, 0));
    }
  }

  // Adds an entry to `list`, unless its name, value and description are
  // all empty or its signature (role lower-cased, name, value) was seen in
  // any list. A full list takes nothing more; what it passes over needs no
  // signature, since the lower-cased role of an entry decides its list and
  // so every later entry with that signature would meet the same full list.
  void add(List list, std::string_view role, const std::string& lowered, std::string_view name, std::string_view value,
           std::string_view description, const std::string& ref, const std::optional<std::int64_t>& backend_id) {
    if (name.empty() && value.empty() && description.empty()) return;
    if (lists_[list].size() >= caps_[list]) return;
    // The insertion doubles as the duplicate test: `second` is false when the signature is already
    // there. The description is not part of it, so of two links alike in role, name and value but
    // with different descriptions only the first is listed.
    if (!seen_.emplace(lowered, std::string(name), std::string(value)).second) return;
    Json entry = Json::object();
    // The role is stored in its original case; the lower-cased form serves only the signature.
    entry["role"] = role;
    entry["name"] = name;
    entry["value"] = value;
    entry["description"] = description;
    // Headings and text entries are added with an empty ref and so carry no "ref" member, which
    // _bucket_lines takes as a sign to print no brackets.
    if (!ref.empty()) entry["ref"] = ref;
    if (backend_id) entry["backend_node_id"] = *backend_id;
    lists_[list].push_back(std::move(entry));
  }

  // Moves the lists out, so it is to be called once, after the last add. Every list name is
  // present in the result, with an empty array when nothing was added.
  Json page_state() {
    Json state = Json::object();
    for (int list = 0; list < kListCount; ++list) state[kListNames[list]] = std::move(lists_[list]);
    return state;
  }

 private:
  Json lists_[kListCount];
  std::size_t caps_[kListCount] = {};
  // One set for all five lists, holding only the signatures of entries that were actually listed.
  std::set<std::tuple<std::string, std::string, std::string>> seen_;
};

// The in-page functions of click, fill and extract; `this` is the element.
constexpr const char* kClickFunction = R"JS(function() {
  this.scrollIntoView({block: 'center', inline: 'center'});
  if (typeof this.focus === 'function') this.focus();
  this.click();
  return {tag: this.tagName, text: String(this.innerText || this.textContent || this.value || '').trim()};
})JS";

// Assigning `value` from script fires no events, so input and change are dispatched by hand,
// bubbling, for handlers on the element or its ancestors. Elements without a `value` property get
// their text replaced only when they are editable. The returned value is read after the handlers
// ran and may therefore differ from the one passed in.
constexpr const char* kFillFunction = R"JS(function(value) {
  this.scrollIntoView({block: 'center', inline: 'center'});
  if (typeof this.focus === 'function') this.focus();
  if ('value' in this) { this.value = value; } else if (this.isContentEditable) { this.textContent = value; }
  this.dispatchEvent(new Event('input', {bubbles: true}));
  this.dispatchEvent(new Event('change', {bubbles: true}));
  return {tag: this.tagName, value: ('value' in this) ? this.value : this.textContent, id: this.id || ''};
})JS";

// Array.from splits a string by code points, so the cuts at 4000 and 2000 never separate the two
// halves of a surrogate pair.
constexpr const char* kExtractFunction = R"JS(function() {
  const cut = (text, n) => Array.from(String(text)).slice(0, n).join('');
  const text = String(this.innerText || this.textContent || this.value || '').trim();
  return {text: cut(text, 4000), html: cut(this.outerHTML || '', 2000), tag: this.tagName};
})JS";

// The search itself; `__TARGET__` is replaced by the target map as JSON.
constexpr const char* kSearchScript = R"JS((() => {
  const target = __TARGET__;
  const norm = (v) => String(v === undefined || v === null ? '' : v).trim().toLowerCase();
  const mode = norm(target._mode);
  const role = norm(target.role);
  const text = norm(target.text);
  const ownText = (el) => norm(el.innerText || el.textContent || '');
  const joined = (parts) => norm(parts.filter((p) => p !== undefined && p !== null && String(p).trim() !== '').join(' '));
  const interactive = Array.from(document.querySelectorAll('a,button,input,textarea,select,[role],label,[contenteditable="true"]'));
  const all = Array.from(document.querySelectorAll('body *'));
  const fillable = Array.from(document.querySelectorAll('input,textarea,select,[contenteditable="true"]'));
  if (norm(target.selector)) {
    const found = document.querySelector(String(target.selector));
    if (found) return found;
  }
  let kept = interactive;
  if (role) kept = kept.filter((el) => norm(el.getAttribute('role') || el.tagName).includes(role));
  if (mode === 'fill' && text) {
    const label = Array.from(document.querySelectorAll('label')).find((el) => ownText(el).includes(text));
    if (label) {
      if (label.control) return label.control;
      const forId = label.getAttribute('for');
      const bound = forId ? document.getElementById(forId) : null;
      if (bound) return bound;
    }
    const field = fillable.find((el) => joined([el.value, el.getAttribute('aria-label'),
        el.getAttribute('placeholder'), el.getAttribute('name'), el.id]).includes(text));
    if (field) return field;
  }
  if (text) {
    const hit = kept.find((el) => joined([el.innerText, el.textContent, el.value, el.getAttribute('aria-label'),
        el.getAttribute('placeholder'), el.getAttribute('name'), el.id]).includes(text));
    if (hit) return hit;
    const containing = all.filter((el) => ownText(el).includes(text));
    if (containing.length === 0) return null;
    if (mode === 'extract') {
      const exact = containing.find((el) => ownText(el) === text);
      if (exact) return exact;
      const raw = (el) => String(el.innerText || el.textContent || '');
      return containing.reduce((best, el) => (raw(el).length < raw(best).length ? el : best));
    }
    return containing[0];
  }
  return kept.length ? kept[0] : null;
})())JS";

// Action type as compared: trimmed and lower-cased.
std::string action_type(const Json& action) { return text::to_lower(text::trim(member_text(action, "type"))); }

}  // namespace

// Walks the nodes in tree order, sorts each into at most one list by its lower-cased role, then
// derives the count and the text from the finished lists. The title and URL are copied into the
// record as given.
Json build_semantic_snapshot(const std::vector<AxNode>& nodes, const std::string& title, const std::string& current_url,
                             const SnapshotLimits& limits, SnapshotRefs& refs) {
  // Refs from an earlier snapshot end here. Numbering starts again at "ax-1", so the same ref may
  // stand for a different element afterwards.
  refs.clear();
  SnapshotBuilder builder(limits);
  long counter = 0;
  for (const AxNode& node : nodes) {
    if (node.ignored) continue;
    const std::string_view role = text::trim(node.role);
    if (role.empty()) continue;
    const std::string lowered = text::to_lower(role);
    // Tested before the other tables, so a role found here uses up no ref number.
    if (in_table(PASSED_OVER_ROLES, lowered)) continue;
    const std::string_view name = text::trim(node.name);
    const std::string_view value = text::trim(node.value);
    const std::string_view description = text::trim(node.description);

    if (lowered == "heading") {
      // A heading without a name shows its value instead. With name "" and value "Intro" the entry
      // has "Intro" in both members, and _bucket_lines then leaves out the repeated value.
      builder.add(kHeadings, role, lowered, name.empty() ? value : name, value, description, "", node.backend_node_id);
    } else if (in_table(INTERACTIVE_ROLES, lowered)) {
      // The counter advances for every interactive node, listed or not.
      const std::string ref = "ax-" + std::to_string(++counter);
      // Recorded before add decides whether to list the node. With three buttons of which the
      // second repeats the first, the listing shows ax-1 and ax-3, yet ax-2 resolves as well. A
      // node without a backend id can show a ref that is not in the map; _resolve_target then
      // falls back to the page search.
      if (node.backend_node_id) refs[ref] = *node.backend_node_id;
      // Buttons are the catch-all: every interactive role that is neither an input role nor "link"
      // lands there.
      const List list = in_table(INPUT_ROLES, lowered) ? kInputs : (lowered == "link" ? kLinks : kButtons);
      builder.add(list, role, lowered, name, value, description, ref, node.backend_node_id);
    } else if (in_table(TEXT_ROLES, lowered) && (!name.empty() || !value.empty())) {
      // A description alone is not enough for a text entry, unlike for the other lists, where add
      // accepts it.
      builder.add(kText, role, lowered, name, value, description, "", node.backend_node_id);
    }
  }
  Json state = builder.page_state();
  // Counts the entries listed after limits and duplicates, not the interactive nodes met. It has
  // to be taken before `state` is moved into the record.
  const std::size_t interactive = state["buttons"].size() + state["inputs"].size() + state["links"].size();
  Json record = Json::object();
  record["title"] = title;
  record["current_url"] = current_url;
  record["interactive_count"] = interactive;
  record["page_state"] = std::move(state);
  // Reads the lists back from the record because `state` has been moved from by now.
  record["snapshot_text"] = _format_snapshot_text(title, current_url, record["page_state"]);
  return record;
}

Json build_semantic_snapshot(const Json& nodes, const std::string& title, const std::string& current_url,
                             const SnapshotLimits& limits, SnapshotRefs& refs) {
  std::vector<AxNode> read;
  if (nodes.is_array()) {
    read.reserve(nodes.size());
    for (const Json& node : nodes) {
      // Entries that are not objects are dropped; input that is not an array gives a snapshot with
      // five empty lists.
      if (node.is_object()) read.push_back(ax_node_of(node));
    }
  }
  return build_semantic_snapshot(read, title, current_url, limits, refs);
}

// One line per entry. Role "textbox", name "City", value "Oslo" and ref "ax-2" give "- [ax-2] City
// (textbox) | value=Oslo"; without the name, the value moves to the front and is not repeated: "-
// [ax-2] Oslo (textbox)".
std::vector<std::string> _bucket_lines(const Json& entries) {
  std::vector<std::string> lines;
  if (entries.is_array()) {
    for (const Json& entry : entries) {
      if (!entry.is_object()) continue;
      const std::string name = member_text(entry, "name");
      const std::string value = member_text(entry, "value");
      const std::string description = member_text(entry, "description");
      const std::string ref = member_text(entry, "ref");
      std::string primary = !name.empty()          ? name
                            : !value.empty()       ? value
                            : !description.empty() ? description
                                                   : "(unnamed)";
      std::string line = "- ";
      if (!ref.empty()) line += "[" + ref + "] ";
      line += primary + " (" + member_text(entry, "role") + ")";
      if (!value.empty() && value != primary) line += " | value=" + value;
      lines.push_back(std::move(line));
    }
  }
  // Keeps the result non-empty, so a section without entries still has a line under its heading.
  if (lines.empty()) lines.emplace_back("- none");
  return lines;
}

std::string _format_snapshot_text(const std::string& title, const std::string& current_url, const Json& page_state) {
  // The order of this table is the order of the sections in the text. Each key must match a name
  // in kListNames, or its section would read "- none".
  static const std::pair<const char*, const char*> kSections[] = {{"## Headings", "headings"},
                                                                  {"## Inputs", "inputs"},
                                                                  {"## Buttons", "buttons"},
                                                                  {"## Links", "links"},
                                                                  {"## Text", "text"}};
  std::string out =
      "# Browser Snapshot\n- Title: " + (title.empty() ? std::string("(untitled)") : title) + "\n- URL: " + current_url;
  for (const auto& [heading, key] : kSections) {
    out += "\n\n";
    out += heading;
    // A named constant makes both branches below lvalues of the same type, so `entries` refers to
    // the stored list without copying it.
    const Json empty = Json::array();
    const Json& entries = page_state.is_object() && page_state.contains(key) ? page_state.at(key) : empty;
    for (const std::string& line : _bucket_lines(entries)) out += "\n" + line;
  }
  return std::string(text::trim(out));
}

// Renders the results that _perform_action returns, one line each in order. No results give ""
// without even the heading, and a type without a format of its own is listed by name alone.
std::string _format_action_trace(const Json& action_results) {
  if (!action_results.is_array() || action_results.empty()) return "";
  std::vector<std::string> lines = {"# Browser Actions"};
  for (const Json& result : action_results) {
    const std::string type = member_text(result, "type");
    const auto rendered = [&](const char* key) {
      // A missing member prints as "null". _perform_action leaves "result" out when the page
      // returned null, so that case reads "result=null".
      return result.is_object() && result.contains(key) ? json::dump_compact(result.at(key)) : std::string("null");
    };
    if (type == "navigate") {
      lines.push_back("- navigate -> " + member_text(result, "url") + " | title=" + member_text(result, "title"));
    } else if (type == "fill" || type == "click" || type == "extract") {
      lines.push_back("- " + type + " -> target=" + rendered("target") + " | result=" + rendered("result"));
    } else if (type == "snapshot") {
      lines.push_back("- snapshot -> interactive_count=" + member_text(result, "interactive_count"));
    } else {
      lines.push_back("- " + type);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Builds the page script for one target. The script tries the selector first; if that finds
// nothing, it narrows the interactive elements by role and matches the text against their content
// and attributes, then against every element of the body. Mode "fill" looks through labels and
// fillable fields before that, and mode "extract" prefers an exact or the shortest containing
// match.
std::string _target_expression(const Json& target, const std::string& mode) {
  Json embedded = target.is_object() ? target : Json::object();
  // Set on a copy, so a "_mode" the caller supplied is overridden and the caller's target stays
  // unchanged.
  embedded["_mode"] = mode;
  // JSON (ASCII-escaped) is a JavaScript literal; "/" is escaped as well so
  // no "</script>"-like sequence ever appears in the page script.
  std::string literal;
  // The `true` asks for ASCII-only output, and the `replace` handler substitutes invalid UTF-8
  // where the default would throw.
  for (const char c : embedded.dump(-1, ' ', true, Json::error_handler_t::replace)) {
    if (c == '/') {
      // In JSON a slash occurs only inside strings, where "\/" means the same as "/": "a/b" is
      // embedded as "a\/b" and read back as "a/b".
      literal += "\\/";
    } else {
      literal += c;
    }
  }
  std::string script = kSearchScript;
  // Replaced once, without scanning the inserted text, so a target that itself contains the
  // placeholder stays as it is.
  script.replace(script.find("__TARGET__"), std::string_view("__TARGET__").size(), literal);
  return script;
}

// The ref map is rebuilt only after all three protocol calls have returned; if one throws, the
// refs of the previous snapshot remain.
Json SemanticPage::semantic_snapshot() {
  const std::vector<AxNode> nodes = protocol_._full_ax_tree();
  const std::string title = protocol_._evaluate_string("document.title");
  const std::string url = protocol_._evaluate_string("location.href");
  return build_semantic_snapshot(nodes, title, url, limits_, _snapshot_refs);
}

// Returns the remote object id of the element together with a description for the action result. A
// string target is shorthand for {"text": ...}; null and empty targets are rejected, as are
// numbers, booleans and arrays.
std::pair<std::string, Json> SemanticPage::_resolve_target(const Json& target, const std::string& mode) {
  const bool empty = target.is_null() || (target.is_string() && target.get<std::string>().empty()) ||
                     (target.is_object() && target.empty()) || (target.is_array() && target.empty());
  if (empty) throw InvalidArgument("Browser action requires a target.");
  Json map;
  if (target.is_string()) {
    map = Json::object({{"text", target}});
  } else if (target.is_object()) {
    map = target;
  } else {
    throw InvalidArgument("Browser target must be a string or object.");
  }

  const std::string ref = trimmed(member_text(map, "ref"));
  if (!ref.empty()) {
    // An unknown ref, or a reply without an object id, is no error here: control falls through to
    // the search below, which uses the other members of the target.
    if (const auto it = _snapshot_refs.find(ref); it != _snapshot_refs.end()) {
      const Json resolved = protocol_._send("DOM.resolveNode", Json::object({{"backendNodeId", it->second}}));
      // operator[] on a const Json requires the key to exist, hence the contains test first.
      const std::string object_id = resolved.contains("object") ? member_text(resolved["object"], "objectId") : "";
      if (!object_id.empty()) {
        Json description = Json::object();
        description["ref"] = ref;
        description["backend_node_id"] = it->second;
        return {object_id, description};
      }
    }
  }

  Json params = Json::object();
  params["expression"] = _target_expression(map, mode);
  // By reference, because the caller needs an object id to call a function on the element; a copy
  // by value would carry none.
  params["returnByValue"] = false;
  params["objectGroup"] = "kelvane-browser";
  const Json reply = protocol_._send("Runtime.evaluate", params);
  const std::string failure = "Unable to resolve browser target: " + json::dump_compact(map);
  if (const auto thrown = reply.find("exceptionDetails"); thrown != reply.end()) {
    // A search that throws (an invalid CSS selector, say) names the page's reason.
    std::string reason;
    if (const auto exception = thrown->find("exception"); exception != thrown->end()) {
      reason = member_text(*exception, "description");
    }
    // The exception's own description comes first and the general text is the fallback. Only the
    // first line goes into the message, which drops a stack trace that follows it.
    if (reason.empty()) reason = member_text(*thrown, "text");
    throw BrowserActionError(failure + " (" + std::string(text::first_line(reason)) + ")");
  }
  const Json result = reply.value("result", Json::object());
  const std::string object_id = member_text(result, "objectId");
  // A search that finds nothing returns null, which arrives as a result with subtype "null" and no
  // object id.
  if (object_id.empty() || member_text(result, "subtype") == "null") throw BrowserActionError(failure);
  Json description = Json::object();
  // Keys the target lacks are written as null: the target "Save" is described with text "Save" and
  // null for selector and role.
  for (const char* key : {"selector", "text", "role"}) description[key] = map.contains(key) ? map[key] : Json(nullptr);
  return {object_id, description};
}

// Runs one action and returns its result entry. "completed" can be set up front because failures
// leave by exception and never return an entry.
Json SemanticPage::_perform_action(int index, const Json& action) {
  const std::string type = action_type(action);
  Json out = Json::object();
  out["index"] = index;
  out["type"] = type;
  out["status"] = "completed";
  const Json no_target = nullptr;
  const Json& target = action.is_object() && action.contains("target") ? action.at("target") : no_target;

  if (type == "navigate") {
    const std::string url = trimmed(member_text(action, "url"));
    if (url.empty()) throw InvalidArgument("Navigate action requires a URL.");
    protocol_._navigate(url);
    // Asked of the page after navigating, so a redirect shows up as the final address, not the
    // requested one.
    out["url"] = protocol_._evaluate_string("location.href");
    out["title"] = protocol_._evaluate_string("document.title");
  } else if (type == "click") {
    // The action type doubles as the search mode; "click" has no special branch in the script and
    // gets the general search.
    auto [object_id, description] = _resolve_target(target, type);
    const Json result = protocol_._call_on_object(object_id, kClickFunction, Json::array());
    out["target"] = std::move(description);
    if (!result.is_null()) out["result"] = result;
    // A click may start a navigation. The pause gives it time to begin; checking readiness at once
    // could still see the old document as ready.
    protocol_._pause(std::chrono::milliseconds(350));
    protocol_._wait_until_ready();
  } else if (type == "fill") {
    auto [object_id, description] = _resolve_target(target, type);
    // The page function always receives a string: a missing or null value clears the field, and
    // the number 42 is filled in as "42".
    const Json value = action.is_object() && action.contains("value") && !action.at("value").is_null()
                           ? Json(text_of(action.at("value")))
                           : Json("");
    const Json result = protocol_._call_on_object(object_id, kFillFunction, Json::array({value}));
    out["target"] = std::move(description);
    if (!result.is_null()) out["result"] = result;
  } else if (type == "extract") {
    auto [object_id, description] = _resolve_target(target, type);
    const Json result = protocol_._call_on_object(object_id, kExtractFunction, Json::array());
    out["target"] = std::move(description);
    if (!result.is_null()) out["result"] = result;
  } else if (type == "snapshot") {
    // Besides giving the count and title, this renews the ref map that later actions resolve
    // against. The lists and the text are not part of the action result.
    const Json snapshot = semantic_snapshot();
    out["interactive_count"] = snapshot["interactive_count"];
    out["title"] = snapshot["title"];
  } else {
    throw InvalidArgument("Unsupported browser action: " + type);
  }
  return out;
}

}  // namespace kelvane::tools
