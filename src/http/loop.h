// Event loops: a small fixed set of epoll loops that carry every connection
// of the HTTP server, the stream servers (RPC) and whoever else registers a
// descriptor, so that no thread is made per connection or per request.
//
// A Loops group holds N loops (about one per core, bounded by the count it is
// given). Each loop is run by one thread at a time, taken from the shared
// core::CallPool. A descriptor registered on a loop delivers its events there
// for its whole life (edge-triggered), and its deadline (one per Pollable)
// fires there.
//
// Work that may wait runs inside EventLoop::Call. A call usually returns
// quickly and the thread goes on running the loop, with no thread switch.
// When a call runs longer than the hand-off time (2 ms unless set), the
// group's monitor gives the loop to a fresh pool thread, so a waiting handler
// never stalls the other connections of its loop; the thread in the call
// learns it lost the loop when the call returns (Call returns false), must
// then touch no loop state and hands its continuation back with PostResume.
// Every callback that may make a Call therefore returns whether its thread
// still runs the loop, and returns false at once when it does not.
//
// Loops run on fibers (http/fiber.h). A call that must wait for a descriptor
// (a socket read or write, a connect) waits with WaitFd: its fiber leaves the
// loop to a fresh fiber on the same thread, which goes on serving the loop's
// other descriptors, and the loop resumes the waiting fiber when the
// descriptor is ready or the deadline passes. No thread is woken or blocked
// for it. From then on the call ends as after a hand-off (Call returns false
// on the resumed fiber), so the same continuation protocol covers both. A
// call that has lost its loop (a hand-off, or a thread without a fiber)
// waits by blocking its thread instead.
//
// Thread safety: Post, PostResume and Wake may be called from any thread.
// Add, Modify, Remove, SetDeadline, Retire and Call only on the loop (by the
// thread running it, from a callback); Add also from a call that may have
// lost its loop (it touches only the descriptor's registration and the
// Pollable). Loops' methods from any thread.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/call_pool.h"
#include "core/duration.h"
#include "core/error.h"

namespace vorsel::http {

using SteadyTime = std::chrono::steady_clock::time_point;

class EventLoop;
struct FdWaiter;

// Something registered on a loop: a descriptor's events and one deadline.
class Pollable {
 public:
  virtual ~Pollable() = default;
  // The descriptor's events (EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLHUP,
  // EPOLLERR). Returns whether this thread still runs the loop.
  virtual bool OnEvents(uint32_t events) = 0;
  // The deadline set with SetDeadline was reached (it is cleared first).
  virtual bool OnDeadline() { return true; }

 private:
  friend class EventLoop;
  std::optional<SteadyTime> deadline_;                       // as wanted
  std::multimap<SteadyTime, Pollable*>::iterator timerPos_;  // valid when entered_
  bool entered_ = false;                                     // in the loop's timer map
  EventLoop* registeredOn_ = nullptr;                        // the loop Add registered it on
  uint32_t registeredEvents_ = 0;                            // as Add or Modify registered it
  FdWaiter* waiter_ = nullptr;                               // a call waiting in WaitFd on this Pollable's descriptor
};

// How WaitFd ended.
enum class FdWait : uint8_t {
  kReady,     // an event came (the descriptor is ready, hung up or failed: try the operation)
  kTimedOut,  // the deadline passed first
  kBlocking,  // the call cannot leave its loop (no fiber, not in a call, or the loop was taken): wait on the thread
};

class EventLoop {
 public:
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  // Registers fd edge-triggered for events (EPOLLIN | EPOLLOUT | EPOLLRDHUP
  // is usual). The Pollable must outlive its registration.
  core::Status Add(int fd, Pollable* p, uint32_t events);
  core::Status Modify(int fd, Pollable* p, uint32_t events);
  void Remove(int fd);
  // Sets or clears the Pollable's deadline. Clear it before the Pollable goes.
  void SetDeadline(Pollable* p, std::optional<SteadyTime> when);
  // Destroys p once the current batch of events is handled, so an event for
  // it later in the batch still finds the object (which must then ignore it).
  void Retire(std::unique_ptr<Pollable> p);

  // Runs fn, which may wait; true when this thread still runs the loop
  // afterwards (see the file comment).
  template <class F>
  bool Call(F&& fn) {
    const CallTurn turn = BeginCall();
    // A call that throws still ends, so whoever catches knows (Current())
    // whether this thread still runs the loop.
    struct End {
      EventLoop* loop;
      CallTurn turn;
      bool ended = false;
      ~End() {
        if (!ended) loop->EndCall(turn);
      }
    } end{this, turn};
    fn();
    end.ended = true;
    return EndCall(turn);
  }

  // From inside a Call that is about to wait (an exchange with another
  // server): gives the loop to another runner now rather than after the
  // hand-off time. The call goes on on this thread and ends as after a
  // monitor's hand-off (Call returns false). Does nothing outside a call.
  void HandOff();

  // Runs fn on the loop, soon. fn must not make a Call.
  void Post(std::function<void()> fn);
  // Runs fn on the loop, soon; fn returns whether its thread still runs the
  // loop (it may make a Call).
  void PostResume(std::function<bool()> fn);
  // Runs fn on the loop once the current batch of events is handled, after
  // what was deferred before it; fn returns whether its thread still runs the
  // loop (it may make a Call). Only from the thread running the loop, outside
  // a Call (an event or deadline callback, or posted or deferred work): no
  // lock and no wake-up, so a callback can queue one Call per piece of work
  // it found and a call that overruns hands the rest on with the loop.
  void Defer(std::function<bool()> fn);

  // From inside a Call that is about to wait for fd: leaves the loop to
  // another fiber of this thread until one of the events (EPOLLIN, EPOLLOUT;
  // hang-ups and errors always count) or the deadline comes, then goes on,
  // the call ending as after a hand-off. owner is the Pollable that has fd
  // registered on its loop (its events also reach it as usual), or null for
  // a descriptor not registered on any loop of this fiber (it is registered
  // one-shot for the wait). kBlocking: nothing was done; wait on the thread.
  static FdWait WaitFd(int fd, uint32_t events, const std::optional<SteadyTime>& deadline, Pollable* owner);

  // Which loop of its group this is.
  size_t Index() const { return index_; }
  // The loop the calling thread runs now, or null.
  static EventLoop* Current();

 private:
  friend class Loops;
  EventLoop(class Loops* group, size_t index);
  friend struct FdWaiter;
  // A pool thread's turn as the loop's runner: runs the loop on a fiber (on
  // the thread's own stack when no fiber can be had).
  void RunThread();
  static void RunFiber(void* loop);
  void Run();  // one runner's turn; returns when stopped or when the loop was handed off
  // Dispatches a batch event to p, or to the call waiting on p's descriptor.
  bool Dispatch(Pollable* p, uint32_t events);
  // Resumes a call waiting in WaitFd, as a call of this runner.
  bool Resume(FdWaiter* w, bool ready);
  // Takes a wait off the loop: the owner's hook and registration, or the
  // one-shot registration unless it fired, and the timer.
  void EndWait(FdWaiter* w, bool fired);
  void ClearTimer(Pollable* p);
  // After a waiting call took the loop but could not leave it: the loop goes
  // to a new runner thread and the call waits on its own.
  void GiveAway(uint64_t heldTurn);
  bool RunBatch();
  bool RunPosted();
  bool RunTimers(SteadyTime now);
  int NextTimeoutMs(SteadyTime now) const;
  // A call's turn: the word BeginCall stored (unique: the turn count only
  // grows) and the token of the call it is nested in on this thread.
  struct CallTurn {
    uint64_t token;
    uint64_t outer;
  };
  CallTurn BeginCall();
  bool EndCall(CallTurn turn);
  void Stop();
  void WakeFd();

  Loops* const group_;
  const size_t index_;
  int epfd_ = -1;
  int wakeFd_ = -1;

  // Loop state: touched only by the thread running the loop.
  static constexpr int kMaxEvents = 256;
  epoll_event events_[kMaxEvents];
  int eventCount_ = 0;
  int eventNext_ = 0;
  std::multimap<SteadyTime, Pollable*> timers_;
  std::vector<std::unique_ptr<Pollable>> retired_;
  std::vector<std::function<bool()>> running_;  // posted work taken from the queue
  size_t runningNext_ = 0;
  std::vector<std::function<bool()>> deferred_;  // Defer's work, taken with the next posted batch

  std::mutex postMu_;
  std::vector<std::function<bool()>> posted_;  // guarded by postMu_
  bool wakePending_ = false;                   // guarded by postMu_
  bool sleeping_ = false;                      // the runner is (about to be) in epoll_wait; guarded by postMu_
  // Whether posted_ may hold work: set with it, cleared when the runner takes
  // it, so that a batch with nothing posted takes no lock for it.
  std::atomic<bool> postedAny_{false};

  // Who runs the loop: (turn << 1) | inCall. The runner bumps the turn as a
  // call begins; the monitor takes the loop by bumping it again while the
  // call lasts, which the runner's compare at the end of the call notices.
  std::atomic<uint64_t> turn_{0};
  std::atomic<int64_t> callStart_{0};  // steady-clock nanoseconds of the running call
  std::atomic<bool> stop_{false};
  std::atomic<bool> needRunner_{false};  // no runner could be started yet
  // Ends of runner turns, for Loops's destructor.
  std::mutex exitMu_;
  std::condition_variable exitCv_;
  bool exited_ = false;  // guarded by exitMu_
};

// A group of loops with the monitor that hands a loop on when its runner is
// caught in a long call.
class Loops {
 public:
  struct Options {
    // Loops in the group; 0 means one per core.
    size_t count = 0;
    // How long a call may hold its loop before the loop is handed on.
    core::Duration handoffAfter = 2 * core::kMillisecond;
    // The pool whose threads run the loops and their calls (the shared pool
    // when null).
    core::CallPool* pool = nullptr;
  };
  explicit Loops(Options options);
  // Stops every loop; whatever is still registered is simply dropped, so
  // servers are closed first.
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  size_t Count() const { return loops_.size(); }
  EventLoop& At(size_t i) { return *loops_[i]; }
  // Hand-offs done so far (for tests and reports).
  uint64_t Handoffs() const { return handoffs_.load(); }

  // The process-wide group, made on first use with SetDefaultCount's count
  // (one per core, at most 64, when never set). The product sets the count
  // from max-procs before any server starts.
  static std::shared_ptr<Loops> Default();
  static void SetDefaultCount(size_t n);

 private:
  friend class EventLoop;
  void Monitor(std::stop_token st);
  bool StartRunner(EventLoop& l);

  const core::Duration handoffAfter_;
  core::CallPool& pool_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::atomic<uint64_t> handoffs_{0};
  std::jthread monitor_;
};

// ---------------------------------------------------------------------------
// Accepting on a listening socket from every loop of a group.

// An accepted connection: its descriptor (non-blocking, close-on-exec) and
// the peer address text ("ip:port", or "@" for a Unix-domain peer).
struct Accepted {
  int fd = -1;
  std::string remote;
};

// Registers a listening descriptor on every loop of a group (each loop
// accepts from it in turn, the kernel waking one at a time). onAccept runs on
// the loop that accepted, owns the descriptor, and returns whether its thread
// still runs the loop. Out of descriptors or memory, a loop stops polling the
// listener for a back-off (5 ms doubling to 1 s) and logs once per back-off;
// any other accept failure is fatal and reported to onFatal (once).
//
// Thread safety: Stop from any thread (not from a loop of the group).
class Acceptor {
 public:
  using AcceptFn = std::function<bool(EventLoop& loop, Accepted a)>;
  Acceptor(std::shared_ptr<Loops> loops, int listenFd, std::string addr, AcceptFn onAccept,
           std::function<void(core::Error)> onFatal, std::function<void(std::string_view)> errorLog);
  // Stops first when still accepting.
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Unregisters the listener from every loop and waits until no loop uses it
  // any more; the descriptor is the caller's again (open).
  void Stop();

 private:
  struct PerLoop;
  std::shared_ptr<Loops> loops_;
  const int fd_;
  const std::string addr_;
  const AcceptFn onAccept_;
  const std::function<void(core::Error)> onFatal_;
  const std::function<void(std::string_view)> errorLog_;
  std::atomic<bool> fatal_{false};
  std::vector<PerLoop*> per_;  // owned; each touched only on its loop
  std::mutex mu_;
  std::condition_variable cv_;
  size_t live_ = 0;  // loops still holding the listener; guarded by mu_
  bool stopped_ = false;
};

}  // namespace vorsel::http
