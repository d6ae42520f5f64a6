// Test helper: polls a condition until it holds. The bound only guards
// against a hang; it is never a timing assertion.
//
// Thread safety: pred is called on the calling thread only.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vorsel::testutil {

inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vorsel::testutil
