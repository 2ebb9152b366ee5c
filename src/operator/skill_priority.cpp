/*
 * Orders skill names by matching substrings of their lower-cased form. Both entry points share one
 * rank function, so a name's rank and its sorted place cannot disagree.
 */
#include "operator/skill_priority.h"

#include <algorithm>
#include <utility>

#include "common/text.h"

namespace kelvane::op {
namespace {

int rank_of_lowered(std::string_view lowered) {
  auto has = [&](std::string_view part) { return lowered.find(part) != std::string_view::npos; };
  // The first match wins, so "browser_research" ranks 10, not 30.
  if (has("inspector") || has("research") || has("analyzer")) return 10;
  if (has("browser")) return 30;
  if (has("editor")) return 40;
  if (has("shell")) return 60;
  if (has("writer") || has("publish")) return 90;
  return 50;
}

}  // namespace

int skill_priority_rank(std::string_view name) { return rank_of_lowered(text::to_lower(name)); }

std::vector<std::string> reorder_by_skill_priority(std::vector<std::string> names) {
  struct Keyed {
    int rank;
    std::string lowered;
    std::string name;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(names.size());
  for (auto& name : names) {
    std::string lowered = text::to_lower(name);
    // Computed before `lowered` is moved into the entry on the next line.
    const int rank = rank_of_lowered(lowered);
    keyed.push_back({rank, std::move(lowered), std::move(name)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // Comparing the stored lower-case text avoids lowering names again on each comparison.
    return a.rank != b.rank ? a.rank < b.rank : a.lowered < b.lowered;
  });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.name));
  return out;
}

}  // namespace kelvane::op
