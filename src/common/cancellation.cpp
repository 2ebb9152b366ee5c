/*
 * Keeps one cancel check per thread in a thread-local slot. Scope swaps a check in and puts the
 * previous one back, and the query functions read the slot of whichever thread calls them. Nested
 * scopes must end innermost first, or an outdated check would return to the slot.
 */
#include "common/cancellation.h"

#include <memory>
#include <mutex>
#include <utility>

#include "common/errors.h"

namespace kelvane::cancellation {
namespace {

thread_local Check t_check;

}  // namespace

Scope::Scope(Check check) {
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
    return false;
  }
}

void throw_if_requested() {
  if (requested()) throw Cancelled();
}

Check throttled(Check inner, std::chrono::milliseconds interval) {
  struct State {
    std::mutex mutex;
    Check inner;
    std::chrono::milliseconds interval;
    std::chrono::steady_clock::time_point next_ask{};
    bool stop = false;
  };
  auto state = std::make_shared<State>();
  state->inner = std::move(inner);
  state->interval = interval;
  return [state] {
    std::lock_guard lock(state->mutex);
    if (state->stop || !state->inner) return state->stop;
    const auto now = std::chrono::steady_clock::now();
    if (now < state->next_ask) return false;
    // Moved forward before the question, so an inner check that throws also waits out the interval
    // instead of being asked again at once.
    state->next_ask = now + state->interval;
    state->stop = state->inner();
    return state->stop;
  };
}

}  // namespace kelvane::cancellation
