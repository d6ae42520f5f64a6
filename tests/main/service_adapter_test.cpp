/*
 * Runs StartService against a scripted ServiceControl, so the service path can be tested without a
 * service manager. For a console run the calls return an empty thread and at most set
 * VORSEL_CONFIG. For a service run the returned thread enters the dispatcher, which feeds queued
 * requests to the handler and records its reports. A stop request travels through ServiceStopRelay
 * to the test, which has to receive it before joining the thread. The environment and the fatal
 * hook belong to the whole process, so the fixture saves and restores them.
 */
#include "main/service_adapter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"

namespace vorsel::agentmain {
namespace {

// The public fields are both the script and the record: tests set the answers and the requests
// before StartService, and read reports, result and the leftover requests after the thread is
// joined.
class FakeControl final : public ServiceControl {
 public:
  core::Result<bool> interactive = true;
  bool besideExe = true;
  core::Result<std::string> exeDir = std::string("/opt/vorsel/bin");
  core::Status dispatch;
  std::deque<ChangeRequest> requests;
  std::vector<ServiceStatus> reports;
  std::pair<bool, uint32_t> result{true, 99};
  int dispatched = 0;

  core::Result<bool> IsInteractive() override { return interactive; }
  bool ConfigBesideExecutable() const override { return besideExe; }
  core::Result<std::string> ExecutableDir() override { return exeDir; }
  core::Status RunDispatcher(std::string_view name, ServiceHandler& h) override {
    EXPECT_EQ(name, "vorsel-agent");
    dispatched++;
    // A failed dispatch returns before Execute, so the handler never runs and no status is
    // reported.
    if (!dispatch) return dispatch;
    result = h.Execute(
        {},
        [this]() -> std::optional<ChangeRequest> {
          // An empty queue answers with no request instead of blocking.
          if (requests.empty()) return std::nullopt;
          auto r = requests.front();
          requests.pop_front();
          return r;
        },
        [this](const ServiceStatus& s) { reports.push_back(s); });
    return core::Ok();
  }
};

class ServiceAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* v = std::getenv("VORSEL_CONFIG");
    // The value is copied because the pointer from getenv may not survive the change made next.
    if (v) saved_ = v;
    ::unsetenv("VORSEL_CONFIG");
    // The hook keeps the last fatal text for the tests to compare; it holds this, so TearDown must
    // put the old hook back.
    oldHook_ = core::SetFatalHook([this](std::string_view t) { fatal_ = std::string(t); });
  }
  void TearDown() override {
    core::SetFatalHook(oldHook_);
    if (saved_)
      ::setenv("VORSEL_CONFIG", saved_->c_str(), 1);
    else
      ::unsetenv("VORSEL_CONFIG");
  }
  static std::string Env() {
    const char* v = std::getenv("VORSEL_CONFIG");
    return v ? v : "<unset>";
  }
  std::optional<std::string> saved_;
  core::FatalHook oldHook_;
  std::string fatal_;
  ServiceStopRelay relay_;
};

TEST_F(ServiceAdapter, ConsoleRunSetsConfigBesideExecutable) {
  FakeControl c;
  auto t = StartService(c, relay_);
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(c.dispatched, 0);
  EXPECT_EQ(Env(), "/opt/vorsel/bin/agent.conf");

  ::setenv("VORSEL_CONFIG", "/etc/mine.conf", 1);
  StartService(c, relay_);
  EXPECT_EQ(Env(), "/etc/mine.conf");

  ::setenv("VORSEL_CONFIG", "", 1);
  StartService(c, relay_);
  // An empty value counts as unset and is replaced, while "/etc/mine.conf" above was kept.
  EXPECT_EQ(Env(), "/opt/vorsel/bin/agent.conf");
}

TEST_F(ServiceAdapter, LinuxKeepsTheDefaultAndRunsNoDispatcher) {
  LinuxServiceControl control;
  auto t = StartService(control, relay_);
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(Env(), "<unset>");
  auto dir = control.ExecutableDir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->front(), '/');
}

TEST_F(ServiceAdapter, FatalFailures) {
  {
    FakeControl c;
    c.interactive = core::Err("no session");
    EXPECT_THROW(StartService(c, relay_), core::FatalError);
    EXPECT_EQ(fatal_, "failed to determine if we are running in an interactive session: no session");
  }
  {
    FakeControl c;
    c.exeDir = core::Err("gone");
    EXPECT_THROW(StartService(c, relay_), core::FatalError);
    EXPECT_EQ(fatal_, "could not determine the executable directory: gone");
  }
  {
    FakeControl c;
    c.interactive = false;
    c.dispatch = core::Err("not started by the manager");
    auto t = StartService(c, relay_);
    ASSERT_TRUE(t.joinable());
    // Here the failure happens on the service thread, so nothing is thrown at the caller. The join
    // must come before fatal_ is read, since that thread writes it.
    t.join();
    EXPECT_EQ(fatal_, "error starting service: not started by the manager");
  }
}

TEST_F(ServiceAdapter, ServiceRunAnswersRequestsAndRelaysTheStop) {
  FakeControl c;
  c.interactive = false;
  // The odd 7 and 9 mark this status, so its return among the reports shows that an interrogation
  // echoes the status it carries.
  const ServiceStatus asked{kStateRunning, kAcceptStop, 7, 9};
  c.requests = {ChangeRequest{kCmdInterrogate, 0, 0, asked}, ChangeRequest{2 /* pause */, 0, 0, {}},
                ChangeRequest{kCmdStop, 0, 0, {}}, ChangeRequest{kCmdInterrogate, 0, 0, asked}};
  auto t = StartService(c, relay_);
  ASSERT_TRUE(t.joinable());
  // Receiving comes before the join because the handler's send waits for a receiver; joining first
  // would block forever.
  EXPECT_TRUE(relay_.Receive());
  t.join();
  // Three reports for three requests read: running at the start, the echo, and stopped at the end.
  // The pause request adds none.
  EXPECT_EQ(c.reports, (std::vector<ServiceStatus>{
                           {kStateRunning, kAcceptStop | kAcceptShutdown, 0, 0}, asked, {kStateStopped, 0, 0, 0}}));
  EXPECT_EQ(c.result, (std::pair<bool, uint32_t>{false, 0}));
  EXPECT_EQ(c.requests.size(), 1u);  // nothing read after the stop
  EXPECT_TRUE(fatal_.empty());
}

TEST(ServiceStopRelayThread, SendWaitsForTheReceiver) {
  ServiceStopRelay relay;
  core::StopSignal stop;
  std::atomic<int> sent{0};
  std::jthread a([&] {
    relay.Send();
    sent++;
  });
  std::jthread b([&] {
    relay.Send();
    sent++;
  });
  // Two sends need two receives. A thread counts only after its own send returns, and the joins
  // make the final count of 2 stable.
  EXPECT_TRUE(relay.Receive());
  EXPECT_TRUE(relay.Receive());
  a.join();
  b.join();
  EXPECT_EQ(sent.load(), 2);
  // With nothing sent, a closed stop ends the wait.
  std::jthread closer([&] { stop.Close(); });
  EXPECT_FALSE(relay.Receive(&stop));
}

}  // namespace
}  // namespace vorsel::agentmain
