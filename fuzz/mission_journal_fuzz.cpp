// A mission journal read back after a crash: arbitrary bytes as the file.
// Property: reading never throws and gives records whose sequence numbers
// rise; a record appended afterwards is read back after them (a damaged
// tail is cut off, never left to hide later records).
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/json.h"
#include "mission/mission_journal.h"
#include "support/fuzz_support.h"

namespace {

using namespace kelvane;

void run(std::string_view bytes) {
  const std::filesystem::path file = fuzz::scratch_dir() / "fuzzed.journal";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const auto records = mission::read_journal(file);
  for (std::size_t i = 1; i < records.size(); ++i) {
    fuzz::require(records[i].sequence > records[i - 1].sequence, "journal sequence numbers do not rise");
  }
  (void)mission::side_effects(records);
  mission::MissionJournal journal(file);
  const std::uint64_t appended = journal.append(mission::kJournalProgress, "step_1", Json{{"n", 1}});
  const auto after = mission::read_journal(file);
  fuzz::require(after.size() == records.size() + 1, "an appended record hides behind a damaged tail");
  fuzz::require(after.back().sequence == appended, "the appended record reads back with another number");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    run(kelvane::fuzz::as_text(data, size));
  } catch (const std::exception& e) {
    kelvane::fuzz::property_failed("reading or appending to a journal threw", e.what());
  }
  return 0;
}
