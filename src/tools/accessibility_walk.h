// Reading the accessibility tree only as far as a snapshot needs it.
//
// The browser lists its tree level by level (a node's children after every
// node above them). A snapshot prints only the first few entries of each
// list, so the walk visits the tree in that same order and stops once no
// list has room. Which nodes it must read is foreseen from the DOM: a
// plain element (a div, a paragraph, a section, without role or ARIA
// attributes) is never an entry and its children are its DOM children, so
// it is passed through unread; a whole subtree that holds nothing that
// could fill a list still open is passed over. Everything else (text,
// headings, links, buttons, labels, form controls, lists, tables, shadow
// hosts, frames, anything unknown) is read, and each node read is checked
// against what the DOM foretold (its id and its parent); the first
// disagreement ends the walk so that the caller reads the whole tree.
//
// Not thread-safe; runs on the thread that drives the page.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "tools/semantic_snapshot.h"

namespace kelvane::tools {

struct TreeWalk {
  bool complete = false;                  // the assembler holds the same snapshot as a whole-tree read
  std::string reason;                     // why not, when not complete
  std::size_t nodes_read = 0;             // accessibility nodes the browser sent
  bool all_references = false;            // every interactive node of the tree was given (the references are all known)
  std::chrono::microseconds dom_time{0};  // reading and indexing the DOM
  std::chrono::microseconds reads_time{0};  // the accessibility reads
};

// Feeds `assembler` the nodes that decide the snapshot, in the browser's
// order. On an incomplete walk the assembler holds a partial state and is
// to be dropped. Protocol errors of the reads end the walk (incomplete)
// rather than passing through, since the whole-tree read may still work.
TreeWalk walk_accessibility_tree(PageProtocol& page, SnapshotAssembler& assembler);

}  // namespace kelvane::tools
