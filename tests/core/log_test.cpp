/*
 * Drives Logger through replaceable sinks and, where the text must be exact, a FakeClock. An entry
 * goes from Print or Printf through the time prefix to the current sink, which may be memory, a
 * file or one that blocks. The Fatal cases work on the process-wide DefaultLogger, so they restore
 * its state or change it in a child process. The concurrency cases check that entries stay whole
 * and that a stalled sink does not stop other threads.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

namespace vorsel::core {
namespace {

class LogTest : public ::testing::Test {
 protected:
  // The prefix is compared as UTC text, so the zone is pinned; tzset makes the C library pick up
  // the changed variable.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// 2020-01-01 00:00:00 UTC plus a little.
WallTime At(int64_t micros) { return WallTime(std::chrono::seconds(1577836800)) + std::chrono::microseconds(micros); }

// 3723123456 microseconds are 1 h 2 min 3.123456 s. At(-1) must round down to the previous second
// and give .999999, not a negative fraction.
TEST_F(LogTest, PrefixAndLineEnds) {
  EXPECT_EQ(Logger::Prefix(At(0)), "2020/01/01 00:00:00.000000 ");
  EXPECT_EQ(Logger::Prefix(At(3723123456)), "2020/01/01 01:02:03.123456 ");
  EXPECT_EQ(Logger::Prefix(At(-1)), "2019/12/31 23:59:59.999999 ");

  FakeClock clock(At(5));
  auto sink = std::make_shared<MemoryLogSink>();
  Logger logger(sink, &clock);
  logger.Print("first");
  logger.Print("second\n");
  logger.Print("");
  logger.Print("two\nlines");
  clock.Advance(1500 * kMillisecond);
  logger.Printf("ERROR periodic upload: %s", Error("timeout"));
  EXPECT_EQ(sink->Entries(), (std::vector<std::string>{
                                 "2020/01/01 00:00:00.000005 first\n",
                                 "2020/01/01 00:00:00.000005 second\n",
                                 "2020/01/01 00:00:00.000005 \n",
                                 "2020/01/01 00:00:00.000005 two\nlines\n",
                                 "2020/01/01 00:00:01.500005 ERROR periodic upload: timeout\n",
                             }));
  EXPECT_EQ(sink->Messages()[4], "ERROR periodic upload: timeout");
}

TEST_F(LogTest, FileSinkReopensAfterRotation) {
  std::string dir = ::testing::TempDir() + "/vorsel-log-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::string path = dir + "/agent.log";
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".1");
  auto sink = FileLogSink::Open(path);
  ASSERT_TRUE(sink.has_value()) << sink.error().What();
  FakeClock clock(At(0));
  Logger logger(*sink, &clock);
  logger.Print("before");
  // Renaming does not affect the open file, so the next entry still lands in the renamed one until
  // Reopen opens the path again.
  std::filesystem::rename(path, path + ".1");
  logger.Print("still old");
  ASSERT_TRUE(logger.Reopen().has_value());
  logger.Print("after");
  auto read = [](const std::string& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  EXPECT_EQ(read(path + ".1"), "2020/01/01 00:00:00.000000 before\n2020/01/01 00:00:00.000000 still old\n");
  EXPECT_EQ(read(path), "2020/01/01 00:00:00.000000 after\n");
  // A closed sink drops entries without failing. Reopen then appends: the "after" line written
  // earlier must survive.
  logger.Close();
  logger.Print("dropped while closed");
  ASSERT_TRUE(logger.Reopen().has_value());
  logger.Print("reopened");
  EXPECT_EQ(read(path), "2020/01/01 00:00:00.000000 after\n2020/01/01 00:00:00.000000 reopened\n");
  auto missing = FileLogSink::Open(dir + "/missing/x.log");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().What(), "open " + dir + "/missing/x.log: no such file or directory");
  std::filesystem::remove_all(dir);
}

TEST_F(LogTest, FatalRunsHookAfterLogging) {
  auto sink = std::make_shared<MemoryLogSink>();
  auto old = DefaultLogger().Sink();
  DefaultLogger().SetSink(sink);
  std::string seen;
  // With this hook set, Fatalf calls it and then throws FatalError, so the process goes on;
  // FatalExitsWithStatusOne sets no hook and ends in exit status 1.
  SetFatalHook([&](std::string_view text) { seen = text; });
  try {
    Fatalf("cannot listen on %q: %v", "unix:/x", Error("denied"));
    FAIL() << "Fatal returned";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.text, R"(cannot listen on "unix:/x": denied)");
  }
  // The hook refers to the local variable seen, so it must be cleared before this function
  // returns. The shared logger gets its former sink back for later tests.
  SetFatalHook(nullptr);
  DefaultLogger().SetSink(old);
  EXPECT_EQ(seen, R"(cannot listen on "unix:/x": denied)");
  EXPECT_EQ(sink->Messages(), std::vector<std::string>{R"(cannot listen on "unix:/x": denied)"});
}

// EXPECT_EXIT runs the block in a child process, so the sink set there does not reach other tests.
TEST_F(LogTest, FatalExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        DefaultLogger().SetSink(std::make_shared<DiscardLogSink>());
        Fatal("bye");
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(LogConcurrency, EntriesNeverInterleave) {
  auto sink = std::make_shared<MemoryLogSink>();
  Logger logger(sink);
  {
    // Leaving the inner scope joins the threads, so all 4 x 200 = 800 entries are in before they
    // are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < 200; i++) logger.Printf("thread %d entry %d", t, i);
      });
    }
  }
  auto messages = sink->Messages();
  ASSERT_EQ(messages.size(), 800u);
  for (const auto& m : messages) EXPECT_EQ(m.rfind("thread ", 0), 0u) << m;
}

// A sink that blocks on its first entry until released: a stalled stderr.
class StalledSink : public LogSink {
 public:
  // Signals arrival first, then blocks. It can take one entry at most: a second would count
  // entered below zero, which std::latch does not permit.
  void Write(std::string_view) override {
    entered.count_down();
    release.wait();
  }
  std::latch entered{1};
  std::latch release{1};
};

// While one thread is stuck writing to a stalled sink, the logger itself is
// not held: another thread switches the sink and logs to the new one.
TEST(LogConcurrency, StalledSinkDoesNotHoldTheLogger) {
  auto stalled = std::make_shared<StalledSink>();
  auto memory = std::make_shared<MemoryLogSink>();
  Logger logger(stalled);
  std::jthread stuck([&] { logger.Print("to the stalled sink"); });
  // Makes sure the first thread is inside Write before the second starts; otherwise the switch
  // could happen before there was a stall.
  stalled->entered.wait();
  std::atomic<bool> done{false};
  std::jthread other([&] {
    logger.SetSink(memory);
    logger.Print("to the new sink");
    done = true;
  });
  // Polls with a deadline instead of joining at once: if the logger were held during Write, that
  // join would never return.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_TRUE(done.load());
  stalled->release.count_down();  // lets both threads finish whatever happened
  stuck.join();
  other.join();
  EXPECT_EQ(memory->Messages(), std::vector<std::string>{"to the new sink"});
}

}  // namespace
}  // namespace vorsel::core
