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
#include "http/fiber.h"
#include "http/sockaddr.h"
#include "http/stream.h"

namespace vorsel::http {

namespace {

thread_local EventLoop* tlsCurrent = nullptr;
// The turn word of the call this thread is in (0 outside calls).
thread_local uint64_t tlsCallToken = 0;

// A fiber may go on on another thread after a switch, so these are never
// inlined nor analysed: no thread-local address computed before a switch is
// used after it.
VORSEL_FIBER_TLS EventLoop*& CurrentSlot() { return tlsCurrent; }
VORSEL_FIBER_TLS uint64_t& TokenSlot() { return tlsCallToken; }

// Switches to another context with this thread's loop state saved into the
// context that leaves and restored when it comes back (on whichever thread).
void SwitchContext(detail::Fiber* to) {
  detail::Fiber* from = detail::Fiber::Current();
  from->loop = CurrentSlot();
  from->callToken = TokenSlot();
  detail::Fiber::SwitchTo(to);
  CurrentSlot() = from->loop;
  TokenSlot() = from->callToken;
}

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

EventLoop* EventLoop::Current() { return CurrentSlot(); }

core::Status EventLoop::Add(int fd, Pollable* p, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = p;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return core::Err("epoll: add: " + core::ErrnoText(errno));
  p->registeredOn_ = this;
  p->registeredEvents_ = events;
  return core::Ok();
}

core::Status EventLoop::Modify(int fd, Pollable* p, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = p;
  if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) != 0) return core::Err("epoll: modify: " + core::ErrnoText(errno));
  p->registeredEvents_ = events;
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

void EventLoop::ClearTimer(Pollable* p) {
  if (p->entered_) timers_.erase(p->timerPos_);
  p->entered_ = false;
  p->deadline_.reset();
}

void EventLoop::Retire(std::unique_ptr<Pollable> p) {
  ClearTimer(p.get());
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
    postedAny_.store(true, std::memory_order_relaxed);
    // A runner that is not asleep in epoll_wait finds the work before it
    // sleeps (it looks under this lock after saying it will sleep).
    if (!wakePending_ && sleeping_) wake = wakePending_ = true;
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
  uint64_t& slot = TokenSlot();
  const CallTurn turn{token, slot};
  slot = token;
  return turn;
}

bool EventLoop::EndCall(CallTurn turn) {
  TokenSlot() = turn.outer;
  // The word is still this call's token unless the loop was taken from it
  // (by the monitor or HandOff); once taken, a new runner's calls store
  // tokens of their own, so comparing with the word's odd bit alone would
  // let this thread believe it still runs a loop that another one runs.
  uint64_t t = turn.token;
  if (turn_.compare_exchange_strong(t, turn.token & ~uint64_t{1}, std::memory_order_acq_rel)) return true;
  CurrentSlot() = nullptr;
  return false;
}

void EventLoop::HandOff() {
  // Only the thread in a call of this loop hands it on, and only its own turn.
  uint64_t t = TokenSlot();
  if (CurrentSlot() != this || (t & 1) == 0) return;
  if (!turn_.compare_exchange_strong(t, t + 1, std::memory_order_acq_rel)) return;  // the monitor took it
  group_->handoffs_++;
  if (!group_->StartRunner(*this)) needRunner_.store(true);
}

void EventLoop::GiveAway(uint64_t heldTurn) {
  // The turn is held (even, no call) and nobody else moves it now: a new one
  // goes to a runner thread, and the caller's call ends as after a hand-off.
  turn_.store(heldTurn + 2, std::memory_order_release);
  group_->handoffs_++;
  if (!group_->StartRunner(*this)) needRunner_.store(true);
}

// A call waiting for a descriptor: the loop's timer and, for a descriptor no
// Pollable owns, its one-shot registration point here.
struct FdWaiter final : Pollable {
  EventLoop* loop = nullptr;
  detail::Fiber* fiber = nullptr;
  int fd = -1;
  uint32_t events = 0;  // what ends the wait
  Pollable* owner = nullptr;
  bool widened = false;  // the owner's registration got the waited events for the wait
  bool ready = false;
  bool OnEvents(uint32_t) override { return loop->Resume(this, true); }
  bool OnDeadline() override { return loop->Resume(this, false); }
};

FdWait EventLoop::WaitFd(int fd, uint32_t events, const std::optional<SteadyTime>& deadline, Pollable* owner) {
  EventLoop* l = CurrentSlot();
  detail::Fiber* f = detail::Fiber::Current();
  if (l == nullptr || f->IsNative()) return FdWait::kBlocking;
  if (owner != nullptr && (owner->registeredOn_ != l || owner->waiter_ != nullptr)) return FdWait::kBlocking;
  const bool resumed = f->resumer != nullptr;
  uint64_t live = resumed ? f->resumeToken : TokenSlot();
  if ((live & 1) == 0) return FdWait::kBlocking;  // not in a call: a loop callback never waits
  // Take the loop out of the call. A fiber that runs the loop itself starts a
  // new turn, which a fresh runner fiber takes up; a resumed fiber ends the
  // call of the runner that resumed it, which goes on running the loop. When
  // the monitor took the loop first, the call waits on its thread.
  const uint64_t held = resumed ? (live & ~uint64_t{1}) : live + 1;
  if (!l->turn_.compare_exchange_strong(live, held, std::memory_order_acq_rel)) return FdWait::kBlocking;
  // The loop is this fiber's and in no call until it switches away.
  FdWaiter w;
  w.loop = l;
  w.fiber = f;
  w.fd = fd;
  w.owner = owner;
  w.events = events | EPOLLHUP | EPOLLERR | ((events & EPOLLIN) != 0 ? uint32_t{EPOLLRDHUP} : 0u);
  if (owner != nullptr) {
    // The owner may not have asked for what the call waits for (a write that
    // found the socket full): its registration gets it while the wait lasts.
    const uint32_t want = events & (EPOLLIN | EPOLLOUT);
    if ((owner->registeredEvents_ & want) != want) {
      epoll_event ev{};
      ev.events = owner->registeredEvents_ | want;
      ev.data.ptr = owner;
      if (::epoll_ctl(l->epfd_, EPOLL_CTL_MOD, fd, &ev) != 0) {
        l->GiveAway(held);
        return FdWait::kBlocking;
      }
      w.widened = true;
    }
    owner->waiter_ = &w;
  } else {
    epoll_event ev{};
    ev.events = w.events | EPOLLONESHOT;
    ev.data.ptr = &w;
    if (::epoll_ctl(l->epfd_, EPOLL_CTL_MOD, fd, &ev) != 0 &&
        (detail::Errno() != ENOENT || ::epoll_ctl(l->epfd_, EPOLL_CTL_ADD, fd, &ev) != 0)) {
      l->GiveAway(held);
      return FdWait::kBlocking;
    }
  }
  detail::Fiber* next = resumed ? f->resumer : detail::Fiber::Make(&EventLoop::RunFiber, l);
  if (next == nullptr) {
    l->EndWait(&w, false);
    l->GiveAway(held);
    return FdWait::kBlocking;
  }
  if (deadline) l->SetDeadline(&w, *deadline);
  if (resumed) {
    *f->yielded = true;
  } else {
    next->SetExitTo(f->ExitTo());  // the new runner ends where this one would have
  }
  SwitchContext(next);
  // Resumed by the loop (Resume took the wait off it), perhaps on another thread.
  return w.ready ? FdWait::kReady : FdWait::kTimedOut;
}

void EventLoop::EndWait(FdWaiter* w, bool fired) {
  if (w->owner != nullptr) {
    w->owner->waiter_ = nullptr;
    if (w->widened) {
      epoll_event ev{};
      ev.events = w->owner->registeredEvents_;
      ev.data.ptr = w->owner;
      ::epoll_ctl(epfd_, EPOLL_CTL_MOD, w->fd, &ev);
    }
  } else if (!fired) {
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, w->fd, nullptr);  // a one-shot still armed
  }
  ClearTimer(w);
}

bool EventLoop::Resume(FdWaiter* w, bool ready) {
  // An owner's event for the waiter came through Dispatch; a one-shot's
  // event disarmed it.
  EndWait(w, ready && w->owner == nullptr);
  w->ready = ready;
  detail::Fiber* f = w->fiber;  // w lives on f's stack: not touched after the switch
  bool yielded = false;
  const CallTurn turn = BeginCall();
  detail::Fiber* self = detail::Fiber::Current();
  f->resumer = self;
  f->resumeToken = turn.token;
  f->yielded = &yielded;
  f->SetExitTo(self);
  SwitchContext(f);
  if (yielded) {
    // The fiber waits again and ended this call itself: the loop is still ours.
    TokenSlot() = turn.outer;
    return true;
  }
  return EndCall(turn);
}

bool EventLoop::Dispatch(Pollable* p, uint32_t events) {
  if (p->waiter_ == nullptr) return p->OnEvents(events);
  if (!p->OnEvents(events)) return false;
  FdWaiter* w = p->waiter_;
  if (w == nullptr || (events & w->events) == 0) return true;
  return Resume(w, true);
}

void EventLoop::RunFiber(void* loop) {
  TokenSlot() = 0;
  static_cast<EventLoop*>(loop)->Run();
}

void EventLoop::RunThread() {
  detail::Fiber* f = detail::Fiber::Make(&EventLoop::RunFiber, this);
  if (f == nullptr) {
    Run();  // no stack to be had: this runner's calls wait on the thread
    return;
  }
  SwitchContext(f);  // back when the runner (or one that took over from it on this thread) ends
}

bool EventLoop::RunPosted() {
  if (runningNext_ >= running_.size()) {
    running_.clear();
    runningNext_ = 0;
    // Work posted after the flag was read is found by the next batch, or
    // under the lock the runner takes before it sleeps.
    if (postedAny_.load(std::memory_order_acquire)) {
      std::lock_guard lock(postMu_);
      running_.swap(posted_);
      wakePending_ = false;
      postedAny_.store(false, std::memory_order_relaxed);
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
    if (!Dispatch(static_cast<Pollable*>(ev.data.ptr), ev.events)) return false;
  }
  eventCount_ = eventNext_ = 0;
  if (!RunPosted()) return false;
  if (!RunTimers(std::chrono::steady_clock::now())) return false;
  retired_.clear();
  return true;
}

void EventLoop::Run() {
  CurrentSlot() = this;
  for (;;) {
    bool owned = true;
    bool faulted = false;
    try {
      owned = RunBatch();
    } catch (const std::exception& e) {
      // A fault in one callback (out of memory, say) must not end the loop
      // of every other connection: log it and go on with the next event.
      core::Log(std::string("http: fault in an event loop: ") + e.what());
      owned = CurrentSlot() == this;
      faulted = true;
    }
    if (!owned) return;  // handed off: the new runner carries on
    if (stop_.load()) break;
    // The rest of the batch (edge-triggered events, posted work, timers) is
    // handled before the next wait, which would overwrite the events left.
    // Each piece of work is taken before it runs, so this always advances.
    if (faulted) continue;
    int timeout = NextTimeoutMs(std::chrono::steady_clock::now());
    if (timeout != 0) {
      std::lock_guard lock(postMu_);
      if (posted_.empty()) {
        sleeping_ = true;
      } else {
        timeout = 0;
      }
    }
    int n = ::epoll_wait(epfd_, events_, kMaxEvents, timeout);
    if (timeout != 0) {
      std::lock_guard lock(postMu_);
      sleeping_ = false;
    }
    eventCount_ = n < 0 ? 0 : n;
    eventNext_ = 0;
  }
  CurrentSlot() = nullptr;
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
  monitor_.request_stop();  // seen within a tick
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
  return pool_.Submit([lp] { lp->RunThread(); }).has_value();
}

void Loops::Monitor(std::stop_token st) {
  // The monitor sleeps until the first moment a call it saw under way would
  // pass the hand-off time (a whole hand-off time when it saw none), so a
  // busy group wakes it about once a hand-off time rather than twice. A sleep
  // lasts 0.5..10 ms: a stop is seen within one, and a loop waiting for a
  // runner is tried again after the shortest.
  constexpr int64_t kShortest = 500'000;
  constexpr int64_t kLongest = 10'000'000;
  const int64_t after = handoffAfter_.Nanoseconds();
  int64_t sleep = std::clamp(after, kShortest, kLongest);
  while (!st.stop_requested()) {
    // One plain sleep a turn: the monitor costs a single system call then.
    std::this_thread::sleep_for(std::chrono::nanoseconds(sleep));
    if (st.stop_requested()) break;
    const int64_t now = NowNs();
    int64_t next = now + after;
    for (auto& l : loops_) {
      if (l->needRunner_.load()) {
        if (StartRunner(*l)) {
          l->needRunner_.store(false);
        } else {
          next = now;
        }
        continue;
      }
      uint64_t t = l->turn_.load(std::memory_order_acquire);
      if ((t & 1) == 0) continue;
      const int64_t due = l->callStart_.load(std::memory_order_relaxed) + after;
      if (now < due) {
        next = std::min(next, due);
        continue;
      }
      if (l->turn_.compare_exchange_strong(t, t + 1, std::memory_order_acq_rel)) {
        handoffs_++;
        if (!StartRunner(*l)) {
          l->needRunner_.store(true);
          next = now;
        }
      }
    }
    sleep = std::clamp(next - now, kShortest, kLongest);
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
