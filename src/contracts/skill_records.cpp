/*
 * Derives the lower-cased search text and the flags of a loaded skill, and writes routing scores
 * and decisions as JSON, leaving the records unchanged.
 */
#include "contracts/skill_records.h"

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
  // when_not_to_use, failure_modes and fallback_notes are left out, so their words never enter the
  // search text.
  for (const auto* lines : {&when_to_use, &inputs, &outputs, &execution_rules, &validation_rules, &safety_rules}) {
    out += ' ';
    std::string joined;
    for (std::size_t i = 0; i < lines->size(); ++i) {
      if (i > 0) joined += ' ';
      joined += (*lines)[i];
    }
    out += joined;
  }
  return text::to_lower(out);
}

bool SkillDefinition::metadata_flag(std::string_view key) const {
  auto it = metadata.find(std::string(key));
  // Only the word itself counts: "TRUE" passes, while "yes", "1" and " true" read as false.
  return it != metadata.end() && text::to_lower(it->second) == "true";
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
  Json list = Json::array();
  // Each match is converted in turn, which keeps the order of `matches`; with none, the key holds
  // an empty array.
  for (const auto& m : matches) list.push_back(m.to_json());
  j["matches"] = list;
  j["reasons"] = reasons;
  return j;
}

}  // namespace kelvane::contracts
