#include "http/fiber.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorsel::http::detail {
namespace {

// Two fibers on one thread hand the processor back and forth; each keeps
// its own stack and its own exception state.
struct PingPong {
  Fiber* a = nullptr;
  Fiber* b = nullptr;
  Fiber* home = nullptr;
  std::vector<std::string> log;
};

// A waits inside a catch block while B handles an exception of its own and
// also waits inside its catch block; A's rethrow must still be A's exception.
TEST(Fiber, EachContextKeepsItsOwnExceptionState) {
  PingPong p;
  p.home = Fiber::Current();
  p.a = Fiber::Make(
      [](void* arg) {
        auto& p = *static_cast<PingPong*>(arg);
        try {
          try {
            throw std::runtime_error("a's");
          } catch (const std::exception&) {
            Fiber::SwitchTo(p.b);  // B runs, and comes back while inside its own catch
            throw;
          }
        } catch (const std::exception& e) {
          p.log.push_back(std::string("a caught ") + e.what());
        }
        Fiber::SwitchTo(p.b);  // B finishes and ends into A, which then ends into the test
      },
      &p);
  p.b = Fiber::Make(
      [](void* arg) {
        auto& p = *static_cast<PingPong*>(arg);
        try {
          throw std::logic_error("b's");
        } catch (const std::exception& e) {
          p.log.push_back(std::string("b caught ") + e.what() +
                          (std::uncaught_exceptions() == 0 ? "" : " with one in flight"));
          Fiber::SwitchTo(p.a);
        }
        p.log.push_back("b done");
      },
      &p);
  ASSERT_NE(p.a, nullptr);
  ASSERT_NE(p.b, nullptr);
  p.b->SetExitTo(p.a);
  Fiber::SwitchTo(p.a);
  EXPECT_EQ(p.log, (std::vector<std::string>{"b caught b's", "a caught a's", "b done"}));
  EXPECT_EQ(std::uncaught_exceptions(), 0);
}

// A fiber suspended on one thread goes on on another: its stack comes along,
// and thread-local state is the new thread's.
TEST(Fiber, ASuspendedFiberGoesOnOnAnotherThread) {
  struct State {
    Fiber* f = nullptr;
    Fiber* back = nullptr;
    long before = 0, after = 0;  // kernel thread ids (a system call, which the compiler cannot fold)
    int onStack = 0;
  } st;
  st.f = Fiber::Make(
      [](void* arg) {
        auto& st = *static_cast<State*>(arg);
        int local = 41;
        st.before = ::syscall(SYS_gettid);
        Fiber::SwitchTo(st.back);  // suspended here on the first thread
        local++;
        st.after = ::syscall(SYS_gettid);
        st.onStack = local;
        st.f->SetExitTo(st.back);
      },
      &st);
  ASSERT_NE(st.f, nullptr);
  std::atomic<bool> suspended{false}, resumed{false};
  // The first thread stays alive until the fiber went on elsewhere, so the
  // two threads' identities differ.
  std::thread first([&] {
    st.back = Fiber::Current();
    Fiber::SwitchTo(st.f);
    suspended = true;
    while (!resumed.load()) std::this_thread::yield();
  });
  while (!suspended.load()) std::this_thread::yield();
  const size_t live = Fiber::Live();
  std::thread second([&] {
    st.back = Fiber::Current();
    Fiber::SwitchTo(st.f);  // the fiber ends and comes back here
  });
  second.join();
  resumed = true;
  first.join();
  EXPECT_NE(st.before, st.after);
  EXPECT_EQ(st.onStack, 42);
  EXPECT_EQ(Fiber::Live(), live - 1);
}

}  // namespace
}  // namespace vorsel::http::detail
