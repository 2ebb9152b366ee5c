// Clocks, text times and generated ids.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kelvane {

// Source of wall-clock and monotonic time. Components that keep leases,
// quotas, heartbeats or time-outs take a Clock& so tests can move time.
// Implementations must be safe to call from several threads.
class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the UNIX epoch, with fractions.
  virtual double now() const = 0;
  // Monotonic time for durations.
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

// The real clock of the machine. Thread-safe, stateless.
class SystemClock final : public Clock {
 public:
  double now() const override;
  std::chrono::steady_clock::time_point monotonic() const override;
  // A process-wide instance.
  static const SystemClock& instance();
};

// ISO 8601 UTC text with "+00:00"; microseconds shown only when non-zero
// ("2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05.000120+00:00").
std::string iso_utc(double epoch_seconds);

// The current time in the form of iso_utc.
std::string iso_utc_now(const Clock& clock = SystemClock::instance());

// Parses the forms iso_utc writes (and "Z" or any "+HH:MM" offset) back to
// epoch seconds. Throws InvalidArgument on anything else.
double parse_iso_utc(std::string_view text);

// `prefix` followed by the first 12 hex digits of a random version-4 UUID
// drawn from the system's secure random source ("mission-3f2a9c01b7de").
std::string new_id(std::string_view prefix);

}  // namespace kelvane
