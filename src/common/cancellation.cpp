/*
 * Keeps one cancellation check per thread: nested scopes install and restore it, and code on that
 * thread polls it.
 */
#include "common/cancellation.h"

#include <memory>
#include <utility>

#include "common/errors.h"
#include "common/mutex.h"

namespace kelvane::cancellation {
namespace {

thread_local Check t_check;

}  // namespace

Scope::Scope(Check check) {
  // An empty check leaves the enclosing scope's check in force.
  if (!check) return;
  previous_ = std::exchange(t_check, std::move(check));
  installed_ = true;
}

Scope::~Scope() {
  if (installed_) t_check = std::move(previous_);
}

bool active() { return static_cast<bool>(t_check); }

Check current() { return t_check; }

bool requested() {
  if (!t_check) return false;
  try {
    return t_check();
  } catch (...) {
    // A check that throws counts as no request.
    return false;
  }
}

void throw_if_requested() {
  if (requested()) throw Cancelled();
}

Check throttled(Check inner, std::chrono::milliseconds interval) {
  struct State {
    State(Check check, std::chrono::milliseconds every) : inner(std::move(check)), interval(every) {}
    const Check inner;
    const std::chrono::milliseconds interval;
    Mutex mutex;
    std::chrono::steady_clock::time_point next_ask GUARDED_BY(mutex){};
    bool stop GUARDED_BY(mutex) = false;
  };
  // Copies of the returned check share this state, so one interval and one latched stop serve them
  // all.
  auto state = std::make_shared<State>(std::move(inner), interval);
  return [state] {
    MutexLock lock(state->mutex);
    if (state->stop || !state->inner) return state->stop;
    const auto now = std::chrono::steady_clock::now();
    if (now < state->next_ask) return false;
    // Set before asking, so a throwing inner also waits out the interval. With 100 ms, after an
    // ask at 0 a call at 40 returns false unasked.
    state->next_ask = now + state->interval;
    state->stop = state->inner();
    return state->stop;
  };
}

}  // namespace kelvane::cancellation
