#include "http/stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorsel::http::detail
