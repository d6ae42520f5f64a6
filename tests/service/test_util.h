// Helpers of the service tests: a captured log, a scripted service that
// records what is done to it, a tiny HTTP client and waiting with a bound.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "http/server.h"
#include "service/manager.h"
#include "service/service.h"

namespace vorsel::service::testing {

// Installs a memory sink on the default logger for the life of the object.
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<core::MemoryLogSink>()), old_(core::DefaultLogger().Sink()) {
    core::DefaultLogger().SetSink(sink_);
  }
  ~CapturedLog() { core::DefaultLogger().SetSink(old_); }
  std::vector<std::string> Messages() const { return sink_->Messages(); }
  bool Has(const std::string& m) const {
    auto all = Messages();
    return std::find(all.begin(), all.end(), m) != all.end();
  }
  bool HasPrefix(const std::string& p) const {
    for (const auto& m : Messages()) {
      if (m.rfind(p, 0) == 0) return true;
    }
    return false;
  }
  void Clear() { sink_->Clear(); }

 private:
  std::shared_ptr<core::MemoryLogSink> sink_;
  std::shared_ptr<core::LogSink> old_;
};

// Polls pred until it holds or the bound passes; the bound only guards
// against a hang, it is not a timing assertion.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A journal shared by scripted services: "start:a", "stop:b", ...
class Journal {
 public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  size_t Count(const std::string& e) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(entries_.begin(), entries_.end(), e));
  }
  bool WaitCount(const std::string& e, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return static_cast<size_t>(std::count(entries_.begin(), entries_.end(), e)) >= n; });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// A service without a thread: its operations change its state at once and
// are written to the journal.
class ScriptedService : public Service, public std::enable_shared_from_this<ScriptedService> {
 public:
  ScriptedService(std::string name, Journal* j) : name_(std::move(name)), j_(j) {}

  std::string startError;    // Start fails with this text when not empty
  std::string stopError;     // Stop fails with this text when not empty
  std::string restartError;  // Restart fails with this text when not empty

  bool Enable(Manager&, bool on) override {
    std::lock_guard lock(mu_);
    bool was = state_ != State::Disabled;
    if (on != was) state_ = on ? State::Unknown : State::Disabled;
    return was;
  }
  bool Enabled() override {
    std::lock_guard lock(mu_);
    return state_ != State::Disabled;
  }
  std::shared_ptr<service::Monitor> Monitor(std::shared_ptr<service::Monitor> m) override {
    std::lock_guard lock(mu_);
    std::swap(m, monitor_);
    return m;
  }
  std::string Name() override { return name_; }
  core::Status Restart(Manager&) override {
    j_->Add("restart:" + name_);
    if (!restartError.empty()) return core::Err(restartError);
    return core::Ok();
  }
  bool Running() override {
    std::lock_guard lock(mu_);
    return state_ == State::Starting || state_ == State::Up;
  }
  core::Status Start(Manager&) override {
    j_->Add("start:" + name_);
    if (!startError.empty()) return core::Err(startError);
    std::lock_guard lock(mu_);
    state_ = State::Up;
    return core::Ok();
  }
  std::shared_ptr<service::Status> Status() override {
    auto st = std::make_shared<service::Status>();
    std::lock_guard lock(mu_);
    st->SetState(state_, Time{});
    return st;
  }
  core::Status Stop(Manager&) override {
    j_->Add("stop:" + name_);
    if (!stopError.empty()) return core::Err(stopError);
    std::lock_guard lock(mu_);
    state_ = State::Down;
    return core::Ok();
  }
  core::Status Terminate(Manager&) override {
    std::lock_guard lock(mu_);
    state_ = State::Terminated;
    return core::Ok();
  }
  void SetRunning(bool up) {
    std::lock_guard lock(mu_);
    state_ = up ? State::Up : State::Down;
  }

 private:
  const std::string name_;
  Journal* j_;
  std::mutex mu_;
  State state_ = State::Unknown;
  std::shared_ptr<service::Monitor> monitor_;
};

// A monitor that writes every update as "name:State".
class RecordingMonitor : public Monitor {
 public:
  explicit RecordingMonitor(Journal* j) : j_(j) {}
  void UpdateState(Manager&, const std::shared_ptr<Service>& s, State state, Time) override {
    j_->Add((s ? s->Name() : std::string("?")) + ":" + std::string(StateString(state)));
  }

 private:
  Journal* j_;
};

inline http::ServerOptions ServerOpts(std::string addr, std::shared_ptr<http::Handler> h = nullptr) {
  http::ServerOptions o;
  o.address = std::move(addr);
  o.handler = std::move(h);
  return o;
}

// A port on 127.0.0.1 that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Sends a raw request to 127.0.0.1:port and reads until the peer closes.
// Returns the empty text when the connection cannot be made.
inline std::string RawExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

inline std::string Get(int port, const std::string& path = "/") {
  return RawExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// The body of a raw response (after the blank line).
inline std::string BodyOf(const std::string& response) {
  size_t p = response.find("\r\n\r\n");
  return p == std::string::npos ? "" : response.substr(p + 4);
}

}  // namespace vorsel::service::testing
