#include "core/call_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/log.h"

namespace vorsel::core {
namespace {

TEST(CallPoolThreadTest, IdleThreadsAreReused) {
  CallPool pool;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 20; i++) {
    std::latch done(1);
    std::thread::id id;
    ASSERT_TRUE(pool.Submit([&] {
      id = std::this_thread::get_id();
      done.count_down();
    }));
    done.wait();
    ids.insert(id);
    // Wait until the worker is idle again so the next call can take it.
    while (pool.Idle() != 1) std::this_thread::yield();
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(pool.Started(), 1u);
}

TEST(CallPoolThreadTest, BusyThreadsNeverDelayANewCall) {
  // The latches outlive the pool: its threads still leave release.wait() when
  // the test body ends.
  constexpr int kBlocked = 16;
  std::latch release(1);
  std::latch entered(kBlocked);
  CallPool pool;
  for (int i = 0; i < kBlocked; i++) {
    ASSERT_TRUE(pool.Submit([&] {
      entered.count_down();
      release.wait();
    }));
  }
  // Every blocked call is running at the same time: none waits behind another.
  entered.wait();
  EXPECT_EQ(pool.Threads(), static_cast<size_t>(kBlocked));
  std::latch quick(1);
  ASSERT_TRUE(pool.Submit([&] { quick.count_down(); }));
  quick.wait();
  release.count_down();
}

TEST(CallPoolThreadTest, IdleThreadsAboveTheFloorRetire) {
  std::latch release(1);
  std::latch entered(5);
  std::latch two(2);
  std::latch hold(1);
  CallPool pool(CallPool::Options{.floor = 2, .idleTime = kHour});
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(pool.Submit([&] {
      entered.count_down();
      release.wait();
    }));
  }
  entered.wait();
  release.count_down();
  ASSERT_TRUE(pool.WaitThreads(5, kMinute));
  while (pool.Idle() != 5) std::this_thread::yield();
  // An hour of idle time keeps them; an idle time of zero retires the three
  // above the floor at once.
  EXPECT_EQ(pool.Threads(), 5u);
  pool.SetIdleTime(Duration(0));
  ASSERT_TRUE(pool.WaitThreads(2, kMinute));
  EXPECT_EQ(pool.Idle(), 2u);
  // The floor threads serve the next calls; no thread is started for them.
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(pool.Submit([&] {
      two.count_down();
      hold.wait();
    }));
  }
  two.wait();
  hold.count_down();
  EXPECT_EQ(pool.Started(), 5u);
  pool.SetFloor(0);
  ASSERT_TRUE(pool.WaitThreads(0, kMinute));
}

TEST(CallPoolThreadTest, ThreadCapAndStartFailureAreErrorsOfThatCall) {
  std::latch release(1);
  std::latch entered(1);
  CallPool capped(CallPool::Options{.maxThreads = 1});
  ASSERT_TRUE(capped.Submit([&] {
    entered.count_down();
    release.wait();
  }));
  entered.wait();
  auto refused = capped.Submit([] {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "call pool: thread limit reached");
  release.count_down();

  // Threads whose stacks cannot be mapped cannot start: the call gets an
  // error value and the process goes on.
  pthread_attr_t saved;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_t huge;
  pthread_attr_init(&huge);
  ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 60), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  CallPool pool;
  auto failed = pool.Submit([] {});
  ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message().rfind("call pool: cannot start a thread: ", 0), 0u) << failed.error().Message();
  EXPECT_EQ(pool.Threads(), 0u);
  std::latch ran(1);
  ASSERT_TRUE(pool.Submit([&] { ran.count_down(); }));
  ran.wait();
}

TEST(CallPoolThreadTest, FaultsAreLoggedAndShutdownWaitsForCalls) {
  auto sink = std::make_shared<MemoryLogSink>();
  auto previous = DefaultLogger().Sink();
  DefaultLogger().SetSink(sink);
  std::atomic<int> finished{0};
  {
    CallPool pool;
    std::latch thrown(1);
    ASSERT_TRUE(pool.Submit([&] {
      struct CountDown {
        std::latch& l;
        ~CountDown() { l.count_down(); }
      } cd{thrown};
      throw std::runtime_error("boom");
    }));
    thrown.wait();
    std::latch entered(4);
    for (int i = 0; i < 4; i++) {
      ASSERT_TRUE(pool.Submit([&] {
        entered.count_down();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished++;
      }));
    }
    entered.wait();
    pool.Shutdown();
    EXPECT_EQ(finished.load(), 4);
    EXPECT_EQ(pool.Threads(), 0u);
    auto refused = pool.Submit([] {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), "call pool: shut down");
  }
  DefaultLogger().SetSink(previous);
  auto messages = sink->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "call pool: fault in a call: boom");
}

TEST(CallPoolConcurrencyTest, ManySubmittersAndRetiringThreads) {
  CallPool pool(CallPool::Options{.idleTime = Duration(0)});
  std::atomic<int> ran{0};
  {
    std::vector<std::jthread> submitters;
    for (int t = 0; t < 8; t++) {
      submitters.emplace_back([&] {
        for (int i = 0; i < 500; i++) {
          while (!pool.Submit([&] { ran++; })) std::this_thread::yield();
        }
      });
    }
  }
  pool.Shutdown();
  EXPECT_EQ(ran.load(), 8 * 500);
}

// Idle threads that spin before they sleep take calls handed over while they
// spin and after, retire as usual and let Shutdown end them mid-spin.
TEST(CallPoolConcurrencyTest, SpinningIdleThreads) {
  CallPool pool(CallPool::Options{.idleTime = 5 * kMillisecond, .spin = 2 * kMillisecond});
  std::atomic<int> ran{0};
  {
    std::vector<std::jthread> submitters;
    for (int t = 0; t < 4; t++) {
      submitters.emplace_back([&] {
        for (int i = 0; i < 500; i++) {
          std::latch done(1);
          while (!pool.Submit([&] {
            ran++;
            done.count_down();
          })) {
            std::this_thread::yield();
          }
          done.wait();
        }
      });
    }
  }
  EXPECT_EQ(ran.load(), 4 * 500);
  EXPECT_TRUE(pool.WaitThreads(0, 30 * kSecond));

  CallPool stopping(CallPool::Options{.spin = 10 * kSecond});
  std::latch done(1);
  ASSERT_TRUE(stopping.Submit([&] { done.count_down(); }));
  done.wait();
  stopping.Shutdown();  // ends the spin instead of waiting it out
  EXPECT_EQ(stopping.Threads(), 0u);
}

}  // namespace
}  // namespace vorsel::core
