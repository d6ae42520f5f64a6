/*
 * Checks the manager's registry, its bulk start, stop and restart, and its task counting, using
 * scripted services that write each call to a shared journal. The journal shows which services
 * were called and in what order, while the captured log shows the failures. Services are kept in
 * registration order, and the bulk operations follow that order.
 */
#include "service/manager.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace vorsel::service {
namespace {

using testing::CapturedLog;
using testing::Journal;
using testing::ScriptedService;

struct ManagerFixture : ::testing::Test {
  CapturedLog log;
  Journal j;
  Manager m;
  // Registers a scripted service and returns it, so a test can set its errors or running state
  // afterwards.
  std::shared_ptr<ScriptedService> Add(const std::string& name) {
    auto s = std::make_shared<ScriptedService>(name, &j);
    EXPECT_TRUE(m.AddService(s).has_value());
    return s;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (auto& s : m.Services()) out.push_back(s->Name());
    return out;
  }
};

TEST_F(ManagerFixture, RegistryErrors) {
  EXPECT_EQ(m.AddService(nullptr).error().What(), "nil service");
  auto a = Add("a");
  auto other = std::make_shared<ScriptedService>("a", &j);
  // Names have to be unique: a different object with the same name is refused.
  EXPECT_EQ(m.AddService(other).error().What(), "service already exists");
  EXPECT_EQ(*m.Service("a"), a);  // the first stays in place
  EXPECT_EQ(m.Service("zz").error().What(), "service does not exist");
  EXPECT_EQ(m.ReplaceService(nullptr).error().What(), "invalid service");
}

TEST_F(ManagerFixture, OrderAndReplace) {
  EXPECT_TRUE(m.Services().empty());
  Add("c");
  auto b = Add("b");
  Add("a");
  EXPECT_EQ(Names(), (std::vector<std::string>{"c", "b", "a"}));

  auto fresh = std::make_shared<ScriptedService>("d", &j);
  auto none = m.ReplaceService(fresh);
  ASSERT_TRUE(none.has_value());
  // Replacing a name that is not registered appends the service and succeeds with a null previous
  // one.
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(Names(), (std::vector<std::string>{"c", "b", "a", "d"}));

  auto b2 = std::make_shared<ScriptedService>("b", &j);
  auto old = m.ReplaceService(b2);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(*old, b);
  // A replacement takes over the position of the old service instead of moving to the end.
  EXPECT_EQ(Names(), (std::vector<std::string>{"c", "b", "a", "d"}));
  EXPECT_EQ(*m.Service("b"), b2);
  auto statuses = m.Status();
  EXPECT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses.at("a")->State(), State::Unknown);
}

TEST_F(ManagerFixture, StartStopRestartInRegistrationOrder) {
  Add("x");
  Add("a");
  auto off = Add("off");
  Add("m");
  // Disabled services are skipped without an error, so "off" appears in none of the journals
  // below.
  off->Enable(m, false);

  m.Start();
  EXPECT_EQ(j.Entries(), (std::vector<std::string>{"start:x", "start:a", "start:m"}));
  j.Clear();
  m.Start();  // all running: nothing started
  EXPECT_TRUE(j.Entries().empty());

  m.Restart();
  EXPECT_EQ(j.Entries(), (std::vector<std::string>{"restart:x", "restart:a", "restart:m"}));
  j.Clear();

  m.Stop();  // the same order as the start, not the reverse
  EXPECT_EQ(j.Entries(), (std::vector<std::string>{"stop:x", "stop:a", "stop:m"}));
  j.Clear();
  m.Stop();  // nothing running: nothing stopped, nothing logged
  m.Restart();
  EXPECT_TRUE(j.Entries().empty());
  EXPECT_TRUE(log.Messages().empty());
}

TEST_F(ManagerFixture, FailuresAreLoggedAndTheLoopGoesOn) {
  auto a = Add("a");
  auto b = Add("b");
  Add("c");
  b->startError = "boom";
  m.Start();
  EXPECT_EQ(j.Entries(), (std::vector<std::string>{"start:a", "start:b", "start:c"}));
  // The failed start left b not running, and Stop skips such services, so b is marked as running
  // to let its stop error occur.
  b->SetRunning(true);
  a->restartError = "again";
  b->stopError = "stuck";
  m.Restart();
  m.Stop();
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"ERROR starting b service: boom", "ERROR restarting a service: again",
                                      "ERROR stopping b service: stuck"}));
}

TEST_F(ManagerFixture, WaitCountsTasks) {
  m.Wait();  // nothing running
  // Added before the waiter starts; otherwise Wait could find no task and return at once.
  m.TaskAdd();
  std::atomic<bool> done{false};
  std::atomic<bool> sawDone{false};
  std::jthread waiter([&] {
    m.Wait();
    sawDone = done.load();
  });
  // Set before the task is marked done, so a waiter released by TaskDone must see true.
  done = true;
  m.TaskDone();
  waiter.join();
  EXPECT_TRUE(sawDone.load());  // Wait returned only after the task was done
}

TEST_F(ManagerFixture, QueueRestartRunsLater) {
  Add("a");
  m.Start();
  m.QueueRestart();
  // The restart happens after QueueRestart returns, so the journal is waited on, not read
  // directly.
  EXPECT_TRUE(j.WaitCount("restart:a", 1));
}

}  // namespace
}  // namespace vorsel::service
