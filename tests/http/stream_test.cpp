#include "http/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/eventually.h"

namespace vorsel::http::detail {
namespace {

// Pieces far larger than the socket's buffers, read slowly by the peer: the
// socket takes them in many partial writes, each ending inside a piece or
// between two, and every byte arrives once and in order.
TEST(SocketTest, WriteAllVSendsEveryPieceInOrderThroughAFullSocket) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  int small = 4096;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);

  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  const std::vector<std::string> pieces = {"head\r\n", big, "", "1\r\n", big.substr(0, 12345), "end"};
  std::string want;
  for (const auto& p : pieces) want += p;

  std::string got;
  std::thread reader([&] {
    char buf[1000];
    for (;;) {
      ssize_t n = ::recv(fds[1], buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  Socket s(fds[0], nullptr);
  std::vector<std::string_view> parts(pieces.begin(), pieces.end());
  IoResult r = s.WriteAllV(parts);
  EXPECT_EQ(r.status, IoStatus::kOk);
  EXPECT_EQ(r.n, want.size());
  ::shutdown(fds[0], SHUT_WR);
  reader.join();
  ::close(fds[1]);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

std::atomic<int> signalsSeen{0};
void NoteSignal(int) { signalsSeen.fetch_add(1); }

// The system call the thread is blocked in, as the kernel shows it; -1 while
// it runs.
long BlockedSyscall(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  f >> nr;
  return f ? nr : -1;
}

// A signal whose handler interrupts a wait off the loops (a fuzzing run's
// timer does, on the thread that feeds the inputs) ends neither the wait nor
// its deadline: the wait goes on and sees the byte that comes afterwards. The
// signal is sent once the waiter is blocked in poll, so it interrupts it.
TEST(SocketTest, AWaitInterruptedByASignalGoesOnUntilTheDescriptorIsReady) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = NoteSignal;  // no SA_RESTART: the interrupted poll fails with EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR2, &sa, &old), 0);
  std::atomic<pid_t> tid{0};
  IoStatus status = IoStatus::kFailed;
  std::thread waiter([&] {
    tid.store(::gettid());
    status = WaitFd(fds[0], POLLIN, std::chrono::steady_clock::now() + std::chrono::seconds(120));
  });
  const bool polling = testutil::Eventually([&] { return tid.load() != 0 && BlockedSyscall(tid.load()) == SYS_poll; });
  if (polling) ::pthread_kill(waiter.native_handle(), SIGUSR2);
  const bool handled = polling && testutil::Eventually([] { return signalsSeen.load() > 0; });
  EXPECT_EQ(::write(fds[1], "x", 1), 1);
  waiter.join();
  ::sigaction(SIGUSR2, &old, nullptr);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(polling);
  EXPECT_TRUE(handled);
  EXPECT_EQ(status, IoStatus::kOk);
}

}  // namespace
}  // namespace vorsel::http::detail
