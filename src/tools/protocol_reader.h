// Reading DevTools protocol messages as they arrive, without building what
// is never read. A large page's accessibility tree is one message of
// megabytes (name sources, properties, tree links of every node); the
// readers here check the whole text is JSON but keep only the few fields
// the browser run uses, so no document of the message is ever built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/semantic_snapshot.h"

namespace kelvane::tools {

// The parts of one protocol message that pair it with a command.
struct ProtocolEnvelope {
  std::optional<std::int64_t> id;  // the `id` member when it is an integer (events have none)
  std::string_view error;          // JSON text of `error`, empty when absent
  std::string_view result;         // JSON text of `result`, empty when absent
  std::string method;              // an event's `method`, empty when absent
  std::string session_id;          // the `sessionId` of the page session it belongs to, empty when absent
  std::string_view params;         // JSON text of an event's `params`, empty when absent
};

// The envelope of `text` when it is exactly one JSON object (white space
// around it allowed), else nullopt. A lone UTF-16 surrogate escape reads as
// U+FFFD. The views point into `text`. When a
// member occurs twice the last one counts, as in a parsed document.
//
// With `ax_nodes`, `result` is read in the same pass as the result of
// Accessibility.getFullAXTree: `ax_nodes` is cleared and gets the `nodes`
// of the tree in order, each with only what snapshots read (see AxNode);
// entries that are not objects are passed over, and a result that is not
// an object lists none. It is left empty when `text` is not JSON. Pure.
std::optional<ProtocolEnvelope> read_protocol_envelope(std::string_view text, std::vector<AxNode>* ax_nodes = nullptr);

// The `root` of a DOM.getDocument result (`text`, JSON), read in one pass
// without building a document; nullopt when it is not JSON, has no root
// or nests deeper than any page the browser lists. Pure.
std::optional<DomNode> read_dom_document(std::string_view text);

// `text` (JSON) with every escape of a UTF-16 surrogate that has no partner
// written as \ufffd, as the envelope reader reads it, so that a document
// parser that refuses such escapes reads the same text. Pure.
std::string lone_surrogates_replaced(std::string_view text);

// The id of a message the envelope reader could not read, when the browser
// wrote it first (`{"id":N,` or `{"id":N}`), so that the command waiting
// for it fails at once instead of waiting out its time. Pure.
std::optional<std::int64_t> leading_message_id(std::string_view text);

}  // namespace kelvane::tools
