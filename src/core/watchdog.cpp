#include "core/watchdog.h"

#include <atomic>
#include <string>

#include "core/fault.h"
#include "core/log.h"

namespace vorsel::core {

namespace {

// The shard of the calling thread: threads take shards in turn, so a few
// busy threads each have one of their own.
size_t ThreadShard(size_t shards) {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % shards;
}

}  // namespace

Watchdog::Watchdog(const Clock& clock, Duration limit) : clock_(clock), limit_(limit), thread_([this] { Run(); }) {}

Watchdog::~Watchdog() {
  stop_.Close();
  thread_.join();
}

void Watchdog::Arm(Guard& g, Duration limit) {
  if (limit < limit_) limit = limit_;
  const size_t i = ThreadShard(kShards);
  Shard& s = shards_[i];
  std::lock_guard lock(s.mu);
  // Read under the lock: the watchdog reads its T before it scans this
  // shard, so a guard it does not see has a deadline after T + limit.
  g.deadline_ = DeadlineAfter(clock_.MonotonicNow(), limit);
  g.shard_ = i;
  g.state_ = Guard::State::kArmed;
  g.released_ = false;
  // After the last guard due no later than g: the tail, unless guards of a
  // longer limit are pending.
  Guard* before = s.tail;
  while (before != nullptr && before->deadline_ > g.deadline_) before = before->prev_;
  g.prev_ = before;
  g.next_ = before != nullptr ? before->next_ : s.head;
  if (g.next_ != nullptr) {
    g.next_->prev_ = &g;
  } else {
    s.tail = &g;
  }
  if (before != nullptr) {
    before->next_ = &g;
  } else {
    s.head = &g;
  }
}

bool Watchdog::Settle(Guard& g) {
  {
    Shard& s = shards_[g.shard_];
    std::lock_guard lock(s.mu);
    if (g.state_ == Guard::State::kArmed) {
      Unlink(s, g);
      g.state_ = Guard::State::kSettled;
      return true;
    }
  }
  // Expired: the watchdog still holds the guard until its OnExpired is over.
  std::unique_lock lock(doneMu_);
  doneCv_.wait(lock, [&] { return g.released_; });
  return false;
}

void Watchdog::Unlink(Shard& s, Guard& g) {
  if (g.prev_ != nullptr) {
    g.prev_->next_ = g.next_;
  } else {
    s.head = g.next_;
  }
  if (g.next_ != nullptr) {
    g.next_->prev_ = g.prev_;
  } else {
    s.tail = g.prev_;
  }
  g.prev_ = g.next_ = nullptr;
}

void Watchdog::Run() {
  while (!stop_.IsClosed()) {
    const MonoTime now = clock_.MonotonicNow();
    MonoTime wake = DeadlineAfter(now, limit_);
    Guard* expired = nullptr;  // chained through next_, which no one else touches once expired
    for (Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      while (s.head != nullptr && s.head->deadline_ <= now) {
        Guard* g = s.head;
        Unlink(s, *g);
        g->state_ = Guard::State::kExpired;
        g->next_ = expired;
        expired = g;
      }
      if (s.head != nullptr && s.head->deadline_ < wake) wake = s.head->deadline_;
    }
    while (expired != nullptr) {
      Guard* g = expired;
      expired = g->next_;  // read first: once released, the owner may free the guard
      try {
        g->OnExpired();
      } catch (...) {
        try {
          Log("watchdog: fault in an expiry action: " + CurrentFaultText());
        } catch (...) {
          // Out of memory while logging: nothing more to say.
        }
      }
      // Notified under the lock: the owner may free the guard as soon as it
      // sees the flag.
      std::lock_guard lock(doneMu_);
      g->released_ = true;
      doneCv_.notify_all();
    }
    clock_.SleepUntil(wake, &stop_);
  }
}

}  // namespace vorsel::core
