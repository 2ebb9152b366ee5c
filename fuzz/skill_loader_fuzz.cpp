// The SKILL.md loader (front matter and sections) and the schema.json
// subset. Input: the SKILL.md text, then after a NUL byte the schema.json
// text (no NUL: no schema.json). The folder is an external, untrusted skill.
// Property: only the system's own errors come out; a loaded skill has every
// required section read, and its schemas check any JSON value (the schema
// file itself) without throwing.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "brain/result_validator.h"
#include "common/errors.h"
#include "common/json.h"
#include "skills/skill_loader.h"
#include "support/fuzz_support.h"

namespace {

using namespace kelvane;
namespace fs = std::filesystem;

void write(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void run(std::string_view input) {
  static const fs::path folder = [] {
    fs::path made = fuzz::scratch_dir() / "skill";
    fs::create_directories(made);
    return made;
  }();
  const std::size_t split = input.find('\0');
  write(folder / "SKILL.md", input.substr(0, split));
  std::error_code ec;
  fs::remove(folder / "schema.json", ec);
  if (split != std::string_view::npos) write(folder / "schema.json", input.substr(split + 1));

  std::optional<contracts::SkillDefinition> skill;
  try {
    skill = skills::SkillLoader().load_directory(folder, contracts::SkillSource::EXTERNAL, false);
  } catch (const Error&) {
    return;
  }
  fuzz::require(skill.has_value(), "a folder with SKILL.md loaded as no skill");
  fuzz::require(!skill->name.empty(), "a loaded skill has no name");
  fuzz::require(skill->executor == nullptr, "an untrusted external skill got an executor");
  (void)skill->searchable_text();
  if (split == std::string_view::npos) return;
  const Json value = json::parse(input.substr(split + 1), "schema.json");
  for (const auto& schema : {skill->input_schema, skill->output_schema}) {
    if (schema) (void)brain::ResultValidator::schema_errors(*schema, value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    run(kelvane::fuzz::as_text(data, size));
  } catch (const std::exception& e) {
    kelvane::fuzz::property_failed("the skill loader threw something other than its own error", e.what());
  }
  return 0;
}
