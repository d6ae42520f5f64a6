// A loopback HTTP/1.1 peer for client tests: binds 127.0.0.1 on a free port,
// serves each connection on a thread of its own, records every request (head
// and body) and answers it with what a script returns: the whole response
// text, "hang" to stay silent until the server is destroyed, or a text that
// ends with kThenHang to write what comes before it and then stay silent (a
// body that never ends). A response that carries "Connection: close" closes
// its connection.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorsel::testutil {

inline constexpr std::string_view kThenHang = "<then hang>";

class ScriptServer {
 public:
  using Script = std::function<std::string(int index, const std::string& head, const std::string& body)>;

  explicit ScriptServer(Script script) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  int Accepts() const { return accepts_.load(); }
  std::vector<std::string> Heads() {
    std::lock_guard l(mu_);
    return heads_;
  }
  std::vector<std::string> Bodies() {
    std::lock_guard l(mu_);
    return bodies_;
  }

 private:
  bool WaitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void Run() {
    std::vector<std::thread> conns;
    while (WaitReadable(fd_)) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepts_;
      conns.emplace_back([this, c] {
        Serve(c);
        close(c);
      });
    }
    for (auto& t : conns) t.join();
  }
  void Serve(int c) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!WaitReadable(c)) return;
        char tmp[65536];
        ssize_t n = read(c, tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, n);
      }
      std::string head = buf.substr(0, end + 4);
      size_t want = 0;
      if (auto p = head.find("Content-Length: "); p != std::string::npos) want = std::stoul(head.substr(p + 16));
      while (buf.size() < end + 4 + want) {
        if (!WaitReadable(c)) return;
        char tmp[65536];
        ssize_t n = read(c, tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, n);
      }
      std::string body = buf.substr(end + 4, want);
      buf.erase(0, end + 4 + want);
      int index;
      {
        std::lock_guard l(mu_);
        index = static_cast<int>(heads_.size());
        heads_.push_back(head);
        bodies_.push_back(body);
      }
      std::string out = script_(index, head, body);
      if (out.ends_with(kThenHang)) {
        out.resize(out.size() - kThenHang.size());
        if (write(c, out.data(), out.size()) < 0) return;
        out = "hang";
      }
      if (out == "hang") {
        while (!stop_) usleep(1000);
        return;
      }
      if (write(c, out.data(), out.size()) < 0) return;
      if (out.find("Connection: close") != std::string::npos) return;
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepts_{0};
  std::mutex mu_;
  std::vector<std::string> heads_, bodies_;
  std::thread thread_;
};

inline std::string Reply(int status, std::string_view reason, std::string_view headers, std::string_view body) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  r += headers;
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

}  // namespace vorsel::testutil
