#include "http/fiber.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define VORSEL_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORSEL_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VORSEL_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORSEL_FIBER_TSAN 1
#endif
#endif

#ifdef VORSEL_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef VORSEL_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

// The context switch is Boost.Context's (its fcontext layer, in assembly for
// every architecture it supports): it saves the callee-saved registers and the
// floating-point control state on the running stack and resumes the other
// context, handing over one pointer.
#include <boost/context/detail/fcontext.hpp>

namespace bctx = boost::context::detail;

namespace vorsel::http::detail {

struct FiberAccess {
  static Fiber* NewNative() { return new Fiber(); }
  static void Delete(Fiber* f) { delete f; }
  static void Push(Fiber* f);  // onto the shared free list; freeMu held
  // Where a new fiber's context starts: t is the switch that came here.
  [[noreturn]] static void Start(bctx::transfer_t t);
  // Notes where the context that switched to the running one stopped.
  static void Left(bctx::transfer_t t) { static_cast<Fiber*>(t.data)->ctx_ = t.fctx; }
};

namespace {

#ifdef VORSEL_FIBER_ASAN
constexpr size_t kStackSize = 8 << 20;  // instrumented frames are several times larger
#else
constexpr size_t kStackSize = 2 << 20;
#endif
constexpr size_t kMaxFree = 64;

std::mutex freeMu;
Fiber* freeList = nullptr;  // guarded by freeMu
size_t freeCount = 0;       // guarded by freeMu

// A few free fibers per thread, so that the usual wait (one fiber made, one
// ended, on the same thread) takes no lock. Kept while the thread lives and
// handed to the shared list when it ends.
constexpr size_t kThreadFree = 4;
struct ThreadFree {
  Fiber* f[kThreadFree] = {};
  size_t n = 0;
  ~ThreadFree();
};
thread_local ThreadFree tlsFree;

}  // namespace

void FiberAccess::Push(Fiber* f) {
  f->nextFree_ = freeList;
  freeList = f;
  freeCount++;
}

namespace {
std::atomic<size_t> live{0};

// The thread's own stack as a context. Made on first use and kept until the
// thread ends; no fiber exits to it after that, since only the thread's own
// loop runner exits there and the thread waits for it.
struct NativeHolder {
  Fiber* f = nullptr;
  ~NativeHolder() { FiberAccess::Delete(f); }
};
thread_local NativeHolder tlsNative;
thread_local Fiber* tlsFiber = nullptr;    // the running context, null until the first switch
thread_local Fiber* tlsRecycle = nullptr;  // a fiber that ended; the context it ended into frees it

// Every thread-local access after a switch goes through these, so that no
// address computed on one thread is used on another once a fiber moved
// (see VORSEL_FIBER_TLS).
VORSEL_FIBER_TLS Fiber*& RunningSlot() { return tlsFiber; }
VORSEL_FIBER_TLS ThreadFree& FreeOfThisThread() { return tlsFree; }
VORSEL_FIBER_TLS Fiber*& RecycleSlot() { return tlsRecycle; }
VORSEL_FIBER_TLS Fiber* NativeOfThisThread() {
  if (tlsNative.f == nullptr) tlsNative.f = FiberAccess::NewNative();
  return tlsNative.f;
}

// The thread's exception state (the exceptions being handled and the count
// of those in flight): each context keeps its own across switches, so a fiber
// that waits inside a catch block, or while unwinding, and goes on on another
// thread finds its own state there. (libstdc++'s layout.)
struct EhGlobals {
  void* caughtExceptions;
  unsigned int uncaughtExceptions;
#ifdef __ARM_EABI_UNWINDER__
  void* propagatingExceptions;
#endif
};
VORSEL_FIBER_TLS EhGlobals* ThreadEh() { return reinterpret_cast<EhGlobals*>(abi::__cxa_get_globals()); }

}  // namespace

#ifdef VORSEL_FIBER_ASAN
namespace {
// The bounds of the thread's own stack, for the sanitizer's switch calls.
void NativeBounds(const void** low, size_t* size) {
  pthread_attr_t attr;
  *low = nullptr;
  *size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  size_t sz = 0;
  if (pthread_attr_getstack(&attr, &addr, &sz) == 0) {
    *low = addr;
    *size = sz;
  }
  pthread_attr_destroy(&attr);
}
}  // namespace
#endif

Fiber::~Fiber() {
#ifdef VORSEL_FIBER_TSAN
  if (stack_ != nullptr && tsanFiber_ != nullptr) __tsan_destroy_fiber(tsanFiber_);
#endif
  if (stack_ != nullptr) ::munmap(stack_, mapped_);
}

Fiber* Fiber::Current() {
  Fiber* f = RunningSlot();
  return f != nullptr ? f : NativeOfThisThread();
}

size_t Fiber::Live() { return live.load(); }

Fiber* Fiber::Make(Fn fn, void* arg) {
  Fiber* f = nullptr;
  if (ThreadFree& mine = FreeOfThisThread(); mine.n > 0) {
    f = mine.f[--mine.n];
  } else {
    std::lock_guard lock(freeMu);
    if (freeList != nullptr) {
      f = freeList;
      freeList = f->nextFree_;
      freeCount--;
    }
  }
  if (f == nullptr) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t mapped = kStackSize + page;
    void* m =
        ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    if (::mprotect(m, page, PROT_NONE) != 0) {
      ::munmap(m, mapped);
      return nullptr;
    }
    f = new (std::nothrow) Fiber();
    if (f == nullptr) {
      ::munmap(m, mapped);
      return nullptr;
    }
    f->stack_ = static_cast<char*>(m);
    f->mapped_ = mapped;
    f->stackLow_ = f->stack_ + page;
    f->stackSize_ = kStackSize;
#ifdef VORSEL_FIBER_TSAN
    f->tsanFiber_ = __tsan_create_fiber(0);
#endif
  }
  live++;
  f->fn_ = fn;
  f->arg_ = arg;
  f->exiting_ = false;
  f->nextFree_ = nullptr;
  f->exitTo_ = Current();
  std::memset(f->eh_, 0, sizeof f->eh_);
  f->loop = nullptr;
  f->callToken = 0;
  f->resumer = nullptr;
  f->resumeToken = 0;
  f->yielded = nullptr;
  // The first switch into the fiber enters Start on the top of its stack.
  f->ctx_ = bctx::make_fcontext(f->stackLow_ + f->stackSize_, f->stackSize_, &FiberAccess::Start);
  return f;
}

ThreadFree::~ThreadFree() {
  for (size_t i = 0; i < n; i++) {
    Fiber* fb = f[i];
    std::lock_guard lock(freeMu);
    if (freeCount < kMaxFree) {
      FiberAccess::Push(fb);
    } else {
      FiberAccess::Delete(fb);
    }
  }
  n = 0;
}

void Fiber::RecycleEnded() {
  Fiber*& r = RecycleSlot();
  if (r == nullptr) return;
  Fiber* done = r;
  r = nullptr;
  Recycle(done);
}

void Fiber::Recycle(Fiber* f) {
  live--;
#ifdef VORSEL_FIBER_ASAN
  __asan_unpoison_memory_region(f->stackLow_, f->stackSize_);
#endif
  if (ThreadFree& mine = FreeOfThisThread(); mine.n < kThreadFree) {
    mine.f[mine.n++] = f;
    return;
  }
  {
    std::lock_guard lock(freeMu);
    if (freeCount < kMaxFree) {
      f->nextFree_ = freeList;
      freeList = f;
      freeCount++;
      return;
    }
  }
  delete f;
}

void Fiber::SwitchTo(Fiber* to) {
  Fiber* from = Current();
  RunningSlot() = to;
  EhGlobals* eh = ThreadEh();
  static_assert(sizeof from->eh_ >= sizeof(EhGlobals));
  std::memcpy(from->eh_, eh, sizeof(EhGlobals));
  std::memcpy(eh, to->eh_, sizeof(EhGlobals));
#ifdef VORSEL_FIBER_ASAN
  const void* low = to->stackLow_;
  size_t size = to->stackSize_;
  if (to->IsNative()) NativeBounds(&low, &size);
  __sanitizer_start_switch_fiber(from->exiting_ ? nullptr : &from->asanFakeStack_, low, size);
#endif
#ifdef VORSEL_FIBER_TSAN
  if (to->tsanFiber_ == nullptr && to->IsNative()) to->tsanFiber_ = __tsan_get_current_fiber();
  if (from->tsanFiber_ == nullptr && from->IsNative()) from->tsanFiber_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(to->tsanFiber_, 0);
#endif
  const bctx::transfer_t back = bctx::jump_fcontext(to->ctx_, from);
  // Back in `from`, perhaps on another thread.
#ifdef VORSEL_FIBER_ASAN
  __sanitizer_finish_switch_fiber(from->asanFakeStack_, nullptr, nullptr);
#endif
  FiberAccess::Left(back);
  RecycleEnded();
}

void FiberAccess::Start(bctx::transfer_t t) {
#ifdef VORSEL_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
  Left(t);
  Fiber::Entry(RunningSlot());
}

void Fiber::Entry(Fiber* self) {
  RecycleEnded();
  try {
    self->fn_(self->arg_);
  } catch (...) {
    // A fiber's function must contain its faults: there is nothing to
    // unwind into below it.
    std::fputs("fiber: a fault escaped a fiber's function\n", stderr);
    std::abort();
  }
  self->exiting_ = true;
  RecycleSlot() = self;
  SwitchTo(self->exitTo_);
  std::abort();  // never resumed
}

}  // namespace vorsel::http::detail
