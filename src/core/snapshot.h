// Snapshot<T>: one published, immutable value that many threads read while an
// occasional writer replaces it (the current configuration, the feature set,
// the rule set in force).
//
// Reads are spread over shards so that the request threads of many cores
// never meet on one lock or one reference count: a reader takes the shard
// its thread was given, holds that shard's short mutex only to copy the
// pointer, and the copy's reference count belongs to that shard alone (each
// shard holds the value under a control block of its own, which keeps the
// published pointer alive). A writer builds the new value first, then swaps
// it into one shard after the other, each under that shard's lock: a reader
// waits at most for one swap, never for the whole store, and a store never
// waits behind a stream of readers for longer than their copies. A thread
// sees the values in the order they were stored (a fiber that moves to
// another thread while a store is under way may find the older value still
// in that thread's shard). The values replaced live on for as long as a
// reader still holds one and are released outside the locks.
//
// libstdc++ 12's std::atomic<std::shared_ptr> releases its internal lock with a
// relaxed store on load(), which leaves the reader's copy unordered with the next
// store (ThreadSanitizer reports it, rightly); this type has no such gap.
//
// Thread safety: every member may be called from any thread at once.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace vorsel::core {

namespace detail {
inline constexpr size_t kSnapshotShards = 16;
// The shard of the calling thread, given round robin on a thread's first read.
inline size_t SnapshotShard() {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kSnapshotShards;
  return mine;
}
}  // namespace detail

template <typename T>
class Snapshot {
 public:
  Snapshot() = default;
  explicit Snapshot(std::shared_ptr<const T> initial) { Store(std::move(initial)); }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // The current value (null until the first Store).
  std::shared_ptr<const T> Load() const {
    Shard& s = shards_[detail::SnapshotShard()];
    std::lock_guard lock(s.mu);
    return s.value;
  }

  // Publishes next; the values it replaces are released outside the locks.
  void Store(std::shared_ptr<const T> next) {
    std::array<std::shared_ptr<const T>, detail::kSnapshotShards> fresh;
    if (next) {
      // Each shard's own control block holds a reference to next.
      for (auto& f : fresh) f = std::shared_ptr<const T>(next.get(), [keep = next](const T*) mutable { keep.reset(); });
    }
    // One store at a time, so every shard ends with the last value stored.
    std::lock_guard order(storeMu_);
    for (size_t i = 0; i < detail::kSnapshotShards; ++i) {
      std::lock_guard lock(shards_[i].mu);
      shards_[i].value.swap(fresh[i]);
    }
  }

 private:
  struct alignas(64) Shard {
    std::mutex mu;
    std::shared_ptr<const T> value;  // guarded by mu
  };
  mutable std::array<Shard, detail::kSnapshotShards> shards_;
  std::mutex storeMu_;  // serialises stores
};

}  // namespace vorsel::core
