// Cow<T>: a copy-on-write handle to one T, for the parts of the request
// records that are handed from record to record (the signal list, the
// summation's attribute map and attack list), the same sharing rule that
// Pairs follows for lists of pairs.
//
// A handle is absent (never set) or refers to a T. Copies share one T, so
// handing it to another record costs no copy. Changing it through Mutable
// first gives this handle a private T when others still share it, so a shared
// T never changes under its other holders.
//
// Thread safety: const operations on handles sharing one T may run on any
// threads; a single handle is not synchronised.
#pragma once

#include <atomic>
#include <memory>

namespace vorsel::agent {

template <typename T>
class Cow {
 public:
  Cow() = default;
  explicit Cow(T value) : p_(std::make_shared<T>(std::move(value))) {}

  bool Absent() const { return p_ == nullptr; }
  // The value; an empty T while absent.
  const T& Get() const { return p_ ? *p_ : Empty(); }
  const T& operator*() const { return Get(); }
  const T* operator->() const { return &Get(); }
  // The value for changing: made present, and private to this handle.
  T& Mutable() {
    if (!p_) {
      p_ = std::make_shared<T>();
    } else if (p_.use_count() != 1) {
      p_ = std::make_shared<T>(*p_);
    } else {
      // Sole holder: order this thread's writes after the other holders' last reads.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *p_;
  }
  // What Mutable gives where this handle alone holds a value (nothing to make or copy), else null.
  T* MutableIfSole() {
    if (p_ == nullptr || p_.use_count() != 1) return nullptr;
    std::atomic_thread_fence(std::memory_order_acquire);
    return p_.get();
  }
  void Reset() { p_.reset(); }
  bool SharesWith(const Cow& o) const { return p_ != nullptr && p_ == o.p_; }

 private:
  static const T& Empty() {
    static const T empty{};
    return empty;
  }
  std::shared_ptr<T> p_;
};

}  // namespace vorsel::agent
