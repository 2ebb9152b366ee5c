/*
 * Files facts in a MemoryGraph and finds them again by shared words. Query and fact are each cut
 * into a set of lower-cased tokens, and the score is the number of tokens in both. The graph,
 * owned or borrowed, is reached through one pointer, while session values live apart in a map
 * whose mutex the graph calls do not take.
 */
#include "memory/context_memory.h"

#include <algorithm>
#include <set>

#include "common/text.h"

namespace kelvane::memory {

namespace {

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '/' || c == '-';
}

// The distinct runs of a-z, 0-9, "_", "/" and "-" in the lower-cased text;
// every other character (letters outside a-z included) separates tokens.
std::set<std::string> token_set(const std::string& value) {
  // "Run src/main.cpp, run!" gives "run", "src/main" and "cpp": the dot splits, the slash does
  // not, and the repeat is dropped.
  const std::string lowered = text::to_lower(value);
  std::set<std::string> tokens;
  std::size_t i = 0;
  while (i < lowered.size()) {
    if (!is_token_char(lowered[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < lowered.size() && is_token_char(lowered[i])) ++i;
    tokens.insert(lowered.substr(start, i - start));
  }
  return tokens;
}

}  // namespace

// Relies on owned_graph_ being declared before graph_: members are initialised in declaration
// order, so get() already sees the new graph.
ContextMemory::ContextMemory() : owned_graph_(std::make_unique<MemoryGraph>()), graph_(owned_graph_.get()) {}

ContextMemory::ContextMemory(MemoryGraph& graph) : graph_(&graph) {}

void ContextMemory::set_session_value(const std::string& key, Json value) {
  MutexLock lock(mutex_);
  session_values_[key] = std::move(value);
}

Json ContextMemory::get_session_value(const std::string& key, const Json& fallback) const {
  MutexLock lock(mutex_);
  const auto it = session_values_.find(key);
  // The copy is made before the lock is released, so the caller never holds a reference into the
  // map.
  return it == session_values_.end() ? fallback : it->second;
}

void ContextMemory::remember_preference(const std::string& name, const std::string& value) {
  graph_->remember("preference:user", name + "=" + value, "conversation");
}

void ContextMemory::remember_constraint(const std::string& value) {
  graph_->remember("constraint:active", value, "conversation");
}

void ContextMemory::remember_execution(const std::string& skill_name, const std::string& summary) {
  graph_->remember("skill:" + skill_name, summary, "execution");
}

std::vector<std::string> ContextMemory::retrieve_relevant(const std::string& query, int limit) {
  const auto query_tokens = token_set(query);
  // A query of punctuation alone has no tokens and returns here, before the graph is read.
  if (query_tokens.empty() || limit <= 0) return {};
  struct Scored {
    std::size_t score;
    std::string content;
  };
  std::vector<Scored> scored;
  for (auto& fact : graph_->recent_facts(kFactWindow)) {
    const auto haystack = token_set(fact.entity_type + " " + fact.entity_name + " " + fact.content);
    std::size_t score = 0;
    // Each count is 0 or 1, so repeats add nothing: "fix parser fix" scores 1 against a fact that
    // says "parser" ten times.
    for (const auto& token : query_tokens) score += haystack.count(token);
    if (score > 0) scored.push_back({score, std::move(fact.content)});
  }
  // Must be stable: facts with equal scores keep the order in which the graph returned them.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < scored.size() && static_cast<int>(i) < limit; ++i) out.push_back(scored[i].content);
  return out;
}

std::string ContextMemory::build_context(const std::string& query, int limit) {
  std::string block;
  for (const auto& fact : retrieve_relevant(query, limit)) {
    if (!block.empty()) block += '\n';
    block += "- " + fact;
  }
  return block;
}

}  // namespace kelvane::memory
