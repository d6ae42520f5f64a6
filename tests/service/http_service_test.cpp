/*
 * Runs HTTP services on real loopback sockets and checks what clients receive, how listen errors
 * surface, and how stops and restarts treat open requests and monitors. Requests are sent with a
 * blocking Get, so tests that stop a service in the middle of a request put the client on its own
 * thread and use latches to fix the order. A restart through the manager replaces the service
 * object, so later checks must fetch the current instance from the manager by name.
 */
#include "service/http_service.h"

#include <gtest/gtest.h>

#include <latch>

#include "service/manager.h"
#include "service/restart_monitor.h"
#include "test_util.h"

namespace vorsel::service {
namespace {

using namespace std::chrono_literals;
using testing::BodyOf;
using testing::CapturedLog;
using testing::Eventually;
using testing::FreePort;
using testing::Get;

struct HTTPServiceFixture : ::testing::Test {
  CapturedLog log;
  Manager m;
  int port = FreePort();
  // Built from port, which must therefore stay declared before it.
  std::string addr = "127.0.0.1:" + std::to_string(port);
};

TEST_F(HTTPServiceFixture, DefaultHandlerAnswers500) {
  auto s = *NewHTTPService("debug", {HTTPServiceAddress(addr)});
  ASSERT_TRUE(s->Start(m).has_value());
  ASSERT_TRUE(Eventually([&] { return s->Status()->State() == State::Up; }));
  std::string resp = Get(port, "/anything?x=1");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(resp.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << resp;
  EXPECT_NE(resp.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << resp;
  // The 21 characters of "Internal Server Error" plus the newline make 22.
  EXPECT_NE(resp.find("\r\nContent-Length: 22\r\n"), std::string::npos) << resp;
  EXPECT_EQ(BodyOf(resp), "Internal Server Error\n");
  EXPECT_EQ(s->Start(m).error().What(), "already running");
  ASSERT_TRUE(s->Stop(m).has_value());
  EXPECT_EQ(s->Status()->State(), State::Down);
  EXPECT_EQ(s->Stop(m).error().What(), "not running");
  m.Wait();
  EXPECT_EQ(Get(port), "");  // nothing listens any more
}

TEST_F(HTTPServiceFixture, Options) {
  auto server = std::make_shared<http::Server>(testing::ServerOpts(addr));
  // The second server option is refused even though it names the same server as the first.
  auto twice = NewHTTPService("x", {HTTPServiceServer(server), HTTPServiceServer(server)});
  EXPECT_EQ(twice.error().What(), "cannot specify more than one server/handler");
  auto s = *NewHTTPService("x", {HTTPServiceServer(server), HTTPServiceAddress("127.0.0.1:1")});
  EXPECT_EQ(s->Address(), "127.0.0.1:1");
  // The address option writes through to the server passed in, replacing the address that server
  // was created with.
  EXPECT_EQ(server->Address(), "127.0.0.1:1");
}

TEST_F(HTTPServiceFixture, ListenFailureLeavesStateAlone) {
  // Occupies the port for the whole test, so the service's own attempt to listen must fail.
  auto l = http::Listen(addr, false);
  ASSERT_TRUE(l.has_value());
  auto s = *NewHTTPService("debug", {HTTPServiceAddress(addr)});
  auto st = s->Start(m);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "listen tcp " + addr + ": bind: address already in use");
  // Listening happens inside Start, so the error is returned directly and the service stays
  // Unknown as if never started.
  EXPECT_EQ(s->Status()->State(), State::Unknown);
  auto bad = *NewHTTPService("debug", {HTTPServiceAddress("127.0.0.1")});
  EXPECT_EQ(bad->Start(m).error().What(), "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
  m.Wait();
}

// A restart through the manager serves again on the same address with a new
// instance, which keeps the restart monitor.
TEST_F(HTTPServiceFixture, ManagerRestartServesAgainAndKeepsMonitor) {
  auto handler = http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
    w.Headers().Set("Content-Type", "text/plain");
    (void)w.Write("hello " + r.target);
  });
  auto server = std::make_shared<http::Server>(testing::ServerOpts(addr, handler));
  auto s = *NewHTTPService("debugtap", {HTTPServiceServer(server)});
  auto mon = NewRestartMonitor();
  s->Monitor(mon);
  ASSERT_TRUE(m.AddService(s).has_value());
  m.Start();
  ASSERT_TRUE(Eventually([&] { return s->Status()->State() == State::Up; }));
  EXPECT_EQ(BodyOf(Get(port, "/a")), "hello /a");

  m.Restart();
  EXPECT_TRUE(log.Has("Restarting debugtap service."));
  auto now = *m.Service("debugtap");
  // The manager now holds a different object under the same name. The old one stays Down and is
  // alive only through this test's pointer.
  EXPECT_NE(now, s);
  EXPECT_EQ(s->Status()->State(), State::Down);
  ASSERT_TRUE(Eventually([&] { return now->Status()->State() == State::Up; }));
  EXPECT_EQ(BodyOf(Get(port, "/b")), "hello /b");
  EXPECT_FALSE(log.HasPrefix("ServiceMonitor"));  // the restart is an ordinary stop

  // The monitor moved to the new instance.
  auto attached = now->Monitor(nullptr);
  // Setting a monitor returns the previous one. Passing null above was a way to read it, which
  // also detached it, so it has to be put back next.
  EXPECT_EQ(attached, mon);
  now->Monitor(attached);
  EXPECT_EQ(s->Monitor(nullptr), nullptr);

  m.Stop();
  EXPECT_EQ(now->Status()->State(), State::Down);
  m.Wait();
}

TEST_F(HTTPServiceFixture, RestartedInstanceIsRestartedAfterAFault) {
  std::atomic<int> calls{0};
  auto handler = http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    calls++;
    // An exception from a handler takes down the whole service, not just this request, which gives
    // the restart monitor something to react to.
    if (r.target == "/panic") throw std::runtime_error("handler broke");
    (void)w.Write("ok");
  });
  auto server = std::make_shared<http::Server>(testing::ServerOpts(addr, handler));
  auto s = *NewHTTPService("debug", {HTTPServiceServer(server)});
  s->Monitor(NewRestartMonitor());
  ASSERT_TRUE(m.AddService(s).has_value());
  m.Start();
  ASSERT_TRUE(Eventually([&] { return s->Status()->State() == State::Up; }));
  m.Restart();
  auto now = *m.Service("debug");
  ASSERT_TRUE(Eventually([&] { return now->Status()->State() == State::Up; }));

  Get(port, "/panic");  // closes the server: the service goes down
  // Checked without polling, so the line has to be logged before the client's request returns.
  EXPECT_TRUE(log.HasPrefix("Service debug HTTP server panic - handler broke: "));
  ASSERT_TRUE(Eventually([&] { return log.Has("ServiceMonitor: service debug went down, restarting."); }));
  // Up alone could still be the state from before the fault, so the count is checked too. It is 2:
  // one start by the manager's restart and one by the monitor. The replaced instance's own start
  // is not carried over.
  ASSERT_TRUE(Eventually([&] { return now->Status()->State() == State::Up && now->Status()->Restarts() == 2; }));
  EXPECT_EQ(BodyOf(Get(port, "/")), "ok");
  m.Stop();
  m.Wait();
}

TEST_F(HTTPServiceFixture, OverrunningHandlerFailsTheStop) {
  std::latch entered(1);
  std::latch release(1);
  auto handler = http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
    entered.count_down();
    release.wait();
    (void)w.Write("late");
  });
  auto server = std::make_shared<http::Server>(testing::ServerOpts(addr, handler));
  auto s = *NewHTTPService("debug", {HTTPServiceServer(server)});
  ASSERT_TRUE(s->Start(m).has_value());
  ASSERT_TRUE(Eventually([&] { return s->Status()->State() == State::Up; }));
  // Declared before the client thread that writes it, so it outlives that thread on an early
  // return as well.
  std::string resp;
  std::jthread client([&] { resp = Get(port); });
  // The handler must be holding the request before Stop is called; an idle server would shut down
  // without a timeout.
  entered.wait();

  auto t0 = std::chrono::steady_clock::now();
  auto st = s->Stop(m);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "http: graceful shutdown timed out");
  EXPECT_TRUE(log.Has("Failed to shutdown service gracefully: http: graceful shutdown timed out"));
  // The lower bound shows that Stop gave the handler time to finish, the upper bound that it did
  // not wait for it indefinitely.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
  // The error from Stop does not mean the service is still up: after the forced close it is Down
  // all the same.
  EXPECT_EQ(s->Status()->State(), State::Down);
  // The handler is still blocked on this latch and has to be let go before the test's locals
  // disappear.
  release.count_down();
  client.join();
  EXPECT_EQ(resp, "");  // the forced close cut the connection
  m.Wait();
}

TEST_F(HTTPServiceFixture, GracefulStopLetsARequestFinish) {
  std::latch entered(1);
  std::latch finish(1);
  auto handler = http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
    entered.count_down();
    finish.wait();
    (void)w.Write("done");
  });
  auto server = std::make_shared<http::Server>(testing::ServerOpts(addr, handler));
  auto s = *NewHTTPService("debug", {HTTPServiceServer(server)});
  ASSERT_TRUE(s->Start(m).has_value());
  ASSERT_TRUE(Eventually([&] { return s->Status()->State() == State::Up; }));
  std::string resp;
  std::jthread client([&] { resp = Get(port); });
  entered.wait();
  // The request finishes once the stop is under way (the serve loop may have
  // ended already while the stop still waits for the request).
  std::jthread releaser([&] {
    // Accepts any state other than Up, since waiting for Stopping alone could miss it if the state
    // has already moved on.
    Eventually([&] { return s->Status()->State() != State::Up; });
    finish.count_down();
  });
  // Blocks until the request is finished, which is why the release comes from another thread.
  // Success means the handler ended within the grace period.
  ASSERT_TRUE(s->Stop(m).has_value());
  // The response may be read only after the join, because the client thread writes it.
  client.join();
  EXPECT_EQ(BodyOf(resp), "done");
  m.Wait();
}

}  // namespace
}  // namespace vorsel::service
