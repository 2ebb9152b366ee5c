// The audit file of a mission read back for a resume: arbitrary bytes as
// <artifact root>/missions/fuzzed.json, with no state row to shadow it.
// Property: a file that is not a readable audit log is refused with
// InvalidArgument naming it; one that reads gives a resume state whose JSON
// can be written.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "mission/mission_audit.h"
#include "support/fuzz_support.h"

namespace {

using namespace kelvane;
namespace fs = std::filesystem;

struct AuditStore {
  mission::MissionAuditStore store{[] {
    contracts::OperatorSettings settings;
    settings.workspace_root = fuzz::scratch_dir() / "audit";
    fs::create_directories(settings.workspace_root);
    return settings;
  }()};
  fs::path file = store.root() / "fuzzed.json";
};

void run(std::string_view text) {
  static AuditStore audit;
  {
    std::ofstream out(audit.file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  try {
    const auto state = audit.store.load_resume_state("fuzzed");
    fuzz::require(state.has_value(), "an existing audit file read as no mission");
    (void)json::dump_compact(state->to_json());
  } catch (const InvalidArgument& e) {
    fuzz::require(std::string_view(e.what()).find(audit.file.string()) != std::string_view::npos,
                  "the refusal of an audit file does not name it", e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    run(kelvane::fuzz::as_text(data, size));
  } catch (const std::exception& e) {
    kelvane::fuzz::property_failed("reading an audit file threw something other than InvalidArgument", e.what());
  }
  return 0;
}
