/*
 * Runs a reverse proxy service through its start, stop, restart, enable and terminate calls
 * against real loopback listeners. Start returns before the listeners are bound, so the tests poll
 * with Eventually for a state, a log line or a proxy before they check anything that depends on
 * it. Listeners ask for port 0, and the bound port is read back from the proxy's address. The
 * service manager is passed to each of these calls, and its Wait lets background threads finish
 * before the log or the locals are read or destroyed.
 */
#include "revproxy/service.h"

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "log_capture.h"
#include "proxy_fixture.h"
#include "service/manager.h"
#include "testutil/eventually.h"

namespace vorsel::revproxy {
namespace {

using testing::Bundle;
using testing::Listener;

using testutil::Eventually;

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}
bool HasPrefix(const std::vector<std::string>& v, const std::string& p) {
  // rfind with position 0 can match at the start of the string only, so this is a starts-with
  // test. With an empty list the result is false, whatever the prefix.
  return std::any_of(v.begin(), v.end(), [&](const std::string& m) { return m.rfind(p, 0) == 0; });
}

// Keeps the reported states in order of arrival. The mutex is needed because updates may come from
// a service thread while the test thread reads, and States returns a copy so that the comparison
// runs without the lock.
class RecordingMonitor : public service::Monitor {
 public:
  void UpdateState(service::Manager&, const std::shared_ptr<service::Service>&, service::State s,
                   service::Time) override {
    std::lock_guard lock(mu);
    states.push_back(s);
  }
  std::vector<service::State> States() {
    std::lock_guard lock(mu);
    return states;
  }
  std::mutex mu;
  std::vector<service::State> states;
};

TEST(RevProxyService, LifecycleErrorsAndUpOnce) {
  LogCapture log;
  service::Manager m;
  auto svc = NewService("revproxy", Bundle({Listener("http://127.0.0.1:0", {"http://127.0.0.1:1/a%20b"})}));
  auto mon = std::make_shared<RecordingMonitor>();
  svc->Monitor(mon);
  std::atomic<int> ups{0};
  svc->OnUp([&](const service::Status& st) {
    EXPECT_EQ(st.State(), service::State::Up);
    ups++;
  });
  // Stopping a service that was not started is an error, not a silent success.
  EXPECT_EQ(svc->Stop(m).error().Message(), "not running");
  ASSERT_TRUE(svc->Start(m));
  EXPECT_EQ(svc->Start(m).error().Message(), "already running");
  // The up callback reads the live status: the stop waits for it, or the callback could see Stopping.
  ASSERT_TRUE(Eventually([&] { return svc->Status()->State() == service::State::Up && ups.load() == 1; }));
  EXPECT_TRUE(svc->Running());
  ASSERT_TRUE(svc->Stop(m));
  EXPECT_EQ(svc->Status()->State(), service::State::Down);
  m.Wait();  // the stopping thread logs after the listener's serving ended
  EXPECT_EQ(ups.load(), 1);
  // The whole sequence is compared, so a repeated or skipped state fails the test as well as a
  // wrong one.
  EXPECT_EQ(mon->States(), (std::vector<service::State>{service::State::Starting, service::State::Up,
                                                        service::State::Stopping, service::State::Down}));
  auto msgs = log.Messages();
  // The percent sign of the upstream is logged as it stands.
  EXPECT_TRUE(Has(msgs, "Starting Reverse Proxy (http://127.0.0.1:0 <=> http://127.0.0.1:1/a%20b)"));
  EXPECT_TRUE(Has(msgs, "Shutting down reverse proxies gracefully..."));
  EXPECT_TRUE(Has(msgs, "Shutdown reverse proxy http://127.0.0.1:0"));
  ASSERT_TRUE(svc->Terminate(m));
  EXPECT_EQ(svc->Start(m).error().Message(), "terminated");
  EXPECT_EQ(svc->Restart(m).error().Message(), "terminated");
}

TEST(RevProxyService, AddressInUseIsReportedAndTheOtherListenerServes) {
  LogCapture log;
  // Port 0 lets the system pick a free port. The listener stays in scope to the end of the test,
  // which keeps that port taken while the service tries to bind it.
  auto busy = http::Listen("127.0.0.1:0", false);
  ASSERT_TRUE(busy.has_value());
  const std::string busyURL = "http://" + busy->Addr();
  service::Manager m;
  auto bundle =
      Bundle({Listener(busyURL, {"http://127.0.0.1:1"}), Listener("http://127.0.0.1:0", {"http://127.0.0.1:1"})});
  auto svc = NewService("revproxy", bundle);
  ASSERT_TRUE(svc->Start(m));
  ASSERT_TRUE(Eventually([&] { return svc->Status()->State() == service::State::Up; }));
  // Up needs one serving listener and can be reached before the other one's failure is recorded,
  // so the failure gets a wait of its own.
  ASSERT_TRUE(Eventually([&] { return !svc->ListenerFailures().empty(); }));
  auto failures = svc->ListenerFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].rfind(busyURL + ": ", 0), 0u) << failures[0];
  // The failure is noted before its line is logged.
  EXPECT_TRUE(Eventually([&] { return HasPrefix(log.Messages(), "WARN reverse proxy " + busyURL + ": "); }))
      << log.Messages().size();
  // The other listener is serving.
  auto proxies = svc->Proxies();
  // The listener that failed to bind has no entry here, so index 0 is the one that serves.
  ASSERT_EQ(proxies.size(), 1u);
  http::testing::Client c(testing::PortOf(proxies[0]->Address()));
  EXPECT_TRUE(c.Connected());
  ASSERT_TRUE(svc->Stop(m));
}

TEST(RevProxyService, NoListenerListeningStaysStarting) {
  LogCapture log;
  service::Manager m;
  auto svc = NewService("revproxy", Bundle({Listener("http://127.0.0.1", {"http://127.0.0.1:1"})}));
  ASSERT_TRUE(svc->Start(m));
  const std::string warn = "WARN failed to determine if all reverse proxy listeners started: timeout";
  // This line marks the end of the service's own wait for its listeners. Checking for Starting
  // earlier would prove nothing, since a healthy run passes through that state too.
  ASSERT_TRUE(Eventually([&] { return Has(log.Messages(), warn); }));
  EXPECT_EQ(svc->Status()->State(), service::State::Starting);
  EXPECT_TRUE(HasPrefix(log.Messages(), "Failed to start reverse proxy http://127.0.0.1: "));
  EXPECT_EQ(svc->ListenerFailures().size(), 1u);
  // A run that did not reach Up still counts as running: it can be stopped and ends in Down.
  ASSERT_TRUE(svc->Stop(m));
  EXPECT_EQ(svc->Status()->State(), service::State::Down);
}

TEST(RevProxyService, ReportsEverySecondAndAgainAfterARestartOfTheRun) {
  core::FakeClock clock;
  service::Manager m(clock);
  auto bundle = Bundle({Listener("http://127.0.0.1:0", {"http://127.0.0.1:1"})});
  auto svc = NewService("revproxy", bundle);
  auto& agent = *bundle->Metrics->Agent;
  // Both rounds use the same service and the same agent container, so the counter carries over
  // while the proxy is a new one with its own totals.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(svc->Start(m));
    ASSERT_TRUE(Eventually([&] { return svc->Proxies().size() == 1; }));
    auto proxy = svc->Proxies()[0];
    // The address reads as configured, with port 0, until the socket is bound; connecting before
    // that would have no port to use.
    ASSERT_TRUE(Eventually([&] { return proxy->Address() != "127.0.0.1:0"; }));
    {
      http::testing::Client c(testing::PortOf(proxy->Address()));
      ASSERT_TRUE(c.Connected());
      // The connection has to be in the proxy's totals before the clock moves, or the report would
      // miss it.
      ASSERT_TRUE(Eventually([&] { return proxy->GetMetrics().downstream.Conn.Total() == 1; }));
    }
    // 0 in the first round and 1 in the second, so the expected values after the report are 1 and
    // 2.
    const int64_t before = agent.Counter("agent.revproxy.downstream.conn_total");
    // The reporting thread must already sleep on the fake clock. If time advanced first, its
    // one-second sleep would start from the later time and nothing would wake it.
    clock.BlockUntilSleepers(1);
    clock.Advance(core::kSecond);
    ASSERT_TRUE(Eventually([&] { return agent.Counter("agent.revproxy.downstream.conn_total") == before + 1; }));
    ASSERT_TRUE(svc->Stop(m));
  }
  EXPECT_EQ(agent.Counter("agent.revproxy.downstream.conn_total"), 2);
}

TEST(RevProxyService, EnableOffStopsWithoutWaitingAndOnAgain) {
  LogCapture log;
  service::Manager m;
  auto svc = NewService("revproxy", Bundle({Listener("http://127.0.0.1:0", {"http://127.0.0.1:1"})}));
  ASSERT_TRUE(svc->Start(m));
  ASSERT_TRUE(Eventually([&] { return svc->Status()->State() == service::State::Up; }));
  // The result matches the setting before the call: true here, false for the second call below.
  EXPECT_TRUE(svc->Enable(m, false));
  EXPECT_EQ(svc->Status()->State(), service::State::Disabled);
  EXPECT_EQ(svc->Start(m).error().Message(), "disabled");
  EXPECT_EQ(svc->Stop(m).error().Message(), "disabled");
  EXPECT_FALSE(svc->Enable(m, true));
  EXPECT_EQ(svc->Status()->State(), service::State::Unknown);
  // Disabling returned while the old run was still winding down; the next Start waits until its
  // proxies are gone.
  ASSERT_TRUE(Eventually([&] { return svc->Proxies().empty(); }));
  ASSERT_TRUE(svc->Start(m));
  ASSERT_TRUE(Eventually([&] { return svc->Status()->State() == service::State::Up; }));
  EXPECT_TRUE(svc->Restart(m));
  // Read without polling, so a successful Restart has to return with the new run already up.
  EXPECT_EQ(svc->Status()->State(), service::State::Up);
  ASSERT_TRUE(svc->Stop(m));
  m.Wait();
}

}  // namespace
}  // namespace vorsel::revproxy

namespace vorsel::revproxy {
namespace {

// Runs follow each other quickly while clients connect: a thread of an
// earlier run never fills or empties a slot of a later one, and every stop
// waits for its own run's threads only.
TEST(RevProxyServiceStress, RunsFollowEachOtherWhileClientsConnect) {
  LogCapture log;
  service::Manager m;
  auto svc = NewService("revproxy", testing::Bundle({testing::Listener("http://127.0.0.1:0", {"http://127.0.0.1:1"}),
                                                     testing::Listener("http://127.0.0.1:0", {"http://127.0.0.1:1"})}));
  std::atomic<bool> done{false};
  // Ends the client loop when the scope is left. It is created after the thread, so its destructor
  // runs before the thread's joining destructor, which would otherwise wait forever on a loop that
  // nobody stops.
  struct Done {
    std::atomic<bool>& d;
    ~Done() { d = true; }
  };
  std::jthread clients([&] {
    while (!done.load()) {
      for (const auto& p : svc->Proxies()) {
        int port = testing::PortOf(p->Address());
        // Port 0 means the listener is not bound yet, so there is nothing to connect to.
        if (port == 0) continue;
        http::testing::Client c(port);
        if (c.Connected()) c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      }
      std::this_thread::yield();
    }
  });
  Done stopClients{done};  // also when an assertion below ends the test early
  struct StopRun {
    service::Manager& m;
    std::shared_ptr<Service>& svc;
    ~StopRun() {
      if (svc->Running()) (void)svc->Stop(m);  // a run an assertion left going would hold up the test's end
    }
  } stopRun{m, svc};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(svc->Start(m));
    // Even runs reach Up before the restart; odd runs are restarted right after Start, possibly
    // while still starting.
    if (i % 2 == 0) {
      ASSERT_TRUE(Eventually([&] { return svc->Status()->State() == service::State::Up; }))
          << "run " << i << ", state " << static_cast<int>(svc->Status()->State()) << ", listener failures "
          << svc->ListenerFailures().size()
          << ", last log: " << (log.Messages().empty() ? std::string() : log.Messages().back());
    }
    (void)svc->Restart(m);
    // The restart's result is ignored, but it must leave a run behind in both cases, as Stop would
    // otherwise fail with "not running".
    ASSERT_TRUE(svc->Stop(m));
    ASSERT_EQ(svc->Status()->State(), service::State::Down);
    EXPECT_TRUE(svc->Proxies().empty());
  }
  done = true;
  clients.join();
  m.Wait();
}

}  // namespace
}  // namespace vorsel::revproxy
