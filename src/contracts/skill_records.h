// The skill records other layers read: where a skill came from, its loaded
// definition, one routing score, and the router's decision.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/enums.h"
#include "common/json.h"
#include "common/shared_json.h"

namespace kelvane::contracts {

enum class SkillSource { BUNDLED, EXTERNAL };

// What running a skill may do beyond computing its output, declared in its
// SKILL.md front matter as `capabilities:`, a comma list of the names
// ("writes_files", "runs_commands", "publishes", "uses_model"). The layers
// that treat such skills apart (risk, lanes, publish checks) read these.
enum class SkillCapability {
  kWritesFiles,   // changes files in the workspace
  kRunsCommands,  // starts commands on this machine
  kPublishes,     // sends content to a site or service outside
  kUsesModel,     // asks the language model, so it waits on the model lanes
};

// What the skills layer attaches to a loaded definition: the skill's own
// code and the router's view of its text. The record only carries them
// (copies share them); their kinds and what they do belong to the skills
// layer (skills/skill_executor.h, skills/skill_router.h), so the layers
// below it see no more than whether a skill has code. Attachments are
// immutable and may be used from several threads at once.
class SkillAttachment {
 public:
  virtual ~SkillAttachment() = default;
};

// One loaded skill folder.
struct SkillDefinition {
  std::string name;
  std::string description;
  std::string category = "general";
  std::string version = "1.0.0";
  std::filesystem::path path;  // the skill folder
  std::string purpose;
  std::vector<std::string> when_to_use;
  std::vector<std::string> when_not_to_use;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<std::string> execution_rules;
  std::vector<std::string> validation_rules;
  std::vector<std::string> safety_rules;
  std::vector<std::string> failure_modes;
  std::vector<std::string> fallback_notes;
  std::string response_style;
  SkillSource source = SkillSource::BUNDLED;
  bool trusted = false;
  SharedJson input_schema;  // shared by every copy of the definition
  SharedJson output_schema;
  std::shared_ptr<const SkillAttachment> executor;  // the skill's code; null: prompt-only
  std::map<std::string, std::string> metadata;      // every front-matter key and value
  // The router's request-independent view of searchable_text, attached by
  // the loader and filled by the first route (copies share it, so a copy
  // keeps the text it was loaded with); null means the router derives it
  // each time it scores the skill.
  std::shared_ptr<const SkillAttachment> text_features;

  // name, description, category, purpose, then the lines of when_to_use,
  // inputs, outputs, execution_rules, validation_rules and safety_rules,
  // joined by single spaces and lower-cased.
  std::string searchable_text() const;
  // Whether metadata `key` reads "true" in any case (absent reads false).
  bool metadata_flag(std::string_view key) const;
  // Whether the front matter's `capabilities` list names `capability`. A
  // skill without an executor (its prompt goes to the model) and one whose
  // front matter says `model_calls: true` (the older spelling) use a model.
  bool has_capability(SkillCapability capability) const;
};

// The names of a `capabilities` value (split at commas, trimmed, empty
// entries skipped), in order; throws InvalidArgument "Unknown skill
// capability 'NAME'." for a name that is none of them.
std::vector<SkillCapability> parse_capabilities(std::string_view list);

// One skill's routing score.
struct SkillMatch {
  std::string skill_name;
  double score = 0.0;
  std::vector<std::string> reasons;

  Json to_json() const;
};

// The router's answer.
struct RoutingDecision {
  std::string mode = "reasoning_only";  // "reasoning_only", "single_skill" or "pipeline"
  std::vector<std::string> selected_skills;
  std::vector<std::string> fallback_skills;
  std::vector<SkillMatch> matches;  // best first
  std::vector<std::string> reasons;

  Json to_json() const;
};

}  // namespace kelvane::contracts

namespace kelvane {

template <>
struct EnumNames<contracts::SkillCapability> {
  using K = contracts::SkillCapability;
  static constexpr std::array<std::pair<K, std::string_view>, 4> entries{{
      {K::kWritesFiles, "writes_files"},
      {K::kRunsCommands, "runs_commands"},
      {K::kPublishes, "publishes"},
      {K::kUsesModel, "uses_model"},
  }};
};

template <>
struct EnumNames<contracts::SkillSource> {
  using K = contracts::SkillSource;
  static constexpr std::array<std::pair<K, std::string_view>, 2> entries{{
      {K::BUNDLED, "bundled"},
      {K::EXTERNAL, "external"},
  }};
};

}  // namespace kelvane
