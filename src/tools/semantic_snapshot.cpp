#include "tools/semantic_snapshot.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <tuple>

#include "common/errors.h"
#include "common/text.h"
#include "contracts/skill_output_keys.h"
#include "tools/accessibility_walk.h"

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

// The in-page functions of click, fill and extract; `this` is the element.
constexpr const char* kClickFunction = R"JS(function() {
  this.scrollIntoView({block: 'center', inline: 'center'});
  if (typeof this.focus === 'function') this.focus();
  this.click();
  return {tag: this.tagName, text: String(this.innerText || this.textContent || this.value || '').trim()};
})JS";

// A select takes the option whose value is the text, else the one whose
// visible text is it (case and outer blanks aside); anything that is not
// editable is refused with a reason rather than given a `value` it ignores.
constexpr const char* kFillFunction = R"JS(function(value) {
  const norm = (v) => String(v).replace(/\s+/g, ' ').trim().toLowerCase();
  const tag = this.tagName.toLowerCase();
  const blocked = ['button', 'submit', 'reset', 'image', 'checkbox', 'radio', 'file', 'hidden'];
  const isField = tag === 'textarea' || tag === 'select' || (tag === 'input' && !blocked.includes(norm(this.type)));
  if (!isField && !this.isContentEditable) return {refused: 'it is not an editable field'};
  if (this.disabled || this.readOnly) return {refused: 'it is disabled or read-only'};
  this.scrollIntoView({block: 'center', inline: 'center'});
  if (typeof this.focus === 'function') this.focus();
  if (tag === 'select') {
    const options = Array.from(this.options);
    const option = options.find((o) => o.value === value) || options.find((o) => norm(o.text) === norm(value));
    if (!option) return {refused: 'no option has the value or text ' + JSON.stringify(value)};
    this.value = option.value;
  } else if (isField) {
    this.value = value;
  } else {
    this.textContent = value;
  }
  this.dispatchEvent(new Event('input', {bubbles: true}));
  this.dispatchEvent(new Event('change', {bubbles: true}));
  return {tag: this.tagName, value: isField ? this.value : this.textContent, id: this.id || ''};
})JS";

// Array.from splits a string by code points, so the cuts at 4000 and 2000 never separate the two
// halves of a surrogate pair.
constexpr const char* kExtractFunction = R"JS(function() {
  const cut = (text, n) => Array.from(String(text)).slice(0, n).join('');
  const text = String(this.innerText || this.textContent || this.value || '').trim();
  return {text: cut(text, 4000), html: cut(this.outerHTML || '', 2000), tag: this.tagName};
})JS";

// The search itself; `__TARGET__` is replaced by the target map as JSON and
// `__WAIT__` by the longest wait in milliseconds. Only rendered elements
// outside script, style, template, noscript and head count. Each step looks
// for an exact match (the whole normalised text, or one whole field) before
// a containing one, and the steps keep their order.
constexpr const char* kSearchScript = R"JS((() => {
  const target = __TARGET__;
  const waitMs = __WAIT__;
  const norm = (v) => String(v === undefined || v === null ? '' : v).replace(/\s+/g, ' ').trim().toLowerCase();
  const mode = norm(target._mode);
  const role = norm(target.role);
  const text = norm(target.text);
  const selector = String(target.selector === undefined || target.selector === null ? '' : target.selector).trim();
  const ownText = (el) => norm(el.innerText || el.textContent || '');
  const rendered = (el) => {
    if (el.closest('script,style,template,noscript,head')) return false;
    const box = el.getBoundingClientRect();
    if (el.getClientRects().length === 0 || (box.width === 0 && box.height === 0)) return false;
    const visibility = getComputedStyle(el).visibility;
    return visibility !== 'hidden' && visibility !== 'collapse';
  };
  const blocked = ['button', 'submit', 'reset', 'image', 'checkbox', 'radio', 'file', 'hidden'];
  const editable = (el) => {
    const tag = el.tagName.toLowerCase();
    if (tag === 'textarea' || tag === 'select') return true;
    if (tag === 'input') return !blocked.includes(norm(el.type));
    return el.isContentEditable;
  };
  const usable = (el) => mode === 'extract' || !(el.matches(':disabled') || (mode === 'fill' && el.readOnly));
  const implicitRole = (el) => {
    const explicit = norm(el.getAttribute('role')).split(' ')[0];
    if (explicit) return explicit;
    const tag = el.tagName.toLowerCase();
    if ((tag === 'a' || tag === 'area') && el.hasAttribute('href')) return 'link';
    if (tag === 'button' || tag === 'summary') return 'button';
    if (/^h[1-6]$/.test(tag)) return 'heading';
    if (tag === 'select') return el.multiple || el.size > 1 ? 'listbox' : 'combobox';
    if (tag === 'textarea') return 'textbox';
    if (tag === 'input') {
      const type = norm(el.type);
      if (['button', 'submit', 'reset', 'image'].includes(type)) return 'button';
      if (['checkbox', 'radio'].includes(type)) return type;
      if (type === 'range') return 'slider';
      if (type === 'number') return 'spinbutton';
      if (['text', 'search', 'email', 'tel', 'url', 'password'].includes(type)) {
        if (el.hasAttribute('list')) return 'combobox';
        return type === 'search' ? 'searchbox' : 'textbox';
      }
      return '';
    }
    if (el.isContentEditable) return 'textbox';
    const roles = {nav: 'navigation', main: 'main', ul: 'list', ol: 'list', li: 'listitem', table: 'table',
                   form: 'form', img: 'img', dialog: 'dialog', p: 'paragraph', option: 'option', hr: 'separator',
                   aside: 'complementary', progress: 'progressbar'};
    return roles[tag] || '';
  };
  const parts = (el, keys) => keys.map((key) => key === 'innerText' || key === 'textContent' || key === 'value' ||
      key === 'id' ? el[key] : el.getAttribute(key)).filter((p) => p !== undefined && p !== null && norm(p) !== '');
  const exactly = (el, keys) => parts(el, keys).some((p) => norm(p) === text);
  const containing = (el, keys) => norm(parts(el, keys).join(' ')).includes(text);
  const pick = (list, keys) => list.find((el) => exactly(el, keys)) || list.find((el) => containing(el, keys));
  const find = () => {
    if (selector) return Array.from(document.querySelectorAll(selector)).find(rendered) || null;
    const everything = Array.from(document.querySelectorAll('body *')).filter(rendered);
    const fillable = everything.filter(editable);
    let kept;
    if (role) {
      kept = everything.filter((el) => implicitRole(el).includes(role) && !el.closest('[aria-hidden="true"]'));
    } else {
      kept = everything.filter((el) => el.matches('a,button,input,textarea,select,[role],label,[contenteditable="true"]'));
    }
    if (mode === 'fill') kept = kept.filter(editable);
    if (!text) return role ? kept[0] || null : null;
    if (mode === 'fill') {
      const controlOf = (label) => {
        const bound = label.control || (label.htmlFor ? document.getElementById(label.htmlFor) : null);
        return bound && rendered(bound) && editable(bound) ? bound : null;
      };
      const labels = everything.filter((el) => el.tagName === 'LABEL' && controlOf(el));
      const label = labels.find((el) => ownText(el) === text) || labels.find((el) => ownText(el).includes(text));
      if (label) return controlOf(label);
      const field = pick(fillable, ['value', 'aria-label', 'placeholder', 'name', 'id']);
      if (field) return field;
    }
    const hit = pick(kept, ['innerText', 'textContent', 'value', 'aria-label', 'placeholder', 'name', 'id']);
    if (hit) return hit;
    if (mode === 'fill' || role) return null;
    const holding = everything.filter((el) => ownText(el).includes(text));
    if (holding.length === 0) return null;
    const exact = holding.find((el) => ownText(el) === text);
    if (exact) return exact;
    const raw = (el) => String(el.innerText || el.textContent || '');
    return holding.reduce((best, el) => (raw(el).length < raw(best).length ? el : best));
  };
  const ready = () => {
    const el = find();
    return el && usable(el) ? el : null;
  };
  const first = ready();
  if (first || waitMs <= 0) return first;
  return new Promise((resolve, reject) => {
    let timer = 0;
    const observer = new MutationObserver(() => {
      try {
        const el = ready();
        if (el) finish(el);
      } catch (error) {
        observer.disconnect();
        clearTimeout(timer);
        reject(error);
      }
    });
    const finish = (el) => {
      observer.disconnect();
      clearTimeout(timer);
      resolve(el);
    };
    observer.observe(document, {subtree: true, childList: true, attributes: true, characterData: true});
    timer = setTimeout(() => finish(ready()), waitMs);
  });
})())JS";

// Action type as compared: trimmed and lower-cased.
std::string action_type(const Json& action) { return text::to_lower(text::trim(member_text(action, "type"))); }

}  // namespace

constexpr const char* kListNames[] = {"headings", "buttons", "inputs", "links", "text"};

SnapshotAssembler::SnapshotAssembler(const SnapshotLimits& limits) {
  for (int list = 0; list < kListCount; ++list) {
    lists_[list] = Json::array();
    caps_[list] = static_cast<std::size_t>(std::max(list == kText ? limits.text_limit : limits.snapshot_limit, 0));
  }
}

// An entry is made unless its name, value and description are all empty
// or its signature (role lower-cased, name, value) was seen in any list. A
// full list takes nothing more; what it passes over needs no signature,
// since the lower-cased role of an entry decides its list and so every
// later entry with that signature would meet the same full list.
void SnapshotAssembler::add_entry(List list, std::string_view role, const std::string& lowered, std::string_view name,
                                  std::string_view value, std::string_view description, const std::string& ref,
                                  const std::optional<std::int64_t>& backend_id) {
  if (name.empty() && value.empty() && description.empty()) return;
  if (full(list)) return;
  if (!seen_.emplace(lowered, std::string(name), std::string(value)).second) return;
  Json entry = Json::object();
  entry["role"] = role;
  entry["name"] = name;
  entry["value"] = value;
  entry["description"] = description;
  if (!ref.empty()) entry["ref"] = ref;
  if (backend_id) entry["backend_node_id"] = *backend_id;
  lists_[list].push_back(std::move(entry));
}

void SnapshotAssembler::add(const AxNode& node) {
  if (node.ignored) return;
  const std::string_view role = text::trim(node.role);
  if (role.empty()) return;
  const std::string lowered = text::to_lower(role);
  if (in_table(PASSED_OVER_ROLES, lowered)) return;
  const std::string_view name = text::trim(node.name);
  const std::string_view value = text::trim(node.value);
  const std::string_view description = text::trim(node.description);

  if (lowered == "heading") {
    add_entry(kHeadings, role, lowered, name.empty() ? value : name, value, description, "", node.backend_node_id);
  } else if (in_table(INTERACTIVE_ROLES, lowered)) {
    // The counter advances for every interactive node, listed or not.
    const std::string ref = "ax-" + std::to_string(++counter_);
    if (node.backend_node_id) refs_[ref] = *node.backend_node_id;
    const List list = in_table(INPUT_ROLES, lowered) ? kInputs : (lowered == "link" ? kLinks : kButtons);
    add_entry(list, role, lowered, name, value, description, ref, node.backend_node_id);
  } else if (in_table(TEXT_ROLES, lowered) && (!name.empty() || !value.empty())) {
    add_entry(kText, role, lowered, name, value, description, "", node.backend_node_id);
  }
}

unsigned SnapshotAssembler::wants() const {
  unsigned mask = 0;
  if (!full(kHeadings)) mask |= WANTS_HEADINGS;
  if (!full(kInputs)) mask |= WANTS_INPUTS;
  if (!full(kButtons)) mask |= WANTS_BUTTONS;
  if (!full(kLinks)) mask |= WANTS_LINKS;
  if (!full(kText)) mask |= WANTS_TEXT;
  return mask;
}

std::size_t SnapshotAssembler::room(unsigned lists) const {
  static constexpr std::pair<List, unsigned> kMasks[] = {{kHeadings, WANTS_HEADINGS},
                                                         {kInputs, WANTS_INPUTS},
                                                         {kButtons, WANTS_BUTTONS},
                                                         {kLinks, WANTS_LINKS},
                                                         {kText, WANTS_TEXT}};
  std::size_t free = 0;
  for (const auto& [list, mask] : kMasks) {
    if ((lists & mask) != 0 && !full(list)) free += caps_[list] - lists_[list].size();
  }
  return free;
}

Json SnapshotAssembler::finish(const std::string& title, const std::string& current_url, SnapshotRefs& refs) {
  refs = std::move(refs_);
  refs_.clear();
  Json state = Json::object();
  for (int list = 0; list < kListCount; ++list) state[kListNames[list]] = std::move(lists_[list]);
  const std::size_t interactive = state["buttons"].size() + state["inputs"].size() + state["links"].size();
  Json record = Json::object();
  record["title"] = title;
  record["current_url"] = current_url;
  record["interactive_count"] = interactive;
  record["page_state"] = std::move(state);
  record[contracts::output_key::kSnapshotText] = _format_snapshot_text(title, current_url, record["page_state"]);
  return record;
}

Json build_semantic_snapshot(const std::vector<AxNode>& nodes, const std::string& title, const std::string& current_url,
                             const SnapshotLimits& limits, SnapshotRefs& refs) {
  SnapshotAssembler assembler(limits);
  for (const AxNode& node : nodes) assembler.add(node);
  return assembler.finish(title, current_url, refs);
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

std::string _format_action_trace(const Json& action_results) {
  if (!action_results.is_array() || action_results.empty()) return "";
  std::vector<std::string> lines = {"# Browser Actions"};
  for (const Json& result : action_results) {
    const std::string type = member_text(result, "type");
    const auto rendered = [&](const char* key) {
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
    // What happened beside the action (a dialog answered, a tab taken over).
    if (result.is_object() && result.contains("notes") && result.at("notes").is_array()) {
      for (const Json& note : result.at("notes")) lines.push_back("- " + text_of(note));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::string _target_expression(const Json& target, const std::string& mode, std::chrono::milliseconds wait) {
  Json embedded = target.is_object() ? target : Json::object();
  embedded["_mode"] = mode;
  // JSON (ASCII-escaped) is a JavaScript literal; "/" is escaped as well so
  // no "</script>"-like sequence ever appears in the page script.
  std::string literal;
  for (const char c : embedded.dump(-1, ' ', true, Json::error_handler_t::replace)) {
    if (c == '/') {
      literal += "\\/";
    } else {
      literal += c;
    }
  }
  std::string script = kSearchScript;
  script.replace(script.find("__WAIT__"), std::string_view("__WAIT__").size(),
                 std::to_string(std::max<long long>(wait.count(), 0)));
  script.replace(script.find("__TARGET__"), std::string_view("__TARGET__").size(), literal);
  return script;
}

Json SemanticPage::full_tree_snapshot(const std::string& title, const std::string& url, SnapshotRefs& refs) {
  const std::vector<AxNode> nodes = protocol_._full_ax_tree();
  stats_.nodes_read = nodes.size();
  return build_semantic_snapshot(nodes, title, url, limits_, refs);
}

Json SemanticPage::semantic_snapshot() {
  protocol_._settle();
  const std::string title = protocol_._evaluate_string("document.title");
  const std::string url = protocol_._evaluate_string("location.href");
  stats_ = SnapshotStats{};
  refs_complete_ = true;
  if (reading_ == SnapshotReading::full_tree) return full_tree_snapshot(title, url, _snapshot_refs);

  SnapshotAssembler assembler(limits_);
  const TreeWalk walk = walk_accessibility_tree(protocol_, assembler);
  stats_.dom_time = walk.dom_time;
  stats_.reads_time = walk.reads_time;
  if (!walk.complete) {
    stats_.fallback = walk.reason;
    return full_tree_snapshot(title, url, _snapshot_refs);
  }
  SnapshotRefs refs;
  Json record = assembler.finish(title, url, refs);
  if (reading_ == SnapshotReading::checked) {
    Json full = full_tree_snapshot(title, url, _snapshot_refs);
    // Every reference the node-by-node read knows must name the same node.
    bool agreed = full == record;
    for (const auto& [ref, id] : refs) {
      const auto it = _snapshot_refs.find(ref);
      agreed = agreed && it != _snapshot_refs.end() && it->second == id;
    }
    stats_.partial = true;
    stats_.nodes_read = walk.nodes_read;
    stats_.agreed = agreed;
    if (!agreed) stats_.differing = std::move(record);
    return full;
  }
  stats_.partial = true;
  stats_.nodes_read = walk.nodes_read;
  _snapshot_refs = std::move(refs);
  refs_complete_ = walk.all_references;
  return record;
}

std::optional<std::int64_t> SemanticPage::reference(const std::string& ref) {
  if (const auto it = _snapshot_refs.find(ref); it != _snapshot_refs.end()) return it->second;
  if (refs_complete_) return std::nullopt;
  SnapshotRefs all;
  build_semantic_snapshot(protocol_._full_ax_tree(), "", "", limits_, all);
  _snapshot_refs = std::move(all);
  refs_complete_ = true;
  const auto it = _snapshot_refs.find(ref);
  return it == _snapshot_refs.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
}

bool navigation_ended(std::string_view protocol_error) {
  return protocol_error.find("context was destroyed") != std::string_view::npos ||
         protocol_error.find("Cannot find context") != std::string_view::npos ||
         protocol_error.find("navigated or closed") != std::string_view::npos;
}

Json SemanticPage::search_surviving_navigation(const Json& params) {
  // A page that navigates while the search waits (a redirect, results
  // replacing the page) ends the search's document; it runs again on the
  // next one, a bounded number of times.
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    try {
      return protocol_._send("Runtime.evaluate", params);
    } catch (const BrowserActionError& e) {
      if (!navigation_ended(e.what()) || attempt == kAttempts) throw;
      protocol_._wait_until_ready();
    }
  }
}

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
    if (const std::optional<std::int64_t> backend_id = reference(ref)) {
      const Json resolved = protocol_._send("DOM.resolveNode", Json::object({{"backendNodeId", *backend_id}}));
      const std::string object_id = resolved.contains("object") ? member_text(resolved["object"], "objectId") : "";
      if (!object_id.empty()) {
        Json description = Json::object();
        description["ref"] = ref;
        description["backend_node_id"] = *backend_id;
        return {object_id, description};
      }
    }
  }

  const std::string failure = "Unable to resolve browser target: " + json::dump_compact(map);
  // A reference that is no longer listed, with nothing else to go by, names
  // no element: nothing to wait for.
  if (trimmed(member_text(map, "selector")).empty() && trimmed(member_text(map, "text")).empty() &&
      trimmed(member_text(map, "role")).empty()) {
    throw BrowserActionError(failure);
  }
  Json params = Json::object();
  params["expression"] = _target_expression(map, mode, target_wait_);
  params["returnByValue"] = false;
  params["objectGroup"] = "kelvane-browser";
  if (target_wait_.count() > 0) params["awaitPromise"] = true;
  const Json reply = search_surviving_navigation(params);
  if (const auto thrown = reply.find("exceptionDetails"); thrown != reply.end()) {
    // A search that throws (an invalid CSS selector, say) names the page's reason.
    std::string reason;
    if (const auto exception = thrown->find("exception"); exception != thrown->end()) {
      reason = member_text(*exception, "description");
    }
    if (reason.empty()) reason = member_text(*thrown, "text");
    throw BrowserActionError(failure + " (" + std::string(text::first_line(reason)) + ")");
  }
  const Json result = reply.value("result", Json::object());
  const std::string object_id = member_text(result, "objectId");
  if (object_id.empty() || member_text(result, "subtype") == "null") throw BrowserActionError(failure);
  Json description = Json::object();
  for (const char* key : {"selector", "text", "role"}) description[key] = map.contains(key) ? map[key] : Json(nullptr);
  return {object_id, description};
}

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
    out["url"] = protocol_._evaluate_string("location.href");
    out["title"] = protocol_._evaluate_string("document.title");
  } else if (type == "click") {
    auto [object_id, description] = _resolve_target(target, type);
    const std::uint64_t navigations = protocol_._navigation_count();
    const Json result = protocol_._call_on_object(object_id, kClickFunction, Json::array());
    out["target"] = std::move(description);
    if (!result.is_null()) out["result"] = result;
    protocol_._after_action(navigations);
  } else if (type == "fill") {
    auto [object_id, description] = _resolve_target(target, type);
    const Json value = action.is_object() && action.contains("value") && !action.at("value").is_null()
                           ? Json(text_of(action.at("value")))
                           : Json("");
    const Json result = protocol_._call_on_object(object_id, kFillFunction, Json::array({value}));
    if (result.is_object() && result.contains("refused")) {
      throw BrowserActionError("Unable to fill browser target: " + json::dump_compact(description) + " (" +
                               member_text(result, "refused") + ")");
    }
    out["target"] = std::move(description);
    if (!result.is_null()) out["result"] = result;
  } else if (type == "extract") {
    auto [object_id, description] = _resolve_target(target, type);
    const Json result = protocol_._call_on_object(object_id, kExtractFunction, Json::array());
    out["target"] = std::move(description);
    if (!result.is_null()) out["result"] = result;
  } else if (type == "snapshot") {
    const Json snapshot = semantic_snapshot();
    out["interactive_count"] = snapshot["interactive_count"];
    out["title"] = snapshot["title"];
  } else {
    throw InvalidArgument("Unsupported browser action: " + type);
  }
  return out;
}

}  // namespace kelvane::tools
