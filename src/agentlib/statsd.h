// A buffered statsd client over UDP.
//
// Lines are written in the statsd line format at sample rate 1: the name,
// ":", the value and the type ("|g" gauge, "|c" counter, "|ms" timing in
// milliseconds with a fraction). Every name is written as the prefix, a "."
// and the metric name, so the prefix "vorsel." and the name "agent.uptime"
// give "vorsel..agent.uptime". Lines are joined into packets by line ends; a
// packet goes out when the next line would make it longer than
// kStatsdMaxPacket bytes, when the flush interval has passed since the last
// send (checked as lines are added), and on Close (or destruction).
//
// A statsd gauge whose value starts with a sign is read as a change of the
// gauge, so a negative gauge goes out as "name:0|g" followed by the negative
// value, which sets it. Send failures are ignored: statsd is best effort.
//
// A client is made for one report and closed after it. Thread safety: one
// client belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/duration.h"
#include "core/error.h"

namespace vorsel::agentlib {

inline constexpr std::size_t kStatsdMaxPacket = 1432;
inline constexpr std::string_view kStatsdPrefix = "vorsel.";

class StatsdClient {
 public:
  // Resolves `address` ("host:port", "[v6]:port"; an empty host is the local
  // system) for UDP and opens a socket connected to it.
  static core::Result<std::unique_ptr<StatsdClient>> Make(std::string_view address, std::string prefix,
                                                          core::Duration flushInterval,
                                                          const core::Clock* clock = nullptr);
  ~StatsdClient();
  StatsdClient(const StatsdClient&) = delete;
  StatsdClient& operator=(const StatsdClient&) = delete;

  void Gauge(std::string_view name, int64_t value);
  void Counter(std::string_view name, int64_t value);
  void Timing(std::string_view name, core::Duration d);
  // Sends what is buffered.
  void Flush();
  // Sends what is buffered and closes the socket; later lines are dropped.
  void Close();

 private:
  StatsdClient(int fd, std::string prefix, core::Duration flushInterval, const core::Clock* clock);
  void Add(std::string_view name, std::string_view value, std::string_view type);

  int fd_;
  const std::string prefix_;
  const core::Duration flushInterval_;
  const core::Clock* clock_;
  core::MonoTime lastSend_;
  std::string packet_;  // lines not yet sent, joined by "\n"
};

// A floating-point figure as a statsd integer: cut towards zero, NaN as 0,
// and values beyond the int64 range held at its ends.
int64_t StatsdInt(double v);

// Makes a client for `address` with the prefix "vorsel." and a 300 ms flush
// interval, runs `report` with it and closes it. A client that cannot be
// made is logged as "statsd client error: %s" and the report is skipped.
void StatsdReport(std::string_view address, const std::function<void(StatsdClient&)>& report,
                  const core::Clock* clock = nullptr);

}  // namespace vorsel::agentlib
