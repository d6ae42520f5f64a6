// ThreadSpare: spare objects per thread, for storage a request leaves to
// the next request on its thread (a buffer, a list, a few texts), which then
// fills it in place rather than allocating its own.
//
// Take() hands over the thread's last kept spare (an empty T when there is
// none) and Keep(v) leaves v as a spare. A thread keeps up to N of them, for
// storage that requests hold while they wait (a loop serves many at once,
// and each would otherwise find the one spare taken); once N are kept, v
// takes the place of the last one kept. Both read the thread's own slots
// afresh: a request's fiber may go on on another thread between them.
// Whether a T is worth keeping (its size, whether a record still shares it)
// is for the caller to decide before Keep. Tag tells apart the slots of one T.
//
// ThreadBlocks: storage for the objects of a class made and dropped about
// once a request (a response's parser, its body reader). The class derives
// from ThreadBlocks<itself>, and its new and delete take and give back blocks
// its thread keeps (up to kKept of them, as many as kRequestSpares; others go
// to the allocator). An object may be dropped on another thread than the one
// that made it: its block then stays with that thread.
//
// Thread safety: each thread has its own slots and blocks.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "http/fiber.h"

namespace vorsel::http {

// How many spares of a kind a thread keeps for storage that requests hold
// across their waits: about as many as a loop commonly has under way.
constexpr size_t kRequestSpares = 32;

template <class T, class Tag, size_t N = 1>
class ThreadSpare {
  static_assert(N >= 1);

 public:
  VORSEL_FIBER_TLS static T Take() {
    if constexpr (N == 1) {
      return std::move(slots_[0]);
    } else {
      if (kept_ == 0) return T();
      return std::move(slots_[--kept_]);
    }
  }
  VORSEL_FIBER_TLS static void Keep(T&& spare) {
    if constexpr (N == 1) {
      slots_[0] = std::move(spare);
    } else {
      slots_[kept_ < N ? kept_++ : N - 1] = std::move(spare);
    }
  }

 private:
  static inline thread_local T slots_[N];
  static inline thread_local size_t kept_ = 0;  // slots_[0, kept_) hold spares (N > 1)
};

template <class T>
class ThreadBlocks {
 public:
  static void* operator new(size_t n) {
    if (n == sizeof(T)) {
      if (void* p = Blocks::Take()) return p;
    }
    return ::operator new(n);
  }
  static void operator delete(void* p, size_t n) {
    if (n == sizeof(T) && Blocks::Keep(p)) return;
    ::operator delete(p);
  }

 private:
  struct Blocks {
    static constexpr size_t kKept = kRequestSpares;
    void* kept[kKept];
    size_t n = 0;
    ~Blocks() {
      gone = true;  // what this thread drops from now on goes to the allocator
      while (n > 0) ::operator delete(kept[--n]);
    }
    VORSEL_FIBER_TLS static void* Take() {
      if (gone || mine.n == 0) return nullptr;
      return mine.kept[--mine.n];
    }
    VORSEL_FIBER_TLS static bool Keep(void* p) {
      if (gone || mine.n == kKept) return false;
      mine.kept[mine.n++] = p;
      return true;
    }
    static inline thread_local bool gone = false;
    static inline thread_local Blocks mine;
  };
};

}  // namespace vorsel::http
