// Skill priority: the order in which the operator runs the skills the router
// selected — inspectors, research and analyzers first, then the browser, the
// editor, other skills, the shell, and writers and publishers last.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane::op {

// The rank of one skill name (lower ranks run first): 10 for names holding
// "inspector", "research" or "analyzer"; 30 "browser"; 40 "editor"; 60
// "shell"; 90 "writer" or "publish"; 50 for any other. Case-insensitive.
int skill_priority_rank(std::string_view name);

// `names` sorted by (rank, lower-cased name), ascending; the names
// themselves are kept as given. Equal keys keep their order.
std::vector<std::string> reorder_by_skill_priority(std::vector<std::string> names);

}  // namespace kelvane::op
