/*
 * Turns loosely typed payload values and free request text into plain strings, and renders lists
 * and counts on one line for the skills' reports. Nothing is kept between calls except one
 * compiled pattern.
 */
#include "skills/catalog/workspace_skill_text.h"

#include <algorithm>

#include "common/regex.h"
#include "common/text.h"

namespace kelvane::skills::catalog {

std::string payload_text(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return "";
  const auto it = payload.find(std::string(key));
  if (it == payload.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  // The number 7 becomes "7" and true becomes "true".
  if (it->is_number() || it->is_boolean()) return it->dump();
  return "";
}

std::vector<std::string> request_path_candidates(std::string_view request, std::span<const std::string_view> hints) {
  static const Regex kRun("request path run", R"([\w./\\:-]+)");
  const std::string subject = text::repair_utf8(request, text::Repair::kDrop);
  std::vector<std::string> found;
  for (const auto& match : kRun.find_all(subject)) {
    // Only the run is lower-cased, so hints must come in lower case: "README" as a hint would
    // never match.
    const std::string lowered = text::to_lower(match.str());
    if (std::none_of(hints.begin(), hints.end(),
                     [&](std::string_view hint) { return lowered.find(hint) != std::string::npos; })) {
      continue;
    }
    std::string_view run = match.str();
    while (!run.empty() && run.front() == ':') run.remove_prefix(1);
    while (!run.empty() && run.back() == ':') run.remove_suffix(1);
    // With the hint ".cpp", the run ":src\Main.cpp:" has become "src\Main.cpp" here and ends as
    // "src/Main.cpp". Colons inside a run stay, and so does the typed case.
    if (text::length(run) < 3 || run.starts_with("http://") || run.starts_with("https://")) continue;
    std::string candidate(run);
    std::replace(candidate.begin(), candidate.end(), '\\', '/');
    // Compared after the slashes are turned, so "a\b.md" and "a/b.md" count as one path.
    if (std::find(found.begin(), found.end(), candidate) == found.end()) found.push_back(std::move(candidate));
  }
  return found;
}

std::string render_extension_counts(const std::vector<std::pair<std::string, long long>>& counts) {
  std::string out = "{";
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + counts[i].first + "': " + std::to_string(counts[i].second);
  }
  return out + "}";
}

std::string ticked(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '`';
  out += value;
  out += '`';
  return out;
}

std::string capitalised_bool(bool value) { return value ? "True" : "False"; }

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace kelvane::skills::catalog
