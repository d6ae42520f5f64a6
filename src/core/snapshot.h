// Snapshot<T>: one published, immutable value that many threads read while an
// occasional writer replaces it (the current configuration, the feature set).
//
// Readers take a shared lock only long enough to copy the pointer, so they never
// wait for each other and never see a value half-made; a writer builds the new
// value first and swaps it in. The previous value lives on for as long as a
// reader still holds it.
//
// libstdc++ 12's std::atomic<std::shared_ptr> releases its internal lock with a
// relaxed store on load(), which leaves the reader's copy unordered with the next
// store (ThreadSanitizer reports it, rightly); this type has no such gap.
//
// Thread safety: every member may be called from any thread at once.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vorsel::core {

template <typename T>
class Snapshot {
 public:
  Snapshot() = default;
  explicit Snapshot(std::shared_ptr<const T> initial) : value_(std::move(initial)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // The current value (null until the first Store).
  std::shared_ptr<const T> Load() const {
    std::shared_lock lock(mu_);
    return value_;
  }

  // Publishes next; the value it replaces is released outside the lock.
  void Store(std::shared_ptr<const T> next) {
    {
      std::unique_lock lock(mu_);
      value_.swap(next);
    }
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const T> value_;  // guarded by mu_
};

}  // namespace vorsel::core
