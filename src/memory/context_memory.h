// ContextMemory: the operator's view of the memory graph. It files
// preferences, active constraints and skill outcomes as facts under fixed
// subjects, and finds the facts most relevant to a request by word overlap.
//
// Thread-safety: the graph operations are safe from several threads (the
// graph serialises them); the session values are guarded by their own mutex.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/mutex.h"
#include "memory/memory_graph.h"

namespace kelvane::memory {

class ContextMemory {
 public:
  // How many of the newest facts retrieve_relevant looks at.
  static constexpr int kFactWindow = 200;

  // Opens a graph on the default database file (throws like MemoryGraph).
  ContextMemory();
  // Uses `graph`, which must outlive this object.
  explicit ContextMemory(MemoryGraph& graph);
  ContextMemory(const ContextMemory&) = delete;
  ContextMemory& operator=(const ContextMemory&) = delete;

  MemoryGraph& graph() { return *graph_; }

  // In-memory values, lost with the object.
  void set_session_value(const std::string& key, Json value);
  // The stored value, or `fallback` (null by default) when none is stored.
  Json get_session_value(const std::string& key, const Json& fallback = nullptr) const;

  // "{name}={value}" under "preference:user".
  void remember_preference(const std::string& name, const std::string& value);
  // The constraint text under "constraint:active".
  void remember_constraint(const std::string& value);
  // The summary under "skill:{skill_name}", source "execution".
  void remember_execution(const std::string& skill_name, const std::string& summary);

  // The contents of the `limit` facts (among the newest kFactWindow) that
  // share the most word tokens with `query`, newest first among equals.
  std::vector<std::string> retrieve_relevant(const std::string& query, int limit = 5);
  // Those facts as lines "- {fact}" joined by line breaks; empty text when
  // there are none.
  std::string build_context(const std::string& query, int limit = 5);

 private:
  std::unique_ptr<MemoryGraph> owned_graph_;
  MemoryGraph* graph_;  // constant after construction

  mutable Mutex mutex_;
  std::map<std::string, Json> session_values_ GUARDED_BY(mutex_);
};

}  // namespace kelvane::memory
