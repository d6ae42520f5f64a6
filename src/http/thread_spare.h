// ThreadSpare: one spare object per thread, for storage a request leaves to
// the next request on its thread (a buffer, a list, a few texts), which then
// fills it in place rather than allocating its own.
//
// Take() hands over the thread's spare (an empty T when there is none) and
// Keep(v) leaves v as the spare in place of the one there. Both read the
// thread's own slot afresh: a request's fiber may go on on another thread
// between them. Whether a T is worth keeping (its size, whether a record
// still shares it) is for the caller to decide before Keep. Tag tells apart
// the slots of one T.
//
// Thread safety: each thread has its own slot.
#pragma once

#include <utility>

#include "http/fiber.h"

namespace vorsel::http {

template <class T, class Tag>
class ThreadSpare {
 public:
  VORSEL_FIBER_TLS static T Take() { return std::move(slot_); }
  VORSEL_FIBER_TLS static void Keep(T&& spare) { slot_ = std::move(spare); }

 private:
  static inline thread_local T slot_;
};

}  // namespace vorsel::http
