// Start, stop and restart cycles of a manager with every service kind while
// other threads read statuses and queue restarts.
#include <gtest/gtest.h>

#include "service/generic.h"
#include "service/http_service.h"
#include "service/manager.h"
#include "service/restart_monitor.h"
#include "test_util.h"

namespace vorsel::service {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::FreePort;

TEST(ServiceStress, StartStopRestartCyclesWithStatusReaders) {
  CapturedLog log;
  Manager m;
  int port = FreePort();

  auto generic = *NewGenericService("rpc", {GenericExec([](Manager&, GenericService&, StopChan stop) {
                                      stop.Wait();
                                      return core::Ok();
                                    })});
  std::atomic<int> ticks{0};
  auto periodic =
      *NewPeriodicService("metrics", {PeriodicInterval(1ms), PeriodicExec([&](Manager& mm, PeriodicService&) {
                                        // The metrics job reads statuses from its own thread.
                                        for (auto& [name, st] : mm.Status()) (void)st->String();
                                        ticks++;
                                        return core::Ok();
                                      })});
  auto failing = *NewGenericService("cleaner", {GenericExec([](Manager&, GenericService&, StopChan stop) {
                                      stop.WaitFor(core::Duration(2ms));
                                      return core::Ok();  // ends on its own now and then
                                    })});
  auto web = *NewHTTPService("debug", {HTTPServiceAddress("127.0.0.1:" + std::to_string(port))});
  for (std::shared_ptr<Service> s : std::vector<std::shared_ptr<Service>>{web, generic, periodic, failing}) {
    s->Monitor(NewRestartMonitor());
    ASSERT_TRUE(m.AddService(s).has_value());
  }

  std::atomic<bool> done{false};
  std::jthread reader([&] {
    while (!done.load()) {
      for (auto& [name, st] : m.Status()) {
        (void)st->String();
        (void)st->Uptime(core::RealClock::Instance().Now());
      }
      for (auto& s : m.Services()) (void)s->Running();
    }
  });
  std::jthread client([&] {
    while (!done.load()) (void)testing::Get(port);
  });

  for (int i = 0; i < 50; i++) {
    m.Start();
    if (i % 5 == 0) m.QueueRestart();
    m.Restart();
    m.Stop();
  }
  m.Start();
  m.Stop();
  done = true;
  reader.join();
  client.join();
  m.Wait();
  for (auto& s : m.Services()) {
    auto st = s->Status()->State();
    // A queued restart that came after the last stop finds nothing running.
    EXPECT_TRUE(st == State::Down || st == State::Unknown) << s->Name() << " " << StateString(st);
  }
  EXPECT_GT(m.Status().at("debug")->Restarts(), 0);
}

}  // namespace
}  // namespace vorsel::service
