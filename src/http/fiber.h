// Fibers: stacks of their own on which the event loops run, so that a call
// that must wait for a descriptor can leave its loop to another fiber on the
// same thread instead of blocking the thread (see http/loop.h).
//
// A Fiber runs one function on a stack of its own (reserved with a guard page
// below it; the memory is touched only as deep as the function goes). A
// thread's own stack is a context too: Native() is the calling thread's.
// SwitchTo saves the running context and resumes another one; the switch is a
// few instructions, with no system call. Fibers may move between threads: a
// suspended fiber runs on whichever thread switches to it next, so code on a
// fiber must not keep a thread-local object's address across a switch.
//
// When a fiber's function returns, the fiber switches to its exit target (set
// with SetExitTo; the context that started it unless set) and goes back to a
// free list once that context runs; a fiber is therefore never freed while
// it runs.
//
// Thread safety: a fiber runs on one thread at a time; Make and the free list
// may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Marks a function that reads a thread-local object (or returns its address)
// for code that may go on on another thread after a switch: it is never
// inlined, and its calls are never merged or taken to be free of effects, so
// nothing computed from one thread's objects before a switch is used after it.
#if defined(__clang__)
#define VORSEL_FIBER_TLS __attribute__((noinline, optnone))
#else
#define VORSEL_FIBER_TLS __attribute__((noipa))
#endif

namespace vorsel::http {
class EventLoop;
}

namespace vorsel::http::detail {

class Fiber {
 public:
  using Fn = void (*)(void* arg);

  // A fiber that runs fn(arg) when it is first switched to; null when no
  // stack can be had (out of memory or address space).
  static Fiber* Make(Fn fn, void* arg);
  // The context running on the calling thread (its own stack outside fibers).
  static Fiber* Current();
  // Switches from the running context to `to`, which must not be running;
  // returns when a context switches back to this one.
  static void SwitchTo(Fiber* to);
  // Where the fiber goes when its function returns.
  void SetExitTo(Fiber* to) { exitTo_ = to; }
  Fiber* ExitTo() const { return exitTo_; }
  bool IsNative() const { return stack_ == nullptr; }

  // Fibers made and not yet back on the free list (for tests and reports).
  static size_t Live();

  // The loop's per-context state, saved and restored at every switch by the
  // loop (http/loop.cpp): which loop this context runs and the call it is in.
  EventLoop* loop = nullptr;
  uint64_t callToken = 0;
  // Set by the runner that resumes this fiber: the context to go back to,
  // the token of the call the fiber runs in there, and where to note that the
  // fiber left that call again (a second wait) rather than ended.
  Fiber* resumer = nullptr;
  uint64_t resumeToken = 0;
  bool* yielded = nullptr;

  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

 private:
  Fiber() = default;
  ~Fiber();
  [[noreturn]] static void Entry(Fiber* self);
  static void Recycle(Fiber* f);
  // Frees the fiber that ended into the running context, if one did.
  static void RecycleEnded();
  friend struct FiberAccess;

  void* ctx_ = nullptr;       // the saved context while not running (Boost.Context's fcontext)
  char* stack_ = nullptr;     // the mapping (guard page first); null for a thread's own stack
  size_t mapped_ = 0;         // bytes mapped
  char* stackLow_ = nullptr;  // the usable stack: [stackLow_, stackLow_ + stackSize_)
  size_t stackSize_ = 0;
  Fn fn_ = nullptr;
  void* arg_ = nullptr;
  Fiber* exitTo_ = nullptr;
  bool exiting_ = false;
  Fiber* nextFree_ = nullptr;
  // The C++ runtime's exception state of this context while it is not running.
  alignas(void*) unsigned char eh_[3 * sizeof(void*)] = {};
  // Sanitizer bookkeeping (unused in plain builds).
  void* asanFakeStack_ = nullptr;
  void* tsanFiber_ = nullptr;
};

}  // namespace vorsel::http::detail
