// MemoryGraph: the SQLite memory of facts, relations and conversations
// (~/.kelvane/memory.db by default).
#pragma once

#include "memory/memory_graph.h"

namespace kelvane {

using memory::MemoryGraph;

}  // namespace kelvane
