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
constexpr unsigned kControl = WANTS_INTERACTIVE | WANTS_TEXT;  // a form control never holds a heading
constexpr std::size_t kWindow = 64;                            // reads sent together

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

template <std::size_t N>
bool in_list(const std::string_view (&list)[N], std::string_view value) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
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

  explicit DomIndex(const Json& root) { root_ = visit(root, false); }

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
  // place in the tree.
  // Inside the browser's own shadow trees (form controls) nothing is
  // foreseen: the browser shows of them what it chooses.
  int visit(const Json& node, bool browser_shadow) {
    if (!node.is_object()) return -1;
    browser_shadow = browser_shadow || node.value("shadowRootType", std::string()) == "user-agent";
    const int type = node.value("nodeType", 0);
    const std::int64_t id = node.value("backendNodeId", std::int64_t{0});
    Entry entry;
    entry.id = id;
    if (type == 3) {
      if (blank(node.value("nodeValue", std::string()))) return -1;
      entry.self = entry.subtree = WANTS_TEXT;
      entry.text = true;
      return add(std::move(entry));
    }
    if (type != 1 && type != 9 && type != 11) return -1;
    const std::string tag = text::to_lower(node.value("localName", std::string()));
    if (type == 1 && in_list(kAbsentTags, tag)) return -1;
    if (type == 1) classify(node, tag, entry);
    if (browser_shadow && !entry.opaque) {
      entry.opaque = true;
      entry.self = entry.subtree = kControl;
    }
    if (type != 1) {  // a document or a shadow root
      entry.opaque = true;
      entry.self = entry.subtree = kAnything;
    }
    std::vector<int> children;
    const auto take = [&](const char* key) {
      const auto it = node.find(key);
      if (it == node.end()) return;
      if (it->is_object()) {
        children.push_back(visit(*it, browser_shadow));
      } else if (it->is_array()) {
        for (const Json& child : *it) children.push_back(visit(child, browser_shadow));
      }
    };
    take("shadowRoots");
    take("contentDocument");
    take("pseudoElements");
    take("children");
    if (!entry.opaque) {
      for (const int child : children) {
        if (child < 0) continue;
        entry.children.push_back(child);
        entry.subtree |= entries_[static_cast<std::size_t>(child)].subtree;
      }
    }
    return add(std::move(entry));
  }

  void classify(const Json& node, const std::string& tag, Entry& entry) {
    // The browser lists what these show out of the tree's usual order too.
    if (tag == "details" || tag == "summary" || tag == "dialog") irregular_ = "the page has a " + tag + " element";
    bool telling = node.contains("shadowRoots") || node.contains("contentDocument");
    if (const auto pseudo = node.find("pseudoElements"); pseudo != node.end() && pseudo->is_array()) {
      for (const Json& element : *pseudo) {
        // Generated content is listed out of the tree's usual order.
        if (element.value("pseudoType", std::string()) != "marker") irregular_ = "the page has generated content";
      }
      telling = true;
    }
    if (const auto attributes = node.find("attributes"); attributes != node.end() && attributes->is_array()) {
      for (std::size_t k = 0; k < attributes->size(); k += 2) {
        const std::string name =
            text::to_lower((*attributes)[k].is_string() ? (*attributes)[k].get<std::string>() : "");
        if (name == "aria-owns") irregular_ = "an element moves others (aria-owns)";
        if (name.rfind("aria-", 0) == 0 || in_list(kTellingAttributes, name)) telling = true;
      }
    }
    const bool control = in_list(kControlTags, tag);
    if (telling || control ||
        (!in_list(kPlainTags, tag) && tag != "a" && tag != "button" && tag != "label" &&
         !(tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6'))) {
      entry.opaque = true;
      entry.self = entry.subtree = control && !telling ? kControl : kAnything;
      return;
    }
    if (tag == "a" || tag == "button") entry.self = WANTS_INTERACTIVE;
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

// One node of the level being walked.
struct Item {
  int dom = -1;                // its DOM entry, -1 when the DOM does not know it
  std::string ax_id;           // its accessibility id
  std::string parent;          // the id its parent must have, "" when not to be checked
  std::optional<AxNode> node;  // the node as read
  bool apart = false;          // read, and not in the tree
};

struct Mismatch {
  std::string reason;
};

class Walker {
 public:
  Walker(PageProtocol& page, SnapshotAssembler& out, const DomIndex& dom)
      : page_(page), out_(out), dom_(dom), budget_(std::max<std::size_t>(200, dom.size() / 4)) {}

  TreeWalk run() {
    std::vector<Item> level;
    const DomIndex::Entry& root = dom_.at(dom_.root());
    level.push_back(Item{dom_.root(), std::to_string(root.id), "", std::nullopt});
    while (!level.empty() && out_.wants() != 0) {
      std::vector<Item> next;
      std::size_t i = 0;
      while (i < level.size() && out_.wants() != 0) {
        const std::size_t end = read_window(level, i);
        for (; i < end && out_.wants() != 0; ++i) visit(level[i], next);
        if (i < level.size() && out_.wants() == 0) passed_over_ = true;
      }
      if (i < level.size()) passed_over_ = true;
      level = std::move(next);
    }
    if (!level.empty()) passed_over_ = true;
    TreeWalk walk;
    walk.complete = true;
    walk.nodes_read = nodes_read_;
    walk.all_references = !passed_over_;
    return walk;
  }

 private:
  bool needs_read(const Item& item, unsigned wants) const {
    if (item.node) return false;
    if (item.dom < 0) return true;
    const DomIndex::Entry& entry = dom_.at(item.dom);
    if ((entry.subtree & wants) == 0) return false;
    return entry.opaque || (entry.self & wants) != 0;
  }

  // Reads, in one batch, the nodes of the next window of items that need
  // one; returns the end of the window.
  std::size_t read_window(std::vector<Item>& level, std::size_t from) {
    const unsigned wants = out_.wants();
    std::vector<std::size_t> wanted;
    std::size_t end = from;
    for (; end < level.size() && wanted.size() < kWindow; ++end) {
      if (needs_read(level[end], wants)) wanted.push_back(end);
    }
    if (wanted.empty()) return end;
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
    return end;
  }

  std::vector<std::vector<AxNode>> read(const std::vector<PageProtocol::AxRead>& reads) {
    reads_ += reads.size();
    if (reads_ > budget_) throw Mismatch{"the page needs more than " + std::to_string(budget_) + " separate reads"};
    std::vector<std::vector<AxNode>> replies = page_._read_ax_nodes(reads);
    if (replies.size() != reads.size()) throw Mismatch{"a read went unanswered"};
    for (const auto& reply : replies) nodes_read_ += reply.size();
    return replies;
  }

  void visit(Item& item, std::vector<Item>& next) {
    const unsigned wants = out_.wants();
    if (item.dom >= 0 && (dom_.at(item.dom).subtree & wants) == 0) {
      passed_over_ = true;
      return;
    }
    if (!item.node) {  // plain: foreseen, never an entry
      for (const int child : dom_.at(item.dom).children) {
        next.push_back(Item{child, std::to_string(dom_.at(child).id), item.ax_id, std::nullopt});
      }
      return;
    }
    if (item.apart) return;
    const AxNode& node = *item.node;
    if (!item.parent.empty() && node.parent_id != item.parent) {
      throw Mismatch{"node " + item.ax_id + " hangs under " + node.parent_id + ", not " + item.parent};
    }
    const std::string role = text::to_lower(text::trim(node.role));
    // Once the interactive lists are full the reference counter stops
    // here: later references are left to a whole-tree read.
    const bool interactive =
        std::find(std::begin(INTERACTIVE_ROLES), std::end(INTERACTIVE_ROLES), role) != std::end(INTERACTIVE_ROLES);
    if (!interactive || (wants & WANTS_INTERACTIVE) != 0) out_.add(node);
    if (role == "statictext" || role == "inlinetextbox") return;  // only text boxes below
    std::vector<Item> children;
    for (const std::string& child : node.child_ids) {
      const std::optional<int> entry = dom_.find(child);
      if (!entry) return take_children_read(node, next);
      children.push_back(Item{*entry, child, node.node_id, std::nullopt});
    }
    for (Item& child : children) next.push_back(std::move(child));
  }

  // Children the DOM does not know (a list marker's text, say) come in one
  // read of the whole child list.
  void take_children_read(const AxNode& node, std::vector<Item>& next) {
    std::vector<std::vector<AxNode>> replies = read({{true, node.node_id}});
    std::vector<AxNode>& children = replies.front();
    if (children.size() != node.child_ids.size()) throw Mismatch{"the children of " + node.node_id + " changed"};
    for (std::size_t k = 0; k < children.size(); ++k) {
      if (children[k].node_id != node.child_ids[k]) throw Mismatch{"the children of " + node.node_id + " changed"};
      const std::optional<int> entry = dom_.find(children[k].node_id);
      next.push_back(Item{entry.value_or(-1), children[k].node_id, "", std::move(children[k])});
    }
  }

  PageProtocol& page_;
  SnapshotAssembler& out_;
  const DomIndex& dom_;
  std::size_t budget_;
  std::size_t reads_ = 0;
  std::size_t nodes_read_ = 0;
  bool passed_over_ = false;
};

}  // namespace

TreeWalk walk_accessibility_tree(PageProtocol& page, SnapshotAssembler& assembler) {
  TreeWalk failed;
  try {
    const Json root = page._dom_tree();
    const DomIndex dom(root);
    if (!dom.irregular().empty()) {
      failed.reason = dom.irregular();
      return failed;
    }
    if (dom.root() < 0) {
      failed.reason = "the page has no document";
      return failed;
    }
    return Walker(page, assembler, dom).run();
  } catch (const Mismatch& mismatch) {
    failed.reason = mismatch.reason;
  } catch (const BrowserActionError& error) {
    failed.reason = error.what();
  }
  return failed;
}

}  // namespace kelvane::tools
