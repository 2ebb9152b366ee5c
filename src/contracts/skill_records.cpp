/*
 * Answers questions about a skill from its text fields and string metadata, and writes match and
 * routing records as JSON. Capability checks parse the metadata list afresh on each call, through
 * the same parser that throws on unknown names.
 */
#include "contracts/skill_records.h"

#include <algorithm>

#include "common/errors.h"
#include "common/text.h"

namespace kelvane::contracts {

std::string SkillDefinition::searchable_text() const {
  // Ten parts joined by single spaces, empty parts included.
  std::string out = name;
  out += ' ';
  out += description;
  out += ' ';
  out += category;
  out += ' ';
  out += purpose;
  for (const auto* lines : {&when_to_use, &inputs, &outputs, &execution_rules, &validation_rules, &safety_rules}) {
    out += ' ';
    std::string joined;
    for (std::size_t i = 0; i < lines->size(); ++i) {
      if (i > 0) joined += ' ';
      joined += (*lines)[i];
    }
    out += joined;
  }
  // Lower-casing comes last and covers all ten parts, so terms compared with this text must be
  // lower-case too.
  return text::to_lower(out);
}

bool SkillDefinition::metadata_flag(std::string_view key) const {
  auto it = metadata.find(std::string(key));
  // "TRUE" counts as set; a missing key, "1" or "yes" does not.
  return it != metadata.end() && text::to_lower(it->second) == "true";
}

std::vector<SkillCapability> parse_capabilities(std::string_view list) {
  std::vector<SkillCapability> capabilities;
  while (!list.empty()) {
    const std::size_t cut = list.find(',');
    const std::string name = text::to_lower(text::trim(list.substr(0, cut)));
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the whole
    // list again and the loop would not end.
    list = cut == std::string_view::npos ? std::string_view() : list.substr(cut + 1);
    if (name.empty()) continue;
    const auto capability = try_parse<SkillCapability>(name);
    // One unknown name discards the whole result. Empty pieces are skipped and repeats are kept.
    if (!capability) throw InvalidArgument("Unknown skill capability '" + name + "'.");
    capabilities.push_back(*capability);
  }
  return capabilities;
}

bool SkillDefinition::has_capability(SkillCapability capability) const {
  // Model use can be implied: a skill without an executor, or with the model_calls flag, has it
  // even when no capabilities entry exists, so this test precedes the lookup.
  if (capability == SkillCapability::kUsesModel && (!executor || metadata_flag("model_calls"))) return true;
  const auto it = metadata.find("capabilities");
  if (it == metadata.end()) return false;
  try {
    const std::vector<SkillCapability> declared = parse_capabilities(it->second);
    return std::find(declared.begin(), declared.end(), capability) != declared.end();
  } catch (const InvalidArgument&) {
    // A single bad name therefore hides the valid ones beside it.
    return false;  // the loader refuses such a skill; a definition made in code may still carry one
  }
}

Json SkillMatch::to_json() const {
  Json j = Json::object();
  j["skill_name"] = skill_name;
  j["score"] = score;
  j["reasons"] = reasons;
  return j;
}

Json RoutingDecision::to_json() const {
  Json j = Json::object();
  j["mode"] = mode;
  j["selected_skills"] = selected_skills;
  j["fallback_skills"] = fallback_skills;
  // Starting from an array keeps `matches` a list even when nothing matched; entries keep their
  // order.
  Json list = Json::array();
  for (const auto& m : matches) list.push_back(m.to_json());
  j["matches"] = list;
  j["reasons"] = reasons;
  return j;
}

}  // namespace kelvane::contracts
