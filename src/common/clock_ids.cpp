/*
 * Turns epoch seconds into UTC text and back, and builds short random ids. Time travels as a
 * double of seconds since the epoch: the clock cuts it to whole microseconds, the writer rounds it
 * to the same step, and the parser subtracts any zone offset to return to UTC. Nothing here keeps
 * mutable state.
 */
#include "common/clock_ids.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "common/crypto.h"
#include "common/errors.h"

namespace kelvane {

double SystemClock::now() const {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
}

std::chrono::steady_clock::time_point SystemClock::monotonic() const { return std::chrono::steady_clock::now(); }

const SystemClock& SystemClock::instance() {
  // Built on the first call; the language makes concurrent first callers wait, so one object
  // serves every thread.
  static const SystemClock clock;
  return clock;
}

std::string iso_utc(double epoch_seconds) {
  // Round to whole microseconds first so 0.9999996 does not print as 1000000.
  const long long total_us = std::llround(epoch_seconds * 1e6);
  long long secs = total_us / 1000000;
  long long micros = total_us % 1000000;
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder: -0.25
  // gives 0 s and -250000 us, which becomes -1 s and 750000 us.
  if (micros < 0) {
    micros += 1000000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  if (micros == 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  }
  return buf;
}

std::string iso_utc_now(const Clock& clock) { return iso_utc(clock.now()); }

double parse_iso_utc(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int consumed = 0;
  const std::string s(text);
  // %n stores how many characters were read without adding to the result of 6. Requiring 19 turns
  // down shorter fields: "2026-1-2T03:04:05" fills all six but stops at 17.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &consumed) !=
          6 ||
      consumed != 19) {
    throw InvalidArgument("Not an ISO 8601 time: " + s);
  }
  std::size_t pos = 19;
  double fraction = 0.0;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t end = pos + 1;
    double scale = 0.1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') {
      fraction += (s[end] - '0') * scale;
      scale /= 10;
      ++end;
    }
    if (end == pos + 1) throw InvalidArgument("Not an ISO 8601 time: " + s);
    pos = end;
  }
  int offset_seconds = 0;
  if (pos < s.size()) {
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
      offset_seconds = 0;
    } else if ((s[pos] == '+' || s[pos] == '-') && s.size() == pos + 6 && s[pos + 3] == ':') {
      // "+05:30" gives 19800 s, which is subtracted below because local time there runs ahead of
      // UTC.
      const int oh = std::stoi(s.substr(pos + 1, 2));
      const int om = std::stoi(s.substr(pos + 4, 2));
      offset_seconds = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    } else {
      throw InvalidArgument("Not an ISO 8601 time: " + s);
    }
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC; mktime would apply the machine's own zone.
  return static_cast<double>(timegm(&tm)) - offset_seconds + fraction;
}

std::string new_id(std::string_view prefix) {
  const std::string bytes = crypto::random_bytes(6);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(prefix);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    id += kHex[b >> 4];
    id += kHex[b & 0xF];
  }
  return id;
}

}  // namespace kelvane
