#include "skills/skill_loader.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "common/errors.h"
#include "common/text.h"
#include "skills/builtin_executors.h"
#include "skills/external_skill_executor.h"
#include "skills/skill_router.h"

namespace kelvane::skills {
namespace {

namespace fs = std::filesystem;
using contracts::SkillDefinition;
using contracts::SkillSource;

std::string skill_label(const fs::path& folder) { return "Skill `" + folder.filename().string() + "`"; }

// Reads a small text file whole. Throws Error naming the skill and the file.
std::string read_skill_file(const fs::path& folder, const fs::path& file) {
  const std::string what = skill_label(folder) + " " + file.filename().string();
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (ec) throw Error(skill_label(folder) + " could not be read: " + ec.message() + ".");
  if (!fs::is_regular_file(status)) throw Error(what + " is not a regular file.");
  const auto size = fs::file_size(file, ec);
  if (ec) throw Error(what + " could not be read: " + ec.message() + ".");
  if (size > kMaxSkillFileBytes) {
    throw InvalidArgument(what + " is larger than " + std::to_string(kMaxSkillFileBytes) + " bytes.");
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error(what + " could not be opened.");
  std::string content;
  content.reserve(static_cast<std::size_t>(size));
  char buffer[16384];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    content.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (content.size() > kMaxSkillFileBytes) {  // the file grew while we read it
      throw InvalidArgument(what + " is larger than " + std::to_string(kMaxSkillFileBytes) + " bytes.");
    }
  }
  if (in.bad()) throw Error(what + " could not be read.");
  if (content.find('\0') != std::string::npos) throw InvalidArgument(what + " is binary, not text.");
  if (!text::is_valid_utf8(content)) throw InvalidArgument(what + " is not valid UTF-8 text.");
  return content;
}

struct ParsedSkillText {
  std::map<std::string, std::string> metadata;
  std::map<std::string, std::string> sections;
};

ParsedSkillText parse_skill_text(const fs::path& folder, std::string_view content) {
  ParsedSkillText parsed;
  std::string_view body = content;
  constexpr std::string_view kMarker = "---";
  if (content.starts_with(kMarker)) {
    const std::size_t close = content.find(kMarker, kMarker.size());
    if (close == std::string_view::npos) {
      throw InvalidArgument(skill_label(folder) + " front matter opens with '---' but never closes.");
    }
    const std::string_view header = text::trim(content.substr(kMarker.size(), close - kMarker.size()));
    for (const auto line : text::split_lines(header)) {
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      parsed.metadata[text::to_lower(text::trim(line.substr(0, colon)))] = std::string(text::trim(line.substr(colon + 1)));
    }
    body = content.substr(close + kMarker.size());
  }

  std::string current;
  bool in_section = false;
  std::string section_text;
  const auto close_section = [&] {
    if (in_section) parsed.sections[current] = std::string(text::trim(section_text));
  };
  for (const auto line : text::split_lines(body)) {
    if (line.starts_with("# ")) {
      close_section();
      current = text::to_lower(text::trim(line.substr(2)));
      in_section = true;
      section_text.clear();
      continue;
    }
    if (!in_section) continue;  // text before the first heading is ignored
    section_text += text::trim_right(line);
    section_text += '\n';
  }
  close_section();
  return parsed;
}

// Non-blank lines, leading "-" and blanks removed, then trimmed.
std::vector<std::string> section_lines(std::string_view section) {
  std::vector<std::string> out;
  for (const auto raw : text::split_lines(section)) {
    std::string_view line = raw;
    if (text::trim(line).empty()) continue;
    const std::size_t start = line.find_first_not_of("- ");
    line = start == std::string_view::npos ? std::string_view{} : line.substr(start);
    out.emplace_back(text::trim(line));
  }
  return out;
}

// Non-blank lines, each trimmed, joined by single spaces.
std::string collapse(std::string_view section) {
  std::string out;
  for (const auto raw : text::split_lines(section)) {
    const std::string_view line = text::trim(raw);
    if (line.empty()) continue;
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

std::string metadata_or(const std::map<std::string, std::string>& metadata, const std::string& key,
                        std::string fallback) {
  const auto it = metadata.find(key);
  return it == metadata.end() || it->second.empty() ? fallback : it->second;
}

void read_schema(const fs::path& folder, SkillDefinition& definition) {
  const fs::path file = folder / "schema.json";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return;
  const std::string content = read_skill_file(folder, file);
  const std::string what = skill_label(folder) + " schema.json";
  const Json schema = json::parse(content, what);
  if (!schema.is_object()) throw InvalidArgument(what + " must hold a JSON object.");
  for (const auto* key : {"input_schema", "output_schema"}) {
    const auto it = schema.find(key);
    if (it == schema.end() || it->is_null()) continue;
    if (!it->is_object()) throw InvalidArgument(what + " entry `" + key + "` must be a JSON object.");
    (std::string_view(key) == "input_schema" ? definition.input_schema : definition.output_schema) = *it;
  }
}

}  // namespace

std::optional<SkillDefinition> SkillLoader::load_directory(const fs::path& folder, SkillSource source,
                                                           bool trusted) const {
  const fs::path skill_file = folder / "SKILL.md";
  std::error_code ec;
  const auto link_status = fs::symlink_status(skill_file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw Error(skill_label(folder) + " could not be read: " + ec.message() + ".");
  }
  if (!fs::exists(link_status)) return std::nullopt;

  const ParsedSkillText parsed = parse_skill_text(folder, read_skill_file(folder, skill_file));

  std::vector<std::string_view> missing;
  for (const auto section : REQUIRED_SECTIONS) {
    if (!parsed.sections.contains(std::string(section))) missing.push_back(section);
  }
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    std::string list = "[";
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i > 0) list += ", ";
      list += "'" + std::string(missing[i]) + "'";
    }
    list += "]";
    throw InvalidArgument(skill_label(folder) + " missing sections: " + list);
  }

  SkillDefinition definition;
  const auto& sections = parsed.sections;
  definition.name = metadata_or(parsed.metadata, "name", folder.filename().string());
  definition.description = metadata_or(parsed.metadata, "description", "");
  definition.category = metadata_or(parsed.metadata, "category", "general");
  definition.version = metadata_or(parsed.metadata, "version", "1.0.0");
  definition.path = folder;
  definition.purpose = collapse(sections.at("purpose"));
  definition.when_to_use = section_lines(sections.at("when to use"));
  definition.when_not_to_use = section_lines(sections.at("when not to use"));
  definition.inputs = section_lines(sections.at("inputs"));
  definition.outputs = section_lines(sections.at("outputs"));
  definition.execution_rules = section_lines(sections.at("execution rules"));
  definition.validation_rules = section_lines(sections.at("validation"));
  definition.safety_rules = section_lines(sections.at("safety"));
  definition.failure_modes = section_lines(sections.at("failure modes"));
  definition.fallback_notes = section_lines(sections.at("fallback"));
  definition.response_style = collapse(sections.at("response style"));
  definition.source = source;
  definition.trusted = trusted;
  read_schema(folder, definition);
  if (source == SkillSource::BUNDLED || trusted) definition.executor = bind_executor(folder, source);
  definition.metadata = parsed.metadata;
  definition.text_features = make_skill_text_features(definition);
  return definition;
}

std::shared_ptr<const contracts::SkillExecutor> SkillLoader::bind_executor(const fs::path& folder, SkillSource source) {
  if (source == SkillSource::BUNDLED) return make_builtin_executor(folder.filename().string());

  const fs::path program = fs::absolute(folder / kExternalExecutorFileName);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(program, ec))) return nullptr;
  const auto status = fs::status(program, ec);
  if (ec || !fs::is_regular_file(status) || !std::ifstream(program, std::ios::binary)) {
    throw Error("Unable to load executor from " + program.string());
  }
  constexpr auto kAnyExecute = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  if ((status.permissions() & kAnyExecute) == fs::perms::none) {
    throw Error("Executor file " + program.string() + " must expose `execute`.");
  }
  return std::make_shared<ExternalSkillExecutor>(program);
}

std::optional<std::string> SkillLoader::load_warning(const SkillDefinition& definition) {
  if (!definition.metadata_flag("dry_run_executor")) return std::nullopt;
  bool has_executor = definition.executor != nullptr;
  if (!has_executor && definition.source == SkillSource::EXTERNAL) {
    std::error_code ec;
    has_executor = fs::exists(fs::symlink_status(definition.path / kExternalExecutorFileName, ec));
  }
  if (has_executor) return std::nullopt;
  return skill_label(definition.path) +
         " declares dry_run_executor: true but has no executor; its dry runs answer with the fixed preview.";
}

}  // namespace kelvane::skills
