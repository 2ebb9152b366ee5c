// The node-by-node snapshot against a scripted page whose DOM and
// accessibility tree are built from one list of nodes, so that a test can
// make the two disagree where it wants. (Real pages: chromium_browser_test.)
#include "tools/accessibility_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/errors.h"

namespace kelvane::tools {
namespace {

struct Node {
  int id;
  int parent;        // 0 for the document
  std::string tag;   // "#text" for text
  std::string role;  // accessibility role
  std::string name;  // accessible name; a text node's text
};

class TreePage : public PageProtocol {
 public:
  explicit TreePage(std::vector<Node> nodes) : nodes_(std::move(nodes)) {}

  // The accessibility tree hangs `id` under `parent` instead of where the DOM has it.
  void hang(int id, int parent) { ax_parent_[id] = parent; }

  int reads = 0;
  int full_reads = 0;

  DomNode _dom_tree() override { return dom(1); }
  std::vector<std::vector<AxNode>> _read_ax_nodes(const std::vector<AxRead>& requests) override {
    std::vector<std::vector<AxNode>> out;
    for (const AxRead& request : requests) {
      ++reads;
      out.push_back({ax(std::stoi(request.id))});
    }
    return out;
  }
  std::vector<AxNode> _full_ax_tree() override {
    ++full_reads;
    std::vector<AxNode> out;
    std::vector<int> level = {1};
    while (!level.empty()) {  // the browser's order: level by level
      std::vector<int> next;
      for (const int id : level) {
        out.push_back(ax(id));
        for (const int child : ax_children(id)) next.push_back(child);
      }
      level = std::move(next);
    }
    return out;
  }
  Json _send(const std::string&, const Json&) override { return Json::object(); }
  std::string _evaluate_string(const std::string& expression) override {
    return expression == "document.title" ? "Tree" : "http://127.0.0.1/tree";
  }
  Json _call_on_object(const std::string&, const std::string&, const Json&) override { return nullptr; }
  void _navigate(const std::string&) override {}
  void _wait_until_ready() override {}
  std::uint64_t _navigation_count() override { return 0; }
  void _after_action(std::uint64_t) override {}
  void _settle() override {}

 private:
  const Node& node(int id) const {
    for (const Node& n : nodes_) {
      if (n.id == id) return n;
    }
    throw std::out_of_range("no node " + std::to_string(id));
  }
  int ax_parent(int id) const { return ax_parent_.count(id) ? ax_parent_.at(id) : node(id).parent; }
  std::vector<int> ax_children(int id) const {
    std::vector<int> out;
    for (const Node& n : nodes_) {
      if (n.id != 1 && ax_parent(n.id) == id) out.push_back(n.id);
    }
    return out;
  }
  DomNode dom(int id) const {
    const Node& n = node(id);
    DomNode out;
    out.backend_id = id;
    out.type = n.tag == "#document" ? 9 : n.tag == "#text" ? 3 : 1;
    if (out.type == 1) out.tag = n.tag;
    if (out.type == 3) out.blank = n.name.empty();
    for (const Node& child : nodes_) {
      if (child.id != 1 && child.parent == id) out.children.push_back(dom(child.id));
    }
    return out;
  }
  AxNode ax(int id) const {
    const Node& n = node(id);
    AxNode out;
    out.node_id = std::to_string(id);
    if (id != 1) out.parent_id = std::to_string(ax_parent(id));
    for (const int child : ax_children(id)) out.child_ids.push_back(std::to_string(child));
    out.role = n.role;
    out.name = n.name;
    out.backend_node_id = id;
    return out;
  }

  std::vector<Node> nodes_;
  std::map<int, int> ax_parent_;
};

// A document with a heading and text, then 100 links with text and a
// paragraph under a plain container: 206 nodes.
std::vector<Node> page_nodes() {
  std::vector<Node> nodes = {{1, 0, "#document", "RootWebArea", "Tree"},
                             {2, 1, "body", "generic", ""},
                             {3, 2, "h1", "heading", "Title"},
                             {4, 3, "#text", "StaticText", "Title"},
                             {5, 2, "div", "generic", ""}};
  for (int i = 0; i < 100; ++i) {
    nodes.push_back({1000 + 2 * i, 5, "a", "link", "Link " + std::to_string(i + 1)});
    nodes.push_back({1001 + 2 * i, 1000 + 2 * i, "#text", "StaticText", "Link " + std::to_string(i + 1)});
  }
  nodes.push_back({6, 5, "p", "paragraph", ""});
  nodes.push_back({7, 6, "#text", "StaticText", "Closing words"});
  return nodes;
}

TEST(AccessibilityWalk, ReadsOnlyWhatTheSnapshotPrintsAndGivesTheWholeTreeSnapshot) {
  TreePage page(page_nodes());
  SnapshotRefs expected_refs;
  const Json expected =
      build_semantic_snapshot(page._full_ax_tree(), "Tree", "http://127.0.0.1/tree", {}, expected_refs);

  SemanticPage snapshots(page, {}, std::chrono::milliseconds(0), SnapshotReading::fewest_nodes);
  page.full_reads = 0;
  EXPECT_EQ(snapshots.semantic_snapshot(), expected);
  EXPECT_TRUE(snapshots.last_snapshot_stats().partial);
  EXPECT_EQ(page.full_reads, 0);
  // Past the first links (and the reads sent ahead with them) nothing is
  // needed: the lists are full or nothing in the DOM could fill them.
  EXPECT_LT(page.reads, 150);
  // A reference the snapshot printed is known; a later one is looked up in
  // a whole-tree read.
  EXPECT_EQ(snapshots.reference("ax-18"), expected_refs.at("ax-18"));
  EXPECT_EQ(page.full_reads, 0);
  EXPECT_EQ(snapshots.reference("ax-25"), expected_refs.at("ax-25"));
  EXPECT_EQ(page.full_reads, 1);
  EXPECT_EQ(snapshots.reference("ax-101"), std::nullopt);
}

TEST(AccessibilityWalk, AWrongGuessFallsBackToTheWholeTree) {
  // The paragraph (before the links here) holds text that hangs elsewhere
  // than the DOM says (a container the tree leaves out, say): the walk
  // notices it when it reads the text.
  std::vector<Node> nodes = page_nodes();
  std::stable_partition(nodes.begin(), nodes.end(), [](const Node& n) { return n.id < 1000; });
  TreePage page(nodes);
  page.hang(7, 5);
  SnapshotRefs expected_refs;
  const Json expected =
      build_semantic_snapshot(page._full_ax_tree(), "Tree", "http://127.0.0.1/tree", {}, expected_refs);
  SemanticPage snapshots(page, {}, std::chrono::milliseconds(0), SnapshotReading::checked);
  EXPECT_EQ(snapshots.semantic_snapshot(), expected);
  EXPECT_FALSE(snapshots.last_snapshot_stats().partial);
  EXPECT_EQ(snapshots.last_snapshot_stats().fallback, "node 7 hangs under 5, not 6");
  EXPECT_EQ(snapshots.snapshot_refs(), expected_refs);

  // A container the tree leaves out above a node read is noticed too: the
  // text is where the DOM says, but its paragraph hangs one level up.
  TreePage lifted(nodes);
  lifted.hang(6, 2);
  SemanticPage lifted_snapshots(lifted, {}, std::chrono::milliseconds(0), SnapshotReading::checked);
  lifted_snapshots.semantic_snapshot();
  EXPECT_TRUE(lifted_snapshots.last_snapshot_stats().agreed);
  EXPECT_FALSE(lifted_snapshots.last_snapshot_stats().partial);
  EXPECT_EQ(lifted_snapshots.last_snapshot_stats().fallback, "node 6 hangs under 2, not 5");
}

}  // namespace
}  // namespace kelvane::tools
