#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "http/loop.h"

namespace vorsel::http {
namespace {

// A pipe's read end registered on a loop; its events either throw or are
// reported through a promise.
struct FaultPipe final : Pollable {
  int fds[2] = {-1, -1};
  bool throws = false;
  std::promise<void> seen;
  bool reported = false;
  FaultPipe() { EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
  ~FaultPipe() override {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  bool OnEvents(uint32_t) override {
    if (throws) throw std::runtime_error("callback failed");
    if (!reported) {
      reported = true;
      seen.set_value();
    }
    return true;
  }
};

TEST(LoopFault, AFaultingCallbackLeavesTheRestOfItsBatchDelivered) {
  // Two descriptors become readable together, so one wait reports both; the
  // first one's callback throws. The second is edge-triggered: were the rest
  // of the batch dropped after the fault, its one edge would never come again.
  Loops loops(Loops::Options{.count = 1});
  EventLoop& loop = loops.At(0);
  FaultPipe bad, good;
  bad.throws = true;
  auto ready = good.seen.get_future();
  std::promise<void> armed;
  loop.Post([&] {
    ASSERT_TRUE(loop.Add(bad.fds[0], &bad, EPOLLIN | EPOLLET).has_value());
    ASSERT_TRUE(loop.Add(good.fds[0], &good, EPOLLIN | EPOLLET).has_value());
    // Both written while the loop is busy here: its next wait returns both.
    ASSERT_EQ(::write(bad.fds[1], "x", 1), 1);
    ASSERT_EQ(::write(good.fds[1], "x", 1), 1);
    armed.set_value();
  });
  armed.get_future().wait();
  EXPECT_EQ(ready.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::promise<void> removed;
  loop.Post([&] {
    loop.Remove(bad.fds[0]);
    loop.Remove(good.fds[0]);
    removed.set_value();
  });
  removed.get_future().wait();
}

}  // namespace
}  // namespace vorsel::http
