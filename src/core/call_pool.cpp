#include "core/call_pool.h"

#include <chrono>
#include <exception>
#include <string>
#include <system_error>

#include "core/log.h"

namespace vorsel::core {

namespace {

// Watches the flag for up to limit; the lock is taken again afterwards, so
// this only saves the sleep and the wake-up when a call comes soon.
void SpinUntilHanded(const std::atomic<bool>& handed, Duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit.ToChrono();
  for (;;) {
    for (int i = 0; i < 64; i++) {
      if (handed.load(std::memory_order_acquire)) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= end) return;
  }
}

}  // namespace

CallPool::CallPool() : CallPool(Options{}) {}

CallPool::CallPool(Options options)
    : floor_(options.floor), idleTime_(options.idleTime), maxThreads_(options.maxThreads), spin_(options.spin) {}

CallPool::~CallPool() { Shutdown(); }

CallPool& CallPool::Shared() {
  static CallPool* pool = new CallPool(Options{
      .floor = 0, .idleTime = 30 * kSecond, .maxThreads = 0, .spin = 50 * kMicrosecond});  // outlives every static user
  return *pool;
}

Status CallPool::Submit(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (stopping_) return Err("call pool: shut down");
  if (!idle_.empty()) {
    Worker* w = idle_.front();
    idle_.pop_front();
    w->idle = false;
    w->call = std::move(fn);
    w->handed.store(true, std::memory_order_release);
    // Notified under the lock: a worker that took the call while spinning
    // may otherwise run it, retire and be gone before the notify.
    w->cv.notify_one();
    return Ok();
  }
  if (maxThreads_ != 0 && workers_.size() >= maxThreads_) return Err("call pool: thread limit reached");
  workers_.emplace_back();
  Worker* w = &workers_.back();
  w->call = std::move(fn);
  try {
    // The new thread waits for the lock, so it sees its call and its handle.
    w->thread = std::jthread([this, w] { Run(w); });
  } catch (const std::system_error& e) {
    workers_.pop_back();
    return Err(std::string("call pool: cannot start a thread: ") + e.what());
  } catch (const std::bad_alloc&) {
    workers_.pop_back();
    return Err("call pool: cannot start a thread: out of memory");
  }
  started_++;
  changed_.notify_all();
  return Ok();
}

void CallPool::Run(Worker* w) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::function<void()> call = std::move(w->call);
    w->call = nullptr;
    w->handed.store(false, std::memory_order_relaxed);
    lock.unlock();
    try {
      call();
    } catch (const std::exception& e) {
      Log(std::string("call pool: fault in a call: ") + e.what());
    } catch (...) {
      Log("call pool: fault in a call: unknown exception");
    }
    call = nullptr;  // the captures go before the thread is idle again
    lock.lock();
    if (stopping_) break;

    w->idle = true;
    idle_.push_front(w);
    w->idlePos = idle_.begin();
    if (spin_.Nanoseconds() > 0 && !stopping_) {
      lock.unlock();
      SpinUntilHanded(w->handed, spin_);
      lock.lock();
    }
    auto idleSince = std::chrono::steady_clock::now();
    bool retire = false;
    while (!w->call && !stopping_) {
      if (workers_.size() <= floor_) {
        w->cv.wait(lock);
        idleSince = std::chrono::steady_clock::now();  // the floor rose or fell: count afresh
        continue;
      }
      auto deadline = idleSince + idleTime_.ToChrono();
      if (std::chrono::steady_clock::now() >= deadline) {
        retire = true;
        break;
      }
      w->cv.wait_until(lock, deadline);
    }
    if (retire || (stopping_ && !w->call)) {
      if (w->idle) idle_.erase(w->idlePos);
      w->idle = false;
      break;
    }
  }
  // Leave: the next thread to leave (or Shutdown) joins this one; this one
  // joins the one that left before it.
  std::jthread previous = std::move(lastRetired_);
  lastRetired_ = std::move(w->thread);
  for (auto it = workers_.begin(); it != workers_.end(); ++it) {
    if (&*it == w) {
      workers_.erase(it);
      break;
    }
  }
  changed_.notify_all();
  lock.unlock();
  if (previous.joinable()) previous.join();
}

void CallPool::SetIdleTime(Duration d) {
  std::lock_guard lock(mu_);
  idleTime_ = d;
  for (Worker* w : idle_) w->cv.notify_one();
}

void CallPool::SetFloor(size_t n) {
  std::lock_guard lock(mu_);
  floor_ = n;
  for (Worker* w : idle_) w->cv.notify_one();
}

void CallPool::Shutdown() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (Worker* w : idle_) {
    w->handed.store(true, std::memory_order_release);  // ends a spin
    w->cv.notify_one();
  }
  changed_.wait(lock, [&] { return workers_.empty(); });
  std::jthread last = std::move(lastRetired_);
  lock.unlock();
  if (last.joinable()) last.join();
}

size_t CallPool::Threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

size_t CallPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

uint64_t CallPool::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

bool CallPool::WaitThreads(size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout.ToChrono(), [&] { return workers_.size() == n; });
}

}  // namespace vorsel::core
