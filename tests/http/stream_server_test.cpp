#include "http/stream_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/call_pool.h"
#include "http/test_client.h"

namespace vorsel::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;

// An echo protocol: each line ("...\n") is answered with the same line, the
// answer written from a pool thread as a real call's reply would be.
class EchoHandler : public StreamHandler {
 public:
  struct State;
  size_t OnData(const std::shared_ptr<StreamConn>& c, std::string_view data) override {
    size_t used = 0;
    for (;;) {
      size_t nl = data.find('\n', used);
      if (nl == std::string_view::npos) return used;
      std::string line(data.substr(used, nl + 1 - used));
      used = nl + 1;
      if (line == "big\n") {
        (void)core::CallPool::Shared().Submit([c] {
          std::string big(8 << 20, 'x');
          for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
          (void)c->Write(big);
        });
        continue;
      }
      if (line == "keep\n") {
        std::lock_guard lock(mu);
        kept = c;
        cv.notify_all();
        continue;
      }
      auto* st = static_cast<State*>(c->user.get());
      {
        std::lock_guard lock(mu);
        st->inflight++;
      }
      (void)core::CallPool::Shared().Submit([this, c, st, line] {
        (void)c->Write(line);
        std::lock_guard lock(mu);
        if (--st->inflight == 0 && st->ended) c->CloseAfterWrites();
      });
    }
  }
  void OnOpen(const std::shared_ptr<StreamConn>& c) override {
    c->user = std::make_shared<State>();
    std::lock_guard lock(mu);
    opened.push_back(&c->Loop());
    if (EventLoop::Current() != &c->Loop()) wrongLoop = true;
  }
  // The peer is done sending: close once the replies still in flight are out.
  void OnEnd(const std::shared_ptr<StreamConn>& c, std::string_view rest) override {
    auto* st = static_cast<State*>(c->user.get());
    std::lock_guard lock(mu);
    st->ended = true;
    rests.emplace_back(rest);
    if (st->inflight == 0) c->CloseAfterWrites();
  }
  void OnClose(const std::shared_ptr<StreamConn>&, const core::Error& why) override {
    std::lock_guard lock(mu);
    closes.push_back(why.Message());
    cv.notify_all();
  }
  // Waits until n connections were closed.
  std::vector<std::string> WaitCloses(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return closes.size() >= n; });
    return closes;
  }
  std::shared_ptr<StreamConn> WaitKept() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return kept != nullptr; });
    return kept;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> closes;   // guarded by mu
  std::vector<std::string> rests;    // what each ended stream left unconsumed; guarded by mu
  std::shared_ptr<StreamConn> kept;  // guarded by mu
  std::vector<EventLoop*> opened;    // each connection's loop, in order; guarded by mu
  bool wrongLoop = false;            // OnOpen ran away from its connection's loop; guarded by mu
  // Each connection's calls in flight.
  struct State {
    int inflight = 0;    // guarded by mu
    bool ended = false;  // guarded by mu
  };
};

struct Serving {
  explicit Serving(StreamServerOptions o, Listener l) {
    handler = std::static_pointer_cast<EchoHandler>(o.handler);
    server = std::make_unique<StreamServer>(std::move(o));
    thread = std::jthread([this, l = std::move(l)]() mutable { result = server->Serve(std::move(l)); });
  }
  ~Serving() {
    server->Close();
    thread.join();
  }
  std::shared_ptr<EchoHandler> handler;
  std::unique_ptr<StreamServer> server;
  core::Status result;
  std::jthread thread;
};

int PortOf(const Listener& l) { return std::stoi(l.Addr().substr(l.Addr().rfind(':') + 1)); }

StreamServerOptions Echo() {
  StreamServerOptions o;
  o.handler = std::make_shared<EchoHandler>();
  return o;
}

TEST(StreamServerTest, EchoesOverTCPAndUnixSockets) {
  auto tcp = Listen("127.0.0.1:0", true);
  ASSERT_TRUE(tcp.has_value());
  int port = PortOf(*tcp);
  Serving s1(Echo(), std::move(*tcp));
  Client c(port);
  ASSERT_TRUE(c.Connected());
  c.Send("one\ntw");
  EXPECT_EQ(c.ReadUntil("one\n"), "one\n");
  c.Send("o\n");  // the line's first part was kept for its end
  EXPECT_EQ(c.ReadN(4), "two\n");

  char tmpl[] = "/tmp/vorsel-stream-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/rpc.sock";
  auto unixL = ListenUnix(path);
  ASSERT_TRUE(unixL.has_value()) << unixL.error().Message();
  EXPECT_EQ(unixL->Addr(), path);
  auto again = ListenUnix(path);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "listen unix " + path + ": bind: address already in use");
  {
    Serving s2(Echo(), std::move(*unixL));
    Client u(path);
    ASSERT_TRUE(u.Connected());
    u.Send("over unix\n");
    EXPECT_EQ(u.ReadN(10), "over unix\n");
  }
  std::filesystem::remove_all(tmpl);
}

TEST(StreamServerTest, TheEndOfTheStreamHandsOverWhatWasLeftUnconsumed) {
  auto l = Listen("127.0.0.1:0", true);
  ASSERT_TRUE(l.has_value());
  int port = PortOf(*l);
  Serving s(Echo(), std::move(*l));
  for (std::string tail : {"", "cut sho"}) {
    Client c(port);
    ASSERT_TRUE(c.Send("whole\n" + tail));
    ::shutdown(c.Fd(), SHUT_WR);
    EXPECT_EQ(c.ReadAll(), "whole\n");  // the reply, then the end of the stream
  }
  s.handler->WaitCloses(2);
  std::lock_guard lock(s.handler->mu);
  EXPECT_EQ(s.handler->rests, (std::vector<std::string>{"", "cut sho"}));
}

// A shutdown waits for the open connections up to its time, then closes
// them and says it timed out; with none open it ends at once.
TEST(StreamServerTest, ShutdownWaitsForOpenConnectionsThenCloses) {
  auto l = Listen("127.0.0.1:0", true);
  ASSERT_TRUE(l.has_value());
  int port = PortOf(*l);
  Serving s(Echo(), std::move(*l));
  Client c(port);
  ASSERT_TRUE(c.Connected());
  c.Send("one\n");
  EXPECT_EQ(c.ReadUntil("one\n"), "one\n");
  auto st = s.server->Shutdown(20ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().IsTimeout());
  EXPECT_EQ(st.error().Message(), "stream: shutdown timed out");
  EXPECT_EQ(s.handler->WaitCloses(1).size(), 1u);
  EXPECT_EQ(c.ReadUntil("\n"), "");  // the server ended the connection

  auto quiet = Listen("127.0.0.1:0", true);
  ASSERT_TRUE(quiet.has_value());
  Serving idle(Echo(), std::move(*quiet));
  EXPECT_TRUE(idle.server->Shutdown(10s).has_value());
}

TEST(StreamServerTest, LargeRepliesAreQueuedAndArriveWhole) {
  auto l = Listen("127.0.0.1:0", true);
  int port = PortOf(*l);
  Serving s(Echo(), std::move(*l));
  Client c(port);
  c.Send("big\nafter\n");
  // The reply of the second line may overtake the big one (it finished
  // first) but never splits it.
  std::string got = c.ReadN((8 << 20) + 6);
  ASSERT_EQ(got.size(), (8u << 20) + 6);
  size_t after = got.find("after\n");
  ASSERT_TRUE(after == 0 || after == (8u << 20)) << after;
  std::string big = after == 0 ? got.substr(6) : got.substr(0, 8 << 20);
  for (size_t i = 0; i < big.size(); i += 4096) {
    ASSERT_EQ(big[i], static_cast<char>('a' + (i / 4096) % 26)) << i;
  }
}

TEST(StreamServerTest, ALateReplyNeverReachesAnotherConnection) {
  auto l = Listen("127.0.0.1:0", true);
  int port = PortOf(*l);
  Serving s(Echo(), std::move(*l));
  std::shared_ptr<StreamConn> late;
  {
    Client first(port);
    first.Send("keep\n");
    late = s.handler->WaitKept();
    ASSERT_NE(late, nullptr);
    late->Close();
    EXPECT_EQ(first.ReadAll(), "");  // shut down at once
    s.handler->WaitCloses(1);
  }
  // New connections may get any descriptor number; the closed one is still
  // held by the late reply, so none of them can be it.
  Client second(port);
  second.Send("ping\n");
  auto w = late->Write("late reply\n");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "use of closed network connection");
  EXPECT_EQ(second.ReadN(5), "ping\n");
  second.Send("again\n");
  EXPECT_EQ(second.ReadN(6), "again\n");
}

TEST(StreamServerTest, ConnectionBoundIdleTimeoutAndEnd) {
  auto l = Listen("127.0.0.1:0", true);
  int port = PortOf(*l);
  StreamServerOptions o = Echo();
  o.maxConnections = 1;
  o.idleTimeout = 100ms;
  std::atomic<int> refusals{0};
  o.errorLog = [&](std::string_view m) {
    if (m == "stream: 1 connections open; refusing connections") refusals++;
  };
  Serving s(std::move(o), std::move(*l));
  Client a(port);
  a.Send("a\n");
  EXPECT_EQ(a.ReadN(2), "a\n");
  Client b(port);
  EXPECT_EQ(b.ReadAll(), "");  // refused: closed at once
  EXPECT_EQ(refusals.load(), 1);
  EXPECT_EQ(a.ReadAll(), "");  // the idle time-out closes the first
  auto closes = s.handler->WaitCloses(1);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0], "i/o timeout");

  // A peer that ends its side gets its pending replies, then the end.
  while (s.server->OpenConnections() != 0) std::this_thread::yield();
  Client c(port);
  c.Send("last\n");
  ::shutdown(c.Fd(), SHUT_WR);
  EXPECT_EQ(c.ReadAll(), "last\n");
}

// Answers a line with n bytes and closes after them: from a deferred task on
// the loop (the line "later N"), or inside OnData itself ("now N").
class ClosingHandler : public StreamHandler {
 public:
  size_t OnData(const std::shared_ptr<StreamConn>& c, std::string_view data) override {
    size_t nl = data.find('\n');
    if (nl == std::string_view::npos) return 0;
    std::string line(data.substr(0, nl));
    size_t n = std::stoul(line.substr(line.find(' ') + 1));
    if (line.starts_with("now")) {
      (void)c->Write(Body(n));
      c->CloseAfterWritesOnLoop();
    } else {
      c->Loop().Defer([c, n] {
        (void)c->Write(Body(n));
        c->CloseAfterWritesOnLoop();
        (void)c->Write("late");  // refused: the connection is closing
        return true;
      });
    }
    return data.size();
  }
  static std::string Body(size_t n) {
    std::string b(n, 'x');
    for (size_t i = 0; i < n; i += 4096) b[i] = static_cast<char>('a' + (i / 4096) % 26);
    return b;
  }
};

TEST(StreamServerTest, CloseAfterWritesOnTheLoopEndsAfterEveryQueuedByte) {
  auto l = Listen("127.0.0.1:0", true);
  int port = PortOf(*l);
  StreamServerOptions o;
  o.handler = std::make_shared<ClosingHandler>();
  auto server = std::make_unique<StreamServer>(std::move(o));
  std::jthread serving([&, l = std::move(*l)]() mutable { (void)server->Serve(std::move(l)); });
  // A small reply, and one far past what the socket takes at once (the rest
  // is queued and written as the client reads).
  for (std::string line : {"later 5", "later 8388608", "now 5", "now 8388608"}) {
    Client c(port, 64 * 1024);
    c.Send(line + "\n");
    size_t n = std::stoul(line.substr(line.find(' ') + 1));
    std::string got = c.ReadAll();
    EXPECT_EQ(got.size(), n) << line;
    EXPECT_TRUE(got == ClosingHandler::Body(n)) << line;
  }
  server->Close();
  serving.join();
}

TEST(StreamServerTest, SpreadPlacesConnectionsOnTheLoopWithFewest) {
  auto loops = std::make_shared<Loops>(Loops::Options{.count = 4});
  auto l = Listen("127.0.0.1:0", true);
  int port = PortOf(*l);
  StreamServerOptions o = Echo();
  o.loops = loops;
  o.spread = true;
  Serving s(std::move(o), std::move(*l));
  // One at a time, each served before the next: whichever loop accepts,
  // every loop gets two, and each is served where it was placed.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; i++) {
    clients.push_back(std::make_unique<Client>(port));
    clients.back()->Send("hello " + std::to_string(i) + "\n");
    EXPECT_EQ(clients.back()->ReadN(8), "hello " + std::to_string(i) + "\n");
  }
  std::vector<EventLoop*> opened;
  {
    std::lock_guard lock(s.handler->mu);
    opened = s.handler->opened;
    EXPECT_FALSE(s.handler->wrongLoop);
  }
  ASSERT_EQ(opened.size(), 8u);
  std::map<size_t, int> perLoop;
  for (EventLoop* lp : opened) perLoop[lp->Index()]++;
  EXPECT_EQ(perLoop, (std::map<size_t, int>{{0, 2}, {1, 2}, {2, 2}, {3, 2}}));
  // A connection that ends leaves room on its loop: the next one goes there.
  EventLoop* freed = opened[5];
  clients[5].reset();
  s.handler->WaitCloses(1);
  Client next(port);
  next.Send("next\n");
  EXPECT_EQ(next.ReadN(5), "next\n");
  std::lock_guard lock(s.handler->mu);
  ASSERT_EQ(s.handler->opened.size(), 9u);
  EXPECT_EQ(s.handler->opened.back(), freed);
}

}  // namespace
}  // namespace vorsel::http
