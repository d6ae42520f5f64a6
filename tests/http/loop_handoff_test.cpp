#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/loop.h"
#include "http/server.h"
#include "test_client.h"

namespace vorsel::http {
namespace {

// One loop whose monitor would wait a minute before handing it on: only a
// handler's own HandOff lets the loop serve a second connection while the
// first handler waits.
TEST(LoopHandOff, AWaitingHandlerLetsItsLoopServeOthers) {
  Loops::Options lo;
  lo.count = 1;
  lo.handoffAfter = 60 * core::kSecond;
  auto loops = std::make_shared<Loops>(lo);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ServerOptions o;
  o.loops = loops;
  o.handler = MakeHandler([&](ResponseWriter& w, Request& r) {
    if (r.target == "/wait") {
      if (auto* loop = EventLoop::Current()) loop->HandOff();
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    (void)w.Write("done " + r.target);
  });
  Server server(o);
  auto l = Listen("127.0.0.1:0", false);
  ASSERT_TRUE(l.has_value());
  const int port = std::stoi(l->Addr().substr(l->Addr().rfind(':') + 1));
  std::jthread serving([&, l = std::move(*l)]() mutable { (void)server.Serve(std::move(l)); });

  testing::Client waiting(port);
  ASSERT_TRUE(waiting.Send("GET /wait HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  testing::Client other(port);
  ASSERT_TRUE(other.Send("GET /now HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string resp = other.ReadAll();  // would wait a minute without the hand-off
  EXPECT_NE(resp.find("done /now"), std::string::npos) << resp;
  EXPECT_GE(loops->Handoffs(), 1u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  resp = waiting.ReadAll();
  EXPECT_NE(resp.find("done /wait"), std::string::npos) << resp;
  server.Close();
}

// Connections opened at once and kept alive live on every loop, whichever loop's accepts took them: each loop
// holds at most two more than the loop with the fewest.
TEST(LoopSpread, KeptAliveConnectionsAreSpreadOverTheLoops) {
  Loops::Options lo;
  lo.count = 3;
  auto loops = std::make_shared<Loops>(lo);
  ServerOptions o;
  o.loops = loops;
  o.handler = MakeHandler([](ResponseWriter& w, Request&) {
    EventLoop* loop = EventLoop::Current();
    const int index = loop ? static_cast<int>(loop->Index()) : -1;
    // The first request of a connection moved to another loop runs from that loop's posted work: a handler that
    // gives its loop away there must leave the loop to its new runner alone.
    if (loop) loop->HandOff();
    (void)w.Write("loop " + std::to_string(index) + ";");
  });
  Server server(o);
  auto l = Listen("127.0.0.1:0", false);
  ASSERT_TRUE(l.has_value());
  const int port = std::stoi(l->Addr().substr(l->Addr().rfind(':') + 1));
  std::jthread serving([&, l = std::move(*l)]() mutable { (void)server.Serve(std::move(l)); });

  std::vector<std::unique_ptr<testing::Client>> clients;
  for (int i = 0; i < 30; i++) clients.push_back(std::make_unique<testing::Client>(port));
  std::vector<int> perLoop(3, 0);
  for (auto& c : clients) {
    ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string resp = c->ReadUntil(";");
    size_t at = resp.find("loop ");
    ASSERT_NE(at, std::string::npos) << resp;
    int idx = std::stoi(resp.substr(at + 5));
    ASSERT_TRUE(idx >= 0 && idx < 3) << resp;
    perLoop[idx]++;
  }
  for (int n : perLoop) EXPECT_GE(n, 8) << perLoop[0] << " " << perLoop[1] << " " << perLoop[2];
  clients.clear();
  server.Close();
}

// Work deferred from a callback runs after it, in order; a deferred call that
// waits past the hand-off time hands the rest of the queue on with the loop,
// so the calls behind it do not wait for it.
TEST(LoopHandOff, DeferredCallsBehindAWaitingOneRunWithTheLoop) {
  Loops::Options lo;
  lo.count = 1;
  lo.handoffAfter = 2 * core::kMillisecond;
  auto loops = std::make_shared<Loops>(lo);
  EventLoop& loop = loops->At(0);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> order;
  bool release = false;
  int ended = 0;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
    cv.notify_all();
  };
  loop.Post([&] {
    EventLoop* l = EventLoop::Current();
    ASSERT_EQ(l, &loop);
    l->Defer([&, l] {
      return l->Call([&] {
        note("slow begins");
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        order.push_back("slow ends");
        ended++;
        cv.notify_all();
      });
    });
    for (int i = 0; i < 2; i++) {
      l->Defer([&, l, i] {
        return l->Call([&, i] {
          note("quick " + std::to_string(i));
          std::lock_guard lock(mu);
          ended++;
          cv.notify_all();
        });
      });
    }
    note("callback");
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ended == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"callback", "slow begins", "quick 0", "quick 1"}));
  release = true;
  cv.notify_all();
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ended == 3; }));
  EXPECT_GE(loops->Handoffs(), 1u);
}

}  // namespace
}  // namespace vorsel::http
