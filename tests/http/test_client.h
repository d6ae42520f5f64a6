// Test helpers of this package: a blocking client: TCP to
// 127.0.0.1:port or a Unix-domain socket path, with a 10 s receive time-out so
// a test that goes wrong fails instead of hanging.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "http/server.h"

namespace vorsel::http::testing {

class Client {
 public:
  explicit Client(int port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    Prepare(rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // To [::1]:port.
  struct V6 {};
  Client(int port, V6) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    Prepare(0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  explicit Client(const std::string& unixPath) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    Prepare(0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, unixPath.data(), std::min(unixPath.size(), sizeof a.sun_path - 1));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  // Sends everything; false when the peer is gone.
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the peer closes.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads until the text holds `until` (or the peer closes).
  std::string ReadUntil(std::string_view until) {
    std::string out;
    char buf[4096];
    while (out.find(until) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads exactly n bytes (fewer when the peer closes).
  std::string ReadN(size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

 private:
  void Prepare(int rcvbuf) {
    // Only ends a hang: a loaded, sanitized run may leave a socket silent for seconds.
    timeval tv{60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  }
  int fd_ = -1;
  bool connected_ = false;
};

// A server serving on a free port of 127.0.0.1 (or of the address given) on
// a thread of its own.
class Running {
 public:
  explicit Running(ServerOptions o, const std::string& address = "127.0.0.1:0") {
    o.address = address;
    server = std::make_unique<Server>(std::move(o));
    auto l = Listen(address, true);
    EXPECT_TRUE(l.has_value());
    port = std::stoi(l->Addr().substr(l->Addr().rfind(':') + 1));
    thread = std::jthread([this, l = std::move(*l)]() mutable { result = server->Serve(std::move(l)); });
  }
  ~Running() {
    server->Close();
    thread.join();
  }
  std::unique_ptr<Server> server;
  int port = 0;
  core::Status result;
  std::jthread thread;
};

inline ServerOptions With(std::function<void(ResponseWriter&, Request&)> fn) {
  ServerOptions o;
  o.handler = MakeHandler(std::move(fn));
  return o;
}

}  // namespace vorsel::http::testing
