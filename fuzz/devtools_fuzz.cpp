// The browser's DevTools message handling and page description: the input
// is one protocol message as it arrives on the web socket. Its envelope and
// accessibility tree are read the way the browser reads them (without
// building a document) and checked against a plain parse; its nodes
// (`result.nodes`, `nodes`, or the message itself when it is a list) are
// turned into snapshots; its `actions` (or the message itself when it has a
// `type`) run against a page that answers every command from the
// message's `replies`. Input that is not JSON becomes the text target of a
// click, as a request's raw words would.
// Properties: nothing but the system's own errors escapes; the envelope
// reader agrees with a parsed document, and so does the snapshot of the
// nodes it reads; snapshot lists stay within their limits, their entries
// are unique and complete, the count and text agree with the lists and
// references name interactive nodes only; a target can never change the
// page script it is embedded in.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "common/text.h"
#include "support/fuzz_support.h"
#include "tools/protocol_reader.h"
#include "tools/semantic_snapshot.h"

namespace {

using namespace kelvane;
using kelvane::fuzz::property_failed;
using kelvane::fuzz::require;

constexpr std::size_t kMaxActions = 16;

Json parsed_part(std::string_view text) { return Json::parse(tools::lone_surrogates_replaced(text), nullptr, false); }

// The message as a document, after checking the envelope reader against it;
// null when it is not JSON. `ax_nodes` gets the tree the reader found.
Json read_both_ways(const std::string& text, std::vector<tools::AxNode>& ax_nodes) {
  // A NUL byte is never valid JSON; the library's parse stops at one instead.
  const Json full = text.find('\0') == std::string::npos
                        ? Json::parse(tools::lone_surrogates_replaced(text), nullptr, false)
                        : Json(Json::value_t::discarded);
  const std::optional<tools::ProtocolEnvelope> envelope = tools::read_protocol_envelope(text, &ax_nodes);
  require(envelope.has_value() == (!full.is_discarded() && full.is_object()),
          "the envelope reader and a parse disagree on whether this is one JSON object");
  if (!envelope) {
    require(ax_nodes.empty(), "nodes read from a message that is not a JSON object");
    return full.is_discarded() ? Json(nullptr) : full;
  }
  if (envelope->id) {
    require(full["id"].is_number_integer() && full["id"] == *envelope->id,
            "the envelope's id differs from the message's");
  }
  require(full.contains("error") == !envelope->error.empty(), "the envelope lost or invented an error");
  if (!envelope->error.empty()) require(parsed_part(envelope->error) == full["error"], "the error part differs");
  require(full.contains("result") == !envelope->result.empty(), "the envelope lost or invented a result");
  if (!envelope->result.empty()) require(parsed_part(envelope->result) == full["result"], "the result part differs");
  return full;
}

std::string string_member(const Json& message, const char* key, const char* fallback) {
  if (message.is_object() && message.contains(key) && message[key].is_string()) return message[key];
  return fallback;
}

Json nodes_of(const Json& message) {
  if (message.is_array()) return message;
  if (!message.is_object()) return Json::array();
  if (message.contains("result") && message["result"].is_object() && message["result"].contains("nodes")) {
    return message["result"]["nodes"];
  }
  return message.contains("nodes") ? message["nodes"] : Json::array();
}

void check_snapshot(const Json& record, const tools::SnapshotRefs& refs, const Json& nodes,
                    const tools::SnapshotLimits& limits, const std::string& title, const std::string& url) {
  const Json& state = record.at("page_state");
  std::set<std::tuple<std::string, std::string, std::string>> signatures;
  std::set<std::string> listed_refs;
  std::size_t interactive = 0;
  for (const char* list : {"headings", "buttons", "inputs", "links", "text"}) {
    const bool is_text = std::string_view(list) == "text";
    const bool is_interactive = !is_text && std::string_view(list) != "headings";
    const int limit = std::max(is_text ? limits.text_limit : limits.snapshot_limit, 0);
    const Json& entries = state.at(list);
    require(entries.size() <= static_cast<std::size_t>(limit), "a snapshot list is longer than its limit", list);
    if (is_interactive) interactive += entries.size();
    for (const Json& entry : entries) {
      const std::string name = entry.at("name"), value = entry.at("value"), description = entry.at("description");
      require(!(name.empty() && value.empty() && description.empty()), "a snapshot entry says nothing");
      require(text::trim(name) == name && text::trim(value) == value, "a snapshot entry is not trimmed");
      require(signatures.emplace(text::to_lower(entry.at("role").get<std::string>()), name, value).second,
              "a snapshot lists one entry twice", json::dump_compact(entry));
      require(entry.contains("ref") == is_interactive, "a reference on an entry that is not interactive");
      if (entry.contains("ref")) listed_refs.insert(entry["ref"].get<std::string>());
    }
  }
  require(record.at("interactive_count") == interactive, "the interactive count disagrees with the lists");
  require(record.at("snapshot_text") == tools::_format_snapshot_text(title, url, state),
          "the snapshot text disagrees with the lists");
  const std::size_t node_count = nodes.is_array() ? nodes.size() : 0;
  for (const auto& [ref, backend_id] : refs) {
    require(ref.starts_with("ax-"), "a reference without the ax- prefix", ref);
    const std::size_t number = std::stoul(ref.substr(3));
    require(number >= 1 && number <= node_count, "a reference numbered beyond the interactive nodes", ref);
  }
  for (const std::string& ref : listed_refs) {
    require(std::stoul(ref.substr(3)) <= node_count, "a listed reference numbered beyond the nodes", ref);
  }
}

// The search script around its target literal, from an empty target.
struct ScriptFrame {
  std::string before, after;
};

constexpr std::string_view kLiteralStart = "const target = ";
constexpr std::string_view kLiteralEnd = ";\n  const waitMs = ";

ScriptFrame frame_of(const std::string& script) {
  const std::size_t start = script.find(kLiteralStart);
  const std::size_t end = script.find(kLiteralEnd, start);
  require(start != std::string::npos && end != std::string::npos, "the search script lost its target literal");
  return {script.substr(0, start + kLiteralStart.size()), script.substr(end)};
}

// A page that answers from the fuzzed message and checks every search
// script it is asked to run.
class FuzzedPage final : public tools::PageProtocol {
 public:
  FuzzedPage(std::vector<tools::AxNode> nodes, Json replies, std::string title, std::string url)
      : nodes_(std::move(nodes)), replies_(std::move(replies)), title_(std::move(title)), url_(std::move(url)) {}

  // The target map the next search must embed (with its `_mode`).
  void expect_target(Json target) { expected_target_ = std::move(target); }

  Json _send(const std::string& method, const Json& params) override {
    if (method == "Runtime.evaluate") check_search(params.at("expression").get<std::string>());
    const Json reply = next_reply();
    return reply.is_object() ? reply : Json::object();
  }
  std::vector<tools::AxNode> _full_ax_tree() override { return nodes_; }
  // Snapshots here read the whole tree; the node-by-node reads are never asked for.
  tools::DomNode _dom_tree() override { return {}; }
  std::vector<std::vector<tools::AxNode>> _read_ax_nodes(const std::vector<AxRead>& reads) override {
    return std::vector<std::vector<tools::AxNode>>(reads.size());
  }
  std::string _evaluate_string(const std::string& expression) override {
    return expression == "document.title" ? title_ : url_;
  }
  Json _call_on_object(const std::string& object_id, const std::string&, const Json& arguments) override {
    require(!object_id.empty(), "a function called on an element without an object id");
    require(arguments.is_array(), "call arguments that are not a list");
    return next_reply();
  }
  void _navigate(const std::string& url) override {
    require(!url.empty() && text::trim(url) == url, "navigation to an empty or untrimmed address", url);
  }
  void _wait_until_ready() override {}
  std::uint64_t _navigation_count() override { return 0; }
  void _after_action(std::uint64_t) override {}
  void _settle() override {}

 private:
  Json next_reply() {
    if (!replies_.is_array() || replies_.empty()) return nullptr;
    return replies_[next_++ % replies_.size()];
  }

  void check_search(const std::string& script) {
    static const ScriptFrame reference = frame_of(tools::_target_expression(Json::object(), ""));
    const ScriptFrame frame = frame_of(script);
    require(frame.before == reference.before && frame.after == reference.after,
            "a target changed the search script around it");
    const std::string literal =
        script.substr(frame.before.size(), script.size() - frame.before.size() - frame.after.size());
    for (std::size_t i = 0; i < literal.size(); ++i) {
      const auto c = static_cast<unsigned char>(literal[i]);
      require(c >= 0x20 && c < 0x7f, "the target literal holds a byte that is not printable ASCII", literal);
      require(c != '/' || (i > 0 && literal[i - 1] == '\\'), "the target literal holds an unescaped slash", literal);
    }
    const Json embedded = Json::parse(literal, nullptr, false);
    require(!embedded.is_discarded(), "the target literal is not JSON", literal);
    // Text that is not UTF-8 is carried with its bad bytes replaced.
    require(embedded == json::parse(json::dump_compact(expected_target_), "target"),
            "the target literal differs from the target", literal);
  }

  std::vector<tools::AxNode> nodes_;
  Json replies_;
  std::string title_, url_;
  Json expected_target_ = Json::object();
  std::size_t next_ = 0;
};

// The target map a search for `action` embeds.
Json search_target(const Json& action, const std::string& type) {
  const Json target = action.is_object() && action.contains("target") ? action["target"] : Json(nullptr);
  Json map = target.is_string() ? Json::object({{"text", target}}) : target;
  if (!map.is_object()) return Json::object();
  map["_mode"] = type;
  return map;
}

void run_actions(FuzzedPage& protocol, tools::SemanticPage& page, const Json& actions) {
  Json results = Json::array();
  for (const Json& action : actions) {
    if (results.size() == kMaxActions) break;
    const std::string type = action.is_object() && action.contains("type") && action["type"].is_string()
                                 ? text::to_lower(text::trim(action["type"].get<std::string>()))
                                 : "";
    protocol.expect_target(search_target(action, type));
    Json result;
    try {
      result = page._perform_action(static_cast<int>(results.size()) + 1, action);
    } catch (const Error&) {
      break;  // the first failing action ends a run
    }
    require(result.at("index") == results.size() + 1 && result.at("status") == "completed",
            "an action result without its number or status");
    results.push_back(std::move(result));
  }
  const std::string trace = tools::_format_action_trace(results);
  require(results.empty() ? trace.empty() : trace.starts_with("# Browser Actions\n- "),
          "the action trace does not match the results");
  (void)json::dump_compact(results);
}

void run(const std::string& text) {
  std::vector<tools::AxNode> ax_nodes;
  const Json message = read_both_ways(text, ax_nodes);
  if (message.is_null()) {
    // Raw words of a request, perhaps not UTF-8, as the text of a target.
    FuzzedPage protocol({}, Json::array(), "", "");
    tools::SemanticPage page(protocol, {});
    run_actions(protocol, page, Json::array({Json::object({{"type", "click"}, {"target", text}})}));
    return;
  }

  const Json nodes = nodes_of(message);
  const std::string title = string_member(message, "title", "Page");
  const std::string url = string_member(message, "url", "http://127.0.0.1/page");
  const int small = static_cast<int>(text.size() % 5) - 1;
  for (const tools::SnapshotLimits limits : {tools::SnapshotLimits{}, tools::SnapshotLimits{small, small + 1}}) {
    tools::SnapshotRefs refs;
    const Json record = tools::build_semantic_snapshot(nodes, title, url, limits, refs);
    check_snapshot(record, refs, nodes, limits, title, url);
  }
  // The tree the reader took from the reply's result gives the snapshot its document gives.
  const bool has_result = message.is_object() && message.contains("result") && message["result"].is_object();
  const Json result_nodes = has_result ? message["result"].value("nodes", Json::array()) : Json::array();
  {
    tools::SnapshotRefs refs, document_refs;
    require(tools::build_semantic_snapshot(ax_nodes, title, url, {}, refs) ==
                    tools::build_semantic_snapshot(result_nodes, title, url, {}, document_refs) &&
                refs == document_refs,
            "the accessibility tree read from the reply snapshots differently from its document");
  }

  Json actions = Json::array();
  if (message.is_object() && message.contains("actions") && message["actions"].is_array()) {
    actions = message["actions"];
  } else if (message.is_object() && message.contains("type")) {
    actions.push_back(message);
  }
  if (actions.empty()) return;
  FuzzedPage protocol(std::move(ax_nodes), message.value("replies", Json::array()), title, url);
  tools::SemanticPage page(protocol, {small, small + 1});
  run_actions(protocol, page, actions);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    run(std::string(kelvane::fuzz::as_text(data, size)));
  } catch (const kelvane::Error&) {
    // The system's own errors are an allowed outcome.
  } catch (const std::exception& e) {
    property_failed("browser message handling threw something other than the system's own error", e.what());
  }
  return 0;
}
