#include "http/loop.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "core/log.h"
#include "http/sockaddr.h"

namespace vorsel::http {

namespace {

thread_local EventLoop* tlsCurrent = nullptr;
// The turn word of the call this thread is in (0 outside calls).
thread_local uint64_t tlsCallToken = 0;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---------------------------------------------------------------------------
// EventLoop

EventLoop::EventLoop(Loops* group, size_t index) : group_(group), index_(index) {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = nullptr;  // the wake descriptor
  if (epfd_ >= 0 && wakeFd_ >= 0) ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev);
}

EventLoop::~EventLoop() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epfd_ >= 0) ::close(epfd_);
}

EventLoop* EventLoop::Current() { return tlsCurrent; }

core::Status EventLoop::Add(int fd, Pollable* p, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = p;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return core::Err("epoll: add: " + core::ErrnoText(errno));
  return core::Ok();
}

core::Status EventLoop::Modify(int fd, Pollable* p, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = p;
  if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) != 0) return core::Err("epoll: modify: " + core::ErrnoText(errno));
  return core::Ok();
}

void EventLoop::Remove(int fd) { ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::SetDeadline(Pollable* p, std::optional<SteadyTime> when) {
  p->deadline_ = when;
  if (!when) return;  // an entered timer finds no deadline when it fires
  if (p->entered_) {
    if (p->timerPos_->first <= *when) return;  // fires first and enters again for the later time
    timers_.erase(p->timerPos_);
  }
  p->timerPos_ = timers_.emplace(*when, p);
  p->entered_ = true;
}

void EventLoop::Retire(std::unique_ptr<Pollable> p) {
  if (p->entered_) timers_.erase(p->timerPos_);
  p->entered_ = false;
  p->deadline_.reset();
  retired_.push_back(std::move(p));
}

void EventLoop::Post(std::function<void()> fn) {
  PostResume([fn = std::move(fn)] {
    fn();
    return true;
  });
}

void EventLoop::PostResume(std::function<bool()> fn) {
  bool wake = false;
  {
    std::lock_guard lock(postMu_);
    posted_.push_back(std::move(fn));
    if (!wakePending_) wake = wakePending_ = true;
  }
  if (wake) WakeFd();
}

void EventLoop::Defer(std::function<bool()> fn) { deferred_.push_back(std::move(fn)); }

void EventLoop::WakeFd() {
  uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

void EventLoop::Stop() {
  stop_.store(true);
  WakeFd();
}

EventLoop::CallTurn EventLoop::BeginCall() {
  uint64_t t = turn_.load(std::memory_order_relaxed);
  callStart_.store(NowNs(), std::memory_order_relaxed);
  const uint64_t token = (((t >> 1) + 1) << 1) | 1;
  turn_.store(token, std::memory_order_release);
  const CallTurn turn{token, tlsCallToken};
  tlsCallToken = token;
  return turn;
}

bool EventLoop::EndCall(CallTurn turn) {
  tlsCallToken = turn.outer;
  // The word is still this call's token unless the loop was taken from it
  // (by the monitor or HandOff); once taken, a new runner's calls store
  // tokens of their own, so comparing with the word's odd bit alone would
  // let this thread believe it still runs a loop that another one runs.
  uint64_t t = turn.token;
  if (turn_.compare_exchange_strong(t, turn.token & ~uint64_t{1}, std::memory_order_acq_rel)) return true;
  tlsCurrent = nullptr;
  return false;
}

void EventLoop::HandOff() {
  // Only the thread in a call of this loop hands it on, and only its own turn.
  uint64_t t = tlsCallToken;
  if (tlsCurrent != this || (t & 1) == 0) return;
  if (!turn_.compare_exchange_strong(t, t + 1, std::memory_order_acq_rel)) return;  // the monitor took it
  group_->handoffs_++;
  if (!group_->StartRunner(*this)) needRunner_.store(true);
}

bool EventLoop::RunPosted() {
  if (runningNext_ >= running_.size()) {
    running_.clear();
    runningNext_ = 0;
    {
      std::lock_guard lock(postMu_);
      running_.swap(posted_);
      wakePending_ = false;
    }
    if (!deferred_.empty()) {
      if (running_.empty()) {
        running_.swap(deferred_);
      } else {
        for (auto& fn : deferred_) running_.push_back(std::move(fn));
        deferred_.clear();
      }
    }
  }
  while (runningNext_ < running_.size()) {
    auto fn = std::move(running_[runningNext_++]);
    if (!fn()) return false;
  }
  return true;
}

bool EventLoop::RunTimers(SteadyTime now) {
  while (!timers_.empty() && timers_.begin()->first <= now) {
    auto it = timers_.begin();
    Pollable* p = it->second;
    timers_.erase(it);
    p->entered_ = false;
    if (!p->deadline_) continue;
    if (*p->deadline_ > now) {
      p->timerPos_ = timers_.emplace(*p->deadline_, p);
      p->entered_ = true;
      continue;
    }
    p->deadline_.reset();
    if (!p->OnDeadline()) return false;
  }
  return true;
}

int EventLoop::NextTimeoutMs(SteadyTime now) const {
  if (runningNext_ < running_.size() || !deferred_.empty()) return 0;
  if (timers_.empty()) return -1;
  auto left = timers_.begin()->first - now;
  if (left <= SteadyTime::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

bool EventLoop::RunBatch() {
  while (eventNext_ < eventCount_) {
    epoll_event ev = events_[eventNext_++];
    if (ev.data.ptr == nullptr) {
      uint64_t v;
      (void)!::read(wakeFd_, &v, sizeof v);
      continue;
    }
    if (!static_cast<Pollable*>(ev.data.ptr)->OnEvents(ev.events)) return false;
  }
  eventCount_ = eventNext_ = 0;
  if (!RunPosted()) return false;
  if (!RunTimers(std::chrono::steady_clock::now())) return false;
  retired_.clear();
  return true;
}

void EventLoop::Run() {
  tlsCurrent = this;
  for (;;) {
    bool owned = true;
    try {
      owned = RunBatch();
    } catch (const std::exception& e) {
      // A fault in one callback (out of memory, say) must not end the loop
      // of every other connection: log it and go on with the next event.
      core::Log(std::string("http: fault in an event loop: ") + e.what());
      owned = tlsCurrent == this;
    }
    if (!owned) return;  // handed off: the new runner carries on
    if (stop_.load()) break;
    int timeout = NextTimeoutMs(std::chrono::steady_clock::now());
    int n = ::epoll_wait(epfd_, events_, kMaxEvents, timeout);
    eventCount_ = n < 0 ? 0 : n;
    eventNext_ = 0;
  }
  tlsCurrent = nullptr;
  std::lock_guard lock(exitMu_);
  exited_ = true;
  exitCv_.notify_all();
}

// ---------------------------------------------------------------------------
// Loops

namespace {
std::mutex defaultMu;
size_t defaultCount = 0;  // guarded by defaultMu
}  // namespace

Loops::Loops(Options options)
    : handoffAfter_(options.handoffAfter), pool_(options.pool != nullptr ? *options.pool : core::CallPool::Shared()) {
  size_t n = options.count;
  if (n == 0) n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 64);
  for (size_t i = 0; i < n; i++) loops_.push_back(std::unique_ptr<EventLoop>(new EventLoop(this, i)));
  for (auto& l : loops_) {
    if (!StartRunner(*l)) l->needRunner_.store(true);
  }
  monitor_ = std::jthread([this](std::stop_token st) { Monitor(st); });
}

Loops::~Loops() {
  monitor_.request_stop();
  monCv_.notify_all();
  if (monitor_.joinable()) monitor_.join();
  for (auto& l : loops_) l->Stop();
  for (auto& l : loops_) {
    if (l->needRunner_.load()) continue;
    std::unique_lock lock(l->exitMu_);
    l->exitCv_.wait(lock, [&] { return l->exited_; });
  }
}

bool Loops::StartRunner(EventLoop& l) {
  EventLoop* lp = &l;
  return pool_.Submit([lp] { lp->Run(); }).has_value();
}

void Loops::Monitor(std::stop_token st) {
  auto tick = std::max<std::chrono::nanoseconds>(handoffAfter_.ToChrono() / 2, std::chrono::microseconds(500));
  const int64_t after = handoffAfter_.Nanoseconds();
  std::unique_lock lock(monMu_);
  while (!st.stop_requested()) {
    monCv_.wait_for(lock, st, tick, [] { return false; });
    if (st.stop_requested()) break;
    int64_t now = NowNs();
    for (auto& l : loops_) {
      if (l->needRunner_.load()) {
        if (StartRunner(*l)) l->needRunner_.store(false);
        continue;
      }
      uint64_t t = l->turn_.load(std::memory_order_acquire);
      if ((t & 1) == 0) continue;
      if (now - l->callStart_.load(std::memory_order_relaxed) < after) continue;
      if (l->turn_.compare_exchange_strong(t, t + 1, std::memory_order_acq_rel)) {
        handoffs_++;
        if (!StartRunner(*l)) l->needRunner_.store(true);
      }
    }
  }
}

std::shared_ptr<Loops> Loops::Default() {
  std::lock_guard lock(defaultMu);
  // Made once and never destroyed: servers in static objects may outlive main.
  static auto* loops = new std::shared_ptr<Loops>(std::make_shared<Loops>(Options{.count = defaultCount}));
  return *loops;
}

void Loops::SetDefaultCount(size_t n) {
  std::lock_guard lock(defaultMu);
  defaultCount = std::min<size_t>(n, 64);
}

// ---------------------------------------------------------------------------
// Acceptor

struct Acceptor::PerLoop final : Pollable {
  Acceptor* a = nullptr;
  EventLoop* loop = nullptr;
  bool registered = false;
  std::chrono::milliseconds backoff{0};

  bool Register() {
    if (registered) return true;
    registered = loop->Add(a->fd_, this, EPOLLIN | EPOLLEXCLUSIVE).has_value();
    return registered;
  }
  void Unregister() {
    if (registered) loop->Remove(a->fd_);
    registered = false;
  }
  bool OnEvents(uint32_t) override { return Accept(); }
  bool OnDeadline() override {
    // The back-off is over: listen again and take what waits.
    if (a->fatal_.load() || !Register()) return true;
    return Accept();
  }

  bool Accept() {
    for (int i = 0; i < 64 && registered; i++) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(a->fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) return true;
        if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM) continue;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          // Out of resources for now: stop polling the listener for a while
          // rather than spin on a connection that cannot be taken.
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(backoff * 2, std::chrono::milliseconds(1000));
          Unregister();
          loop->SetDeadline(this, std::chrono::steady_clock::now() + backoff);
          if (a->errorLog_) {
            a->errorLog_("http: Accept error: " + core::ErrnoText(e) + "; retrying in " +
                         core::Duration(backoff).String());
          }
          return true;
        }
        Unregister();
        if (!a->fatal_.exchange(true) && a->onFatal_) {
          a->onFatal_(core::Error("accept tcp " + a->addr_ + ": " + core::ErrnoText(e)));
        }
        return true;
      }
      backoff = std::chrono::milliseconds(0);
      Accepted acc{fd, FormatSockaddr(reinterpret_cast<const sockaddr*>(&ss), len)};
      if (!a->onAccept_(*loop, std::move(acc))) return false;
    }
    return true;  // more may wait: the listener is level-triggered and reports again
  }
};

Acceptor::Acceptor(std::shared_ptr<Loops> loops, int listenFd, std::string addr, AcceptFn onAccept,
                   std::function<void(core::Error)> onFatal, std::function<void(std::string_view)> errorLog)
    : loops_(std::move(loops)),
      fd_(listenFd),
      addr_(std::move(addr)),
      onAccept_(std::move(onAccept)),
      onFatal_(std::move(onFatal)),
      errorLog_(std::move(errorLog)) {
  live_ = loops_->Count();
  for (size_t i = 0; i < loops_->Count(); i++) {
    auto* p = new PerLoop();
    p->a = this;
    p->loop = &loops_->At(i);
    per_.push_back(p);
    p->loop->Post([p] { p->Register(); });
  }
}

Acceptor::~Acceptor() { Stop(); }

void Acceptor::Stop() {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  lock.unlock();
  for (PerLoop* p : per_) {
    p->loop->Post([this, p] {
      p->Unregister();
      p->loop->Retire(std::unique_ptr<Pollable>(p));
      std::lock_guard l(mu_);
      live_--;
      cv_.notify_all();
    });
  }
  lock.lock();
  cv_.wait(lock, [&] { return live_ == 0; });
  per_.clear();
}

}  // namespace vorsel::http
