/*
 * Formats metrics as text lines, gathers them in one packet buffer and sends that over a connected
 * UDP socket. Gauge, Counter and Timing turn their value into text and hand it to Add, which
 * decides when Flush must send. StatsdReport runs the whole life of a client: Make, the caller's
 * report, then Close. A negative fd_ marks a closed client; Add, Flush and Close test it, so
 * nothing is buffered or sent after Close.
 */
#include "agentlib/statsd.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/log.h"
#include "core/sprintf.h"

namespace vorsel::agentlib {
namespace {

// Splits "host:port" or "[host]:port".
core::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  std::string_view host, port;
  // Brackets let a host contain colons: "[::1]:8125" gives "::1" and "8125", while a bare
  // "::1:8125" is refused because cutting at its last colon leaves colons in the host. The port's
  // text is not examined here beyond being non-empty; getaddrinfo judges it later.
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return core::Err(core::Sprintf("address %s: missing ']' in address", address));
    host = address.substr(1, close - 1);
    std::string_view rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':')
      return core::Err(core::Sprintf("address %s: missing port in address", address));
    port = rest.substr(1);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos)
      return core::Err(core::Sprintf("address %s: missing port in address", address));
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos)
      return core::Err(core::Sprintf("address %s: too many colons in address", address));
    port = address.substr(colon + 1);
  }
  if (port.empty()) return core::Err(core::Sprintf("address %s: missing port in address", address));
  return std::pair{std::string(host), std::string(port)};
}

void AppendInt(std::string& out, int64_t v) {
  // The longest int64_t text has 20 characters with its sign, so to_chars cannot run out of room.
  // It writes no terminating NUL, hence the append up to r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

int64_t StatsdInt(double v) {
  // NaN compares false with both limits below and would reach the cast, which is undefined for a
  // value that int64_t cannot hold.
  if (std::isnan(v)) return 0;
  // 2^63 is exact as a double; anything at or beyond it does not fit.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

core::Result<std::unique_ptr<StatsdClient>> StatsdClient::Make(std::string_view address, std::string prefix,
                                                               core::Duration flushInterval, const core::Clock* clock) {
  auto hp = SplitHostPort(address);
  if (!hp) return core::Err(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* res = nullptr;
  const char* host = hp->first.empty() ? nullptr : hp->first.c_str();
  const int rc = getaddrinfo(host, hp->second.c_str(), &hints, &res);
  if (rc != 0) {
    // With EAI_SYSTEM the cause is in errno; the other codes have their own text.
    const char* why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return core::Err(core::Sprintf("dial udp %s: lookup %s: %s", address, hp->first, why));
  }
  int fd = -1;
  int lastErr = 0;
  // Takes the first address that yields a connected socket. connect on UDP just fixes the peer and
  // sends nothing, so success does not show that a server listens. A failed attempt puts fd back
  // to -1, which is how the test after the loop knows that no address worked; lastErr then holds
  // the latest cause.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    lastErr = errno;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return core::Err(core::Sprintf("dial udp %s: %s", address, std::strerror(lastErr)));
  if (clock == nullptr) clock = &core::RealClock::Instance();
  return std::unique_ptr<StatsdClient>(new StatsdClient(fd, std::move(prefix), flushInterval, clock));
}

StatsdClient::StatsdClient(int fd, std::string prefix, core::Duration flushInterval, const core::Clock* clock)
    : fd_(fd),
      prefix_(std::move(prefix)),
      flushInterval_(flushInterval),
      clock_(clock),
      lastSend_(clock->MonotonicNow()) {
  packet_.reserve(kStatsdMaxPacket);
}

StatsdClient::~StatsdClient() { Close(); }

void StatsdClient::Add(std::string_view name, std::string_view value, std::string_view type) {
  if (fd_ < 0) return;
  const std::size_t lineLen = prefix_.size() + 1 + name.size() + 1 + value.size() + type.size();
  // The 1 is the line end that joins the new line to the buffer: with 1400 bytes held, a line of
  // 31 fits (1432) and a line of 32 sends the buffer first. A line that exceeds the limit by
  // itself is not split; it starts a packet of its own.
  if (!packet_.empty() && packet_.size() + 1 + lineLen > kStatsdMaxPacket) Flush();
  if (!packet_.empty()) packet_.push_back('\n');
  packet_.append(prefix_).append(".").append(name).append(":").append(value).append(type);
  // Tested after the append, so the line just added goes out too. No timer runs: a buffered line
  // waits for a later Add, a Flush or Close.
  if (clock_->MonotonicNow() - lastSend_ >= flushInterval_.ToChrono()) Flush();
}

void StatsdClient::Gauge(std::string_view name, int64_t value) {
  if (value < 0) Add(name, "0", "|g");
  std::string v;
  AppendInt(v, value);
  Add(name, v, "|g");
}

void StatsdClient::Counter(std::string_view name, int64_t value) {
  std::string v;
  AppendInt(v, value);
  Add(name, v, "|c");
}

void StatsdClient::Timing(std::string_view name, core::Duration d) {
  // Milliseconds with six decimals, from the exact nanosecond count.
  const int64_t ns = d.Nanoseconds();
  // Negating in unsigned arithmetic is defined even for the smallest int64_t. The sign is written
  // apart from the digits because the whole part may be 0: -500 ns gives "-0.000500". The fraction
  // is padded on the left, so 2000050 ns has the remainder "50" and becomes "2.000050".
  const uint64_t mag = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string v = ns < 0 ? "-" : "";
  AppendInt(v, static_cast<int64_t>(mag / 1000000));
  const std::string frac = std::to_string(mag % 1000000);
  v.append(".").append(6 - frac.size(), '0').append(frac);
  Add(name, v, "|ms");
}

void StatsdClient::Flush() {
  // The interval restarts even when there is nothing to send. Below, the buffer is emptied
  // whatever send returns, and MSG_DONTWAIT keeps a full socket buffer from blocking the caller.
  lastSend_ = clock_->MonotonicNow();
  if (fd_ < 0 || packet_.empty()) return;
  // Best effort: a lost packet is not an error worth reporting.
  (void)::send(fd_, packet_.data(), packet_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  packet_.clear();
}

void StatsdClient::Close() {
  if (fd_ < 0) return;
  // Must come before the descriptor is closed and marked, since Flush sends nothing once fd_ is
  // negative.
  Flush();
  ::close(fd_);
  fd_ = -1;
}

void StatsdReport(std::string_view address, const std::function<void(StatsdClient&)>& report,
                  const core::Clock* clock) {
  auto client = StatsdClient::Make(address, std::string(kStatsdPrefix), 300 * core::kMillisecond, clock);
  if (!client) {
    core::Logf("statsd client error: %s", client.error().What());
    return;
  }
  // If report throws, the client's destructor still sends what is buffered and closes the socket.
  report(**client);
  (*client)->Close();
}

}  // namespace vorsel::agentlib
