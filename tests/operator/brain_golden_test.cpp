// The brain's outputs pinned byte for byte: for every request of
// tests/golden/brain_requests.json and every seed of the intake fuzz corpus,
// the intent, the routing, the request targets, the safety decision and the
// plan that the operator's front produces over the built-in catalog, as
// tests/golden/brain_outputs.json holds them. A refactor or a merge that
// moves any of them fails here with the first line that differs.
//
// A deliberate change: run scripts/update_golden.sh (or this test with
// KELVANE_UPDATE_GOLDEN=1), review the diff of brain_outputs.json, commit it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brain/request_targets.h"
#include "common/json.h"
#include "common/text.h"
#include "operator/brain_front.h"
#include "skills/skill_registry.h"
#include "support/test_env.h"

namespace kelvane::op {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = KELVANE_SOURCE_DIR;
const fs::path kGolden = kSource / "tests/golden/brain_outputs.json";

struct Request {
  std::string group;
  std::string text;
};

std::vector<Request> golden_requests() {
  std::vector<Request> out;
  const Json groups = json::parse(testing::read_file(kSource / "tests/golden/brain_requests.json"), "brain_requests");
  for (const auto& [group, requests] : groups.items()) {
    for (const auto& request : requests) out.push_back({group, request.get<std::string>()});
  }
  std::vector<fs::path> seeds;
  for (const auto& entry : fs::directory_iterator(kSource / "fuzz/corpus/intake")) seeds.push_back(entry.path());
  std::sort(seeds.begin(), seeds.end());
  for (const fs::path& seed : seeds) {
    out.push_back({"intake corpus: " + seed.filename().string(), testing::read_file(seed)});
  }
  return out;
}

// What the golden file holds: the front over the catalog of this tree, with
// no external skill roots whatever the environment says.
std::string render_outputs() {
  contracts::OperatorSettings settings;
  settings.bundled_skills_root = kSource / "src/skills/catalog";
  settings.external_skill_roots.clear();
  settings.trusted_skills.clear();
  skills::SkillRegistry registry(settings);
  registry.refresh();
  const std::vector<contracts::SkillDefinition> skills = registry.list();

  Json rows = Json::array();
  for (const Request& request : golden_requests()) {
    // The operator repairs undecodable bytes before the front sees them.
    const std::string text = text::repair_utf8(request.text);
    const BrainFront front = run_brain_front(settings, skills, text);
    Json row = Json::object();
    row["group"] = request.group;
    row["request"] = text;
    row["intent"] = front.intent.to_json();
    row["route"] = front.routing.to_json();
    row["targets"] = brain::RequestTargets::extract(text).to_json();
    row["safety"] = front.safety.to_json();
    row["plan"] = front.plan.to_json();
    rows.push_back(std::move(row));
  }
  return json::dump_pretty(rows) + "\n";
}

// 1-based number and text of the first line where the two texts differ.
std::string first_difference(const std::string& expected, const std::string& actual) {
  std::istringstream a(expected);
  std::istringstream b(actual);
  std::string left;
  std::string right;
  for (int line = 1;; ++line) {
    const bool more_left = static_cast<bool>(std::getline(a, left));
    const bool more_right = static_cast<bool>(std::getline(b, right));
    if (!more_left && !more_right) return "none";
    if (!more_left || !more_right || left != right) {
      return "line " + std::to_string(line) + ":\n  golden: " + (more_left ? left : "<end>") +
             "\n  now:    " + (more_right ? right : "<end>");
    }
  }
}

TEST(BrainGolden, OutputsMatchTheCommittedFile) {
  const std::string actual = render_outputs();
  const char* update = std::getenv("KELVANE_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(kGolden, std::ios::binary | std::ios::trunc) << actual;
    GTEST_SKIP() << "rewrote " << kGolden << ": review its diff before committing";
  }
  ASSERT_TRUE(fs::exists(kGolden)) << kGolden << " is missing; scripts/update_golden.sh writes it";
  const std::string expected = testing::read_file(kGolden);
  if (expected != actual) {
    const fs::path now = fs::path(KELVANE_BIN_DIR) / "brain_outputs.now.json";
    std::ofstream(now, std::ios::binary | std::ios::trunc) << actual;
    FAIL() << "the brain's outputs moved; first difference at " << first_difference(expected, actual)
           << "\nwhole output: " << now << "\nfor a deliberate change run scripts/update_golden.sh";
  }
}

}  // namespace
}  // namespace kelvane::op
