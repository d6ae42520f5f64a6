// Test helper: waits until a descriptor has something to read (or its peer
// closed). A signal that interrupts the wait does not end it: only the bound,
// which guards against a hang, does.
#pragma once

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace vorsel::testutil {

inline bool WaitReadable(int fd, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

}  // namespace vorsel::testutil
