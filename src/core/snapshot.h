// Snapshot<T>: one published, immutable value that many threads read while an
// occasional writer replaces it (the current configuration, the feature set).
//
// A short mutex guards the pointer: a reader holds it only to copy the
// pointer (one reference-count increment), a writer only to swap it, so a
// store waits for at most the copies in progress, never behind a stream of
// readers (a reader-preferring shared lock let steady reads hold stores off
// for milliseconds). A writer builds the new value first; the value it
// replaces lives on for as long as a reader still holds it and is released
// outside the lock.
//
// libstdc++ 12's std::atomic<std::shared_ptr> releases its internal lock with a
// relaxed store on load(), which leaves the reader's copy unordered with the next
// store (ThreadSanitizer reports it, rightly); this type has no such gap.
//
// Thread safety: every member may be called from any thread at once.
#pragma once

#include <memory>
#include <mutex>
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
    std::lock_guard lock(mu_);
    return value_;
  }

  // Publishes next; the value it replaces is released outside the lock.
  void Store(std::shared_ptr<const T> next) {
    {
      std::lock_guard lock(mu_);
      value_.swap(next);
    }
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;  // guarded by mu_
};

}  // namespace vorsel::core
