// The page as a browser run sees it: a semantic snapshot built from the
// accessibility tree (headings, inputs, buttons, links, visible text, the
// interactive entries numbered as "ax-" references), the five page actions
// (navigate, click, fill, extract, snapshot) with their in-page target
// search, and the two texts later steps read (snapshot text, action trace).
//
// SemanticPage speaks to the page only through PageProtocol, which the
// Chromium browser implements over the DevTools protocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.h"

namespace kelvane::tools {

inline constexpr std::string_view INTERACTIVE_ROLES[] = {"tab",      "link",      "radio",         "button",
                                                         "switch",   "textbox",   "checkbox",      "combobox",
                                                         "menuitem", "searchbox", "menuitemradio", "menuitemcheckbox"};
inline constexpr std::string_view INPUT_ROLES[] = {"textbox", "combobox", "searchbox", "spinbutton"};
inline constexpr std::string_view TEXT_ROLES[] = {"statictext", "labeltext"};
inline constexpr std::string_view PASSED_OVER_ROLES[] = {"none", "generic", "rootwebarea", "inlinetextbox"};

// One node of the accessibility tree as snapshots read it: the `value`
// field of its role, name, value and description properties as text
// (strings as they are, other values as compact JSON, "" when missing),
// whether it is marked ignored, its backend DOM node id, and its place in
// the tree (its own id, its parent's, its children's, "" / none when absent).
// A node made for a DOM node has the DOM node's backend id as its id.
struct AxNode {
  bool ignored = false;
  std::string role;
  std::string name;
  std::string value;
  std::string description;
  std::optional<std::int64_t> backend_node_id;
  std::string node_id;
  std::string parent_id;
  std::vector<std::string> child_ids;
};

// One node of the page's DOM (DOM.getDocument, shadow roots and frames
// included) as the node-by-node snapshot reads it.
struct DomNode {
  int type = 0;                 // nodeType: 1 element, 3 text, 9 document, 11 fragment, ...
  std::int64_t backend_id = 0;  // backendNodeId
  std::string tag;              // localName
  bool blank = true;            // a text of white space only (or none)
  std::vector<std::string> attribute_names;
  std::string shadow_root_type;  // of a shadow root: "open", "closed", "user-agent"
  std::string pseudo_type;       // of a pseudo-element: "before", "marker", ...
  bool has_content_document = false;
  std::vector<DomNode> shadow_roots, content_document, pseudo_elements, children;
};

// The DevTools operations page actions are built on. Every call blocks
// until the browser answered; errors are those of the implementation
// (BrowserActionError, TimeoutError).
class PageProtocol {
 public:
  virtual ~PageProtocol() = default;
  // Sends one command and returns its `result` (an empty map when absent).
  virtual Json _send(const std::string& method, const Json& params) = 0;
  // Accessibility.getFullAXTree: the nodes of the main frame's tree in the
  // order the browser lists them.
  virtual std::vector<AxNode> _full_ax_tree() = 0;
  // DOM.getDocument of the whole document, frames and shadow roots
  // included: its `root` node.
  virtual DomNode _dom_tree() = 0;
  // Accessibility reads sent together and answered in order: for each
  // request the nodes of Accessibility.getPartialAXTree of one DOM node
  // alone (`children` false, `id` a backend node id) or of
  // Accessibility.getChildAXNodes of one accessibility node.
  struct AxRead {
    bool children = false;
    std::string id;
  };
  virtual std::vector<std::vector<AxNode>> _read_ax_nodes(const std::vector<AxRead>& reads) = 0;
  // A page value by value as text ("" when absent).
  virtual std::string _evaluate_string(const std::string& expression) = 0;
  // Runtime.callFunctionOn by value: the returned value, null when the
  // function threw.
  virtual Json _call_on_object(const std::string& object_id, const std::string& function_declaration,
                               const Json& arguments) = 0;
  // Navigates and waits until the page is ready.
  virtual void _navigate(const std::string& url) = 0;
  // Waits until the page has an address other than about:blank and has
  // loaded, or stopped asking for more.
  virtual void _wait_until_ready() = 0;
  // How many navigations the page has started so far.
  virtual std::uint64_t _navigation_count() = 0;
  // After an action: waits for a navigation the action started (when the
  // count moved past `navigations_before`) and moves to a tab it opened.
  virtual void _after_action(std::uint64_t navigations_before) = 0;
  // Before a snapshot: waits a bounded time for the page to stop changing.
  virtual void _settle() = 0;
};

struct SnapshotLimits {
  int snapshot_limit = 18;  // entries kept in headings, inputs, buttons and links
  int text_limit = 24;      // entries kept in text
};

// Reference ("ax-" + number) -> backend DOM node id.
using SnapshotRefs = std::map<std::string, std::int64_t>;

// The lists a snapshot still takes entries for, as a mask.
inline constexpr unsigned WANTS_HEADINGS = 1;
inline constexpr unsigned WANTS_INPUTS = 2;
inline constexpr unsigned WANTS_BUTTONS = 4;
inline constexpr unsigned WANTS_LINKS = 8;
inline constexpr unsigned WANTS_TEXT = 16;
inline constexpr unsigned WANTS_INTERACTIVE = WANTS_INPUTS | WANTS_BUTTONS | WANTS_LINKS;

// Builds a snapshot from accessibility nodes given one by one in the order
// the browser lists its tree. Knows which lists are still open, so that a
// reader can stop once nothing it could give would change the snapshot:
// an interactive node matters while any of inputs, buttons and links has
// room and could still get an entry (it moves the reference counter), a
// heading or text node while its own list has room.
class SnapshotAssembler {
 public:
  explicit SnapshotAssembler(const SnapshotLimits& limits);
  void add(const AxNode& node);
  unsigned wants() const;
  // How many more entries the lists in `lists` (a WANTS_ mask) can take.
  std::size_t room(unsigned lists) const;
  // The snapshot record (title, current_url, interactive_count, page_state,
  // snapshot_text); `refs` gets reference -> backend id of every
  // interactive node given.
  Json finish(const std::string& title, const std::string& current_url, SnapshotRefs& refs);

 private:
  enum List { kHeadings, kButtons, kInputs, kLinks, kText, kListCount };
  void add_entry(List list, std::string_view role, const std::string& lowered, std::string_view name,
                 std::string_view value, std::string_view description, const std::string& ref,
                 const std::optional<std::int64_t>& backend_id);
  bool full(List list) const { return lists_[list].size() >= caps_[list]; }

  Json lists_[kListCount];
  std::size_t caps_[kListCount] = {};
  std::set<std::tuple<std::string, std::string, std::string>> seen_;
  long counter_ = 0;
  SnapshotRefs refs_;
};

// How a snapshot reads the accessibility tree: all of it in one command,
// or node by node only as far as the snapshot needs (falling back to the
// whole tree when the page's tree cannot be foreseen from its DOM).
// `checked` reads both ways and keeps the whole-tree result, noting
// whether the two agreed (SnapshotStats), for diagnosing a page.
enum class SnapshotReading { full_tree, fewest_nodes, checked };

// What the latest snapshot read.
struct SnapshotStats {
  bool partial = false;                     // read node by node (else the whole tree)
  std::size_t nodes_read = 0;               // accessibility nodes the browser sent
  std::string fallback;                     // why the node-by-node read gave way, "" when it did not
  bool agreed = true;                       // checked: the two reads gave the same snapshot and references
  Json differing;                           // checked: the node-by-node record when it differed, else null
  std::chrono::microseconds dom_time{0};    // node by node: reading and indexing the DOM
  std::chrono::microseconds reads_time{0};  // node by node: the accessibility reads
};

// The snapshot record (title, current_url, interactive_count, page_state,
// snapshot_text) of the accessibility-tree `nodes`; `refs` is cleared and
// refilled. Pure.
Json build_semantic_snapshot(const std::vector<AxNode>& nodes, const std::string& title, const std::string& current_url,
                             const SnapshotLimits& limits, SnapshotRefs& refs);
// The same of the `nodes` list of Accessibility.getFullAXTree as a document.
Json build_semantic_snapshot(const Json& nodes, const std::string& title, const std::string& current_url,
                             const SnapshotLimits& limits, SnapshotRefs& refs);

// "# Browser Snapshot" text of a page state. Pure.
std::string _format_snapshot_text(const std::string& title, const std::string& current_url, const Json& page_state);
// One line per entry ("- [ax-3] Name (button) | value=v"), or "- none". Pure.
std::vector<std::string> _bucket_lines(const Json& entries);
// "# Browser Actions" trace of the action results; "" when there are none. Pure.
std::string _format_action_trace(const Json& action_results);
// The self-invoking page script that finds the element a target map
// describes for an action of type `mode`. With a `wait`, the script is a
// promise that waits up to that long, woken by changes of the document,
// for the element to appear and become usable (rendered; enabled for
// click and fill; editable for fill); it settles with null after it. Pure.
std::string _target_expression(const Json& target, const std::string& mode,
                               std::chrono::milliseconds wait = std::chrono::milliseconds(0));

// Whether a protocol error says the page's document went away under the
// command (a navigation), so that the command may be sent again. Pure.
bool navigation_ended(std::string_view protocol_error);

// Snapshots and actions within one browser run. Holds the reference map of
// the latest snapshot. Not thread-safe: a run is driven by one thread.
class SemanticPage {
 public:
  // `protocol` must outlive this object. Actions wait up to `target_wait`
  // for their target (none: one look).
  SemanticPage(PageProtocol& protocol, SnapshotLimits limits,
               std::chrono::milliseconds target_wait = std::chrono::milliseconds(0),
               SnapshotReading reading = SnapshotReading::full_tree)
      : protocol_(protocol), limits_(limits), target_wait_(target_wait), reading_(reading) {}

  // Takes a snapshot of the page and replaces the reference map.
  Json semantic_snapshot();
  void set_reading(SnapshotReading reading) { reading_ = reading; }
  const SnapshotStats& last_snapshot_stats() const { return stats_; }

  // The backend node id a reference of the latest snapshot names. A
  // snapshot read node by node knows only the references up to the last
  // one it could print; any later one is looked up in a whole-tree read.
  std::optional<std::int64_t> reference(const std::string& ref);

  // Runs one action map ({type, url | target, value}) numbered `index` and
  // returns its action result. Throws InvalidArgument for a missing URL or
  // target, a target of the wrong shape or an unknown type,
  // BrowserActionError when no element matches, and passes protocol errors
  // through. A function that throws inside the page leaves `result` absent.
  Json _perform_action(int index, const Json& action);

  // The protocol object id of the element `target` names (a text or a map
  // of ref, selector, text, role) and the target description.
  std::pair<std::string, Json> _resolve_target(const Json& target, const std::string& mode);

  const SnapshotRefs& snapshot_refs() const { return _snapshot_refs; }

 private:
  Json search_surviving_navigation(const Json& params);
  Json full_tree_snapshot(const std::string& title, const std::string& url, SnapshotRefs& refs);

  PageProtocol& protocol_;
  SnapshotLimits limits_;
  std::chrono::milliseconds target_wait_;
  SnapshotReading reading_;
  SnapshotStats stats_;
  SnapshotRefs _snapshot_refs;
  bool refs_complete_ = true;
};

}  // namespace kelvane::tools
