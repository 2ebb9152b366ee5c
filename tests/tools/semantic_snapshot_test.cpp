/*
 * Feeds hand-built accessibility nodes to build_semantic_snapshot and checks the lists, references
 * and text that come out. ax_node makes one node and snapshot_of runs the builder with a fixed
 * title and URL; the test passes in the SnapshotRefs, which the builder fills with the map from
 * reference to backend node id. Other tests call the text formatters and the script builder
 * directly with JSON literals. The last one runs SemanticPage against NoPage, a stub of the page
 * interface, to check the errors of actions that cannot be carried out.
 */
#include "tools/semantic_snapshot.h"

#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"

namespace kelvane::tools {
namespace {

// The backend id doubles as nodeId, so two nodes given the same id share both. An empty value or
// an id of 0 leaves its key out altogether, while the name is written even when it is empty.
Json ax_node(const std::string& role, const std::string& name, int backend_id = 0, const std::string& value = "",
             bool ignored = false) {
  Json node = {
      {"nodeId", std::to_string(backend_id)}, {"ignored", ignored}, {"role", {{"type", "role"}, {"value", role}}}};
  node["name"] = {{"type", "computedString"}, {"value", name}};
  if (!value.empty()) node["value"] = {{"type", "string"}, {"value", value}};
  if (backend_id > 0) node["backendDOMNodeId"] = backend_id;
  return node;
}

Json snapshot_of(const Json& nodes, SnapshotRefs& refs, SnapshotLimits limits = {}) {
  return build_semantic_snapshot(nodes, "Page", "http://127.0.0.1/x", limits, refs);
}

// Numbering does not depend on the list limits or the duplicate check. The 31 links take ax-1 to
// ax-31, the button takes ax-32, and the root and the static texts take none. Only 18 links and 24
// texts are listed, yet refs keeps all 32 entries, so a reference missing from the lists still
// leads to its node id.
TEST(SemanticSnapshot, CapsListsAndNumbersEveryInteractiveNodeInTreeOrder) {
  Json nodes = Json::array({ax_node("RootWebArea", "Page", 1)});
  for (int i = 1; i <= 30; ++i) nodes.push_back(ax_node("link", "Link " + std::to_string(i), 100 + i));
  nodes.push_back(ax_node("link", "Link 1", 200));  // a duplicate still takes a number
  nodes.push_back(ax_node("button", "After", 300));
  for (int i = 1; i <= 30; ++i) nodes.push_back(ax_node("StaticText", "Text " + std::to_string(i), 400 + i));
  SnapshotRefs refs;
  const Json snap = snapshot_of(nodes, refs);

  const Json& state = snap["page_state"];
  ASSERT_EQ(state["links"].size(), 18u);
  EXPECT_EQ(state["links"][17]["ref"], "ax-18");
  EXPECT_EQ(state["text"].size(), 24u);
  ASSERT_EQ(state["buttons"].size(), 1u);
  EXPECT_EQ(state["buttons"][0]["ref"], "ax-32") << "the duplicate link consumed ax-31";
  // Counts the listed elements, not the numbered ones: 18 links and 1 button.
  EXPECT_EQ(snap["interactive_count"], 19);
  EXPECT_EQ(refs.size(), 32u);
  EXPECT_EQ(refs.at("ax-31"), 200);
  EXPECT_EQ(refs.at("ax-32"), 300);
  EXPECT_NE(snap["snapshot_text"].get<std::string>().find("- [ax-32] After (button)"), std::string::npos);
}

// Role and name together make an entry distinct: the heading and the static text called Intro both
// stay, while the second Save button is dropped. That button still takes ax-2, which is why the
// textbox is ax-3, and the nameless button takes ax-4 without being listed. The generic and the
// ignored node get neither a number nor an entry.
TEST(SemanticSnapshot, SignaturesAreSharedAcrossListsButIncludeTheRole) {
  const Json nodes = Json::array({ax_node("button", "Save", 1), ax_node("button", "Save", 2),
                                  ax_node("heading", "Intro", 3), ax_node("StaticText", "Intro", 4),
                                  ax_node("generic", "wrapper", 5), ax_node("StaticText", "hidden", 6, "", true),
                                  ax_node("textbox", "Email", 7, "ada@example.org"), ax_node("button", "", 8)});
  SnapshotRefs refs;
  const Json state = snapshot_of(nodes, refs)["page_state"];
  EXPECT_EQ(state["buttons"].size(), 1u);
  EXPECT_EQ(state["headings"].size(), 1u);
  ASSERT_EQ(state["text"].size(), 1u);
  EXPECT_EQ(state["text"][0]["role"], "StaticText") << "the role keeps the browser's case";
  ASSERT_EQ(state["inputs"].size(), 1u);
  EXPECT_EQ(state["inputs"][0]["ref"], "ax-3");
  EXPECT_EQ(refs.size(), 4u) << "the nameless button still gets a reference";
}

// The state is written by hand, so the exact layout is checked apart from the builder.
TEST(SemanticSnapshot, TextFormats) {
  Json state = {{"headings", Json::array()},
                {"inputs", Json::array({{{"role", "textbox"}, {"name", "Email"}, {"value", "a@b"}, {"ref", "ax-1"}},
                                        {{"role", "combobox"}, {"name", ""}, {"value", "x"}, {"ref", "ax-2"}}})},
                {"buttons", Json::array({{{"role", "button"}, {"name", ""}, {"value", ""}, {"description", ""}}})},
                {"links", Json::array()},
                {"text", Json::array()}};
  // The combobox has no name, so its value x takes that place and is not repeated as value=. The
  // button has neither and prints (unnamed), with no brackets because it carries no ref. An empty
  // list prints none and keeps its heading.
  EXPECT_EQ(_format_snapshot_text("", "about:x", state),
            "# Browser Snapshot\n- Title: (untitled)\n- URL: about:x\n\n## Headings\n- none\n\n## Inputs\n"
            "- [ax-1] Email (textbox) | value=a@b\n- [ax-2] x (combobox)\n\n## Buttons\n- (unnamed) (button)\n\n"
            "## Links\n- none\n\n## Text\n- none");

  const Json results =
      Json::array({{{"index", 1}, {"type", "navigate"}, {"status", "completed"}, {"url", "http://h/"}, {"title", "T"}},
                   {{"index", 2}, {"type", "click"}, {"status", "completed"}, {"target", {{"ref", "ax-1"}}}},
                   {{"index", 3}, {"type", "snapshot"}, {"status", "completed"}, {"interactive_count", 4}}});
  // The tail of a line depends on the action type. A click whose entry has no result still prints
  // result=null, and its target is written as compact JSON.
  EXPECT_EQ(_format_action_trace(results),
            "# Browser Actions\n- navigate -> http://h/ | title=T\n- click -> target={\"ref\":\"ax-1\"} | "
            "result=null\n- snapshot -> interactive_count=4");
  // With no actions even the heading is left out.
  EXPECT_EQ(_format_action_trace(Json::array()), "");
}

// The target becomes part of script source, so a closing script tag must not survive as written,
// and U+2028 must appear as an ASCII escape because older JavaScript treats the raw character as a
// line break inside a string.
TEST(SemanticSnapshot, TargetExpressionEmbedsTheTargetInertly) {
  const std::string script = _target_expression({{"text", "</script><b>\"x\u2028"}}, "click");
  EXPECT_EQ(script.find("</script>"), std::string::npos);
  EXPECT_NE(script.find(R"("_mode":"click")"), std::string::npos);
  EXPECT_NE(script.find("\\u2028"), std::string::npos);
  // Words that are not UTF-8 (a request's raw bytes) travel with the bad bytes replaced.
  EXPECT_NE(_target_expression({{"text", "Save \xff\xfe"}}, "click").find(R"("text":"Save \ufffd\ufffd")"),
            std::string::npos);
}

// A page that answers nothing: the action errors come before any protocol call.
class NoPage : public PageProtocol {
 public:
  int calls = 0;
  Json _send(const std::string&, const Json&) override {
    ++calls;
    // A null result as the protocol describes it, without an objectId that a later call could use.
    return Json::object({{"result", {{"type", "object"}, {"subtype", "null"}}}});
  }
  std::vector<AxNode> _full_ax_tree() override {
    ++calls;
    return {};
  }
  // This text matches none of the expected messages, so a case in which the error reached the test
  // would fail.
  DomNode _dom_tree() override { throw BrowserActionError("no page"); }
  std::vector<std::vector<AxNode>> _read_ax_nodes(const std::vector<AxRead>&) override {
    throw BrowserActionError("no page");
  }
  std::string _evaluate_string(const std::string&) override { return ""; }
  Json _call_on_object(const std::string&, const std::string&, const Json&) override { return nullptr; }
  void _navigate(const std::string&) override { ++calls; }
  void _wait_until_ready() override {}
  std::uint64_t _navigation_count() override { return 0; }
  void _after_action(std::uint64_t) override {}
  void _settle() override {}
};

// A malformed action must raise InvalidArgument, and a well-formed target that matches nothing
// must raise BrowserActionError. The cases also fix the clean-up of input: a URL of spaces counts
// as missing, an empty target string equals no target, and " Hover " is trimmed and lower-cased
// before it is reported.
TEST(SemanticPageActions, ReportTheirErrorsWithKindAndMessage) {
  struct Case {
    Json action;
    std::string message;
    bool invalid_argument;
  };
  const Case cases[] = {
      {{{"type", "navigate"}, {"url", "  "}}, "Navigate action requires a URL.", true},
      {{{"type", "click"}}, "Browser action requires a target.", true},
      {{{"type", "fill"}, {"target", ""}}, "Browser action requires a target.", true},
      {{{"type", "extract"}, {"target", 5}}, "Browser target must be a string or object.", true},
      {{{"type", " Hover "}}, "Unsupported browser action: hover", true},
      {{{"type", "click"}, {"target", {{"text", "Nowhere"}}}},
       R"(Unable to resolve browser target: {"text":"Nowhere"})",
       false},
      // A reference no snapshot issued, with nothing else to go by, is not
      // the first interactive element of the page.
      {{{"type", "click"}, {"target", {{"ref", "ax-9"}}}},
       R"(Unable to resolve browser target: {"ref":"ax-9"})",
       false},
  };
  for (const Case& c : cases) {
    NoPage page;
    SemanticPage actions(page, {});
    try {
      actions._perform_action(1, c.action);
      ADD_FAILURE() << c.message << ": no error";
    } catch (const InvalidArgument& e) {
      // The catch clause reached shows the kind of error, so each one checks the flag as well as
      // the full message.
      EXPECT_TRUE(c.invalid_argument) << c.message;
      EXPECT_EQ(e.what(), c.message);
    } catch (const BrowserActionError& e) {
      EXPECT_FALSE(c.invalid_argument) << c.message;
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace kelvane::tools
