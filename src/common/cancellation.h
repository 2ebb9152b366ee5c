// Cancelling long waits from afar: a thread installs a cancel check for the
// work it does (a mission, one skill execution), and the waits deep below it
// (a child process, a browser's protocol exchange, an HTTP call) consult the
// check at least every kPollInterval and stop with Cancelled once it says so.
//
// The check belongs to the thread that installed it: work handed to another
// thread takes `current()` along and installs it there.
//
// Thread-safety: a Scope affects only its own thread. `throttled` checks may
// be called from several threads at once.
#pragma once

#include <chrono>
#include <functional>

namespace kelvane::cancellation {

// Whether the work should stop. Must be safe to call repeatedly; an
// exception it throws counts as "not cancelled".
using Check = std::function<bool()>;

// How often a wait consults an installed check, at the longest.
inline constexpr std::chrono::milliseconds kPollInterval{200};

// Installs `check` for the calling thread until destroyed; the check that
// was installed before comes back then. A null check installs nothing new
// (the outer one stays). Not movable: scopes nest on one thread.
class Scope {
 public:
  explicit Scope(Check check);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Check previous_;
  bool installed_ = false;
};

// Whether the calling thread has a check installed (waits shorten their
// sleeps to kPollInterval only then).
bool active();

// The calling thread's check (null when none), to install on another thread.
Check current();

// Whether the calling thread's check says stop; false without one.
bool requested();

// Throws Cancelled when requested().
void throw_if_requested();

// A check that asks `inner` at most once per `interval` and answers from the
// last answer in between; once `inner` said stop it says stop for good.
Check throttled(Check inner, std::chrono::milliseconds interval);

}  // namespace kelvane::cancellation
