/*
 * Exercises the readers that turn browser protocol text into envelopes, accessibility nodes and
 * document trees. An envelope carries the integer id, if there is one, and the error and result as
 * raw JSON text; the same call can fill a node list from the result. Json, a general parser,
 * serves as the reference: some accepted replies are compared with what it reads, and the broken
 * fragments are first shown to be refused by it too.
 */
#include "tools/protocol_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::tools {
namespace {

using namespace std::string_literals;

// Every field kind a tree reply can carry: properties with string, empty,
// null, numeric, boolean and object values, escapes and non-ASCII text,
// members snapshots never read (sources with nested `value`s, properties,
// tree links), repeated members, ignored flags that are not booleans,
// backend ids that are not integers, entries that are not nodes, and
// white space between tokens.
constexpr const char* kTreeReply = R"JSON({"id":3,"result":{"nodes":[
  {"nodeId":"1","ignored":false,"role":{"type":"role","value":"RootWebArea"},
   "name":{"type":"computedString","value":"Page","sources":[{"type":"contents",
   "value":{"type":"computedString","value":"nested"}}]},"backendDOMNodeId":1},
  {"ignored":false,"role":{"type":"role","value":" Button "},
   "name":{"type":"computedString","value":"  Save \"all\" \u00e9\ud83d\ude00 caf\u00E9 ñ "},
   "properties":[{"name":"focusable","value":{"type":"booleanOrUndefined","value":true}}],
   "childIds":["3"],"parentId":"1","backendDOMNodeId":12,"chromeRole":{"type":"internalRole","value":9}},
  {"role":{"type":"role","value":"textbox"},"name":{"value":"Email"},"value":{"type":"string","value":"ada@example.org"},
   "description":{"type":"string","value":"Work address"},"backendDOMNodeId":13.0},
  {"role":{"value":"checkbox"},"name":{"value":"Agree"},"value":{"type":"tristate","value":false},"backendDOMNodeId":14},
  {"role":{"value":"combobox"},"name":{"value":7},"value":{"value":{"a":[1,2.5,null,-0,1E-2,"x"]}},"backendDOMNodeId":-15},
  {"role":{"value":"link"},"name":{"value":null},"description":{"value":"only a description"},"backendDOMNodeId":16},
  {"role":{"value":"link"},"name":"not an object","description":{"type":"string"},"backendDOMNodeId":"17"},
  {"role":{"value":"heading"},"name":{"value":""},"value":{"value":"From the value"},"backendDOMNodeId":18},
  {"ignored":true,"role":{"value":"StaticText"},"name":{"value":"hidden"}},
  {"ignored":"yes","role":{"value":"StaticText"},"name":{"value":"not really ignored"}},
  {"role":"StaticText","name":{"value":"a role that is not an object"}},
  {"role":{"value":"StaticText"},"role":{"value":"LabelText"},"name":{"value":"the last role counts","value":"twice"}},
  {"role":{"value":"StaticText"},"name":{"value":"Tab\tnew\nline \\ slash\/ nul\u0000end\b!\f\r"}},
  "not a node", 5, null, [],
  {"role":{"value":"InlineTextBox"},"name":{"value":"passed over"}},
  {"role":{"value":"button"},"name":{"value":"Save \"all\" \u00e9\ud83d\ude00 caf\u00e9 ñ"},"backendDOMNodeId":19},
  {"role":{"value":"tab"},"name":{"value":"Beyond 64 bits"},"backendDOMNodeId":99999999999999999999}
 ],"extra":{"nodes":"only the top-level list counts"}}} )JSON";

// Builds snapshots from one reply by two routes, from the nodes filled while the envelope is read
// and from the parsed document, and wants equal snapshots and equal references.
TEST(ProtocolReader, ReadsTheSameSnapshotAsTheParsedDocument) {
  std::vector<AxNode> nodes;
  const auto envelope = read_protocol_envelope(kTreeReply, &nodes);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->id, 3);
  EXPECT_TRUE(envelope->error.empty());
  EXPECT_EQ(Json::parse(envelope->result), Json::parse(kTreeReply)["result"]);
  EXPECT_EQ(nodes.size(), 16u) << "entries that are not objects are passed over";

  const Json document = Json::parse(kTreeReply)["result"]["nodes"];
  for (const SnapshotLimits limits : {SnapshotLimits{}, SnapshotLimits{1, 1}, SnapshotLimits{100, 100}}) {
    SnapshotRefs streamed_refs;
    SnapshotRefs document_refs;
    const Json streamed = build_semantic_snapshot(nodes, "T", "file:///t", limits, streamed_refs);
    const Json parsed = build_semantic_snapshot(document, "T", "file:///t", limits, document_refs);
    EXPECT_EQ(streamed, parsed) << streamed.dump(2) << "\n" << parsed.dump(2);
    EXPECT_EQ(streamed_refs, document_refs);
  }

  // What the fixture reads as, which the comparison above would miss if
  // both paths went wrong alike: role | name | value of every entry.
  SnapshotRefs refs;
  const Json state = build_semantic_snapshot(nodes, "T", "file:///t", {100, 100}, refs)["page_state"];
  // Flattens one list to role|name|value. A member that is missing or not a string throws, so a
  // boolean such as false must already have become text.
  const auto entries = [&](const char* list) {
    std::vector<std::string> out;
    for (const Json& entry : state.at(list)) {
      out.push_back(entry.at("role").get<std::string>() + "|" + entry.at("name").get<std::string>() + "|" +
                    entry.at("value").get<std::string>());
    }
    return out;
  };
  using Lines = std::vector<std::string>;
  // The heading's name is empty, so its value stands in and shows up in both fields.
  EXPECT_EQ(entries("headings"), (Lines{"heading|From the value|From the value"}));
  // Roles keep their case once trimmed, yet the second Save entry, spelled button, still counts as
  // a repeat of Button.
  EXPECT_EQ(entries("buttons"), (Lines{"Button|Save \"all\" \u00e9\U0001F600 caf\u00e9 \u00f1|", "checkbox|Agree|false",
                                       "tab|Beyond 64 bits|"}))
      << "the second Save button repeats the first once trimmed";
  // Values that are not strings are written out as JSON: 7 becomes the text 7, and inside the
  // object -0 becomes 0 and 1E-2 becomes 0.01.
  EXPECT_EQ(entries("inputs"), (Lines{"textbox|Email|ada@example.org", R"(combobox|7|{"a":[1,2.5,null,0,0.01,"x"]})"}));
  // Both links in the fixture come down to an empty name and value, and one entry is left.
  EXPECT_EQ(entries("links"), (Lines{"link||"})) << "a link with nothing but a description";
  // A role given as a plain string yields no entry, a repeated member takes its last value, and
  // the trailing form feed and carriage return are trimmed. The s suffix keeps the embedded NUL; a
  // plain literal would end at it.
  EXPECT_EQ(entries("text"), (Lines{"StaticText|not really ignored|", "LabelText|twice|",
                                    "StaticText|Tab\tnew\nline \\ slash/ nul\0end\b!|"s}));
  // References fit a count over buttons, inputs and links in reply order: Button 1, textbox 2,
  // checkbox 3, combobox 4, links 5 and 6, the second Save 7, tab 8. An unusable backend id leaves
  // a gap without shifting later numbers.
  EXPECT_EQ(refs.count("ax-2"), 0u) << "a backend id of 13.0 is no integer";
  EXPECT_EQ(refs.at("ax-4"), -15);
  EXPECT_EQ(refs.at("ax-7"), 19) << "the dropped duplicate still has its reference";
  EXPECT_EQ(refs.count("ax-8"), 0u) << "an id beyond 64 bits is no integer";
}

// Empty error or result text means that the member was absent, while an explicit null gives the
// text null. An id that is not an integer leaves the id unset, and the rest of the envelope is
// still read.
TEST(ProtocolReader, PairsRepliesAndEventsByTheirEnvelope) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> id;
    std::string error;
    std::string result;
  };
  // The raw text begins and ends with the value itself, without the white space around it. Members
  // may come in either order, and of two ids the last counts, so 1 then 10 gives 10.
  const Case cases[] = {
      {R"({"method":"Page.loadEventFired","params":{"timestamp":1.5}})", std::nullopt, "", ""},
      {R"({"id":5,"error":{"code":-32000,"message":"No node"}})", 5, R"({"code":-32000,"message":"No node"})", ""},
      {R"( {"id" : 6 , "result" : {"result":{"type":"string","value":"x"}}} )", 6, "",
       R"({"result":{"type":"string","value":"x"}})"},
      {R"({"result":[],"id":7})", 7, "", "[]"},
      {R"({"id":"8","result":{}})", std::nullopt, "", "{}"},
      {R"({"id":9.0,"result":{}})", std::nullopt, "", "{}"},
      {R"({"id":1,"id":10,"error":null})", 10, "null", ""},
  };
  for (const Case& c : cases) {
    const auto envelope = read_protocol_envelope(c.text);
    ASSERT_TRUE(envelope.has_value()) << c.text;
    EXPECT_EQ(envelope->id, c.id) << c.text;
    EXPECT_EQ(envelope->error, c.error) << c.text;
    EXPECT_EQ(envelope->result, c.result) << c.text;
  }
  // Starts with three stale nodes: a nodes member that is not a list must still leave the vector
  // empty.
  std::vector<AxNode> nodes(3);
  EXPECT_TRUE(read_protocol_envelope(R"({"id":2,"result":{"nodes":"none"}})", &nodes).has_value());
  EXPECT_TRUE(nodes.empty());
  EXPECT_FALSE(read_protocol_envelope(R"([{"id":1}])").has_value()) << "not an object";
}

// Page text cut inside a surrogate pair reaches the protocol as a lone
// surrogate escape; it reads as U+FFFD instead of costing the whole reply.
TEST(ProtocolReader, ReadsLoneSurrogatesAsReplacementCharacters) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  // In the fourth case the first high half meets another high half and stands alone, while the
  // second joins the low half DE00: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, the bytes F0 9F 98
  // 80.
  const struct {
    const char* escaped;
    std::string decoded;
  } cases[] = {
      {R"(a\ud83d)", "a" + kReplacement},
      {R"(\ude00b)", kReplacement + "b"},
      {R"(\ud83d\u0041)", kReplacement + "A"},
      {R"(\ud83d\ud83d\ude00)", kReplacement + "\xF0\x9F\x98\x80"},
      {R"(\\ud800)", "\\ud800"},  // an escaped backslash, then plain letters
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"id":3,"result":{"nodes":[{"role":{"value":"button"},"name":{"value":")") +
                             c.escaped + "\"}}]}}";
    std::vector<AxNode> nodes;
    ASSERT_TRUE(read_protocol_envelope(text, &nodes).has_value()) << text;
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].name, c.decoded) << text;
    // A document parser reads the same text once the lone halves are replaced.
    const Json parsed = Json::parse(lone_surrogates_replaced(text));
    EXPECT_EQ(parsed["result"]["nodes"][0]["name"]["value"], c.decoded) << text;
  }
}

// Looks at the front of a message, so an id survives a bad escape further on. An id behind another
// member is not found, nor is one whose digits run into an x.
TEST(ProtocolReader, FindsTheIdOfAnUnreadableReply) {
  EXPECT_EQ(leading_message_id(R"({"id":42,"result":{"x":"\q"}})"), 42);
  EXPECT_EQ(leading_message_id(R"({"id":7})"), 7);
  EXPECT_EQ(leading_message_id(R"({"method":"x","id":7})"), std::nullopt);
  EXPECT_EQ(leading_message_id(R"({"id":7x)"), std::nullopt);
  EXPECT_EQ(leading_message_id(R"({"id":)"), std::nullopt);
}

TEST(ProtocolReader, ReadsADocumentTreeWithItsShadowRootsFramesAndGeneratedContent) {
  const std::string text = R"({"root":{"nodeId":1,"backendNodeId":2,"nodeType":9,"nodeName":"#document","children":[
    {"backendNodeId":4,"nodeType":1,"localName":"div","attributes":["class","a","ARIA-Label","x"],
     "shadowRoots":[{"backendNodeId":5,"nodeType":11,"shadowRootType":"open","children":[
       {"backendNodeId":6,"nodeType":3,"nodeValue":" \n\t"},{"backendNodeId":7,"nodeType":3,"nodeValue":"caf\u00e9 \ud800"}]}],
     "pseudoElements":[{"backendNodeId":8,"nodeType":1,"pseudoType":"marker"}],
     "templateContent":{"backendNodeId":99,"nodeType":11}},
    {"backendNodeId":9,"nodeType":1,"localName":"iframe","contentDocument":{"backendNodeId":10,"nodeType":9}}]}})";
  const std::optional<DomNode> root = read_dom_document(text);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->type, 9);
  EXPECT_EQ(root->backend_id, 2);
  ASSERT_EQ(root->children.size(), 2u);
  const DomNode& div = root->children[0];
  EXPECT_EQ(div.tag, "div");
  // Attributes arrive as one flat list of names and values in turn, so class, a, ARIA-Label, x
  // gives two names, with their case kept.
  EXPECT_EQ(div.attribute_names, (std::vector<std::string>{"class", "ARIA-Label"}));
  ASSERT_EQ(div.shadow_roots.size(), 1u);
  EXPECT_EQ(div.shadow_roots[0].shadow_root_type, "open");
  ASSERT_EQ(div.shadow_roots[0].children.size(), 2u);
  // Text made of a space, a newline and a tab counts as blank. The sibling ends in a lone
  // surrogate half, which does not cost the document.
  EXPECT_TRUE(div.shadow_roots[0].children[0].blank);
  EXPECT_FALSE(div.shadow_roots[0].children[1].blank);
  ASSERT_EQ(div.pseudo_elements.size(), 1u);
  EXPECT_EQ(div.pseudo_elements[0].pseudo_type, "marker");
  EXPECT_TRUE(div.children.empty());  // template content is no child
  const DomNode& frame = root->children[1];
  EXPECT_TRUE(frame.has_content_document);
  ASSERT_EQ(frame.content_document.size(), 1u);
  EXPECT_EQ(frame.content_document[0].backend_id, 10);

  EXPECT_FALSE(read_dom_document(R"({"root":{"children":[{"nodeType":1,}]}})"));  // not JSON
  EXPECT_FALSE(read_dom_document(R"({"other":{}})"));                             // no root
  std::string deep = R"({"root":)";
  // Each round opens an object and a list, 6000 levels over the loop, and the second loop closes
  // them. The text is therefore well formed, and its depth is what gets it refused.
  for (int i = 0; i < 3000; ++i) deep += R"({"nodeType":1,"children":[)";
  deep += "{}";
  for (int i = 0; i < 3000; ++i) deep += "]}";
  deep += "}";
  EXPECT_FALSE(read_dom_document(deep));  // deeper than any page the browser lists
}

// Decoding a value and skipping one can be separate paths in a reader, so each broken fragment
// goes through both; a skipped part must be checked as strictly as a kept one.
TEST(ProtocolReader, RejectsWhatIsNotJsonWhereverItStands) {
  // Each fragment is read as a node's name, skipped as a property, and
  // skipped as an event's parameters; a JSON parser refuses every one too.
  const std::string fragments[] = {
      "\"a\\qb\"",    "\"\\ud800\\u12G4\"",
      "\"a\x01z\"",   "\"\xC3\x28\"",
      "\"\xC0\xAF\"", "\"\xED\xA0\x80\"",
      "\"\xE2\x82\"", "\"\xF4\x90\x80\x80\"",
      "\"open",       "01",
      "1.",           "-",
      "1e",           ".5",
      "tru",          "nul",
      "[1,]",         "{\"a\":1,}",
      "{\"a\" 1}",    "{\"a\":1 \"b\":2}",
      "[[[{}]]",      "{1:2}",
      "\"\\u12G4\"",
  };
  // The byte strings break UTF-8 in different ways: C3 28 lacks a continuation byte, C0 AF is an
  // overlong form, ED A0 80 encodes a surrogate, E2 82 is cut short and F4 90 80 80 lies beyond
  // U+10FFFF.
  for (const std::string& fragment : fragments) {
    const std::string texts[] = {
        R"({"id":1,"result":{"nodes":[{"role":{"value":"button"},"name":{"value":)" + fragment + "}}]}}",
        R"({"id":1,"result":{"nodes":[{"properties":[)" + fragment + "]}]}}",
        R"({"method":"Page.frameNavigated","params":)" + fragment + "}",
    };
    for (const std::string& text : texts) {
      EXPECT_FALSE(Json::accept(text)) << "the fixture itself is JSON: " << text;
      std::vector<AxNode> nodes;
      EXPECT_FALSE(read_protocol_envelope(text, &nodes).has_value()) << text;
      // A failure must not hand out a half-read node, even though the first two texts break off
      // inside one.
      EXPECT_TRUE(nodes.empty()) << text;
    }
  }
  for (const char* text : {"{\"id\":1,", "not json", "{\"id\":1}x", "{\"id\":1}{}", ""}) {
    EXPECT_FALSE(read_protocol_envelope(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace kelvane::tools
