// Calls that wait for a descriptor leave their loop on a fiber: one loop
// whose monitor would wait a minute before handing it on, so any stall of the
// loop while a handler waits would show as a hung request.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/call_pool.h"
#include "http/fiber.h"
#include "http/loop.h"
#include "http/server.h"
#include "http/stream.h"
#include "test_client.h"
#include "testutil/eventually.h"

namespace vorsel::http {
namespace {

// A server on a loop of its own, on a pool of its own (so its threads can be
// counted), with a handler given by the test.
struct OneLoopServer {
  core::CallPool pool;
  std::shared_ptr<Loops> loops;
  std::unique_ptr<Server> server;
  std::jthread serving;
  int port = 0;

  explicit OneLoopServer(HandlerFunc::Fn fn) {
    Loops::Options lo;
    lo.count = 1;
    lo.handoffAfter = 60 * core::kSecond;
    lo.pool = &pool;
    loops = std::make_shared<Loops>(lo);
    ServerOptions o;
    o.loops = loops;
    o.handler = MakeHandler(std::move(fn));
    server = std::make_unique<Server>(o);
    auto l = Listen("127.0.0.1:0", false);
    EXPECT_TRUE(l.has_value());
    port = std::stoi(l->Addr().substr(l->Addr().rfind(':') + 1));
    serving = std::jthread([this, l = std::move(*l)]() mutable { (void)server->Serve(std::move(l)); });
  }
  ~OneLoopServer() {
    server->Close();
    serving.join();
    server.reset();
    loops.reset();
  }
};

std::string GetOverPipe(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

// Pairs of connected sockets: the handler waits on one end, the test writes
// to the other.
struct Pairs {
  std::mutex mu;
  std::vector<int> ours;  // the test's ends; guarded by mu
  std::atomic<int> waiting{0};

  int Make() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    std::lock_guard lock(mu);
    ours.push_back(sv[1]);
    return sv[0];
  }
  void ReleaseAll() {
    std::lock_guard lock(mu);
    for (int fd : ours) {
      EXPECT_EQ(::send(fd, "!", 1, MSG_NOSIGNAL), 1);
    }
  }
  ~Pairs() {
    for (int fd : ours) ::close(fd);
  }
};

TEST(FiberWaitConcurrency, WaitingHandlersLeaveTheLoopToOthersWithoutThreads) {
  Pairs pairs;
  const size_t fibersBefore = detail::Fiber::Live();
  OneLoopServer s([&](ResponseWriter& w, Request& r) {
    if (r.target != "/wait") {
      (void)w.Write("now");
      return;
    }
    int fd = pairs.Make();
    pairs.waiting++;
    // The bound only ends a test that went wrong; the byte comes once every waiter is in.
    auto st = detail::WaitFd(fd, POLLIN, std::chrono::steady_clock::now() + std::chrono::seconds(120));
    char c = '?';
    ssize_t n = st == detail::IoStatus::kOk ? ::recv(fd, &c, 1, 0) : -1;
    ::close(fd);
    (void)w.Write(n == 1 ? std::string("got ") + c : std::string("no byte"));
  });
  constexpr int kWaiters = 50;
  std::vector<std::unique_ptr<testing::Client>> waiters;
  for (int i = 0; i < kWaiters; i++) {
    waiters.push_back(std::make_unique<testing::Client>(s.port));
    ASSERT_TRUE(waiters.back()->Send(GetOverPipe("/wait")));
  }
  ASSERT_TRUE(testutil::Eventually([&] { return pairs.waiting.load() == kWaiters; })) << pairs.waiting.load();
  // Every waiter sits on the one loop; another request is served at once.
  testing::Client other(s.port);
  ASSERT_TRUE(other.Send(GetOverPipe("/now")));
  std::string resp = other.ReadAll();
  EXPECT_NE(resp.find("\r\n\r\nnow"), std::string::npos) << resp;
  EXPECT_EQ(s.loops->Handoffs(), 0u);
  EXPECT_LE(s.pool.Threads(), 3u) << "a waiting call took a thread";
  EXPECT_GE(detail::Fiber::Live(), fibersBefore + kWaiters);

  pairs.ReleaseAll();
  for (auto& c : waiters) {
    std::string r = c->ReadAll();
    EXPECT_NE(r.find("\r\n\r\ngot !"), std::string::npos) << r;
  }
  EXPECT_EQ(s.loops->Handoffs(), 0u);
}

TEST(FiberWaitConcurrency, AWaitEndsAtItsDeadline) {
  OneLoopServer s([&](ResponseWriter& w, Request&) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    const auto start = std::chrono::steady_clock::now();
    auto st = detail::WaitFd(sv[0], POLLIN, start + std::chrono::milliseconds(50));
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(sv[0]);
    ::close(sv[1]);
    (void)w.Write(st == detail::IoStatus::kTimeout && took >= std::chrono::milliseconds(50) ? "timed out" : "woke");
  });
  testing::Client c(s.port);
  ASSERT_TRUE(c.Send(GetOverPipe("/")));
  std::string resp = c.ReadAll();
  EXPECT_NE(resp.find("\r\n\r\ntimed out"), std::string::npos) << resp;
  EXPECT_EQ(s.loops->Handoffs(), 0u);
}

// A response larger than the socket buffers, to a client that does not read
// yet: the handler's write waits for the connection's own socket, and the
// loop serves another connection meanwhile.
TEST(FiberWaitConcurrency, AWriteThatWaitsForTheClientLeavesTheLoop) {
  const std::string big(8 << 20, 'b');
  OneLoopServer s([&](ResponseWriter& w, Request& r) {
    if (r.target == "/big") {
      w.Headers().Set("Content-Length", std::to_string(big.size()));
      (void)w.Write(big);
      return;
    }
    (void)w.Write("small");
  });
  testing::Client slow(s.port, 4096);
  ASSERT_TRUE(slow.Send(GetOverPipe("/big")));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the write fills the buffers and waits
  testing::Client other(s.port);
  ASSERT_TRUE(other.Send(GetOverPipe("/small")));
  std::string resp = other.ReadAll();
  EXPECT_NE(resp.find("\r\n\r\nsmall"), std::string::npos) << resp;
  std::string all = slow.ReadAll();
  size_t body = all.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(all.size() - body - 4, big.size());
  EXPECT_EQ(s.loops->Handoffs(), 0u);
}

// A handler waiting for a request body that never comes is ended by Close.
TEST(FiberWaitConcurrency, CloseEndsAHandlerWaitingForItsBody) {
  std::atomic<int> entered{0}, ended{0};
  auto s = std::make_unique<OneLoopServer>([&](ResponseWriter& w, Request& r) {
    entered++;
    char buf[16];
    auto n = r.body->Read(std::span<char>(buf, sizeof buf));
    (void)w.Write(n ? "read" : "failed");
    ended++;
  });
  testing::Client c(s->port);
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"));
  // Closed once the handler runs (before or while it waits for the body).
  ASSERT_TRUE(testutil::Eventually([&] { return entered.load() == 1; }));
  s.reset();  // Close, then waits for the handler
  EXPECT_EQ(ended.load(), 1);
}

}  // namespace
}  // namespace vorsel::http
