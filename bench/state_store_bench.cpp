// State store speed on a real file database: the lease cycle every council
// task makes (claim, running, complete), a claim answered from the cache,
// and create_user (dominated by PBKDF2 with 310000 iterations).
//
// Targets: lease cycle at most 2 ms median, cached claim at most 0.2 ms.
// Run: build/bin/state_store_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/json.h"
#include "runtime/account_store.h"
#include "runtime/state_store.h"

namespace {

namespace fs = std::filesystem;
using kelvane::Json;
using kelvane::runtime::AccountStore;
using kelvane::runtime::PersistentStateStore;

// A private folder for one benchmark's database, removed afterwards.
class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (fs::temp_directory_path() / "kelvane-bench-XXXXXX").string();
    // mkdtemp writes the unique name over the six X characters in place, so it needs the mutable
    // buffer, and `path_` may be copied from it only afterwards.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~BenchDir() {
    // With an error_code, a failed removal is ignored instead of throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path db() const { return path_ / "state" / "kelvane-state.sqlite3"; }

 private:
  fs::path path_;
};

const Json& sample_result() {
  static const Json result{{"status", "completed"},
                           {"summary", "Edited src/app.py and saved the report."},
                           {"evidence", Json::array({"diff: 12 lines", "report: .kelvane_artifacts/report.md"})}};
  return result;
}

void BM_LeaseCycle(benchmark::State& state) {
  BenchDir dir;
  // Declared after `dir`, so the store is destroyed before its folder is removed; keep this order.
  PersistentStateStore store(dir.db(), std::nullopt);
  long long n = 0;
  for (auto _ : state) {
    // Each iteration needs a key of its own, ending in 0, 1, 2 and so on: a key already completed
    // would be answered from the cache, as in BM_CachedClaim. The count can restart at 0 on every
    // run because the database is new too.
    const std::string key = "mission-bench:step_1:execute:file-editor:1:" + std::to_string(n++);
    const auto claim =
        store.claim_task(key, "local-process", "council:action", "execute_skill", "mission-bench", "step_1", 30);
    store.mark_task_running(key, claim.ticket_id);
    store.complete_task(key, claim.ticket_id, sample_result());
  }
}
BENCHMARK(BM_LeaseCycle)->Unit(benchmark::kMicrosecond);

void BM_CachedClaim(benchmark::State& state) {
  BenchDir dir;
  PersistentStateStore store(dir.db(), std::nullopt);
  const std::string key = "mission-bench:step_1:critic_review:1:0123456789abcdef";
  const auto claim =
      store.claim_task(key, "local-process", "council:critic", "review_step", "mission-bench", "step_1", 30);
  // Completing the task once, before the timed loop, is what lets each later claim of the same key
  // return the stored result.
  store.complete_task(key, claim.ticket_id, sample_result());
  for (auto _ : state) {
    auto cached =
        store.claim_task(key, "local-process", "council:critic", "review_step", "mission-bench", "step_1", 30);
    // Any other status means the loop timed a different path, so the run reports an error instead
    // of a misleading figure.
    if (cached.status != kelvane::runtime::ClaimStatus::kCached)
      state.SkipWithError("the claim was not answered from the cache");
    benchmark::DoNotOptimize(cached);
  }
}
BENCHMARK(BM_CachedClaim)->Unit(benchmark::kMicrosecond);

void BM_CreateUser(benchmark::State& state) {
  BenchDir dir;
  PersistentStateStore store(dir.db(), std::nullopt);
  AccountStore accounts(store);
  long long n = 0;
  for (auto _ : state) {
    accounts.create_user("user" + std::to_string(n++) + "@example.com", "correct horse battery");
  }
}
// The fixed count replaces the library's own search for one, so a run creates just user0 to user9.
BENCHMARK(BM_CreateUser)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
