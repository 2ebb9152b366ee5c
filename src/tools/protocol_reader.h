// Reading DevTools protocol messages as they arrive, without building what
// is never read. A large page's accessibility tree is one message of
// megabytes (name sources, properties, tree links of every node); the
// readers here check the whole text is JSON but keep only the few fields
// the browser run uses, so no document of the message is ever built.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tools/semantic_snapshot.h"

namespace kelvane::tools {

// The parts of one protocol message that pair it with a command.
struct ProtocolEnvelope {
  std::optional<std::int64_t> id;  // the `id` member when it is an integer (events have none)
  std::string_view error;          // JSON text of `error`, empty when absent
  std::string_view result;         // JSON text of `result`, empty when absent
};

// The envelope of `text` when it is exactly one JSON object (white space
// around it allowed), else nullopt. The views point into `text`. When a
// member occurs twice the last one counts, as in a parsed document.
//
// With `ax_nodes`, `result` is read in the same pass as the result of
// Accessibility.getFullAXTree: `ax_nodes` is cleared and gets the `nodes`
// of the tree in order, each with only what snapshots read (see AxNode);
// entries that are not objects are passed over, and a result that is not
// an object lists none. It is left empty when `text` is not JSON. Pure.
std::optional<ProtocolEnvelope> read_protocol_envelope(std::string_view text, std::vector<AxNode>* ax_nodes = nullptr);

}  // namespace kelvane::tools
