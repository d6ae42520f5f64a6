// Durations: a signed 64-bit count of nanoseconds, its text form and its
// parser.
//
// Text form (String): the shortest form with units, largest first, up to
// hours: "1h0m0s", "1m30s", "15s", "1.5s"; below one second a single unit of
// "ms", "µs" or "ns" with a fraction when needed ("250ms", "1.5µs"); zero is
// "0s"; negative values carry a leading "-".
//
// ParseDuration reads a possibly signed sequence of decimal numbers, each
// with an optional fraction and a unit ("ns", "us" or "µs", "ms", "s", "m",
// "h"): "1h2m3.5s", "300ms", "-2s"; a lone "0" needs no unit. Errors:
//   time: invalid duration "x"
//   time: missing unit in duration "1"
//   time: unknown unit "x" in duration "1x"
//
// Thread safety: plain values and pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vorsel::core {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  template <typename Rep, typename Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit from chrono on purpose
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  // Seconds, minutes and hours as floating-point numbers.
  double Seconds() const;
  double Minutes() const;
  double Hours() const;
  constexpr std::chrono::nanoseconds ToChrono() const { return std::chrono::nanoseconds(ns_); }
  // The text form described above.
  std::string String() const;

  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration& operator+=(Duration o) {
    ns_ += o.ns_;
    return *this;
  }
  constexpr Duration& operator-=(Duration o) {
    ns_ -= o.ns_;
    return *this;
  }
  friend constexpr Duration operator+(Duration a, Duration b) { return Duration(a.ns_ + b.ns_); }
  friend constexpr Duration operator-(Duration a, Duration b) { return Duration(a.ns_ - b.ns_); }
  friend constexpr Duration operator*(Duration a, int64_t n) { return Duration(a.ns_ * n); }
  friend constexpr Duration operator*(int64_t n, Duration a) { return Duration(a.ns_ * n); }
  friend constexpr Duration operator/(Duration a, int64_t n) { return Duration(a.ns_ / n); }
  friend constexpr int64_t operator/(Duration a, Duration b) { return a.ns_ / b.ns_; }
  friend constexpr auto operator<=>(Duration a, Duration b) = default;
  friend constexpr bool operator==(Duration a, Duration b) = default;

 private:
  int64_t ns_ = 0;
};

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1000};
inline constexpr Duration kMillisecond{1000 * 1000};
inline constexpr Duration kSecond{1000 * 1000 * 1000};
inline constexpr Duration kMinute{60LL * 1000 * 1000 * 1000};
inline constexpr Duration kHour{3600LL * 1000 * 1000 * 1000};
inline constexpr Duration kMaxDuration{INT64_MAX};
inline constexpr Duration kMinDuration{INT64_MIN};

// The text form of d (same as d.String()).
std::string DurationString(Duration d);

// Parses duration text as described above.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace vorsel::core
