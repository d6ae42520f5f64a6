// Hostile and careless clients over real loopback sockets: every limit the
// server keeps whatever its options say.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "http/server.h"
#include "http/test_client.h"

namespace vorsel::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Running;
using testing::With;

// Collects what a server logs; waits for lines without timing.
struct LogLines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view m) {
      std::lock_guard lock(mu);
      lines.emplace_back(m);
      cv.notify_all();
    };
  }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return lines.size() >= n; });
    return lines;
  }
};

std::string StatusLine(const std::string& resp) { return resp.substr(0, resp.find("\r\n")); }

TEST(HTTPHardeningTest, StrictRequestChecks) {
  ServerOptions o = With([](ResponseWriter& w, Request& r) { (void)w.Write("ok " + r.host); });
  o.maxBodyBytes = 10;
  Running srv(std::move(o));
  // n fields in all with Host and Connection.
  auto fields = [](int n) {
    std::string f;
    for (int i = 0; i < n - 2; i++) f += "a" + std::to_string(i) + ": b\r\n";
    return f;
  };
  struct Case {
    std::string request;
    std::string status;
  };
  const std::string end = "Connection: close\r\n\r\n";
  const std::vector<Case> cases = {
      // Content-Length beyond int64 would reach the handler as a negative length.
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775808\r\n" + end, "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 18446744073709551615\r\n" + end, "HTTP/1.1 400 Bad Request"},
      // Only a lone final chunked: anything else could hide the payload.
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n" + end + "0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n" + end + "0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n" + end + "0\r\n\r\n", "HTTP/1.1 200 OK"},
      // Host must be host[:port].
      {"GET / HTTP/1.1\r\nHost: a b\r\n" + end, "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: a/b?c\r\n" + end, "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: h:8x\r\n" + end, "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: [::1]:8080\r\n" + end, "HTTP/1.1 200 OK"},
      {"GET / HTTP/1.1\r\nHost: www.example.test:8080\r\n" + end, "HTTP/1.1 200 OK"},
      // The field count is bounded.
      {"GET / HTTP/1.1\r\nHost: h\r\n" + fields(1000) + end, "HTTP/1.1 200 OK"},
      {"GET / HTTP/1.1\r\nHost: h\r\n" + fields(1001) + end, "HTTP/1.1 431 Request Header Fields Too Large"},
      // A body over the limit is 413.
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n" + end + "01234567890", "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    Client cl(srv.port);
    cl.Send(c.request);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(StatusLine(cl.ReadAll()), c.status) << c.request.substr(0, 120);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.request.substr(0, 120);
  }

  // Userinfo in an absolute-form target is not part of the host.
  Client abs(srv.port);
  abs.Send("GET http://user:pw@h.test:81/x HTTP/1.1\r\nHost: h.test:81\r\n" + end);
  std::string resp = abs.ReadAll();
  EXPECT_EQ(resp.substr(resp.find("\r\n\r\n") + 4), "ok h.test:81");
}

TEST(HTTPHardeningTest, HTTP10KeepAliveIsConfirmed) {
  Running srv(With([](ResponseWriter& w, Request&) { (void)w.Write("x"); }));
  Client c(srv.port);
  c.Send("GET /1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  std::string first = c.ReadUntil("\r\n\r\nx");
  EXPECT_NE(first.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << first;
  c.Send("GET /2 HTTP/1.0\r\n\r\n");
  std::string second = c.ReadAll();
  EXPECT_NE(second.find("\r\nConnection: close\r\n"), std::string::npos) << second;
}

TEST(HTTPHardeningTest, NoContinueOnceTheResponseBegan) {
  std::string readError;
  Running srv(With([&](ResponseWriter& w, Request& r) {
    w.WriteHeader(200);
    (void)w.Flush();
    char buf[8];
    auto n = r.body->Read(buf);
    readError = n ? "" : n.error().Message();
    (void)w.Write("done");
  }));
  Client c(srv.port);
  c.Send("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  std::string resp = c.ReadAll();
  EXPECT_EQ(resp.find("100 Continue"), std::string::npos) << resp;
  EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << resp;
  EXPECT_EQ(readError, "http: request body read after the response began");
}

TEST(HTTPHardeningTest, EndlessChunkLinesAndTrailersAreCut) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> errors;
  ServerOptions o = With([&](ResponseWriter& w, Request& r) {
    auto all = ReadAll(*r.body, 1 << 30);
    std::lock_guard lock(mu);
    errors.push_back(all ? "read " + std::to_string(all->size()) : all.error().Message());
    cv.notify_all();
    (void)w.Write("x");
  });
  o.maxHeaderBytes = 1024;
  Running srv(std::move(o));
  const std::vector<std::string> starts = {"1;", "1\r\nx\r\n0\r\nX-Trailer: "};
  for (const auto& start : starts) {
    Client c(srv.port);
    c.Send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + start);
    // Far more than the cap; the server stops reading long before.
    std::string filler(64 * 1024, 'a');
    for (int i = 0; i < 64 && c.Send(filler); i++) {
      std::unique_lock lock(mu);
      if (errors.size() == static_cast<size_t>(&start - &starts[0]) + 1) break;
    }
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return errors.size() == static_cast<size_t>(&start - &starts[0]) + 1; });
  }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "http: chunk line or trailer too long");
  EXPECT_NE(errors[1].rfind("read ", 0), 0u) << errors[1];
}

TEST(HTTPHardeningTest, HeaderDeadlineHoldsWithoutReadTimeout) {
  ServerOptions o = With([](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  o.headerTimeout = 100ms;  // the read time-out stays 0
  Running srv(std::move(o));
  Client silent(srv.port);
  EXPECT_EQ(silent.ReadAll(), "");  // closed without a byte from the client

  // A byte every 20 ms keeps the connection busy but does not extend the
  // deadline: the server closes long before the 100 bytes are sent.
  Client slow(srv.port);
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Slow: "));
  std::atomic<int> sent{0};
  std::jthread dribble([&] {
    for (int i = 0; i < 100; i++) {
      if (!slow.Send("a")) return;
      sent++;
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_EQ(slow.ReadAll(), "");
  dribble.join();
  EXPECT_LT(sent.load(), 100);
}

TEST(HTTPHardeningTest, ConnectionsPastTheBoundAreRefused) {
  LogLines log;
  ServerOptions o = With([](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  o.maxConnections = 2;
  o.errorLog = log.Sink();
  Running srv(std::move(o));
  Client a(srv.port), b(srv.port);
  for (Client* c : {&a, &b}) {
    c->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_NE(c->ReadUntil("\r\n\r\nx").find("200 OK"), std::string::npos);
  }
  Client refused(srv.port);
  std::string resp = refused.ReadAll();
  EXPECT_EQ(StatusLine(resp), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(log.WaitFor(1)[0], "http: 2 connections open; refusing connections");
  ::shutdown(a.Fd(), SHUT_RDWR);
  while (srv.server->OpenConnections() != 1) std::this_thread::yield();
  Client again(srv.port);
  again.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusLine(again.ReadAll()), "HTTP/1.1 200 OK");
}

#if !defined(VORSEL_SANITIZED)
// With no descriptor free the sanitizer runtime cannot work: its probe of
// whether memory is readable opens a pipe, fails, and UBSan then reports
// every first virtual call through a new type as an "invalid vptr" (a
// two-line program with a shared_ptr shows the same). The plain build runs
// this test.
TEST(HTTPHardeningTest, OutOfDescriptorsBacksOffInsteadOfSpinning) {
  LogLines log;
  ServerOptions o = With([](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  o.loops = std::make_shared<Loops>(Loops::Options{.count = 1});
  o.errorLog = log.Sink();
  Running srv(std::move(o));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowestFree = ::dup(0);
  ::close(lowestFree);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowestFree);  // no descriptor can be opened now
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(srv.port));
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  auto lines = log.WaitFor(4);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(rc, 0);
  ASSERT_GE(lines.size(), 4u);
  const char* waits[] = {"5ms", "10ms", "20ms", "40ms"};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(lines[i], std::string("http: Accept error: too many open files; retrying in ") + waits[i]);
  }
  // Descriptors again: the waiting connection is taken and served.
  std::string req = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(StatusLine(std::string(buf, static_cast<size_t>(n))), "HTTP/1.1 200 OK");
  ::close(fd);
}
#endif

TEST(HTTPServerThreadTest, AWaitingHandlerDoesNotStallItsLoop) {
  // The handler waits until the hundred others were answered (at most 5 s):
  // were its loop stalled, none of them could be, and the wait would time out.
  constexpr auto kWait = 5s;
  // One loop carries every connection: the waiting handler shares it with
  // the hundred others.
  auto loops = std::make_shared<Loops>(Loops::Options{.count = 1});
  std::latch entered(1);
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0;  // guarded by mu
  bool sawAll = false;
  ServerOptions o = With([&](ResponseWriter& w, Request& r) {
    if (r.target == "/wait") {
      entered.count_down();
      std::unique_lock lock(mu);
      sawAll = cv.wait_for(lock, kWait, [&] { return answered == 100; });
    }
    (void)w.Write("x");
  });
  o.loops = loops;
  Running srv(std::move(o));
  Client waiting(srv.port);
  waiting.Send("GET /wait HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  entered.wait();
  std::vector<std::unique_ptr<Client>> others;
  for (int i = 0; i < 100; i++) {
    others.push_back(std::make_unique<Client>(srv.port));
    others.back()->Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  }
  for (auto& c : others) {
    EXPECT_EQ(StatusLine(c->ReadAll()), "HTTP/1.1 200 OK");
    std::lock_guard lock(mu);
    answered++;
    cv.notify_all();
  }
  EXPECT_EQ(StatusLine(waiting.ReadAll()), "HTTP/1.1 200 OK");
  EXPECT_TRUE(sawAll);  // all hundred were answered while the handler still waited
  EXPECT_GE(loops->Handoffs(), 1u);
}

}  // namespace
}  // namespace vorsel::http
