// A Clock that stands still until a test moves it.
#pragma once

#include <atomic>
#include <chrono>

#include "common/clock_ids.h"

namespace kelvane::testing {

// Serves wall and steady time from one atomic number of seconds, so advance(1.5) moves now() and
// monotonic() by the same 1.5 s. monotonic() follows set() as well, so setting an earlier time
// moves it backwards.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(double start = 1'700'000'000.0) : now_(start) {}
  double now() const override { return now_.load(); }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(now_.load())));
  }
  void advance(double seconds) { now_.store(now_.load() + seconds); }
  void set(double epoch_seconds) { now_.store(epoch_seconds); }

 private:
  std::atomic<double> now_;
};

}  // namespace kelvane::testing
