#include "tools/accessibility_walk.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/text.h"

namespace kelvane::tools {
namespace {

constexpr unsigned kAnything = WANTS_HEADINGS | WANTS_INTERACTIVE | WANTS_TEXT;

// Whether something that might fill the lists `mask` matters to a
// snapshot that still wants `wants`: any interactive node moves the
// reference counter while any interactive list could still take one.
bool relevant(unsigned mask, unsigned wants) {
  return (mask & wants) != 0 || ((mask & WANTS_INTERACTIVE) != 0 && (wants & WANTS_INTERACTIVE) != 0);
}
constexpr std::size_t kWindow = 64;  // reads sent together, at most

// Elements that are never entries and whose accessibility children are
// their DOM children, when they carry no attribute that could change that.
constexpr std::string_view kPlainTags[] = {
    "html",   "body",   "div",     "span",       "p",      "section",    "article", "main",   "aside",  "nav",
    "header", "footer", "em",      "strong",     "b",      "i",          "u",       "s",      "small",  "mark",
    "code",   "pre",    "kbd",     "samp",       "var",    "sub",        "sup",     "abbr",   "cite",   "q",
    "dfn",    "time",   "data",    "blockquote", "figure", "figcaption", "address", "hgroup", "search", "ul",
    "ol",     "dl",     "dt",      "dd",         "hr",     "br",         "wbr",     "del",    "ins",    "bdi",
    "bdo",    "center", "font",    "form",       "ruby",   "rt",         "rp",      "big",    "tt",     "strike",
    "nobr",   "img",    "picture", "source"};
// Elements with no place in the accessibility tree, nor anything inside.
constexpr std::string_view kAbsentTags[] = {"head", "script", "style", "template", "noscript",
                                            "meta", "link",   "title", "base"};
constexpr std::string_view kControlTags[] = {"input",    "textarea", "select",   "option", "optgroup",
                                             "datalist", "meter",    "progress", "output"};
// Attributes that can give an element a role, a name that matters, other
// children or none.
constexpr std::string_view kTellingAttributes[] = {"role",  "contenteditable", "tabindex", "hidden",
                                                   "inert", "popover",         "usemap",   "slot"};

// ARIA attributes that only name or describe an element; any other can
// change its role, its state or what of it the tree holds.
constexpr std::string_view kNamingAttributes[] = {"aria-label", "aria-labelledby", "aria-describedby",
                                                  "aria-description"};

template <std::size_t N>
bool in_list(const std::string_view (&list)[N], std::string_view value) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

std::optional<std::int64_t> id_of(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// What the DOM tells about each of its nodes, by backend node id.
class DomIndex {
 public:
  struct Entry {
    std::int64_t id = 0;
    unsigned self = 0;          // lists the node itself might fill
    unsigned subtree = 0;       // lists the node or anything below it might fill
    bool opaque = false;        // its accessibility children must be read
    bool text = false;          // a text node
    std::vector<int> children;  // foreseen accessibility children, when not opaque
  };

  explicit DomIndex(const DomNode& root) { root_ = visit(root, false); }

  const std::string& irregular() const { return irregular_; }
  int root() const { return root_; }
  const Entry& at(int index) const { return entries_[static_cast<std::size_t>(index)]; }
  std::size_t size() const { return entries_.size(); }
  std::optional<int> find(std::string_view ax_id) const {
    const auto id = id_of(ax_id);
    if (!id) return std::nullopt;
    const auto it = by_id_.find(*id);
    return it == by_id_.end() ? std::nullopt : std::optional<int>(it->second);
  }

 private:
  // The entry of `node` (indexing everything below it), -1 when it has no
  // place in the tree. Inside the browser's own shadow trees (form
  // controls) nothing is foreseen: the browser shows of them what it
  // chooses.
  int visit(const DomNode& node, bool browser_shadow) {
    browser_shadow = browser_shadow || node.shadow_root_type == "user-agent";
    Entry entry;
    entry.id = node.backend_id;
    if (node.type == 3) {
      if (node.blank) return -1;
      entry.self = entry.subtree = WANTS_TEXT;
      entry.text = true;
      return add(std::move(entry));
    }
    if (node.type != 1 && node.type != 9 && node.type != 11) return -1;
    const std::string tag = text::to_lower(node.tag);
    if (node.type == 1 && in_list(kAbsentTags, tag)) return -1;
    if (node.type == 1) classify(node, tag, entry);
    if (browser_shadow && !entry.opaque) {
      entry.opaque = true;
      entry.self = entry.subtree = WANTS_INTERACTIVE | WANTS_TEXT;
    }
    if (node.type != 1) entry.opaque = true;  // a document (its root is passed over) or a shadow root
    std::vector<int> children;
    for (const auto* list : {&node.shadow_roots, &node.content_document, &node.pseudo_elements, &node.children}) {
      for (const DomNode& child : *list) children.push_back(visit(child, browser_shadow));
    }
    for (const int child : children) {
      if (child < 0) continue;
      if (!entry.opaque) entry.children.push_back(child);
      entry.subtree |= entries_[static_cast<std::size_t>(child)].subtree;
    }
    return add(std::move(entry));
  }

  void classify(const DomNode& node, const std::string& tag, Entry& entry) {
    // The browser lists what these show out of the tree's usual order too.
    if (tag == "details" || tag == "summary" || tag == "dialog") irregular_ = "the page has a " + tag + " element";
    // A page's own shadow tree or a frame replaces what the DOM children
    // foretell; the browser's shadow tree of a control is read as it is.
    bool telling = node.has_content_document;
    for (const DomNode& shadow : node.shadow_roots) {
      if (shadow.shadow_root_type != "user-agent") telling = true;
    }
    for (const DomNode& element : node.pseudo_elements) {
      // Generated content is listed out of the tree's usual order.
      if (element.pseudo_type != "marker") irregular_ = "the page has generated content";
      telling = true;
    }
    for (const std::string& attribute : node.attribute_names) {
      const std::string name = text::to_lower(attribute);
      if (name == "aria-owns") irregular_ = "an element moves others (aria-owns)";
      if ((name.rfind("aria-", 0) == 0 && !in_list(kNamingAttributes, name)) || in_list(kTellingAttributes, name)) {
        telling = true;
      }
    }
    const bool control = in_list(kControlTags, tag);
    if (telling || control ||
        (!in_list(kPlainTags, tag) && tag != "a" && tag != "button" && tag != "label" &&
         !(tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6'))) {
      entry.opaque = true;
      // A form control is itself no text; what it shows inside may be.
      entry.self = entry.subtree = control && !telling ? WANTS_INTERACTIVE : kAnything;
      return;
    }
    if (tag == "a") entry.self = WANTS_LINKS;
    if (tag == "button") entry.self = WANTS_BUTTONS;
    if (tag == "label") entry.self = WANTS_TEXT;
    if (tag.size() == 2 && tag[0] == 'h') entry.self = WANTS_HEADINGS;
    entry.subtree = entry.self;
  }

  int add(Entry entry) {
    const int index = static_cast<int>(entries_.size());
    if (entry.id > 0) by_id_[entry.id] = index;
    entries_.push_back(std::move(entry));
    return index;
  }

  std::vector<Entry> entries_;
  std::unordered_map<std::int64_t, int> by_id_;
  std::string irregular_;
  int root_ = -1;
};

// One node of the level being walked, or (`expand`) the place where the
// children of a node of the level above stand, when that node itself did
// not matter and its children might: it is read only if they still do.
struct Item {
  int dom = -1;                // its DOM entry, -1 when the DOM does not know it
  std::string ax_id;           // its accessibility id
  std::string parent;          // the id its parent must have, "" when not to be checked
  std::optional<AxNode> node;  // the node as read
  bool apart = false;          // read, and not in the tree
  bool expand = false;         // stands for the node's children
  bool foreseen = false;       // its place comes from the DOM, not from a child list read
};

struct Mismatch {
  std::string reason;
};

class Walker {
 public:
  Walker(PageProtocol& page, SnapshotAssembler& out, const DomIndex& dom)
      : page_(page),
        out_(out),
        dom_(dom),
        possible_(dom.at(dom.root()).subtree),
        budget_(std::max<std::size_t>(200, dom.size() / 4)) {}

  TreeWalk run() {
    std::vector<Item> level;
    level.push_back(Item{dom_.root(), std::to_string(dom_.at(dom_.root()).id), "", std::nullopt});
    while (!level.empty() && wants() != 0) {
      std::vector<Item> next;
      std::size_t i = 0;
      for (; i < level.size() && wants() != 0; ++i) {
        if (!level[i].node && needs_read(level[i], wants())) read_window(level, i);
        visit(level, i, next);
      }
      if (i < level.size()) passed_over_ = true;
      level = std::move(next);
    }
    if (!level.empty()) passed_over_ = true;
    TreeWalk walk;
    walk.complete = true;
    walk.nodes_read = nodes_read_;
    walk.all_references = !passed_over_;
    walk.reads_time = reads_time_;
    return walk;
  }

 private:
  // The lists still open that anything left in the DOM could fill.
  unsigned wants() const { return out_.wants() & possible_; }

  bool needs_read(const Item& item, unsigned wants) const {
    if (item.node) return false;
    if (item.dom < 0) return true;
    const DomIndex::Entry& entry = dom_.at(item.dom);
    if (!relevant(entry.subtree, wants)) return false;
    if (item.expand) return true;
    return relevant(entry.self, wants);
  }

  // Reads, in one batch, the next items from `from` on that need a read.
  void read_window(std::vector<Item>& level, std::size_t from) {
    const unsigned now = wants();
    // Twice the room left is read ahead: enough to fill the lists unless
    // many nodes give nothing, few enough not to read far past the end.
    const std::size_t window = std::clamp<std::size_t>(2 * out_.room(now), 8, kWindow);
    std::vector<std::size_t> wanted;
    for (std::size_t k = from; k < level.size() && wanted.size() < window; ++k) {
      if (needs_read(level[k], now)) wanted.push_back(k);
    }
    std::vector<PageProtocol::AxRead> reads;
    for (const std::size_t k : wanted) reads.push_back({false, level[k].ax_id});
    const std::vector<std::vector<AxNode>> replies = read(reads);
    for (std::size_t r = 0; r < wanted.size(); ++r) {
      Item& item = level[wanted[r]];
      const auto it = std::find_if(replies[r].begin(), replies[r].end(),
                                   [&](const AxNode& node) { return node.node_id == item.ax_id; });
      if (it != replies[r].end()) {
        item.node = *it;
      } else if (item.dom >= 0 && dom_.at(item.dom).text && replies[r].size() == 1 && replies[r][0].ignored &&
                 replies[r][0].parent_id.empty()) {
        // Text the page does not show (the browser answers with a stand-in
        // outside the tree) gives nothing.
        item.node = replies[r][0];
        item.apart = true;
      } else {
        throw Mismatch{"node " + item.ax_id + " was not where the DOM put it"};
      }
    }
  }

  std::vector<std::vector<AxNode>> read(const std::vector<PageProtocol::AxRead>& reads) {
    reads_ += reads.size();
    if (reads_ > budget_) throw Mismatch{"the page needs more than " + std::to_string(budget_) + " separate reads"};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::vector<AxNode>> replies = page_._read_ax_nodes(reads);
    reads_time_ += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    if (replies.size() != reads.size()) throw Mismatch{"a read went unanswered"};
    for (const auto& reply : replies) nodes_read_ += reply.size();
    return replies;
  }

  void visit(std::vector<Item>& level, std::size_t index, std::vector<Item>& next) {
    const unsigned now = wants();
    Item& item = level[index];
    const DomIndex::Entry* entry = item.dom >= 0 ? &dom_.at(item.dom) : nullptr;
    if (entry && !relevant(entry->subtree, now)) {
      passed_over_ = true;
      return;
    }
    if (!item.node) {
      if (entry->opaque) {  // it does not matter itself; its children might, a level down
        next.push_back(Item{item.dom, item.ax_id, item.parent, std::nullopt, false, true});
        return;
      }
      if (item.foreseen) passed_[item.ax_id] = item.parent;
      for (const int child : entry->children) {  // plain: foreseen, never an entry
        next.push_back(Item{child, std::to_string(dom_.at(child).id), item.ax_id, std::nullopt, false, false, true});
      }
      return;
    }
    if (item.apart) return;
    const AxNode& node = *item.node;
    if (!item.parent.empty() && node.parent_id != item.parent) {
      throw Mismatch{"node " + item.ax_id + " hangs under " + node.parent_id + ", not " + item.parent};
    }
    confirm_ancestors(node.parent_id);
    const std::string role = text::to_lower(text::trim(node.role));
    if (!item.expand) {
      // Once no interactive list can take more the reference counter stops
      // here: later references are left to a whole-tree read.
      const bool interactive =
          std::find(std::begin(INTERACTIVE_ROLES), std::end(INTERACTIVE_ROLES), role) != std::end(INTERACTIVE_ROLES);
      if (!interactive || (now & WANTS_INTERACTIVE) != 0) out_.add(node);
    }
    if (role == "statictext" || role == "inlinetextbox") return;  // only text boxes below
    // The children of a node of this level go to the next; those an
    // expanding item stands for belong to this level, in its place.
    std::vector<Item> children = children_of(node);
    if (item.expand) {
      level.insert(level.begin() + static_cast<std::ptrdiff_t>(index) + 1, std::make_move_iterator(children.begin()),
                   std::make_move_iterator(children.end()));
    } else {
      next.insert(next.end(), std::make_move_iterator(children.begin()), std::make_move_iterator(children.end()));
    }
  }

  // The elements passed through unread above a node read, whose own place
  // only the DOM foretold, are read once each up to an ancestor whose place
  // is known, so that a node read is known to stand at the depth the walk
  // gives it (a container the browser leaves out lifts all it holds).
  void confirm_ancestors(std::string id) {
    while (true) {
      const auto it = passed_.find(id);
      if (it == passed_.end()) return;  // read, or placed by a child list read
      const std::string parent = it->second;
      passed_.erase(it);
      std::vector<std::vector<AxNode>> replies = read({{false, id}});
      const auto found =
          std::find_if(replies[0].begin(), replies[0].end(), [&](const AxNode& node) { return node.node_id == id; });
      if (found == replies[0].end()) throw Mismatch{"node " + id + " is not in the tree"};
      if (found->parent_id != parent) {
        throw Mismatch{"node " + id + " hangs under " + found->parent_id + ", not " + parent};
      }
      id = parent;
    }
  }

  std::vector<Item> children_of(const AxNode& node) {
    std::vector<Item> children;
    for (const std::string& child : node.child_ids) {
      const std::optional<int> entry = dom_.find(child);
      if (!entry) return children_read(node);
      children.push_back(Item{*entry, child, node.node_id, std::nullopt});
    }
    return children;
  }

  // Children the DOM does not know (a list marker's text, say) come in one
  // read of the whole child list.
  std::vector<Item> children_read(const AxNode& node) {
    std::vector<std::vector<AxNode>> replies = read({{true, node.node_id}});
    std::vector<AxNode>& read_children = replies.front();
    if (read_children.size() != node.child_ids.size()) throw Mismatch{"the children of " + node.node_id + " changed"};
    std::vector<Item> children;
    for (std::size_t k = 0; k < read_children.size(); ++k) {
      if (read_children[k].node_id != node.child_ids[k]) {
        throw Mismatch{"the children of " + node.node_id + " changed"};
      }
      const std::optional<int> entry = dom_.find(read_children[k].node_id);
      children.push_back(Item{entry.value_or(-1), read_children[k].node_id, "", std::move(read_children[k])});
    }
    return children;
  }

  PageProtocol& page_;
  SnapshotAssembler& out_;
  const DomIndex& dom_;
  unsigned possible_;
  std::size_t budget_;
  std::size_t reads_ = 0;
  std::size_t nodes_read_ = 0;
  std::chrono::microseconds reads_time_{0};
  bool passed_over_ = false;
  std::unordered_map<std::string, std::string> passed_;  // unread, unconfirmed element -> the parent the DOM gives it
};

}  // namespace

TreeWalk walk_accessibility_tree(PageProtocol& page, SnapshotAssembler& assembler) {
  TreeWalk failed;
  try {
    const auto start = std::chrono::steady_clock::now();
    const DomIndex dom(page._dom_tree());
    const auto dom_time =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    failed.dom_time = dom_time;
    if (!dom.irregular().empty()) {
      failed.reason = dom.irregular();
      return failed;
    }
    if (dom.root() < 0) {
      failed.reason = "the page has no document";
      return failed;
    }
    TreeWalk walk = Walker(page, assembler, dom).run();
    walk.dom_time = dom_time;
    return walk;
  } catch (const Mismatch& mismatch) {
    failed.reason = mismatch.reason;
  } catch (const BrowserActionError& error) {
    failed.reason = error.what();
  }
  return failed;
}

}  // namespace kelvane::tools
